// The layer in one process (components talking through their CORBA objects) and across
// processes (an omniNames and a component process started by the test).
#include "rtm/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "rtm/naming.h"
#include "rtm/test_component.h"
#include "rtm/test_support.h"

namespace rtmtest {
namespace {

using namespace RTC;

TempDir* g_dir = nullptr;
std::string g_oldCwd;

// One manager per test process, working in a temporary directory (its IOR files land there).
class RtmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = new TempDir;
    g_oldCwd = std::filesystem::current_path().string();
    std::filesystem::current_path(g_dir->path());
    std::vector<std::string> args{"rtm_test",
                                  "-o",
                                  "corba.call_timeout:10000",
                                  "-o",
                                  "conf.default.label:configured",
                                  "-o",
                                  "exec_cxt.periodic.rate:50"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    Manager* manager = Manager::init(static_cast<int>(argv.size()), argv.data());
    ASSERT_NE(manager, nullptr);
    registerTestComponent(manager);
    manager->activateManager();
    manager->runManager(true);
    // The manager ends with its last component; this one keeps it up between tests.
    ASSERT_NE(manager->createComponent("RtmTest"), nullptr);
  }
  void TearDown() override {
    Manager::instance().shutdown();
    std::filesystem::current_path(g_oldCwd);
    delete g_dir;
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RtmEnvironment);

TestComponent* create() {
  return dynamic_cast<TestComponent*>(Manager::instance().createComponent("RtmTest"));
}

PortService_ptr portOf(RTObject_ptr comp, const std::string& name) {
  PortServiceList_var ports = comp->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    PortProfile_var prof = ports[i]->get_port_profile();
    if (name == prof->name.in()) return PortService::_duplicate(ports[i]);
  }
  return PortService::_nil();
}

ReturnCode_t connectPorts(PortService_ptr a, PortService_ptr b, std::string* id = nullptr) {
  ConnectorProfile cp;
  cp.name = "test";
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = PortService::_duplicate(a);
  cp.ports[1] = PortService::_duplicate(b);
  ReturnCode_t rc = a->connect(cp);
  if (id != nullptr) *id = cp.connector_id.in();
  return rc;
}

TimedDoubleSeq sample(double v) {
  TimedDoubleSeq s;
  s.tm.sec = static_cast<CORBA::ULong>(v);
  s.tm.nsec = 7;
  s.data.length(1);
  s.data[0] = v;
  return s;
}

// Exits a component and waits until the manager has destroyed it.
void exitAndWait(RtcBase* comp) {
  std::string name = comp->getInstanceName();
  comp->exit();
  EXPECT_TRUE(waitFor([&] { return Manager::instance().getComponent(name) == nullptr; }, 20));
}

TEST(ManagerTest, CreatesNumberedComponentsAndPublishesThem) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string na = a->getInstanceName(), nb = b->getInstanceName();
  ASSERT_EQ(na.rfind("RtmTest", 0), 0u);
  EXPECT_EQ(std::stoi(nb.substr(7)), std::stoi(na.substr(7)) + 1);
  EXPECT_TRUE(std::filesystem::exists(na + ".ior"));
  EXPECT_EQ(Manager::instance().createComponent("NoSuchType"), nullptr);

  RTObject_var ref = a->getObjRef();
  ComponentProfile_var prof = ref->get_component_profile();
  EXPECT_STREQ(prof->instance_name, na.c_str());
  EXPECT_STREQ(prof->type_name, "RtmTest");
  std::vector<std::string> ports;
  for (CORBA::ULong i = 0; i < prof->port_profiles.length(); ++i)
    ports.push_back(prof->port_profiles[i].name.in());
  EXPECT_EQ(ports, (std::vector<std::string>{"in", "out", "img", "imgOut", "Model", "ModelUser"}));
  EXPECT_EQ(ref->get_state(), INACTIVE_STATE);

  exitAndWait(a);
  EXPECT_FALSE(std::filesystem::exists(na + ".ior"));
  exitAndWait(b);
}

