// rtm-ctl against real processes: an omniNames and two component processes started here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtm/naming.h"
#include "rtm/test_support.h"

namespace rtmtest {
namespace {

// The exit status of one rtm-ctl run and the text it printed; the error cases find their messages
// in out, so messages the tool reports are captured there too.
struct Result {
  int code;
  std::string out;
};

class RtmCtlTest : public ::testing::Test {
 protected:
  // Each test has its own name server. The ctl helper passes its address with -n, so a test must
  // not go on without it.
  void SetUp() override { ASSERT_TRUE(names_.start()) << "omniNames did not start"; }

  // Starts the test component of `type` in the temporary directory, running at rate 50, with its
  // output in TYPE.out and TYPE.err.
  void startComponent(ChildProcess& child, const std::string& type,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{RTM_TEST_COMPONENT, "--type", type, "-o",
                                  "exec_cxt.periodic.rate:50"};
    // A caller's extra options replace the default name-server option. Slow repeats
    // corba.nameservers so it still registers; Solo passes only a call timeout, so it registers
    // nowhere and is found through its IOR file.
    if (extra.empty()) extra = {"-o", "corba.nameservers:" + names_.address()};
    args.insert(args.end(), extra.begin(), extra.end());
    // In a void helper, a failed ASSERT ends only the helper; the calling test goes on and fails
    // later, in its waitFor.
    ASSERT_TRUE(child.start(args, dir_.path(), dir_.file(type + ".out"), dir_.file(type + ".err")));
  }

  // Builds `RTM_CTL [-n ADDRESS] -t TIMEOUT WORDS...` and runs it in the temporary directory. With
  // naming false, the tool has no name server and must find components from IOR files in that
  // directory.
  Result ctl(std::vector<std::string> words, bool naming = true, double timeout = 10) {
    std::vector<std::string> args{RTM_CTL};
    if (naming) args.insert(args.end(), {"-n", names_.address()});
    std::ostringstream t;
    // A stream prints 1 as "1" and 0.5 as "0.5", where std::to_string would give "1.000000".
    t << timeout;
    args.insert(args.end(), {"-t", t.str()});
    args.insert(args.end(), words.begin(), words.end());
    Result r;
    r.code = runCommand(args, dir_.path(), &r.out, 120);
    return r;
  }

  // Each call runs a whole `list`; the name is matched as a substring anywhere in the output.
  bool listed(const std::string& name) { return ctl({"list"}).out.find(name) != std::string::npos; }

