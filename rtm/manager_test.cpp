// The layer in one process (components talking through their CORBA objects) and across
// processes (an omniNames and a component process started by the test).
#include "rtm/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "rtm/naming.h"
#include "rtm/publisher.h"
#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

// Temporary directory of the test process, created in SetUp and deleted in TearDown; the working
// directory is switched into it, so the IOR files the manager writes land there, and g_oldCwd
// holds the directory to go back to.
TempDir* g_dir = nullptr;
std::string g_oldCwd;

// One manager per test process, working in a temporary directory (its IOR files land there).
class RtmEnvironment : public ::testing::Environment {
 public:
  // The order matters: init must succeed before instance() may be used, the factory must be
  // registered before createComponent, and runManager(true) returns at once so the tests keep the
  // main thread while the manager's loop runs on its own.
  void SetUp() override {
    g_dir = new TempDir;
    g_oldCwd = std::filesystem::current_path().string();
    std::filesystem::current_path(g_dir->path());
    // The -o values override the configuration: a 10000 ms call time-out, a default for the
    // "label" configuration, 50 Hz execution contexts and an 8388608-byte (8 << 20) budget for
    // in-ports named "img", which the first test checks; the -ORB option is handed on to omniORB.
    std::vector<std::string> args{
        "rtm_test", "-o", "corba.call_timeout:10000", "-o", "conf.default.label:configured", "-o",
        "exec_cxt.periodic.rate:50", "-o", "inport.img.buffer.max_bytes:8388608",
        // As many calls at once to one component as a peer may make.
        "-ORBmaxGIOPConnectionPerServer", "100"};
    // argv points into the strings held by args, so args must stay alive across the init call;
    // &a[0] gives the writable char* that init's signature asks for.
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
  // shutdown finalises every component, including the one SetUp keeps, and waits for the loop
  // thread; the working directory is left before the temporary directory is deleted.
  void TearDown() override {
    Manager::instance().shutdown();
    std::filesystem::current_path(g_oldCwd);
    delete g_dir;
  }
};

// Registering at static initialisation lets gtest run SetUp before the first test and TearDown
// after the last; the pointer is kept only so that the call is made.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RtmEnvironment);

// Counts overlapping occurrences too, because each search starts one past the last match:
// countOf("aaa", "aa") finds 0, then 1, then nothing, so it gives 2.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The environment's component already holds a number, so a's number is not known in advance; only
// b = a + 1 is checked. substr(7) drops the seven letters of "RtmTest", so "RtmTest3" gives 3 and
// b must be "RtmTest4".
TEST(ManagerTest, CreatesNumberedComponentsAndPublishesThem) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string na = a->getInstanceName(), nb = b->getInstanceName();
  ASSERT_EQ(na.rfind("RtmTest", 0), 0u);
  EXPECT_EQ(std::stoi(nb.substr(7)), std::stoi(na.substr(7)) + 1);
  // The environment configures no naming service, and the reference is written to "<instance>.ior"
  // in the working directory, the temporary one; the exit at the end of the test removes it.
  EXPECT_TRUE(std::filesystem::exists(na + ".ior"));
  EXPECT_EQ(Manager::instance().createComponent("NoSuchType"), nullptr);

  // Every object has the type ID tools of the standard expect.
  RTObject_var ref = a->getObjRef();
  EXPECT_EQ(typeIdOf(ref), "IDL:openrtm.aist.go.jp/OpenRTM/DataFlowComponent:1.0");
  ExecutionContext_var ec = contextOf(ref);
  EXPECT_EQ(typeIdOf(ec), "IDL:omg.org/RTC/ExecutionContextService:1.0");
  SDOPackage::Configuration_var conf = ref->get_configuration();
  EXPECT_EQ(typeIdOf(conf), "IDL:org.omg/SDOPackage/Configuration:1.0");
  PortServiceList_var portRefs = ref->get_ports();
  // The six ports are in, out, img, imgOut, Model and ModelUser; the profile names each one with
  // the instance name as a prefix, in that order.
  ASSERT_EQ(portRefs->length(), 6u);
  EXPECT_EQ(typeIdOf(portRefs[0]), "IDL:omg.org/RTC/PortService:1.0");