TEST(ManagerTest, DataFlowsOutToInWithNewestSampleRule) {
  TestComponent* src = create();
  TestComponent* dst = create();
  ASSERT_TRUE(src && dst);
  RTObject_var s = src->getObjRef(), d = dst->getObjRef();
  PortService_var out = portOf(s, "out"), in = portOf(d, "in");
  std::string id;
  ASSERT_EQ(connectPorts(out, in, &id), RTC_OK);
  EXPECT_FALSE(id.empty());

  // Both ends hold the same connector; the in-port published its sink.
  ConnectorProfileList_var outProfiles = out->get_connector_profiles();
  ConnectorProfileList_var inProfiles = in->get_connector_profiles();
  ASSERT_EQ(outProfiles->length(), 1u);
  ASSERT_EQ(inProfiles->length(), 1u);
  EXPECT_STREQ(outProfiles[0].connector_id, inProfiles[0].connector_id);
  EXPECT_EQ(findProperty(outProfiles[0].properties, "dataport.data_type"), "TimedDoubleSeq");

  for (int i = 0; i < 100; ++i) EXPECT_TRUE(src->outPort.write(sample(i)));
  EXPECT_EQ(dst->inPort.unreadCount(), 64u);
  ASSERT_TRUE(dst->inPort.read());
  EXPECT_EQ(dst->inSample.data[0], 99);
  EXPECT_EQ(dst->inSample.tm.sec, 99u);
  EXPECT_EQ(dst->inSample.tm.nsec, 7u);
  EXPECT_EQ(src->outPort.bufferedCount(), 8u);

  ASSERT_EQ(in->disconnect(id.c_str()), RTC_OK);
  EXPECT_EQ(src->outPort.targetCount(), 0u);
  EXPECT_TRUE(src->outPort.write(sample(200)));
  EXPECT_FALSE(dst->inPort.isNew());
  EXPECT_EQ(out->disconnect(id.c_str()), BAD_PARAMETER);  // already gone on both ends
  exitAndWait(src);
  exitAndWait(dst);
}

TEST(ManagerTest, RefusesPortsThatDoNotFit) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {{"out", "img"}, {"in", "in"}, {"out", "out"}, {"Model", "in"}, {"imgOut", "Model"}};
  for (const auto& c : cases) {
    PortService_var p = portOf(ra, c.from), q = portOf(rb, c.to);
    EXPECT_EQ(connectPorts(p, q), BAD_PARAMETER) << c.from << " -> " << c.to;
    ConnectorProfileList_var list = p->get_connector_profiles();
    EXPECT_EQ(list->length(), 0u);
  }
  exitAndWait(a);
  exitAndWait(b);
}

TEST(ManagerTest, ConsumerCallsProviderOnlyWhileConnected) {
  TestComponent* provider = create();
  TestComponent* user = create();
  ASSERT_TRUE(provider && user);
  AcceptModelService::OctetSeq name;
  name.length(3);
  name[0] = 'B';
  name[1] = 'o';
  name[2] = 'x';
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::OBJECT_NOT_EXIST);

  RTObject_var rp = provider->getObjRef(), ru = user->getObjRef();
  PortService_var model = portOf(rp, "Model"), modelUser = portOf(ru, "ModelUser");
  std::string id;
  ASSERT_EQ(connectPorts(modelUser, model, &id), RTC_OK);
  ConnectorProfileList_var profiles = user->modelUserPort.get_connector_profiles();
  ASSERT_EQ(profiles->length(), 1u);
  EXPECT_EQ(findProperty(profiles[0].properties, "port.AcceptModelService.ModelAcceptor")
                .rfind("IOR:", 0),
            0u);
  EXPECT_EQ(user->modelConsumer->setModel(name), 1);
  EXPECT_EQ(provider->model.names(), std::vector<std::string>{"Box"});

  ASSERT_EQ(model->disconnect(id.c_str()), RTC_OK);
  EXPECT_FALSE(user->modelConsumer.isConnected());
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::SystemException);
  exitAndWait(provider);
  exitAndWait(user);
}