  NameServer names_;
  TempDir dir_;
};

// Takes a Result so that any text can be tested by wrapping it, as with {0, text} for the echo
// child's error file.
bool has(const Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// Searches again one past the start of each match, so overlapping matches count: countOf("aaa",
// "aa") is 2.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One long scenario: later steps rely on state left by earlier ones, such as the connection, gain
// 10 and the ACTIVE states.
TEST_F(RtmCtlTest, DrivesTwoProcessesEndToEnd) {
  ChildProcess sender, receiver;
  startComponent(sender, "Sender");
  startComponent(receiver, "Receiver");
  // Registration happens after the processes start, so the test polls until both names are listed.
  ASSERT_TRUE(waitFor([&] { return listed("Sender0.rtc") && listed("Receiver0.rtc"); }, 30));

  // The naming tree: the components under this host's context.
  Result r = ctl({"list"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Components are listed under a context named after this host. A row is the path, two spaces,
  // the type, two spaces and the state.
  const std::string host = RTC::hostName();
  EXPECT_TRUE(has(r, host + ".host_cxt/Sender0.rtc  Sender  INACTIVE\n")) << r.out;
  EXPECT_TRUE(has(r, host + ".host_cxt/Receiver0.rtc  Receiver  INACTIVE\n")) << r.out;
  r = ctl({"ports", "Receiver0"});
  EXPECT_TRUE(has(r, "Receiver0.in  DataInPort IDL:RTC/TimedDoubleSeq:1.0  connections: 0"))
      << r.out;
  EXPECT_TRUE(has(r, "Receiver0.Model  CorbaPort provides AcceptModelService ModelAcceptor"))
      << r.out;
  // state accepts the full naming path as well as the bare instance name.
  EXPECT_TRUE(has(ctl({"state", host + ".host_cxt/Receiver0.rtc"}), ": INACTIVE"));

  r = ctl({"connect", "Sender0.out", "Receiver0.in"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r, "connected Sender0.out Receiver0.in")) << r.out;
  EXPECT_TRUE(has(ctl({"ports", "Receiver0"}),
                  "Receiver0.in  DataInPort IDL:RTC/TimedDoubleSeq:1.0  connections: 1"));

  // Configuration: set, read back, refused values and names.
  EXPECT_EQ(ctl({"conf", "Sender0", "source", "1"}).code, 0);
  // Gain 10 is what the Receiver multiplies by later on, in the echo check.
  EXPECT_EQ(ctl({"conf", "Receiver0", "gain", "10"}).code, 0);
  r = ctl({"conf", "Receiver0", "gain"});
  // Reading one parameter prints just its value and a newline, so the whole output is compared.
  EXPECT_EQ(r.out, "10\n");
  r = ctl({"conf", "Receiver0"});
  EXPECT_TRUE(has(r, "gain = 10\nlabel = plain\n")) << r.out;
  r = ctl({"conf", "Receiver0", "gain", "loud"});
  // Code 1 means the request was refused; code 2, further down, means the command line itself was
  // not accepted.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r, "rtm-ctl: value 'loud' refused for Receiver0 gain")) << r.out;
  r = ctl({"conf", "Receiver0", "volume"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r, "Receiver0 has no parameter 'volume'")) << r.out;

  // Data: Sender writes {cycle, gain 2}, Receiver multiplies by 10, echo prints its out-port.
  EXPECT_TRUE(has(ctl({"activate", "Sender0"}), "Sender0: ACTIVE"));
  EXPECT_TRUE(has(ctl({"activate", "Receiver0"}), "Receiver0: ACTIVE"));
  r = ctl({"echo", "Receiver0.out", "-c", "3"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::istringstream lines(r.out);
  std::string stamp;
  double cycle = 0, gain = 0;
  int count = 0;
  // Each echo line is a stamp and two numbers. Reading stops at the first line that does not
  // parse, and count checks that exactly three did.
  while (lines >> stamp >> cycle >> gain) {
    ++count;
    // 20 = the Sender's gain 2 × the Receiver's 10.
    EXPECT_EQ(gain, 20.0);
    // The Receiver scales the cycle by 10 as well, so a sample from cycle 3 is echoed as 30, and
    // its stamp is "3.000000000".
    EXPECT_EQ(stamp, std::to_string(static_cast<int>(cycle / 10)) + ".000000000");
  }
  EXPECT_EQ(count, 3) << r.out;

  r = ctl({"echo", "Sender0.imgOut", "-c", "1"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The image port's samples are not numbers; echo prints their size, here 1000 bytes.
  EXPECT_TRUE(has(r, ".000000000 1000 bytes\n")) << r.out;

  // The service port. This component answers the number of names it was sent: not 0, so the
  // model was not taken, and it says no more.
  r = ctl({"set-model", "Receiver0", "Box"});
  // A nonzero reply makes the tool end with 1, after printing both the raw reply and an
  // explanation.
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r, "setModel(\"Box\") returned 1\n")) << r.out;
  EXPECT_TRUE(has(r,
                  "rtm-ctl: setModel(\"Box\") on Receiver0 returned 1: the component did not "
                  "take the model\n"))
      << r.out;
  // A failed set-model call leaves no connection on the service port.
  EXPECT_TRUE(has(ctl({"ports", "Receiver0"}),
                  "Receiver0.Model  CorbaPort provides AcceptModelService "
                  "ModelAcceptor  connections: 0"));

  // Errors.
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } errors[] = {
      {{"ports", "Nobody"}, "rtm-ctl: unknown component 'Nobody'"},
      {{"connect", "Sender0.nope", "Receiver0.in"}, "component 'Sender0' has no port 'nope'"},
      {{"connect", "Sender0.out", "Receiver0.img"}, "the data types differ"},
      {{"connect", "Sender0.in", "Receiver0.in"}, "one out-port and one in-port are needed"},
      {{"connect", "Sender0.Model", "Receiver0.in"}, "a data port and a service port"},
      {{"connect", "Sender0.imgOut", "Receiver0.img", "dataport.serializer.cdr.endian=middle"},
       "connection of Sender0.imgOut and Receiver0.img refused (UNSUPPORTED)"},
      {{"echo", "Receiver0.in"}, "Receiver0.in is not an out-port"},
      {{"reset", "Receiver0"}, "reset Receiver0 failed (PRECONDITION_NOT_MET); state ACTIVE"},
      {{"disconnect", "Sender0.out", "Receiver0.img"}, "Sender0.out is not connected to "},
      {{"set-model", "Nobody", "Box"}, "unknown component 'Nobody'"},
  };
  for (const auto& c : errors) {
    r = ctl(c.words);
    EXPECT_EQ(r.code, 1) << c.words[0] << ": " << r.out;
    EXPECT_TRUE(has(r, c.message)) << r.out;
  }
  // Code 2 covers an unknown command and a command that lacks arguments.
  EXPECT_EQ(ctl({"frobnicate"}).code, 2);
  EXPECT_EQ(ctl({"connect", "Sender0.out"}).code, 2);

  r = ctl({"disconnect", "Sender0.out", "Receiver0.in"});
  EXPECT_EQ(r.code, 0) << r.out;
  // After disconnect, the out-port shows no connections again.
  EXPECT_TRUE(has(ctl({"ports", "Sender0"}),
                  "Sender0.out  DataOutPort IDL:RTC/TimedDoubleSeq:1.0  connections: 0"));
  // Big-endian samples on request, and the old COMP:PORT form.
  r = ctl({"connect", "Sender0:out", "Receiver0:in", "dataport.serializer.cdr.endian=big,little"});
  ASSERT_EQ(r.code, 0) << r.out;
  r = ctl({"echo", "Receiver0.out", "-c", "2"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Each of the two echoed samples ends in " 20" followed by a newline, so the count is 2.
  EXPECT_EQ(countOf(r.out, " 20\n"), 2u) << r.out;
  EXPECT_TRUE(has(ctl({"deactivate", "Sender0"}), "Sender0: INACTIVE"));
  EXPECT_TRUE(has(ctl({"state", "Sender0"}), "Sender0: INACTIVE"));

  // A call that does not come back within the time-out.
  EXPECT_EQ(ctl({"conf", "Sender0", "activationDelayMs", "3000"}).code, 0);
  r = ctl({"activate", "Sender0"}, true, 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r, "activate Sender0: the call timed out after 1 s")) << r.out;

  // After an exit request both processes must end with status 0 within the wait.
  EXPECT_TRUE(has(ctl({"exit", "Sender0"}), "Sender0: exit requested"));
  EXPECT_TRUE(has(ctl({"exit", "Receiver0"}), "Receiver0: exit requested"));
  int status = -1;
  EXPECT_TRUE(sender.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(receiver.wait(30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // An exited component is no longer in the naming tree, so state reports it as unknown.
  r = ctl({"state", "Sender0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r, "unknown component 'Sender0'")) << r.out;
}

// Without -n, the tool finds the component through the Solo0.ior file it writes into the shared
// working directory.
TEST_F(RtmCtlTest, FindsComponentsThroughIorFilesWithoutNamingService) {
  // The component and the tool share ./rtc.conf; the component's fixed port must not stop the
  // tool from starting.
  {
    // The block closes the stream, so rtc.conf is complete before the component reads it.
    std::ofstream conf(dir_.file("rtc.conf"));
    conf << "corba.endpoint: 127.0.0.1:" << freeLoopbackPort() << "\n";
  }
  ChildProcess child;
  startComponent(child, "Solo", {"-o", "corba.call_timeout:10000"});
  std::string ior = dir_.file("Solo0.ior");
  // The IOR file may exist before its text is written, so the test waits first for the file and
  // then for its content.
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ior); }, 30));
  ASSERT_TRUE(waitFor([&] { return !readFile(ior).empty(); }, 10));

  Result r = ctl({"list"}, false);
  EXPECT_EQ(r.code, 0);
  // With no naming service, list shows the IOR files of the working directory.
  EXPECT_TRUE(has(r, "Solo0.ior  Solo  INACTIVE")) << r.out;
  EXPECT_TRUE(has(ctl({"activate", "Solo0"}, false), "Solo0: ACTIVE"));
  // A component can also be named by the path of its IOR file, or, in the next check, by the first
  // line of that file.
  EXPECT_TRUE(has(ctl({"state", ior}, false), ": ACTIVE"));
  EXPECT_TRUE(
      has(ctl({"state", readFile(ior).substr(0, readFile(ior).find('\n'))}, false), ": ACTIVE"));
  // An echo without a count ends when its component goes away.
  ChildProcess echo;
  // Run as a child process with no -c, so it runs until something ends it.
  ASSERT_TRUE(echo.start({RTM_CTL, "echo", "Solo0.out"}, dir_.path(), dir_.file("echo.out"),
                         dir_.file("echo.err")));
  // The test waits until echo's connection shows on the port, so the exit below happens while echo
  // is subscribed.
  EXPECT_TRUE(waitFor(
      [&] {
        return has(ctl({"ports", "Solo0"}, false),
                   "Solo0.out  DataOutPort "
                   "IDL:RTC/TimedDoubleSeq:1.0  connections: 1");
      },
      30));
  EXPECT_TRUE(has(ctl({"exit", "Solo0"}, false), "exit requested"));
  EXPECT_TRUE(child.wait(30));
  int status = -1;
  EXPECT_TRUE(echo.wait(30, &status));
  // The lost component ends echo with status 1 and a message in its error file.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(has({0, readFile(dir_.file("echo.err"))}, "the connection to Solo0.out was lost"));
  r = ctl({"state", "Solo0"}, false);
  EXPECT_EQ(r.code, 1);
  // The message shows the IOR file is gone once the component has exited.
  EXPECT_TRUE(has(r, "no naming service given and no Solo0.ior here")) << r.out;
}

// Rows, in this order, on one component whose context answers after half a second: the life
// cycle when the transition takes longer than the tool waits (-t) or fails. rtm-ctl says which
// state was reached and ends with 1 when it is not the one asked for.
TEST_F(RtmCtlTest, LifeCycleCommandsSayWhichStateWasReached) {
  ChildProcess child;
  // The name-server option is repeated because extra options replace the default; the transition
  // timeout is 0.5.
  startComponent(
      child, "Slow",
      {"-o", "corba.nameservers:" + names_.address(), "-o", "exec_cxt.transition_timeout:0.5"});
  ASSERT_TRUE(waitFor([&] { return listed("Slow0.rtc"); }, 30));
  struct Case {
    std::vector<std::string> words;
    double timeout;
    int code;
    const char* says;
  };
  // The rows must run in this order: each conf row sets up the next transition. For example, a
  // 3000 ms activation delay with -t 1 makes activate print INACTIVE and end with 1.
  const Case cases[] = {
      {{"conf", "Slow0", "activationDelayMs", "3000"}, 10, 0, "activationDelayMs = 3000"},
      {{"activate", "Slow0"},
       1,
       1,
       "Slow0: INACTIVE\nrtm-ctl: activate Slow0: ACTIVE not reached (the transition did not "
       "finish within 1 s); state INACTIVE\n"},
      {{"state", "Slow0"}, 10, 0, "Slow0: ACTIVE\n"},  // it got there later
      {{"conf", "Slow0", "executeDelayMs", "3000"}, 10, 0, "executeDelayMs = 3000"},
      {{"deactivate", "Slow0"},
       1,
       1,
       "rtm-ctl: deactivate Slow0: INACTIVE not reached (the transition did not finish within 1 "
       "s); state ACTIVE\n"},
      {{"conf", "Slow0", "executeDelayMs", "0"}, 10, 0, "executeDelayMs = 0"},
      {{"state", "Slow0"}, 10, 0, "Slow0: INACTIVE\n"},
      {{"conf", "Slow0", "failActivation", "1"}, 10, 0, "failActivation = 1"},
      {{"activate", "Slow0"},
       10,
       1,
       "Slow0: ERROR\nrtm-ctl: activate Slow0: ACTIVE not reached (the transition failed); "
       "state ERROR\n"},
      {{"reset", "Slow0"}, 10, 0, "Slow0: INACTIVE\n"},
  };
  for (const Case& c : cases) {
    // The trace label is the command and, for conf rows, the parameter name; for "activate Slow0"
    // it is "activate " alone.
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 2 ? c.words[2] : ""));
    if (c.words[0] == "state") {
      // The transition goes on after the tool gave up; it ends within the delay.
      EXPECT_TRUE(waitFor([&] { return has(ctl(c.words), c.says); }, 30));
      continue;
    }
    // Every other row runs once, with the row's own -t.
    Result r = ctl(c.words, true, c.timeout);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(has(r, c.says)) << r.out;
  }
}

// The same naming service given twice (and once more in the configuration) is one.
TEST_F(RtmCtlTest, ANamingServiceGivenTwiceIsOne) {
  ChildProcess child;
  startComponent(child, "Twice");
  ASSERT_TRUE(waitFor([&] { return listed("Twice0.rtc"); }, 30));
  const std::string port = std::to_string(names_.port());
  // Together with the -n that ctl adds itself, the same server is given four times: three on the
  // command line and once more as a configuration option.
  Result r = ctl({"-n", "127.0.0.1:" + port, "-n", "127.0.0.1:" + port, "-o",
                  "corba.nameservers:127.0.0.1:" + port, "state", "Twice0"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The output must be exactly one line: the component is not reported once per mention of the
  // server.
  EXPECT_EQ(r.out, "Twice0: INACTIVE\n");
  r = ctl({"-n", "127.0.0.1:" + port, "list"});
  // The component must appear once in the list, not once per mention of the server.
  EXPECT_EQ(countOf(r.out, "Twice0.rtc"), 1u) << r.out;
}

}  // namespace
}  // namespace rtmtest