  ComponentProfile_var prof = ref->get_component_profile();
  EXPECT_STREQ(prof->instance_name, na.c_str());
  EXPECT_STREQ(prof->type_name, "RtmTest");
  EXPECT_TRUE(CORBA::is_nil(prof->parent));
  EXPECT_EQ(findProperty(prof->properties, "instance_name"), na);
  // With no naming.formats given, the default "%h.host_cxt/%n.rtc" is expanded with the host name
  // and the instance name.
  EXPECT_EQ(findProperty(prof->properties, "naming.names"),
            hostName() + ".host_cxt/" + na + ".rtc");
  std::vector<std::string> ports;
  for (CORBA::ULong i = 0; i < prof->port_profiles.length(); ++i)
    ports.push_back(prof->port_profiles[i].name.in());
  EXPECT_EQ(ports, (std::vector<std::string>{na + ".in", na + ".out", na + ".img", na + ".imgOut",
                                             na + ".Model", na + ".ModelUser"}));
  // createComponent has already run onInitialize, so a new component is inactive and a second
  // initialize() is refused with PRECONDITION_NOT_MET; monitoring is not offered and throws.
  EXPECT_EQ(stateOf(ref), INACTIVE_STATE);
  CORBA::String_var sdoId = ref->get_sdo_id();
  EXPECT_EQ(na, sdoId.in());
  EXPECT_THROW(ref->get_monitoring(), SDOPackage::InterfaceNotImplemented);
  EXPECT_EQ(ref->initialize(), PRECONDITION_NOT_MET);
  // The in-ports' byte budgets: the default, and one port's own key.
  EXPECT_EQ(a->inPort.maxBufferBytes(), InPortBase::kDefaultMaxBufferBytes);
  EXPECT_EQ(a->imgPort.maxBufferBytes(), 8u << 20);

  exitAndWait(a);
  EXPECT_FALSE(std::filesystem::exists(na + ".ior"));
  exitAndWait(b);
}