TEST(ManagerTest, ExecutionContextRunsCallbacksOnItsThreadAtTheRate) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  EXPECT_DOUBLE_EQ(ref->get_rate(), 50.0);  // the manager's setting wins over the profile's 20
  EXPECT_EQ(c->executed.load(), 0);         // inactive: no execute calls
  ASSERT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), ACTIVE_STATE);
  EXPECT_EQ(ref->activate(), PRECONDITION_NOT_MET);

  ASSERT_TRUE(waitFor([&] { return c->executed.load() >= 5; }, 30));
  int before = c->executed.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int during = c->executed.load() - before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The context never runs faster than its rate (a loaded machine may make it slower).
  EXPECT_LE(during, static_cast<int>(50.0 * elapsed) + 2);
  EXPECT_GE(during, 1);

  ASSERT_EQ(ref->set_rate(5.0), RTC_OK);
  EXPECT_EQ(ref->set_rate(0.0), BAD_PARAMETER);
  EXPECT_EQ(ref->set_rate(-1.0), BAD_PARAMETER);
  before = c->executed.load();
  t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  during = c->executed.load() - before;
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(during, static_cast<int>(5.0 * elapsed) + 2);

  ASSERT_EQ(ref->deactivate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), INACTIVE_STATE);
  EXPECT_EQ(c->activated.load(), 1);
  EXPECT_EQ(c->deactivated.load(), 1);
  {
    std::lock_guard<std::mutex> lock(c->seenMutex);
    EXPECT_TRUE(c->callbacksOnOneThread);
    EXPECT_NE(c->callbackThread, std::this_thread::get_id());
  }
  exitAndWait(c);
}

TEST(ManagerTest, FailedActivationLeavesErrorUntilReset) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  ASSERT_EQ(ref->set_parameter("failActivation", "1"), RTC_OK);
  EXPECT_EQ(ref->activate(), RTC_ERROR);
  EXPECT_EQ(ref->get_state(), ERROR_STATE);
  EXPECT_EQ(ref->activate(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->deactivate(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->get_state(), ERROR_STATE);

  ASSERT_EQ(ref->set_parameter("failActivation", "0"), RTC_OK);
  ASSERT_EQ(ref->reset(), RTC_OK);
  EXPECT_EQ(ref->get_state(), INACTIVE_STATE);
  EXPECT_EQ(ref->reset(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), ACTIVE_STATE);
  exitAndWait(c);
}

TEST(ManagerTest, ParametersBindOverrideAndUpdateBetweenCycles) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->label, "configured");  // -o conf.default.label on the manager
  EXPECT_DOUBLE_EQ(c->gain, 2.0);     // conf.default.gain of the profile beats the bind default
  int dummy = 9;
  EXPECT_FALSE(c->bindParameter("gain", dummy, "1"));  // bound already
  EXPECT_EQ(dummy, 9);

  RTObject_var ref = c->getObjRef();
  NVList_var conf = ref->get_configuration();
  ASSERT_EQ(conf->length(), 5u);
  EXPECT_STREQ(conf[0].name, "gain");
  EXPECT_STREQ(conf[0].value, "2.0");

  ASSERT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->set_parameter("gain", "fast"), BAD_PARAMETER);
  EXPECT_EQ(ref->set_parameter("nope", "1"), BAD_PARAMETER);
  ASSERT_EQ(ref->set_parameter("gain", "3.5"), RTC_OK);
  CORBA::String_var text;
  EXPECT_TRUE(ref->get_parameter("gain", text.out()));
  EXPECT_STREQ(text.in(), "3.5");
  EXPECT_FALSE(ref->get_parameter("nope", text.out()));

  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(c->seenMutex);
        return !c->gainsSeen.empty() && c->gainsSeen.back() == 3.5;
      },
      30));
  {
    std::lock_guard<std::mutex> lock(c->seenMutex);
    // Every cycle saw one value or the other: the update landed between cycles.
    for (double g : c->gainsSeen) EXPECT_TRUE(g == 2.0 || g == 3.5) << g;
    EXPECT_TRUE(c->callbacksOnOneThread);
  }
  exitAndWait(c);
}

