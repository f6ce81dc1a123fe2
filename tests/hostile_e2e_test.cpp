// A hostile peer against vistrel and stereo-camera wired as components/README.md shows: the
// camera's frames, camera services and baseline connected, both active, poses flowing to a probe
// in this process. Rows of remote calls a peer on the network may make; after each, both
// processes run, the camera's connections are up, poses keep coming and vistrel's memory stays
// within 300 MB of what it held at the start.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rtm/rtm.h"
#include "rtm/test_peers.h"
#include "rtm/test_support.h"
#include "tests/probe_fixture.h"

namespace {

using rtmtest::readFile;
using rtmtest::waitFor;

// Counts the poses it receives.
class PoseCounter : public RTC::InPort<RTC::TimedDoubleSeq> {
 public:
  PoseCounter(const char* name, RTC::TimedDoubleSeq& value)
      : RTC::InPort<RTC::TimedDoubleSeq>(name, value) {}
  // Each sample only increments the count; its content is ignored.
  bool receive(const RTC::TimedDoubleSeq&) override {
    ++count;
    return true;
  }
  // Atomic because the test thread reads it while samples are being received.
  std::atomic<int> count{0};
};

// A minimal component whose single in-port receives vistrel's poses, so the test can see that
// detection keeps running after each case.
class Probe : public RTC::DataFlowComponentBase {
 public:
  static constexpr const char* kTypeName = "HostileProbe";
  explicit Probe(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), poseIn("ObjectPose", poseSample) {
    registerInPort("ObjectPose", poseIn);
  }
  RTC::TimedDoubleSeq poseSample;
  PoseCounter poseIn;
};

// Resident memory of a process in kB.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

class HostileE2E : public e2e::ProbeFixture<Probe> {
 protected:
  // Resolves "<host>.host_cxt/<instance>.rtc" in the test's own name server. The narrowed
  // reference belongs to the caller, so callers keep it in a _var.
  RTC::RTObject_ptr component(const std::string& instance) {
    CORBA::ORB_var orb = RTC::Manager::instance().getORB();
    CosNaming::NamingContext_var root = RTC::resolveNameService(orb, names_.address(), 10000);
    CORBA::Object_var obj =
        root->resolve(RTC::toName(RTC::hostName() + ".host_cxt/" + instance + ".rtc"));
    return RTC::RTObject::_narrow(obj);
  }
  // Looks the component up afresh on each call and matches port profiles named
  // "<instance>.<name>". The match is duplicated so the caller's _var owns it; nil means no such
  // port.
  RTC::PortService_ptr port(const std::string& instance, const std::string& name) {
    RTC::RTObject_var rtc = component(instance);
    RTC::PortServiceList_var ports = rtc->get_ports();
    for (CORBA::ULong i = 0; i < ports->length(); ++i) {
      RTC::PortProfile_var profile = ports[i]->get_port_profile();
      if (instance + "." + name == profile->name.in())
        return RTC::PortService::_duplicate(ports[i]);
    }
    return RTC::PortService::_nil();
  }
  // The connector id of the port's first connection, or an empty string when the port has none.
  std::string firstId(RTC::PortService_ptr p) {
    RTC::ConnectorProfileList_var list = p->get_connector_profiles();
    return list->length() > 0 ? std::string(list[0].connector_id.in()) : "";
  }
};

TEST_F(HostileE2E, NoRemoteCallCrashesFreezesOrRobsTheComponents) {
  render(3);
  ASSERT_TRUE(camera_.start(cameraArgs("2"), dir_.path(), dir_.file("camera.out"),
                            dir_.file("camera.err")));
  ASSERT_TRUE(waitFor([&] { return listed("StereoCamera0.rtc"); }, 60));
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:5"});
  for (const char* p : {"ImageData", "ImageData2", "CamInfo", "CamInfo2", "StereoInfo"}) {
    int rc = -1;
    std::string o =
        ctl({"connect", std::string("StereoCamera0.") + p, std::string("Vistrel0.") + p}, &rc);
    ASSERT_EQ(rc, 0) << o;
  }
  connectProbe("ObjectPose", "Vistrel0", "ObjectPose");
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << readFile(out());
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  // The memory baseline is taken only after two poses have arrived, so start-up and the first
  // detections are already counted in it.
  ASSERT_TRUE(waitFor([&] { return probe_->poseIn.count >= 2; }, 120)) << readFile(out());
  const long startKb = residentKb(vistrel_.pid());

  RTC::RTObject_var vistrel = component("Vistrel0");
  RTC::PortService_var left = port("Vistrel0", "ImageData"), right = port("Vistrel0", "ImageData2");
  RTC::PortService_var poses = port("Vistrel0", "ObjectPose"),
                       camInfo = port("Vistrel0", "CamInfo");
  RTC::PortService_var cameraLeft = port("StereoCamera0", "ImageData");
  // The camera's connection id on ImageData. After each case the port must still carry this same
  // id.
  const std::string leftId = firstId(left);
  // The probe's connection id: the hostile partner rewrites profiles to it, and the
  // hundred-connects case spares it when it disconnects.
  const std::string posesId = firstId(poses);
  ASSERT_FALSE(leftId.empty());

  // One peer port steals, its sink must stay empty; the other holds attempts up at its gate.
  rtmtest::CountingSink sink, gateSink;
  rtmtest::HostilePort hostile, gate;
  rtmtest::Servants servants;
  hostile.sinkIor = servants.ior(&sink);
  gate.sinkIor = servants.ior(&gateSink);
  CORBA::Object_var hostileObj = servants.add(&hostile);
  CORBA::Object_var gateObj = servants.add(&gate);
  RTC::PortService_var hostileRef = RTC::PortService::_narrow(hostileObj);
  RTC::PortService_var gateRef = RTC::PortService::_narrow(gateObj);
  // Its calls never return. _unchecked_narrow makes no remote call, whereas _narrow may ask the
  // object for its type and would hang.
  rtmtest::SilentEndpoint silent;
  CORBA::Object_var silentObj = silent.object("Silent");
  RTC::PortService_var stalled = RTC::PortService::_unchecked_narrow(silentObj);
  CORBA::ORB_var orb = RTC::Manager::instance().getORB();
  // The stringified reference can be passed as a property value in a connector profile.
  CORBA::String_var silentIor = orb->object_to_string(silentObj);
  using rtmtest::profileOf;

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"ports = [ImageData, ImageData]",
       [&] {
         // The same port listed twice in one profile must be refused.
         RTC::ConnectorProfile cp = profileOf("", {left, left});
         EXPECT_EQ(left->connect(cp), RTC::BAD_PARAMETER);
       }},
      {"the camera's connector id on another port",
       [&] {
         // Reusing the camera's connector id on ImageData2 must be refused, leaving that id on
         // ImageData alone.
         RTC::ConnectorProfile cp = profileOf(leftId, {cameraLeft, right});
         EXPECT_EQ(right->connect(cp), RTC::PRECONDITION_NOT_MET);
       }},
      {"one connector id twice at once",
       [&] {
         // With the gate closed, the first connect is held inside the gate peer. waitingFor(1)
         // makes sure it is held before the second call with the same id starts, so the two calls
         // truly overlap.
         gate.close();
         auto first = std::async(std::launch::async, [&] {
           RTC::ConnectorProfile cp = profileOf("twice-at-once", {poses, gateRef});
           return poses->connect(cp);
         });
         ASSERT_TRUE(gate.waitingFor(1));
         auto second = std::async(std::launch::async, [&] {
           RTC::ConnectorProfile cp = profileOf("twice-at-once", {poses, gateRef});
           return poses->notify_connect(cp);
         });
         // The second call must answer within 10 s while the first is still held; the gate is
         // released before either result is read, so both futures finish.
         const bool atOnce = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
         gate.release();
         EXPECT_TRUE(atOnce);
         EXPECT_EQ(second.get(), RTC::PRECONDITION_NOT_MET);
         EXPECT_EQ(first.get(), RTC::RTC_OK);
         poses->disconnect("twice-at-once");
       }},
      {"a partner that rewrites the id to the probe's",
       [&] {
         // The partner replaces the connector id with the probe's; the connect must fail and the
         // probe's connection must stay, which the loop's checks confirm.
         hostile.rewriteId = posesId;
         RTC::ConnectorProfile cp = profileOf("", {poses, hostileRef});
         EXPECT_EQ(poses->connect(cp), RTC::BAD_PARAMETER);
         hostile.rewriteId.clear();
       }},
      {"forty connects to a next port that never answers",
       [&] {
         // Results and exceptions are ignored: the case only requires that all forty calls come
         // back and that the components pass the checks afterwards.
         std::vector<std::future<void>> calls;
         for (int i = 0; i < 40; ++i) {
           calls.push_back(std::async(std::launch::async, [&] {
             try {
               RTC::ConnectorProfile cp = profileOf("", {poses, stalled});
               poses->connect(cp);
             } catch (const CORBA::Exception&) {
             }
           }));
         }
         for (auto& c : calls) c.wait();
       }},
      {"a camera-service provider that never answers",
       [&] {
         // The connect hangs on the silent provider. Meanwhile, after 200 ms, the component must
         // still answer get_component_profile, and the hanging connect must end with
         // BAD_PARAMETER.
         auto call = std::async(std::launch::async, [&] {
           RTC::ConnectorProfile cp = profileOf(
               "", {camInfo}, {{"port.CameraInfoService.CameraInfoService", silentIor.in()}});
           return camInfo->connect(cp);
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         RTC::ComponentProfile_var profile = vistrel->get_component_profile();
         EXPECT_EQ(profile->port_profiles.length(), 16u);  // nine, and seven of the standard types
         EXPECT_EQ(call.get(), RTC::BAD_PARAMETER);
       }},
      {"four connector profiles of 30 MiB and a configuration set of 10 MiB",
       [&] {
         // 30 << 20 is 31457280 bytes per profile. Duplicate connections are allowed, so the
         // refusal with OUT_OF_RESOURCES comes from the size; 10 << 20 is 10485760 bytes for the
         // description.
         for (int i = 0; i < 4; ++i) {
           RTC::ConnectorProfile cp = profileOf("", {poses, gateRef},
                                                {{"dataport.allow_dup_connection", "YES"},
                                                 {"peer.note", std::string(30 << 20, 'n')}});
           EXPECT_EQ(poses->connect(cp), RTC::OUT_OF_RESOURCES);
         }
         SDOPackage::Configuration_var conf = vistrel->get_configuration();
         SDOPackage::ConfigurationSet set;
         set.id = "big";
         set.description = std::string(10 << 20, 'd').c_str();
         EXPECT_THROW(conf->add_configuration_set(set), SDOPackage::InvalidParameter);
       }},
      {"a hundred connects at once",
       [&] {
         // CORBA exceptions count as RTC_ERROR, so every future yields a code.
         std::vector<std::future<RTC::ReturnCode_t>> calls;
         for (int i = 0; i < 100; ++i) {
           calls.push_back(std::async(std::launch::async, [&] {
             RTC::ConnectorProfile cp =
                 profileOf("", {poses, gateRef}, {{"dataport.allow_dup_connection", "YES"}});
             try {
               return poses->connect(cp);
             } catch (const CORBA::Exception&) {
               return RTC::RTC_ERROR;
             }
           }));
         }
         int made = 0;
         for (auto& c : calls) made += c.get() == RTC::RTC_OK ? 1 : 0;
         // The probe's connection takes one of the 64 slots.
         EXPECT_EQ(made, 63);
         EXPECT_EQ(rtmtest::connectionsOf(poses), 64u);
         RTC::ConnectorProfileList_var list = poses->get_connector_profiles();
         // Every connector except the probe's is removed, so the loop's check of exactly one
         // connection on ObjectPose holds for the next case.
         for (CORBA::ULong i = 0; i < list->length(); ++i)
           if (posesId != list[i].connector_id.in()) poses->disconnect(list[i].connector_id);
       }},
      {"a periodic connection at 1e-11 Hz",
       [&] {
         // A push rate of 1e-11 Hz would mean a period of 1e11 seconds; the connect must be
         // refused.
         RTC::ConnectorProfile cp = profileOf("", {poses, gateRef},
                                              {{"dataport.subscription_type", "periodic"},
                                               {"dataport.publisher.push_rate", "1e-11"},
                                               {"dataport.allow_dup_connection", "YES"}});
         EXPECT_EQ(poses->connect(cp), RTC::BAD_PARAMETER);
       }},
  };
  // After every case: both processes are alive, each checked port has exactly one connection, the
  // camera's id is unchanged, two more poses arrive within 60 s, and resident memory has grown by
  // less than 300 * 1024 = 307200 kB.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = probe_->poseIn.count;
    c.call();
    ASSERT_TRUE(vistrel_.running()) << readFile(dir_.file("vistrel.err"));
    ASSERT_TRUE(camera_.running()) << readFile(dir_.file("camera.err"));
    EXPECT_EQ(rtmtest::connectionsOf(left), 1u);
    EXPECT_EQ(rtmtest::connectionsOf(right), 1u);
    EXPECT_EQ(rtmtest::connectionsOf(poses), 1u);
    EXPECT_EQ(leftId, firstId(left));
    EXPECT_TRUE(waitFor([&] { return probe_->poseIn.count >= before + 2; }, 60))
        << readFile(dir_.file("vistrel.err"));
    EXPECT_LT(residentKb(vistrel_.pid()) - startKb, 300L * 1024) << "kB more than at the start";
  }
  // Over all the cases, no data reached the sink of the port that tried to take over the probe's
  // id.
  EXPECT_EQ(sink.puts.load(), 0);
  // Without a return-code pointer, ctl gives only its output; the component must still be ACTIVE.
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ACTIVE\n");
}

}  // namespace
