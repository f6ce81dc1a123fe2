// The fixture of the tests that run vistrel and stereo-camera processes: each test has its own
// omniNames on a loopback port, its own directory and processes, and rtm-ctl to drive them; this
// process hosts a probe component of the test's making (a component class P with a constructor
// taking the manager and a kTypeName). Needs VISTREL_EXE, STEREO_CAMERA_EXE and RTM_CTL.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "rtm/naming.h"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tests/scene_renderer.h"

namespace e2e {

inline size_t countOf(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

template <typename P>
class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.start()) << "omniNames did not start";
    if (!RTC::Manager::isInitialized()) {
      // Registered in the first test's naming service, so that no reference file is left.
      // As many calls at once to one process as a peer may make.
      std::vector<std::string> words{"probe",
                                     "-o",
                                     "corba.call_timeout:120000",
                                     "-o",
                                     "corba.nameservers:" + names_.address(),
                                     "-ORBmaxGIOPConnectionPerServer",
                                     "100"};
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      RTC::Manager* manager = RTC::Manager::init(static_cast<int>(words.size()), argv.data());
      ASSERT_NE(manager, nullptr);
      manager->setModuleInitProc(createProbe);
      manager->activateManager();
      manager->runManager(true);
      // The manager's threads (the naming service's look every 10 s among them) end before the
      // process's own statics go: one still running then would find them destroyed.
      std::atexit([] { RTC::Manager::instance().shutdown(); });
    }
    ASSERT_NE(created_, nullptr);
    probe_ = created_;
  }

  void TearDown() override {
    // Connections to processes that are about to go.
    for (RTC::PortBase* p : probe_->getPorts()) p->disconnect_all();
    vistrel_.stop();
    camera_.stop();
  }

  // A rendered sequence of `count` frames with its configuration; the model is there also as
  // "box2" and "box3" (the same pattern under other names).
  void render(int count) {
    cv::Mat texture = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(texture.empty());
    scene::SceneRenderer renderer(scene::Rig(), texture, 0.2, 0.2 * texture.rows / texture.cols);
    auto seq = renderer.writeSequence(dir_.path(), "box", scene::frontalPose(0, 0.07, 0.7),
                                      scene::samplePoses(count, 7), 7, "png");
    config_ = seq.config;
    std::ofstream list(dir_.file("frames.txt"));
    for (const auto& f : seq.frames) {
      list << f.left << " " << f.right << "\n";
      truths_.push_back(f.truth);
    }
    std::string text = rtmtest::readFile(config_);
    size_t at = text.find("[box]");
    ASSERT_NE(at, std::string::npos);
    std::ofstream(config_, std::ios::app)
        << "\n[box2]" << text.substr(at + 5) << "\n[box3]" << text.substr(at + 5);
  }

  // vistrel on the rendered configuration, `extra` options last.
  std::vector<std::string> vistrelArgs(const std::string& nameServer,
                                       const std::vector<std::string>& extra) const {
    std::vector<std::string> args{VISTREL_EXE, "-o", "corba.nameservers:" + nameServer, "-o",
                                  "conf.default.CfgName:" + config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void startVistrel(const std::vector<std::string>& extra) {
    ASSERT_TRUE(vistrel_.start(vistrelArgs(names_.address(), extra), dir_.path(), out(),
                               dir_.file("vistrel.err")));
    ASSERT_TRUE(rtmtest::waitFor([&] { return listed("Vistrel0.rtc"); }, 60))
        << rtmtest::readFile(out());
  }

  // stereo-camera playing the rendered frames at `rate` pairs a second.
  std::vector<std::string> cameraArgs(const std::string& rate) const {
    return {STEREO_CAMERA_EXE,
            "-o",
            "corba.nameservers:" + names_.address(),
            "-o",
            "conf.default.sequence:" + dir_.file("frames.txt"),
            "-o",
            "conf.default.calibration:" + config_,
            "-o",
            "exec_cxt.periodic.rate:" + rate};
  }

  // rtm-ctl with `words`; without `naming`, it finds components by their reference files.
  std::string ctl(std::vector<std::string> words, int* code = nullptr, bool naming = true) {
    std::vector<std::string> args{RTM_CTL};
    if (naming) {
      args.push_back("-n");
      args.push_back(names_.address());
    }
    args.insert(args.end(), words.begin(), words.end());
    std::string output;
    int rc = rtmtest::runCommand(args, dir_.path(), &output, 120);
    if (code != nullptr) *code = rc;
    return output;
  }
  bool listed(const std::string& name) { return ctl({"list"}).find(name) != std::string::npos; }

  // Connects one of the probe's ports with a port of the remote component (with the connector
  // properties given).
  void connectProbe(const std::string& probePort, const std::string& instance,
                    const std::string& port, const RTC::PropertyList& properties = {}) {
    RTC::Manager& manager = RTC::Manager::instance();
    CORBA::ORB_var orb = manager.getORB();
    CosNaming::NamingContext_var root = RTC::resolveNameService(orb, names_.address(), 10000);
    CORBA::Object_var obj =
        root->resolve(RTC::toName(RTC::hostName() + ".host_cxt/" + instance + ".rtc"));
    RTC::RTObject_var rtc = RTC::RTObject::_narrow(obj);
    RTC::PortServiceList_var ports = rtc->get_ports();
    RTC::PortService_var remote;
    for (CORBA::ULong i = 0; i < ports->length(); ++i) {
      RTC::PortProfile_var profile = ports[i]->get_port_profile();
      if (instance + "." + port == profile->name.in())
        remote = RTC::PortService::_duplicate(ports[i]);
    }
    ASSERT_FALSE(CORBA::is_nil(remote)) << port;
    RTC::PortBase* local = probe_->findPort(probePort);
    ASSERT_NE(local, nullptr);
    RTC::PortService_var mine = local->getPortRef();
    RTC::ConnectorProfile cp = RTC::connectorProfile("", {mine.in(), remote.in()}, properties);
    ASSERT_EQ(local->connect(cp), RTC::RTC_OK);
  }

  std::string out() const { return dir_.file("vistrel.out"); }
  // vistrel's timing log, "" while there is none.
  std::string logPath() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "_log.txt") == 0)
        return entry.path().string();
    }
    return "";
  }

  rtmtest::NameServer names_;
  rtmtest::TempDir dir_;
  rtmtest::ChildProcess vistrel_;
  rtmtest::ChildProcess camera_;
  P* probe_ = nullptr;
  std::string config_;
  std::vector<scene::Pose> truths_;

 private:
  // The probe is made once, when the first test initialises the manager.
  static void createProbe(RTC::Manager* manager) {
    const char* const profileText[] = {"implementation_id", P::kTypeName, "type_name", P::kTypeName,
                                       "max_instance",      "1",          ""};
    RTC::Properties profile(profileText);
    manager->registerFactory(
        profile, [](RTC::Manager* m) -> RTC::RtcBase* { return new P(m); },
        [](RTC::RtcBase* c) { delete c; });
    created_ = static_cast<P*>(manager->createComponent(P::kTypeName));
  }

  static inline P* created_ = nullptr;
};

}  // namespace e2e
