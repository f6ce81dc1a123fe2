// vistrel-model as a user runs it: the section and reference it writes, a model made again,
// a picture with little texture, and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>

#include "base/config_path.h"
#include "camera/camera.h"
#include "image/image_file.h"
#include "tools/config_edit.h"

using testing::HasSubstr;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char kRig[] =
    "# my rig\n"
    "[StereoCamera]\nCameraStereoBaseline=0.12\n\n"
    "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
    "CameraIntrinsic1=0 700 240\nCameraDistortion=0\n\n"
    "[StereoCameraRight]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
    "CameraIntrinsic1=0 700 240\nCameraDistortion=0\n";

class VistrelModel : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vistrel_model_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    config_ = dir_ + "rig.cfg";
    std::ofstream(config_) << kRig;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  struct Run {
    int status = -1;
    std::string out, err;
  };
  Run model(const std::string& args) {
    const std::string cmd = std::string(VISTREL_MODEL) + " " + args + " > " + dir_ + "out.txt 2> " +
                            dir_ + "err.txt < /dev/null";
    Run r;
    const int s = std::system(cmd.c_str());
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    r.out = readAll(dir_ + "out.txt");
    r.err = readAll(dir_ + "err.txt");
    return r;
  }
  std::string dir_, config_;
};

const std::string kBox = VISTREL_SOURCE_DIR "/data/samples/box.png";

// The model of a 0.2 m wide box at 0.7 m: the picture sits where the cameras see it, its regions
// are the picture's outline in each half, the pose is the rig pose of the picture's bottom-edge
// middle, and the reference lies beside the configuration.
TEST_F(VistrelModel, WritesTheSectionTheReferenceAndTheDefault) {
  const Run r =
      model("--config " + config_ + " --name box --image " + kBox + " --width 0.2 --distance 0.7");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("features: left "));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("warning")));
  const std::string text = readAll(config_);
  EXPECT_EQ(text.substr(0, sizeof kRig - 1), kRig);  // the rig stays as it was
  EXPECT_EQ(tools::sectionValue(text, "box", "RefImgFile"), "box_ref.png");
  // 0.2 m at 0.7 m with f = 700 is 200 px wide; 0.06 m off each camera's axis is 60 px.
  EXPECT_EQ(tools::sectionValue(text, "box", "RefImgRegion"), "280 : 171 : 200 : 138");
  EXPECT_EQ(tools::sectionValue(text, "box", "RefImgRegion2"), "800 : 171 : 200 : 138");
  EXPECT_EQ(tools::sectionValue(text, "Default", "DefaultSIFTPattern"), "box");
  EXPECT_EQ(tools::sectionValue(text, "Default", "Estimator"), "robust");
  Camera pose;
  ASSERT_TRUE(pose.readCameraConfigFile(config_.c_str(), "box", false, true, false));
  const double R[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(pose.R[i], R[i]) << i;
  EXPECT_NEAR(pose.T[0], 0.0, 0.001);
  EXPECT_NEAR(pose.T[1], 0.2 * 223 / 324 / 2, 0.001);  // the picture's middle on the axis
  EXPECT_DOUBLE_EQ(pose.T[2], 0.7);

  PXT::Image ref;
  ASSERT_NE(PXT::loadImage(pathBesideConfig(config_.c_str(), "box_ref.png").c_str(), &ref),
            nullptr);
  EXPECT_EQ(ref.width, 1280);
  EXPECT_EQ(ref.height, 480);
  // The rendered picture matches the texture where the region says it is.
  const cv::Mat refMat(ref.height, ref.width, CV_8UC3, ref.data);
  cv::Mat texture = cv::imread(kBox), small, grey;
  cv::resize(texture, small, cv::Size(200, 138), 0, 0, cv::INTER_AREA);
  cv::Mat left = refMat(cv::Rect(280, 171, 200, 138)), right = refMat(cv::Rect(800, 171, 200, 138));
  for (const cv::Mat& half : {left, right}) {
    cv::Mat score;
    cv::matchTemplate(half, small, score, cv::TM_CCOEFF_NORMED);
    EXPECT_GT(score.at<float>(0, 0), 0.9);
  }
}

// Made again under the same name with another width: one section, the new values; another model
// and an existing default are kept.
TEST_F(VistrelModel, MakingAModelAgainReplacesOnlyItsSection) {
  ASSERT_EQ(model("--config " + config_ + " --name box --image " + kBox + " --width 0.2").status,
            0);
  ASSERT_EQ(model("--config " + config_ + " --name other --image " + kBox + " --width 0.1").status,
            0);
  const Run r =
      model("--config " + config_ + " --name box --image " + kBox + " --width 0.25 --distance 0.8");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = readAll(config_);
  int boxes = 0, others = 0, defaults = 0;
  for (const auto& s : tools::splitSections(text)) {
    boxes += s.name == "box";
    others += s.name == "other";
    defaults += s.name == "Default";
  }
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(tools::sectionValue(text, "Default", "DefaultSIFTPattern"), "box");
  EXPECT_THAT(tools::sectionValue(text, "box", "CameraExtrinsic2"), HasSubstr(" 0.8"));
  EXPECT_EQ(tools::sectionValue(text, "other", "RefImgFile"), "other_ref.png");
  // No temporary files are left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    files += e.path().filename().string()[0] == '.';
  }
  EXPECT_EQ(files, 0);
}