// --- across processes -------------------------------------------------------------------

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(names_.start()) << "omniNames did not start"; }

  // Starts the component process bound in our omniNames and returns its reference.
  RTObject_ptr startRemote(ChildProcess& child, const std::string& instance = "RtmTest0") {
    std::vector<std::string> args{RTM_TEST_COMPONENT,
                                  "-o",
                                  "corba.nameservers:" + names_.address(),
                                  "-o",
                                  "exec_cxt.periodic.rate:50",
                                  "-o",
                                  "corba.call_timeout:10000"};
    EXPECT_TRUE(child.start(args, dir_.path(), dir_.file("out.txt"), dir_.file("err.txt")));
    RTObject_var ref;
    waitFor(
        [&] {
          try {
            CORBA::ORB_var orb = Manager::instance().getORB();
            CosNaming::NamingContext_var ctx = resolveNameService(orb, names_.address(), 5000);
            CORBA::Object_var obj = ctx->resolve(componentName(instance));
            ref = RTObject::_narrow(obj);
            return !CORBA::is_nil(ref);
          } catch (const CORBA::Exception&) {
            return false;
          }
        },
        30);
    return ref._retn();
  }

  bool boundInNaming(const std::string& instance) {
    try {
      CORBA::ORB_var orb = Manager::instance().getORB();
      CosNaming::NamingContext_var ctx = resolveNameService(orb, names_.address(), 5000);
      CORBA::Object_var obj = ctx->resolve(componentName(instance));
      return true;
    } catch (const CORBA::Exception&) {
      return false;
    }
  }

  NameServer names_;
  TempDir dir_;
};

