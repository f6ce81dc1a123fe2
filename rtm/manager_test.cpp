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
                                  "exec_cxt.periodic.rate:50",
                                  "-o",
                                  "inport.img.buffer.max_bytes:8388608"};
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
  // The in-ports' byte budgets: the default, and one port's own key.
  EXPECT_EQ(a->inPort.maxBufferBytes(), InPortBase::kDefaultMaxBufferBytes);
  EXPECT_EQ(a->imgPort.maxBufferBytes(), 8u << 20);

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

  // Starts the component process bound in our omniNames and returns its reference; `extra`
  // options come last (and win).
  RTObject_ptr startRemote(ChildProcess& child, const std::string& instance = "RtmTest0",
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{RTM_TEST_COMPONENT,
                                  "-o",
                                  "corba.nameservers:" + names_.address(),
                                  "-o",
                                  "exec_cxt.periodic.rate:50",
                                  "-o",
                                  "corba.call_timeout:10000"};
    args.insert(args.end(), extra.begin(), extra.end());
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

// Rows: how the process is asked to stop, and whether its execution thread is stuck in a
// callback that does not return (then the process ends after manager.shutdown_timeout).
TEST_F(CrossProcessTest, SignalsAndExitShutTheProcessDownEvenWithAStuckExecutionThread) {
  struct Case {
    const char* what;
    int sig;  // 0: the exit operation
    bool stuck;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"exit, execution thread stuck", 0, true},
      {"SIGTERM, execution thread stuck", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child;
    RTObject_var remote = startRemote(child, "RtmTest0", {"-o", "manager.shutdown_timeout:2"});
    ASSERT_FALSE(CORBA::is_nil(remote));
    ASSERT_EQ(remote->activate(), RTC_OK);
    if (c.stuck) {
      // The next cycle sleeps for ten minutes.
      ASSERT_EQ(remote->set_parameter("executeDelayMs", "600000"), RTC_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (c.sig != 0) {
      child.signal(c.sig);
    } else {
      EXPECT_EQ(remote->exit(), RTC_OK);
    }
    int status = -1;
    ASSERT_TRUE(child.wait(60, &status));
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = readFile(dir_.file("err.txt"));
    if (c.stuck) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_NE(err.find(c.sig != 0 ? "RTC::Manager: shutdown did not finish within 2 s; exiting"
                                    : "RTC::Manager: the exit of RtmTest0 did not finish within "
                                      "2 s; exiting"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_NE(readFile(dir_.file("out.txt")).find("manager shut down"), std::string::npos);
    }
  }
}

// Rows: a configuration value out of range is refused in one line and the process runs on
// with the value it would have had without it.
TEST_F(CrossProcessTest, RefusedConfigurationValuesKeepTheirDefaults) {
  struct Case {
    const char* option;
    const char* message;
    double rate;  // of the component's execution context
  };
  const Case cases[] = {
      {"exec_cxt.periodic.rate:1e-11",
       "RTC::Manager: exec_cxt.periodic.rate '1e-11' refused (a rate from 0.001 to 1000 Hz is "
       "needed); RtmTest0 runs at 20.0 Hz",
       20.0},
      {"exec_cxt.periodic.rate:0", "exec_cxt.periodic.rate '0' refused", 20.0},
      {"exec_cxt.periodic.rate:-5", "exec_cxt.periodic.rate '-5' refused", 20.0},
      {"exec_cxt.periodic.rate:nan", "exec_cxt.periodic.rate 'nan' refused", 20.0},
      {"exec_cxt.periodic.rate:1e12", "exec_cxt.periodic.rate '1e12' refused", 20.0},
      {"exec_cxt.periodic.rate:fast", "exec_cxt.periodic.rate 'fast' refused", 20.0},
      {"manager.shutdown_timeout:-1",
       "RTC::Manager: manager.shutdown_timeout '-1' refused (seconds above 0, at most 86400, are "
       "needed); 10 s are used",
       50.0},
      {"inport.buffer.max_bytes:lots",
       "RTC::RtmTest0: inport.buffer.max_bytes 'lots' refused (a number of bytes above 0 is "
       "needed); 201326592 is used",
       50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ChildProcess child;
    RTObject_var remote = startRemote(child, "RtmTest0", {"-o", c.option});
    ASSERT_FALSE(CORBA::is_nil(remote)) << readFile(dir_.file("err.txt"));
    EXPECT_DOUBLE_EQ(remote->get_rate(), c.rate);
    EXPECT_EQ(remote->set_rate(1e-11), BAD_PARAMETER);
    EXPECT_EQ(remote->set_rate(1e9), BAD_PARAMETER);
    const std::string err = readFile(dir_.file("err.txt"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    remote->exit();
    ASSERT_TRUE(child.wait(30));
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
