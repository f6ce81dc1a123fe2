// Vistrel end to end: an omniNames of the test's own on a loopback port, the vistrel and
// stereo-camera processes, rtm-ctl for the connections the README shows, and a probe component
// in this process that receives poses and result images and calls the component's services.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "idl/image_info_service.hh"
#include "idl/object_info_service.hh"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tests/probe_fixture.h"
#include "tests/rig_renderer.h"
#include "tests/scene_renderer.h"

namespace {

using e2e::countOf;
using rtmtest::readFile;
using rtmtest::waitFor;

// In-port that keeps every sample (the ring buffer would hand out the newest only).
template <typename T>
class RecordingInPort : public RTC::InPort<T> {
 public:
  RecordingInPort(const char* name, T& value) : RTC::InPort<T>(name, value) {}
  bool receive(const T& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    return true;
  }
  std::vector<T> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  // The probe outlives each test: a test that counts samples starts from none.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<T> samples_;
};

class Probe : public RTC::DataFlowComponentBase {
 public:
  static constexpr const char* kTypeName = "Probe";

  explicit Probe(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        poseIn("ObjectPose", poseSample),
        resultIn("ResultImg", resultSample),
        frameOut("Frame", frameSample),
        modelPort("ModelUser"),
        resultInfoPort("ResultInfoUser") {
    registerInPort("ObjectPose", poseIn);
    registerInPort("ResultImg", resultIn);
    registerOutPort("Frame", frameOut);
    modelPort.registerConsumer("ModelAcceptor", "AcceptModelService", model);
    resultInfoPort.registerConsumer("ResImgInfo", "ImageInfoService", resultInfo);
    registerPort(modelPort);
    registerPort(resultInfoPort);
  }

  RTC::TimedDoubleSeq poseSample;
  RecordingInPort<RTC::TimedDoubleSeq> poseIn;
  RTC::TimedOctetSeq resultSample;
  RecordingInPort<RTC::TimedOctetSeq> resultIn;
  RTC::TimedOctetSeq frameSample;
  RTC::OutPort<RTC::TimedOctetSeq> frameOut;
  RTC::CorbaPort modelPort;
  RTC::CorbaPort resultInfoPort;
  RTC::CorbaConsumer<AcceptModelService> model;
  RTC::CorbaConsumer<ImageInfoService> resultInfo;
};

std::string slurp(const std::string& path) { return readFile(path); }

// Each test has its own name server, directory and processes; this process hosts the probe.
class VistrelE2E : public e2e::ProbeFixture<Probe> {
 protected:
  void startCamera() {
    ASSERT_TRUE(camera_.start(cameraArgs("0.5"), dir_.path(), dir_.file("camera.out"),
                              dir_.file("camera.err")));
    ASSERT_TRUE(waitFor([&] { return listed("StereoCamera0.rtc"); }, 60));
  }

  void connectCamera() {
    for (const char* port : {"ImageData", "ImageData2", "CamInfo", "CamInfo2", "StereoInfo"}) {
      int rc = -1;
      std::string o = ctl(
          {"connect", std::string("StereoCamera0.") + port, std::string("Vistrel0.") + port}, &rc);
      ASSERT_EQ(rc, 0) << o;
    }
  }