// A picture with a few plain shapes: the model is written, with the number of features it has
// and the number it should have.
TEST_F(VistrelModel, WarnsWhenThePictureHasLittleTexture) {
  cv::Mat plain(300, 400, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::rectangle(plain, cv::Rect(60, 60, 120, 80), cv::Scalar(40, 40, 40), -1);
  cv::circle(plain, cv::Point(280, 180), 50, cv::Scalar(90, 90, 90), -1);
  cv::imwrite(dir_ + "plain.png", plain);
  const Run r = model("--config " + config_ + " --name plain --image " + dir_ + "plain.png" +
                      " --width 0.2 --distance 0.7");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::ContainsRegex("warning: the model has only [0-9]+ features; an "
                                            "object is found reliably with at least 150"));
}

// The reference view's distance is printed in the rig's unit; a width in another unit than the
// rig's (190 for a 19 cm box on a rig calibrated in metres) puts it where no pose is reported,
// which is said.
TEST_F(VistrelModel, DistanceInTheRigsUnitAndAWarningOutsideTheReportedRange) {
  const struct {
    const char* width;
    const char* distance;
    bool warned;
  } cases[] = {{"0.2", "0.7", false}, {"190", "665", true}, {"1e30", "3.5e+30", true}};
  for (const auto& c : cases) {
    const Run r = model("--config " + config_ + " --name box --image " + kBox + " --width " +
                        c.width + " --distance " + c.distance);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("reference view at ") + c.distance +
                                 " (in the rig's unit, that of its baseline 0.12)"));
    EXPECT_EQ(r.out.find("warning: at " + std::string(c.distance) +
                         " rig units the reference view lies outside the 0.2 to 10 units in "
                         "which poses are reported") != std::string::npos,
              c.warned)
        << r.out;
  }
}

TEST_F(VistrelModel, BadInputExitsTwoAndLeavesTheConfigurationAlone) {
  cv::imwrite(dir_ + "blank.png", cv::Mat(100, 150, CV_8UC3, cv::Scalar(120, 120, 120)));
  std::ofstream(dir_ + "text.png") << "no picture";
  std::ofstream(dir_ + "norig.cfg") << "[box]\nRefImgFile=x.png\n";
  const std::string c = "--config " + config_ + " ";
  const std::string box = " --image " + kBox;
  struct Case {
    std::string args, message;
  } cases[] = {
      {c + "--name box" + box, "--width METRES is required"},
      {c + "--name box" + box + " --width -0.2", "--width needs a positive length"},
      {c + "--name box" + box + " --width 0.2 --distance 0", "--distance needs a positive"},
      {c + "--name box" + box + " --width 1e150", "--width 1e+150 is too large to compute with"},
      {c + "--name box" + box + " --width 0.2 --distance 1e200",
       "--distance 1e+200 is too large to compute with"},
      {c + "--name Default" + box + " --width 0.2", "'Default' is a reserved name"},
      {c + "--name StereoCameraLeft" + box + " --width 0.2", "is a reserved name"},
      {c + "--name 'a b'" + box + " --width 0.2", "--name takes 1 to 22 letters"},
      {c + "--name abcdefghijklmnopqrstuvw" + box + " --width 0.2", "--name takes 1 to 22"},
      {"--config " + dir_ + "none.cfg --name box" + box + " --width 0.2", "No such file"},
      {"--config " + dir_ + " --name box" + box + " --width 0.2", "not a regular file"},
      {"--config " + dir_ + "norig.cfg --name box" + box + " --width 0.2",
       "no section [StereoCameraLeft]"},
      {c + "--name box --image " + dir_ + "nothere.png --width 0.2", "nothere.png: No such file"},
      {c + "--name box --image " + dir_ + "text.png --width 0.2",
       "text.png: not a PNG, JPEG or BMP image"},
      {c + "--name box" + box + " --width 0.2 --distance 0.1",
       "does not fit in both cameras' pictures; it fits from"},
      {c + "--name blank --image " + dir_ + "blank.png --width 0.2",
       "gives no SIFT features (no texture); nothing written"},
  };
  for (const Case& k : cases) {
    const Run r = model(k.args);
    EXPECT_EQ(r.status, 2) << k.args << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(k.message)) << k.args;
    EXPECT_EQ(readAll(config_), kRig) << k.args;
  }
  struct stat st {};
  EXPECT_NE(stat((dir_ + "blank_ref.png").c_str(), &st), 0);
}

}  // namespace
