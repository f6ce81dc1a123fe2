// The layer in one process (components talking through their CORBA objects) and across
// processes (an omniNames and a component process started by the test).
#include "rtm/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "rtm/naming.h"
#include "rtm/test_fixture.h"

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

TEST(ManagerTest, RefusesInstancesBeyondMaxInstance) {
  // The profile allows 4; the environment's component is one of them.
  std::vector<RtcBase*> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(create());
    ASSERT_NE(made.back(), nullptr);
  }
  EXPECT_EQ(create(), nullptr);
  exitAndWait(made.back());
  made.pop_back();
  TestComponent* again = create();
  EXPECT_NE(again, nullptr);
  if (again != nullptr) made.push_back(again);
  for (RtcBase* c : made) exitAndWait(c);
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

TEST_F(CrossProcessTest, WriteReportsADeliveryThatFailed) {
  ChildProcess child;
  RTObject_var remote = startRemote(child);
  ASSERT_FALSE(CORBA::is_nil(remote));
  TestComponent* local = create();
  ASSERT_NE(local, nullptr);
  RTObject_var lref = local->getObjRef();
  PortService_var lout = portOf(lref, "out"), rin = portOf(remote, "in");
  ASSERT_EQ(connectPorts(lout, rin), RTC_OK);
  EXPECT_TRUE(local->outPort.write(sample(1)));
  child.signal(SIGKILL);  // gone without a word to its peers
  ASSERT_TRUE(child.wait(30));
  EXPECT_FALSE(local->outPort.write(sample(2)));
  exitAndWait(local);  // disconnecting from the vanished peer does not hold the exit up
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
  // Read from ./rtc.conf, the file the manager takes when no -f is given.
  {
    std::ofstream conf(dir_.file("rtc.conf"));
    conf << "# nobody listens there\ncorba.nameservers: 127.0.0.1:" << closed << "\n";
  }
  std::vector<std::string> args{RTM_TEST_COMPONENT};
  ASSERT_TRUE(child.start(args, dir_.path(), dir_.file("out.txt"), dir_.file("err.txt")));
  std::string ior = dir_.file("RtmTest0.ior");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ior) && !readFile(ior).empty(); }, 30));
  EXPECT_TRUE(child.running());
  std::string err;
  EXPECT_TRUE(waitFor(
      [&] {
        err = readFile(dir_.file("err.txt"));
        return err.find("cannot be reached") != std::string::npos;
      },
      30))
      << err;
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