  CORBA::Long setModel(const std::string& name) {
    AcceptModelService::OctetSeq seq;
    seq.length(static_cast<CORBA::ULong>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = name[i];
    return probe_->model->setModel(seq);
  }

  std::string logText() const {
    const std::string path = logPath();
    return path.empty() ? "" : slurp(path);
  }
};

// Log lines: the object name, four stage times and the twelve pose values.
void expectLogColumns(const std::string& log, size_t* lines) {
  std::istringstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream header(line.substr(line.find(':') + 1));
  std::string word;
  int columns = 0;
  while (header >> word)
    if (word.find('[') != std::string::npos) ++columns;
  EXPECT_EQ(columns, 16) << line;
  const std::regex number("-?[0-9]+\\.[0-9]{6}");
  *lines = 0;
  while (std::getline(in, line)) {
    ++*lines;
    std::smatch m;
    const std::regex shape("^(\\S+) : ((?:\\S+ ){4}): ((?:\\S+ ){12})$");
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    std::istringstream values(m[2].str() + m[3].str());
    int n = 0;
    while (values >> word) {
      EXPECT_TRUE(std::regex_match(word, number)) << word;
      ++n;
    }
    EXPECT_EQ(n, 16);
  }
}

TEST_F(VistrelE2E, CameraConnectedPosesResultImageAndModelHandshake) {
  render(4);
  startCamera();
  // The component looks for frames eight times as often as the camera plays them and detects in
  // well under a camera period, so it takes every pair.
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:4"});
  connectProbe("ResultInfoUser", "Vistrel0", "ResImgInfo");
  connectProbe("ModelUser", "Vistrel0", "Model");
  connectProbe("ObjectPose", "Vistrel0", "ObjectPose");
  connectProbe("ResultImg", "Vistrel0", "ResultImg");

  // No result format before activation: "not ready" (0) at once, the caller not held.
  EXPECT_EQ(probe_->resultInfo->getImageWidth(), 0);
  EXPECT_EQ(probe_->resultInfo->getPixelFormat(), 0);

  connectCamera();
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(out());
  EXPECT_EQ(probe_->resultInfo->getImageWidth(), 1280);
  EXPECT_EQ(probe_->resultInfo->getImageHeight(), 480);
  EXPECT_EQ(probe_->resultInfo->getPixelFormat(), 3);
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(dir_.file("camera.out"));

  // The camera's services were used, not the defaults.
  std::string text = slurp(out());
  for (const char* line :
       {"port.ImageInfoService.ImageInfoService2 has been connected.",
        "port.CameraInfoService.CameraInfoService2 has been connected.",
        "getting image format from right camera port", "getting camera parameter from camera port",
        "getting camera parameter from right camera port", "getting base line from stereo port",
        "base line : 0.12", "intrinsic : 700 0 320 0 700 240 "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("has not been connected"), std::string::npos);
  // A zero distortion coefficient from the camera: points are used as they are, no error lines.
  EXPECT_EQ(slurp(dir_.file("vistrel.err")).find("Error (Camera::undistortUV)"), std::string::npos);

  // Poses of the rendered frames.
  ASSERT_TRUE(waitFor([&] { return probe_->poseIn.count() >= 4; }, 180)) << slurp(out());
  // A zero distortion coefficient from the camera: points are used as they are, no error lines.
  EXPECT_EQ(slurp(dir_.file("vistrel.err")).find("Error (Camera::undistortUV)"), std::string::npos);
  for (const auto& pose : probe_->poseIn.samples()) {
    ASSERT_EQ(pose.data.length(), 14u);
    EXPECT_EQ(pose.data[12], 1.0);
    EXPECT_EQ(pose.data[13], 1.0);
    double best = 1e9, bestRel = 1e9;
    for (const auto& truth : truths_) {
      double R[9], T[3];
      for (int i = 0; i < 9; ++i) R[i] = pose.data[i];
      for (int i = 0; i < 3; ++i) T[i] = pose.data[9 + i];
      double deg = scene::rotationErrorDeg(R, truth.R);
      double rel = scene::translationErrorRel(T, truth.T);
      if (deg + 100 * rel < best + 100 * bestRel) {
        best = deg;
        bestRel = rel;
      }
    }
    EXPECT_LE(best, 2.0);
    EXPECT_LE(bestRel, 0.02);
  }
  ASSERT_GT(probe_->resultIn.count(), 0u);
  EXPECT_EQ(probe_->resultIn.samples().front().data.length(), 1280u * 480u * 3u);

  // The loaded name: answered at once, nothing reloaded.
  EXPECT_EQ(setModel("box"), 0);
  text = slurp(out());
  EXPECT_NE(text.find("[Vistrel::invokeEvent] ID[None] or same ID is sent."), std::string::npos);
  EXPECT_EQ(text.find("set new model"), std::string::npos);

  // A new name: loaded by the next cycle, and the call returns after two detections with it.
  EXPECT_EQ(setModel("box2"), 0);
  text = slurp(out());
  size_t at = text.find("set new model [box2] ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(countOf(text, "finding object in onExecute : ", at), 2u);
  // Detection goes on with the new model (the two cycles may have had no new frame).
  EXPECT_TRUE(
      waitFor([&] { return slurp(out()).find("box2 is found.", at) != std::string::npos; }, 60));

  // Two overlapping calls with new names are served one after the other; both return.
  auto first = std::async(std::launch::async, [&] { return setModel("box3"); });
  auto second = std::async(std::launch::async, [&] { return setModel("box"); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);

  // A name that does not load: the call returns with a failure and detection stops.
  auto failed = std::async(std::launch::async, [&] { return setModel("nosuch"); });
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_NE(failed.get(), 0);
  text = slurp(out());
  EXPECT_NE(text.find("set new model [nosuch] "), std::string::npos);
  EXPECT_NE(text.find("... failed."), std::string::npos);
  const size_t poses = probe_->poseIn.count();
  const size_t detections = countOf(slurp(out()), "finding object in onExecute");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // twelve periods
  EXPECT_EQ(probe_->poseIn.count(), poses);
  EXPECT_EQ(countOf(slurp(out()), "finding object in onExecute"), detections);

  size_t lines = 0;
  expectLogColumns(logText(), &lines);
  EXPECT_GE(lines, 4u);
}

TEST_F(VistrelE2E, NoCameraUsesDefaultsAndRefusesWrongLengthFrames) {
  render(1);
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:5"});
  connectProbe("Frame", "Vistrel0", "ImageData");
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(out());

  std::string text = slurp(out());
  for (const char* line :
       {"CameraInfoPort::ImageInfoService has not been connected. \nthe setting of sorce image "
        "format are default value.",
        "CameraInfoPort::CameraInfoService has not been connected. \nthe setting of camera "
        "parameter are default value.",
        "CameraInfoPort::ImageInfoServiceR has not been connected.",
        "CameraInfoRPort::CameraInfoServiceR has not been connected.",
        "StereoInfoPort::SteroInfo has not been connected.", "loading baseline from cfg file",
        "-pixel type: PIXEL_RGB\n  -resolution: 640x480",
        "loading reference pattern[box] from file"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(countOf(text, "loading camera parameters from cfg file \n...done"), 2u) << text;

  // One byte short of a 640 x 480 frame.
  probe_->frameSample.data.length(640 * 480 * 3 - 1);
  probe_->frameOut.write();
  ASSERT_TRUE(waitFor(
      [&] {
        return slurp(out()).find("data is not complete : data length :921599\n") !=
               std::string::npos;
      },
      60))
      << slurp(out());
  size_t lines = 0;
  expectLogColumns(logText(), &lines);
  EXPECT_EQ(lines, 0u);
}

// Frame-driven execution: with one period in 100 s (the first one came at the process's start),
// each frame is searched as it arrives, well before the next period, and its pose carries the
// frame's stamp.
TEST_F(VistrelE2E, FrameDrivenExecutionSearchesEachFrameAsItArrives) {
  render(1);
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:0.01", "-o",
                "conf.default.execution:frame", "-o", "conf.default.display:off"});
  connectProbe("Frame", "Vistrel0", "ImageData");
  connectProbe("ObjectPose", "Vistrel0", "ObjectPose");
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(out());
  std::ifstream list(dir_.file("frames.txt"));
  std::string left;
  list >> left;
  cv::Mat picture = cv::imread(left, cv::IMREAD_COLOR);
  ASSERT_EQ(picture.total() * 3, 640u * 480u * 3u) << left;
  probe_->frameSample.data.length(640 * 480 * 3);
  std::memcpy(probe_->frameSample.data.get_buffer(), picture.data, 640 * 480 * 3);
  for (CORBA::ULong k = 1; k <= 2; ++k) {
    probe_->frameSample.tm.sec = 100 + k;
    probe_->frameSample.tm.nsec = 5000;
    probe_->frameOut.write();
    ASSERT_TRUE(waitFor([&] { return probe_->poseIn.count() >= k; }, 60)) << slurp(out());
    EXPECT_EQ(probe_->poseIn.samples().back().tm.sec, 100 + k);
    EXPECT_EQ(probe_->poseIn.samples().back().tm.nsec, 5000u);
  }
}

// A real rig (turned cameras with lens distortion) filmed the box: one side-by-side video written
// with OpenCV's writer. stereo-camera plays it, rectifies each frame with the calibration file
// and serves the rectified cameras; the component takes them from the camera's services and
// finds the box at its true poses in the rectified rig's frame.
TEST_F(VistrelE2E, VideoOfARealRigRectifiedByTheCamera) {
  const rigscene::RawCamera cams[2] = {rigscene::testCamera(false), rigscene::testCamera(true)};
  const stereorig::StereoRig rig = rigscene::exactRectification(cams[0], cams[1]);
  config_ = dir_.file("rig.cfg");
  std::ofstream(config_) << stereorig::rigText(rig);
  std::string made;
  const std::string texture = VISTREL_SOURCE_DIR "/data/samples/box.png";
  ASSERT_EQ(rtmtest::runCommand({VISTREL_MODEL, "--config", config_, "--name", "box", "--image",
                                 texture, "--width", "0.2"},
                                dir_.path(), &made, 120),
            0)
      << made;

  const cv::Mat box = cv::imread(texture);
  const cv::Mat clutter = cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png");
  cv::VideoWriter video(dir_.file("run.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 1,
                        cv::Size(1280, 480));
  ASSERT_TRUE(video.isOpened());
  for (const scene::Pose& p : scene::samplePoses(3, 31)) {
    // About the middle of the real rig, in the left camera's frame.
    const cv::Matx33d R(p.R);
    const cv::Vec3d T(p.T[0] + 0.06, p.T[1], p.T[2]);
    const auto plane = rigscene::objectPlane(box, 0.2, 0.2 * box.rows / box.cols, R, T);
    cv::Mat both;
    cv::hconcat(rigscene::renderPlane(cams[0], plane, clutter, 2),
                rigscene::renderPlane(cams[1], plane, clutter, 2), both);
    video.write(both);
    // The truth in the rectified rig's frame.
    scene::Pose truth;
    const cv::Matx33d Rr = rig.rectification[0] * R;
    const cv::Vec3d Tr = rig.rectification[0] * T - cv::Vec3d(rig.baseline / 2, 0, 0);
    for (int i = 0; i < 9; ++i) truth.R[i] = Rr.val[i];
    for (int i = 0; i < 3; ++i) truth.T[i] = Tr[i];
    truths_.push_back(truth);
  }
  video.release();

  ASSERT_TRUE(
      camera_.start({STEREO_CAMERA_EXE, "-o", "corba.nameservers:" + names_.address(), "-o",
                     "conf.default.video:" + dir_.file("run.avi"), "-o",
                     "conf.default.calibration:" + config_, "-o", "exec_cxt.periodic.rate:0.5"},
                    dir_.path(), dir_.file("camera.out"), dir_.file("camera.err")));
  ASSERT_TRUE(waitFor([&] { return listed("StereoCamera0.rtc"); }, 60));
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:4"});
  probe_->poseIn.clear();
  connectProbe("ObjectPose", "Vistrel0", "ObjectPose");
  connectCamera();
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(out());
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o << slurp(dir_.file("camera.out"));

  const std::string camera = slurp(dir_.file("camera.out"));
  EXPECT_NE(camera.find("rectifying 640x480 frames into the calibration's cameras (640x480)"),
            std::string::npos)
      << camera;
  EXPECT_NE(camera.find("3 frame pairs of 640x480 from video " + dir_.file("run.avi") +
                        " (side by side)"),
            std::string::npos)
      << camera;
  // The component's intrinsics are the rectified camera's, from the camera's service.
  char intrinsic[128];
  const cv::Matx33d& K = rig.rectified[0];
  snprintf(intrinsic, sizeof intrinsic, "intrinsic : %g 0 %g 0 %g %g", K(0, 0), K(0, 2), K(1, 1),
           K(1, 2));
  EXPECT_NE(slurp(out()).find(intrinsic), std::string::npos) << intrinsic << "\n" << slurp(out());
  std::ostringstream baseline;
  baseline << "base line : " << rig.baseline;
  EXPECT_NE(slurp(out()).find(baseline.str()), std::string::npos) << baseline.str();

  ASSERT_TRUE(waitFor([&] { return probe_->poseIn.count() >= 3; }, 180)) << slurp(out());
  for (const auto& pose : probe_->poseIn.samples()) {
    double R[9], T[3];
    for (int i = 0; i < 9; ++i) R[i] = pose.data[i];
    for (int i = 0; i < 3; ++i) T[i] = pose.data[9 + i];
    double best = 1e9, bestRel = 1e9;
    for (const auto& truth : truths_) {
      const double deg = scene::rotationErrorDeg(R, truth.R);
      const double rel = scene::translationErrorRel(T, truth.T);
      if (deg + 100 * rel < best + 100 * bestRel) {
        best = deg;
        bestRel = rel;
      }
    }
    EXPECT_LE(best, 2.0);
    EXPECT_LE(bestRel, 0.02);
  }
}

// A loop run of the demo says how many frames it played and how many pairs the list holds.
TEST(VistrelDemoLoop, SummaryCountsFramesPlayedAndThePairsOfTheList) {
  rtmtest::TempDir dir;
  std::filesystem::create_directory_symlink(VISTREL_SOURCE_DIR "/data", dir.file("data"));
  rtmtest::ChildProcess demo;
  ASSERT_TRUE(demo.start({VISTREL_DEMO_EXE, "--result-dir", dir.file("out"), "--rate", "20",
                          "--display", "off", "--loop", "14"},
                         dir.path(), dir.file("demo.out"), dir.file("demo.err")));
  int status = -1;
  ASSERT_TRUE(demo.wait(300, &status));
  const std::string out = readFile(dir.file("demo.out"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("\\[demo\\] ([0-9]+) frames played \\(the list's 12 pairs over and over\\), ")))
      << out;
  EXPECT_GE(std::stoi(m[1].str()), 14);
  EXPECT_EQ(out.find("of 12 frames played"), std::string::npos);
}

}  // namespace