TEST_F(CrossProcessTest, DataImagesAndServicesCrossTheProcessBoundary) {
  ChildProcess child;
  RTObject_var remote = startRemote(child);
  ASSERT_FALSE(CORBA::is_nil(remote)) << readFile(dir_.file("err.txt"));
  TestComponent* local = create();
  ASSERT_NE(local, nullptr);
  RTObject_var lref = local->getObjRef();

  // local.out -> remote.in, remote echoes x gain (2.0) -> local.in
  PortService_var lout = portOf(lref, "out"), lin = portOf(lref, "in");
  PortService_var rin = portOf(remote, "in"), rout = portOf(remote, "out");
  ASSERT_EQ(connectPorts(lout, rin), RTC_OK);
  ASSERT_EQ(connectPorts(rout, lin), RTC_OK);
  ASSERT_EQ(remote->activate(), RTC_OK);
  EXPECT_TRUE(local->outPort.write(sample(21)));
  ASSERT_TRUE(waitFor([&] { return local->inPort.isNew(); }, 30));
  local->inPort.read();
  EXPECT_EQ(local->inSample.data[0], 42);
  EXPECT_EQ(local->inSample.tm.sec, 21u);

  // A 1280x960 RGB frame through a standalone out-port, echoed back on "imgOut".
  TimedOctetSeq frame;
  OutPort<TimedOctetSeq> frameOut("frames", frame);
  DataOutPort framePort("frames", frameOut);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  framePort.activate(poa);
  PortService_var fp = framePort.getPortRef();
  PortService_var rimg = portOf(remote, "img"), rimgOut = portOf(remote, "imgOut");
  PortService_var limg = portOf(lref, "img");
  ASSERT_EQ(connectPorts(fp, rimg), RTC_OK);
  ASSERT_EQ(connectPorts(rimgOut, limg), RTC_OK);
  frame.tm.sec = 5;
  frame.data.length(1280 * 960 * 3);
  for (CORBA::ULong i = 0; i < frame.data.length(); ++i)
    frame.data[i] = static_cast<CORBA::Octet>(i * 7 + 3);
  EXPECT_TRUE(frameOut.write());
  ASSERT_TRUE(waitFor([&] { return local->imgPort.isNew(); }, 30));
  local->imgPort.read();
  ASSERT_EQ(local->imgSample.data.length(), 1280u * 960u * 3u);
  bool same = true;
  for (CORBA::ULong i = 0; i < frame.data.length(); ++i)
    same = same && local->imgSample.data[i] == frame.data[i];
  EXPECT_TRUE(same);

  // The local component's consumer reaches the remote provider.
  PortService_var lmodel = portOf(lref, "ModelUser"), rmodel = portOf(remote, "Model");
  ASSERT_EQ(connectPorts(lmodel, rmodel), RTC_OK);
  AcceptModelService::OctetSeq name;
  name.length(2);
  name[0] = 'A';
  name[1] = 'B';
  EXPECT_EQ(local->modelConsumer->setModel(name), 1);
  EXPECT_EQ(local->modelConsumer->setModel(name), 2);

  framePort.disconnect_all();
  exitAndWait(local);
  // The remote lost its peer's connections when the local component left.
  ConnectorProfileList_var left = rin->get_connector_profiles();
  EXPECT_EQ(left->length(), 0u);
  remote->exit();
  int status = -1;
  ASSERT_TRUE(child.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CrossProcessTest, ExitOfTheLastComponentShutsTheProcessDown) {
  ChildProcess child;
  RTObject_var remote = startRemote(child);
  ASSERT_FALSE(CORBA::is_nil(remote));
  EXPECT_TRUE(boundInNaming("RtmTest0"));
  ASSERT_EQ(remote->activate(), RTC_OK);
  EXPECT_EQ(remote->exit(), RTC_OK);
  int status = -1;
  ASSERT_TRUE(child.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = readFile(dir_.file("out.txt"));
  EXPECT_NE(out.find("RtmTest0 finalized"), std::string::npos) << out;
  EXPECT_NE(out.find("manager shut down"), std::string::npos) << out;
  EXPECT_FALSE(boundInNaming("RtmTest0"));
}

TEST_F(CrossProcessTest, SignalsShutTheProcessDown) {
  for (int sig : {SIGINT, SIGTERM}) {
    ChildProcess child;
    RTObject_var remote = startRemote(child);
    ASSERT_FALSE(CORBA::is_nil(remote));
    ASSERT_EQ(remote->activate(), RTC_OK);
    child.signal(sig);
    int status = -1;
    ASSERT_TRUE(child.wait(30, &status)) << "signal " << sig;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readFile(dir_.file("out.txt")).find("manager shut down"), std::string::npos);
  }
}

TEST_F(CrossProcessTest, UnreachableNamingServiceFallsBackToIorFile) {
  ChildProcess child;
  int closed = freeLoopbackPort();
  std::vector<std::string> args{RTM_TEST_COMPONENT, "-o",
                                "corba.nameservers:127.0.0.1:" + std::to_string(closed)};
  ASSERT_TRUE(child.start(args, dir_.path(), dir_.file("out.txt"), dir_.file("err.txt")));
  std::string ior = dir_.file("RtmTest0.ior");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ior) && !readFile(ior).empty(); }, 30));
  EXPECT_TRUE(child.running());
  std::string err = readFile(dir_.file("err.txt"));
  EXPECT_NE(err.find("cannot be reached"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  CORBA::ORB_var orb = Manager::instance().getORB();
  CORBA::Object_var obj = orb->string_to_object(readFile(ior).c_str());
  RTObject_var remote = RTObject::_narrow(obj);
  ASSERT_EQ(remote->exit(), RTC_OK);
  ASSERT_TRUE(child.wait(30));
  EXPECT_FALSE(std::filesystem::exists(ior));
}

}  // namespace
}  // namespace rtmtest