// The test counts on no earlier test leaving components behind: with the environment's component
// and three made here, four exist, so the fifth creation fails. Once one of them has exited, a
// creation succeeds again, so the limit counts live instances.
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
  // Each cross-process test has an omniNames of its own, so the names bound by one test are never
  // seen by the next.
  void SetUp() override { ASSERT_TRUE(names_.start()) << "omniNames did not start"; }

  // Runs the test component program as the given type, bound in this test's omniNames, at 50 Hz
  // and with a 10 s call time-out; extra options go after these, and a later -o for the same key
  // wins (see RefusedConfigurationValuesKeepTheirDefaults, where a refused rate leaves 20 Hz
  // rather than 50).
  std::vector<std::string> componentArgs(const std::string& type,
                                         const std::vector<std::string>& extra) {
    std::vector<std::string> args{RTM_TEST_COMPONENT,
                                  "--type",
                                  type,
                                  "-o",
                                  "corba.nameservers:" + names_.address(),
                                  "-o",
                                  "exec_cxt.periodic.rate:50",
                                  "-o",
                                  "corba.call_timeout:10000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The component bound as <host>.host_cxt/<instance>.rtc, or nil.
  RTObject_ptr lookUp(const std::string& instance) {
    try {
      CORBA::ORB_var orb = Manager::instance().getORB();
      CosNaming::NamingContext_var ctx = resolveNameService(orb, names_.address(), 5000);
      CORBA::Object_var obj =
          resolveOrNil(ctx, toName(hostName() + ".host_cxt/" + instance + ".rtc"));
      if (!objectAlive(obj)) return RTObject::_nil();
      return RTObject::_narrow(obj);
    } catch (const CORBA::Exception&) {
      return RTObject::_nil();
    }
  }

  // Starts a component process bound in our omniNames and returns its reference.
  RTObject_ptr startRemote(ChildProcess& child, const std::string& type = "RtmTest",
                           const std::vector<std::string>& extra = {}) {
    // EXPECT rather than ASSERT, so a failed start still returns a nil reference, which every
    // caller asserts on. The child runs in dir_ with its output in <type>.out and <type>.err.
    EXPECT_TRUE(child.start(componentArgs(type, extra), dir_.path(), dir_.file(type + ".out"),
                            dir_.file(type + ".err")));
    RTObject_var ref;
    // The child is taken to be instance <type>0, which holds because each test starts with an
    // empty omniNames; the search is retried for up to 30 seconds while the process starts.
    waitFor(
        [&] {
          ref = lookUp(type + "0");
          return !CORBA::is_nil(ref);
        },
        30);
    // _retn hands the reference to the caller without releasing it.
    return ref._retn();
  }

  bool boundInNaming(const std::string& instance) {
    RTObject_var ref = lookUp(instance);
    return !CORBA::is_nil(ref);
  }

  NameServer names_;
  TempDir dir_;
};

TEST_F(CrossProcessTest, DataImagesAndServicesCrossTheProcessBoundary) {
  ChildProcess child;
  RTObject_var remote = startRemote(child);
  ASSERT_FALSE(CORBA::is_nil(remote)) << readFile(dir_.file("RtmTest.err"));
  TestComponent* local = create();
  ASSERT_NE(local, nullptr);
  RTObject_var lref = local->getObjRef();
  ASSERT_EQ(activate(remote), RTC_OK);

  // local.out -> remote.in, remote echoes x gain (2.0) -> local.in; in either byte order.
  PortService_var lout = portOf(lref, "out"), lin = portOf(lref, "in");
  PortService_var rin = portOf(remote, "in"), rout = portOf(remote, "out");
  int round = 0;
  // Three rounds: each byte-order preference string, then "" with the key left out. Round 1 writes
  // 21, and the remote echoes 2.0 × 21 = 42.0 with the time stamp's sec still 21 and nsec 7. Both
  // connections are removed each round.
  for (const char* endian : {"little,big", "big,little", ""}) {
    SCOPED_TRACE(endian);
    std::vector<std::pair<std::string, std::string>> extra;
    if (*endian != '\0') extra.emplace_back(kEndianKey, endian);
    std::string there, back;
    ASSERT_EQ(connectPorts(lout, rin, &there, extra), RTC_OK);
    ASSERT_EQ(connectPorts(rout, lin, &back, extra), RTC_OK);
    ++round;
    EXPECT_TRUE(local->outPort.write(sample(20 + round)));
    ASSERT_TRUE(waitFor([&] { return local->inPort.isNew(); }, 30));
    local->inPort.read();
    EXPECT_EQ(local->inSample.data[0], 2.0 * (20 + round));
    EXPECT_EQ(local->inSample.tm.sec, static_cast<CORBA::ULong>(20 + round));
    EXPECT_EQ(local->inSample.tm.nsec, 7u);
    ASSERT_EQ(rin->disconnect(there.c_str()), RTC_OK);
    ASSERT_EQ(lin->disconnect(back.c_str()), RTC_OK);
    // Only lin's side of the return connection was disconnected, so an empty rout list shows the
    // disconnect also reached the remote out-port.
    ConnectorProfileList_var left = rout->get_connector_profiles();
    EXPECT_EQ(left->length(), 0u);
  }
  // After the rounds, the connections are made again without a byte-order key and serve the rest
  // of the test.
  ASSERT_EQ(connectPorts(lout, rin), RTC_OK);
  ASSERT_EQ(connectPorts(rout, lin), RTC_OK);

  // A 1280x960 RGB frame through a standalone out-port, echoed back on "imgOut".
  TimedOctetSeq frame;
  // An out-port that belongs to no component; it is activated on the root POA by hand and must be
  // disconnected and deactivated before the test ends.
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
  // 1280 × 960 × 3 = 3686400 bytes, under the local img port's 8388608-byte budget set in SetUp.
  // The pattern i*7+3, cut to an octet, makes a shifted or reordered byte show up as a difference.
  frame.data.length(1280 * 960 * 3);
  for (CORBA::ULong i = 0; i < frame.data.length(); ++i)
    frame.data[i] = static_cast<CORBA::Octet>(i * 7 + 3);
  EXPECT_TRUE(frameOut.write());
  ASSERT_TRUE(waitFor([&] { return local->imgPort.isNew(); }, 30));
  local->imgPort.read();
  ASSERT_EQ(local->imgSample.data.length(), 1280u * 960u * 3u);
  // One flag for the whole frame, rather than millions of separate expectations when it differs.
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
  // Two calls through the local consumer get the replies 1 and 2 from the remote provider, so both
  // calls reached it.
  EXPECT_EQ(local->modelConsumer->setModel(name), 1);
  EXPECT_EQ(local->modelConsumer->setModel(name), 2);

  // The standalone port is removed before the local component leaves, so that only the component's
  // own connections are left for the check on rin below.
  framePort.disconnect_all();
  framePort.deactivate();
  exitAndWait(local);
  // The remote lost its peer's connections when the local component left.
  ConnectorProfileList_var left = rin->get_connector_profiles();
  EXPECT_EQ(left->length(), 0u);
  // The remote's only component exits, so its process must end by itself with status 0.
  remote->exit();
  int status = -1;
  ASSERT_TRUE(child.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Besides the exit status, the test checks that the component was finalised, that the manager
// printed its shutdown, and that the name was removed from omniNames.
TEST_F(CrossProcessTest, ExitOfTheLastComponentShutsTheProcessDown) {
  ChildProcess child;
  RTObject_var remote = startRemote(child);
  ASSERT_FALSE(CORBA::is_nil(remote));
  EXPECT_TRUE(boundInNaming("RtmTest0"));
  ASSERT_EQ(activate(remote), RTC_OK);
  EXPECT_EQ(remote->exit(), RTC_OK);
  int status = -1;
  ASSERT_TRUE(child.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = readFile(dir_.file("RtmTest.out"));
  EXPECT_NE(out.find("RtmTest0 finalized"), std::string::npos) << out;
  EXPECT_NE(out.find("manager shut down"), std::string::npos) << out;
  EXPECT_FALSE(boundInNaming("RtmTest0"));
}

// Rows: how the process is asked to stop, and whether its execution thread is stuck in a
// callback that does not return (then the process ends after manager.shutdown_timeout).
TEST_F(CrossProcessTest, SignalsAndExitShutTheProcessDownEvenWithAStuckExecutionThread) {
  // stuck rows make the next execution cycle sleep for ten minutes, so only
  // manager.shutdown_timeout (2 s here) can end the process; it then exits with status 1 and a
  // message naming either the shutdown (signal) or the component's exit.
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
    RTObject_var remote = startRemote(child, "RtmTest", {"-o", "manager.shutdown_timeout:2"});
    ASSERT_FALSE(CORBA::is_nil(remote));
    ASSERT_EQ(activate(remote), RTC_OK);
    // The 300 ms wait lets the execution thread, at 50 Hz one cycle every 20 ms, enter the long
    // sleep before the stop is asked for.
    if (c.stuck) {
      // The next cycle sleeps for ten minutes.
      ASSERT_TRUE(configure(remote, "executeDelayMs", "600000"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (c.sig != 0) {
      child.signal(c.sig);
    } else {
      EXPECT_EQ(remote->exit(), RTC_OK);
    }
    int status = -1;
    // 60 s leaves room for the 2 s time-out plus the start-up and finalisation of the process.
    ASSERT_TRUE(child.wait(60, &status));
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = readFile(dir_.file("RtmTest.err"));
    if (c.stuck) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_NE(err.find(c.sig != 0 ? "RTC::Manager: shutdown did not finish within 2 s; exiting"
                                    : "RTC::Manager: the exit of RtmTest0 did not finish within "
                                      "2 s; exiting"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_NE(readFile(dir_.file("RtmTest.out")).find("manager shut down"), std::string::npos);
    }
  }
}

// Rows: a configuration value out of range is refused in one line and the process runs on
// with the value it would have had without it.
TEST_F(CrossProcessTest, RefusedConfigurationValuesKeepTheirDefaults) {
  // For rate rows the later -o overrides componentArgs' 50 Hz and is refused, so the component
  // profile's 20 Hz stays; the other rows leave 50 Hz. 201326592 in the message is 192 × 1048576,
  // the 192 MiB default.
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
      // Names that cannot name a component: the standard one is used instead.
      {"naming.formats:%h.host_cxt", "RTC::Manager: naming.formats '%h.host_cxt' refused ('", 50.0},
      {"naming.formats:%n",
       "RTC::Manager: naming.formats '%n' refused ('RtmTest0' ends in a part "
       "of kind none, not rtc",
       50.0},
      {"naming.formats:/",
       "RTC::Manager: naming.formats '/' refused (it names nothing); RtmTest0 is bound as "
       "%h.host_cxt/%n.rtc",
       50.0},
      {"naming.formats:,", "RTC::Manager: naming.formats ',' refused (it names nothing)", 50.0},
      {"naming.formats:", "RTC::Manager: naming.formats '' refused (it names nothing)", 50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ChildProcess child;
    RTObject_var remote = startRemote(child, "RtmTest", {"-o", c.option});
    ASSERT_FALSE(CORBA::is_nil(remote)) << readFile(dir_.file("RtmTest.err"));
    ExecutionContext_var ec = contextOf(remote);
    EXPECT_DOUBLE_EQ(ec->get_rate(), c.rate);
    // Whatever happened at start-up, set_rate refuses values outside 0.001 to 1000 Hz with
    // BAD_PARAMETER.
    EXPECT_EQ(ec->set_rate(1e-11), BAD_PARAMETER);
    EXPECT_EQ(ec->set_rate(1e9), BAD_PARAMETER);
    const std::string err = readFile(dir_.file("RtmTest.err"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The refusal must be the only line the child writes to standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    remote->exit();
    ASSERT_TRUE(child.wait(30));
  }
}

// Rows: the logger settings decide where the middleware's refusal goes (file, standard
// error, nowhere); the component runs the same either way.
TEST_F(CrossProcessTest, LoggerSettingsRouteTheMiddlewaresMessages) {
  // Rows: %p in the file name gives rtc<pid>.log, found through child.pid(); the level ERROR keeps
  // out the WARN refusal; enable NO keeps it out too; STDERR with level warn sends it to standard
  // error.
  const std::string refusal = "RTC::Manager: exec_cxt.periodic.rate 'fast' refused";
  struct Case {
    std::vector<std::string> options;
    bool inFile, onStderr;
  };
  const Case cases[] = {
      {{"-o", "logger.file_name:rtc%p.log"}, true, false},
      {{"-o", "logger.file_name:rtc%p.log", "-o", "logger.log_level:ERROR"}, false, false},
      {{"-o", "logger.file_name:rtc%p.log", "-o", "logger.enable:NO"}, false, false},
      {{"-o", "logger.file_name:STDERR", "-o", "logger.log_level:warn"}, false, true},
  };
  for (const Case& c : cases) {
    // Each row is traced by its last option, which differs from row to row.
    SCOPED_TRACE(c.options.back());
    ChildProcess child;
    std::vector<std::string> extra = c.options;
    extra.insert(extra.end(), {"-o", "exec_cxt.periodic.rate:fast"});
    RTObject_var remote = startRemote(child, "RtmTest", extra);
    ASSERT_FALSE(CORBA::is_nil(remote)) << readFile(dir_.file("RtmTest.err"));
    // The log line carries the "WARN: " prefix; a log file that was never written reads as empty,
    // so the find fails for rows that do not log there.
    const std::string log = readFile(dir_.file("rtc" + std::to_string(child.pid()) + ".log"));
    const std::string err = readFile(dir_.file("RtmTest.err"));
    EXPECT_EQ(log.find("WARN: " + refusal) != std::string::npos, c.inFile) << log;
    EXPECT_EQ(err.find(refusal) != std::string::npos, c.onStderr) << err;
    remote->exit();
    ASSERT_TRUE(child.wait(30));
    std::remove(dir_.file("rtc" + std::to_string(child.pid()) + ".log").c_str());
  }
}

// freeLoopbackPort gives a port that nobody listens on. It is written to rtc.conf in dir_, the
// child's working directory, and the child gets no options at all, so only that file can point it
// at the dead naming service.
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
  // The file may exist before its reference has been written, so the test waits until it is
  // non-empty.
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
  // The unreachable naming service is reported in exactly one line, not once per retry.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  CORBA::ORB_var orb = Manager::instance().getORB();
  // The reference read from the IOR file is the only way to reach the child, since nothing is
  // bound in a naming service.
  CORBA::Object_var obj = orb->string_to_object(readFile(ior).c_str());
  RTObject_var remote = RTObject::_narrow(obj);
  ASSERT_EQ(remote->exit(), RTC_OK);
  ASSERT_TRUE(child.wait(30));
  EXPECT_FALSE(std::filesystem::exists(ior));
}

// A second process does not take over the name of a component that runs; the name of one that
// is gone is taken.
TEST_F(CrossProcessTest, SecondInstanceTakesTheNextName) {
  // first holds RtmTest0; second finds that name bound to an answering object and becomes
  // RtmTest1. After first is killed, its binding still points at a dead object, so third takes
  // RtmTest0; the wait checks the new reference is not first's.
  ChildProcess first, second, third;
  RTObject_var a = startRemote(first);
  ASSERT_FALSE(CORBA::is_nil(a));
  ASSERT_TRUE(second.start(componentArgs("RtmTest", {}), dir_.path(), dir_.file("second.out"),
                           dir_.file("second.err")));
  ASSERT_TRUE(waitFor([&] { return boundInNaming("RtmTest1"); }, 30))
      << readFile(dir_.file("second.err"));
  EXPECT_NE(readFile(dir_.file("second.out")).find("created RtmTest1"), std::string::npos);
  EXPECT_NE(readFile(dir_.file("second.err"))
                .find("RTC::Manager: RtmTest0 is registered by a running component; this one is "
                      "RtmTest1"),
            std::string::npos)
      << readFile(dir_.file("second.err"));
  RTObject_var stillFirst = lookUp("RtmTest0");
  ASSERT_FALSE(CORBA::is_nil(stillFirst));
  EXPECT_TRUE(stillFirst->_is_equivalent(a));

  first.signal(SIGKILL);  // its binding stays behind, pointing at nothing
  ASSERT_TRUE(first.wait(30));
  ASSERT_TRUE(third.start(componentArgs("RtmTest", {}), dir_.path(), dir_.file("third.out"),
                          dir_.file("third.err")));
  ASSERT_TRUE(waitFor(
      [&] {
        RTObject_var now = lookUp("RtmTest0");
        return !CORBA::is_nil(now) && !now->_is_equivalent(a);
      },
      30))
      << readFile(dir_.file("third.err"));
  EXPECT_NE(readFile(dir_.file("third.out")).find("created RtmTest0"), std::string::npos);
}

// With naming.update.interval at 1 s, the child notices the emptied omniNames and binds the same
// object again, saying so on its standard error.
TEST_F(CrossProcessTest, NamingServiceRestartedEmptyGetsTheNamesBack) {
  ChildProcess child;
  RTObject_var remote = startRemote(child, "RtmTest", {"-o", "naming.update.interval:1"});
  ASSERT_FALSE(CORBA::is_nil(remote));
  ASSERT_TRUE(names_.restartEmpty());
  EXPECT_FALSE(boundInNaming("RtmTest0"));
  ASSERT_TRUE(waitFor([&] { return boundInNaming("RtmTest0"); }, 60))
      << readFile(dir_.file("RtmTest.err"));
  RTObject_var again = lookUp("RtmTest0");
  EXPECT_TRUE(again->_is_equivalent(remote));
  EXPECT_NE(readFile(dir_.file("RtmTest.err"))
                .find(hostName() + ".host_cxt/RtmTest0.rtc bound again in naming service " +
                      names_.address()),
            std::string::npos)
      << readFile(dir_.file("RtmTest.err"));
}

// A subscriber that stops answering (SIGSTOP) neither holds up the writer's cycle nor its other
// connections; when it goes on, it gets the newest samples.
TEST_F(CrossProcessTest, StoppedSubscriberDoesNotHoldUpTheWriter) {
  // src's out feeds both sub and the local component; sub's out feeds echoes. Both children run at
  // 50 Hz from componentArgs.
  ChildProcess source, subscriber;
  RTObject_var src = startRemote(source, "Src", {"-o", "conf.default.source:1"});
  RTObject_var sub = startRemote(subscriber, "Sub");
  ASSERT_FALSE(CORBA::is_nil(src));
  ASSERT_FALSE(CORBA::is_nil(sub));
  TestComponent* local = create();
  TestComponent* echoes = create();
  ASSERT_TRUE(local && echoes);
  RTObject_var lref = local->getObjRef(), eref = echoes->getObjRef();
  PortService_var srcOut = portOf(src, "out"), subIn = portOf(sub, "in");
  ASSERT_EQ(connectPorts(srcOut, subIn), RTC_OK);
  ASSERT_EQ(connectPorts(srcOut, PortService_var(portOf(lref, "in"))), RTC_OK);
  ASSERT_EQ(connectPorts(PortService_var(portOf(sub, "out")), PortService_var(portOf(eref, "in"))),
            RTC_OK);
  ASSERT_EQ(activate(sub), RTC_OK);
  ASSERT_EQ(activate(src), RTC_OK);
  // The source writes {cycle, gain} every cycle.
  auto newestCycle = [](TestComponent* c) {
    if (c->inPort.isNew()) c->inPort.read();
    return c->inSample.data.length() > 0 ? c->inSample.data[0] : -1.0;
  };
  ASSERT_TRUE(waitFor([&] { return newestCycle(local) >= 5; }, 30));

  // SIGSTOP freezes the subscriber without closing its connections, so deliveries to it stop being
  // answered.
  subscriber.signal(SIGSTOP);
  const double atStop = newestCycle(local);
  // Twenty-five more cycles reach the local in-port while the subscriber sleeps; a writer that
  // waited for it would take a delivery time-out (5 s) per cycle.
  EXPECT_TRUE(waitFor([&] { return newestCycle(local) >= atStop + 25; }, 60));
  subscriber.signal(SIGCONT);
  // The subscriber echoes (x 2) what reaches it: samples from after the stop.
  EXPECT_TRUE(waitFor([&] { return newestCycle(echoes) / 2 >= atStop + 25; }, 60));
  // The stalled connection is kept: one connector remains on the subscriber's in-port.
  ConnectorProfileList_var kept = subIn->get_connector_profiles();
  EXPECT_EQ(kept->length(), 1u);
  exitAndWait(local);
  exitAndWait(echoes);
}

// A subscriber killed without a word: after a few failed deliveries the writer gives the
// connection up (reported once) and goes on feeding its other connections.
TEST_F(CrossProcessTest, KilledSubscriberConnectionIsDropped) {
  ChildProcess source, subscriber;
  RTObject_var src = startRemote(source, "Src", {"-o", "conf.default.source:1"});
  RTObject_var sub = startRemote(subscriber, "Sub");
  ASSERT_FALSE(CORBA::is_nil(src));
  ASSERT_FALSE(CORBA::is_nil(sub));
  TestComponent* local = create();
  ASSERT_NE(local, nullptr);
  RTObject_var lref = local->getObjRef();
  PortService_var srcOut = portOf(src, "out");
  std::string dead;
  ASSERT_EQ(connectPorts(srcOut, PortService_var(portOf(sub, "in")), &dead), RTC_OK);
  ASSERT_EQ(connectPorts(srcOut, PortService_var(portOf(lref, "in"))), RTC_OK);
  ASSERT_EQ(activate(src), RTC_OK);
  ASSERT_TRUE(waitFor([&] { return local->inPort.isNew(); }, 30));

  subscriber.signal(SIGKILL);
  ASSERT_TRUE(subscriber.wait(30));
  // The writer gives the connection up after three failed deliveries in a row and reports this
  // once.
  const std::string report = "connection " + dead + " dropped: 3 deliveries in a row failed";
  ASSERT_TRUE(
      waitFor([&] { return readFile(dir_.file("Src.err")).find(report) != std::string::npos; }, 60))
      << readFile(dir_.file("Src.err"));
  // Reading clears the new flag, so the next isNew shows a sample written after the drop.
  local->inPort.read();
  ASSERT_TRUE(waitFor([&] { return local->inPort.isNew(); }, 30));  // still fed
  ConnectorProfileList_var left = srcOut->get_connector_profiles();
  ASSERT_EQ(left->length(), 1u);
  EXPECT_NE(std::string(left[0].connector_id.in()), dead);
  // "dropped" must appear exactly once in Src.err, so the report is not repeated on later cycles.
  EXPECT_EQ(countOf(readFile(dir_.file("Src.err")), "dropped"), 1u);
  exitAndWait(local);
}

// Idle connections are watched by the ORB's thread pool, not by a thread each.
TEST_F(CrossProcessTest, IdleConnectionsDoNotMakeThreads) {
  ChildProcess child;
  // A fixed endpoint port, so the test can open raw TCP connections to the child's ORB.
  const int port = freeLoopbackPort();
  RTObject_var remote =
      startRemote(child, "RtmTest", {"-o", "corba.endpoint:127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(CORBA::is_nil(remote));
  // Counts the child's threads through the entries of /proc/<pid>/task, one per thread on Linux.
  auto threads = [&] {
    size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const size_t before = threads();
  std::vector<int> sockets;
  // 300 connections that send nothing; each one that connects is kept open until the end of the
  // test.
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      sockets.push_back(fd);
    else
      ::close(fd);
  }
  EXPECT_EQ(sockets.size(), 300u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Fewer than 40 new threads for 300 idle connections means the connections do not get a thread
  // each; the child must still answer a call afterwards.
  EXPECT_LT(threads(), before + 40) << "threads before: " << before;
  CORBA::String_var id = remote->get_sdo_id();  // still answering
  EXPECT_STREQ(id.in(), "RtmTest0");
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace rtmtest
