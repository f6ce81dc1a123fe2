// vistrel-find as a user runs it: arguments, output formats, errors and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/json_lines.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"
#include "tests/tool_run.h"

using testing::HasSubstr;

namespace {

using tool_test::readAll;
using tool_test::runTool;
using tool_test::ToolRun;

// Each call writes its output through the same two files in the scratch directory, overwriting the
// previous run's files; the returned strings keep this run's copy.
ToolRun vistrelFind(const std::string& args) {
  return runTool(VISTREL_FIND, scene::scratchDir(), args);
}

// The file name without directory and extension.
std::string baseName(const std::string& path) {
  // For example, "/a/frame.left.png" gives "frame.left". With no slash, npos + 1 wraps to 0 and
  // the whole path is kept; with no dot, substr(0, npos) keeps the whole name.
  std::string b = path.substr(path.rfind('/') + 1);
  return b.substr(0, b.rfind('.'));
}

using json_lines::Json;
using json_lines::numbers;

// The scenes are rendered once for the whole suite and shared by every test through static
// members, so a test that altered those files would affect the tests after it.
class VistrelFind : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The object's height follows the image's aspect ratio: a 400x300 image gives 0.2 by 0.15.
    const cv::Mat box = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    scene::SceneRenderer r(scene::Rig(), box, 0.2, 0.2 * box.rows / box.cols);
    // scratchDir() ends in '/', so this gives ".../vf" without a trailing slash, and every later
    // path adds its own "/".
    dir_ = scene::scratchDir() + "vf";
    // A failing mkdir, for instance when the directory already exists, is ignored, and the files
    // written next overwrite the old ones.
    mkdir(dir_.c_str(), 0755);
    // Poses and a background the demo data does not have.
    seq_ = r.writeSequence(dir_, "carton", scene::frontalPose(0, 0.07, 0.7),
                           {scene::viewPose(22, 12, 4, 0.02, 0.04, 0.65),
                            scene::viewPose(30, -20, -5, -0.04, 0.05, 0.8)},
                           977);
    // A frame of the wrong size.
    cv::imwrite(dir_ + "/small.png", cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 90, 90)));
    // A camera whose rows are not a multiple of four pixels wide.
    scene::Rig narrow;
    // The principal point moves with the width to 319, half of 638; the failures test expects a
    // result image 638 pixels wide.
    narrow.left.width = narrow.right.width = 638;
    narrow.left.cx = narrow.right.cx = 319;
    scene::SceneRenderer n(narrow, box, 0.2, 0.2 * box.rows / box.cols);
    const std::string narrowDir = dir_ + "/narrow";
    mkdir(narrowDir.c_str(), 0755);
    narrow_ = n.writeSequence(narrowDir, "carton", scene::frontalPose(0, 0.07, 0.7),
                              {scene::viewPose(20, 10, 0, 0.0, 0.04, 0.7)}, 31);
  }
  static std::string dir_;
  static scene::SceneRenderer::Sequence seq_, narrow_;
};
// Static data members that are not inline need these definitions outside the class.
std::string VistrelFind::dir_;
scene::SceneRenderer::Sequence VistrelFind::seq_;
scene::SceneRenderer::Sequence VistrelFind::narrow_;

TEST_F(VistrelFind, JsonLineForAStereoFrame) {
  const auto& f = seq_.frames[0];
  // The configuration names the robust estimator; --estimator overrides it.
  for (const std::string estimator : {"robust", "classic"}) {
    // The robust pass gives no option, which checks that the configured estimator is used; the
    // classic pass checks that the command line wins over the configuration.
    const std::string option = estimator == "classic" ? " --estimator classic" : "";
    const ToolRun r =
        vistrelFind("--config " + seq_.config + option + " --json " + f.left + " " + f.right);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Exactly one newline means one JSON line for the frame and nothing else on standard output.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    const Json j = json_lines::parse(r.out);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["left"], f.left);
    EXPECT_EQ(j["right"], f.right);
    EXPECT_EQ(j["found"], true);
    EXPECT_EQ(j["pose"], true);
    EXPECT_EQ(j["estimator"], estimator);
    EXPECT_EQ(j["tracked"], false);
    EXPECT_TRUE(j["tm"].is_null());
    EXPECT_GT(j["seconds"].get<double>(), 0.0);
    // The reported latency may not be smaller than the processing seconds.
    EXPECT_GE(j["latency"].get<double>(), j["seconds"].get<double>());
    const auto R = numbers(j, "R"), T = numbers(j, "T");
    ASSERT_EQ(R.size(), 9u);
    ASSERT_EQ(T.size(), 3u);
    // The pose is compared with the rendered ground truth: under 2 degrees of rotation error and
    // under 2 percent relative translation error.
    EXPECT_LT(scene::rotationErrorDeg(R.data(), f.truth.R), 2.0) << estimator;
    EXPECT_LT(scene::translationErrorRel(T.data(), f.truth.T), 0.02) << estimator;
    // Each camera's inliers and reprojection RMS, and the angle between their own poses.
    for (const char* side : {"left", "right"}) {
      SCOPED_TRACE(side);
      const Json& c = j["cameras"][side];
      EXPECT_EQ(c["found"], true);
      EXPECT_EQ(c["pose"], true);
      EXPECT_EQ(c["used"], true);
      EXPECT_EQ(c["matches"], c["inliers"]);
      EXPECT_EQ(numbers(c, "homography").size(), 9u);
      EXPECT_GE(c["inliers"].get<int>(), 12) << estimator;
      EXPECT_GT(c["rms"].get<double>(), 0.0) << estimator;
      EXPECT_LT(c["rms"].get<double>(), 2.0) << estimator;
    }
    EXPECT_LT(j["camera_angle"].get<double>(), 2.0) << estimator;
    // The no_pose key must be present with a null value when a pose was found; an absent key would
    // fail contains().
    EXPECT_TRUE(j.contains("no_pose") && j["no_pose"].is_null()) << r.out;
  }
  // A frame without the object says why it has no pose.
  const std::string blank = dir_ + "/blank.png";
  // A plain grey image at the calibrated 640x480 size, so it loads and passes the size check but
  // holds no object; the same file serves as both the left and the right image.
  cv::imwrite(blank, cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)));
  for (const std::string estimator : {"robust", "classic"}) {
    const ToolRun r = vistrelFind("--config " + seq_.config + " --estimator " + estimator +
                                  " --json " + blank + " " + blank);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = json_lines::parse(r.out);
    ASSERT_TRUE(j.is_object()) << r.out;
    // A frame without the object is not an error, so the exit status stays 0.
    EXPECT_EQ(j["found"], false) << estimator;
    EXPECT_EQ(j["pose"], false) << estimator;
    EXPECT_EQ(j["no_pose"], "not_found") << estimator;
  }
}

TEST_F(VistrelFind, TextOutputLeftOnlyAndResultImage) {
  const auto& f = seq_.frames[1];
  const std::string image = dir_ + "/result.png";
  std::remove(image.c_str());
  // Only a left image is given, so the tool runs on one camera, and --object names the section
  // explicitly.
  const ToolRun r = vistrelFind("--config " + seq_.config + " --object carton --result-image " +
                                image + " " + f.left);
  ASSERT_EQ(r.status, 0) << r.err;
  // The pattern pins the text form: the "found" line, then three bracketed rows of four numbers.
  // Each number has four decimals and a space or minus for its sign, and the fourth number follows
  // two spaces and may carry more padding.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("carton is found\\.\n(  \\[ [ -][0-9]\\.[0-9]{4} [ -][0-9]\\.[0-9]{4} "
                        "[ -][0-9]\\.[0-9]{4}  [ -]*[0-9]\\.[0-9]{4} \\] \n){3}")))
      << r.out;
  // imread returns an empty Mat when no file was written, so cols would be 0 and the check would
  // fail.
  const cv::Mat result = cv::imread(image);
  EXPECT_EQ(result.cols, 640);  // left camera only
  EXPECT_EQ(result.rows, 480);

  // The same single-camera frame, this time as JSON: the right-side fields must be null.
  const ToolRun j = vistrelFind("--config " + seq_.config + " --json " + f.left);
  const Json line = json_lines::parse(j.out);
  ASSERT_TRUE(line.is_object()) << j.out;
  EXPECT_TRUE(line["right"].is_null());
  EXPECT_EQ(line["found"], true);
  EXPECT_TRUE(line["cameras"]["right"].is_null());
  EXPECT_TRUE(line["camera_angle"].is_null());  // one camera has no angle to the other
}

TEST_F(VistrelFind, BatchGoesOnPastBadFrames) {
  const auto& f = seq_.frames[0];
  // The first frame again from a directory with blanks in its name: the same left name, so its
  // result image needs a name of its own.
  const std::string spaced = dir_ + "/with blank";
  mkdir(spaced.c_str(), 0755);
  // The copy keeps the left file's name, so its base name matches frame 0's, and the numbered
  // result names checked at the end are needed.
  const std::string spacedLeft = spaced + "/" + f.left.substr(f.left.rfind('/') + 1);
  const std::string spacedRight = spaced + "/right frame.png";
  std::filesystem::copy_file(f.left, spacedLeft, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(f.right, spacedRight,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string list = dir_ + "/list.txt";
  // The list's lines, in order, are a comment and a blank line, which give no output; a missing
  // left image; a wrong-size right image; a left image alone; a quoted pair separated by two
  // spaces; and a tab-separated pair ending in CRLF.
  std::ofstream(list) << "# frames\n"
                      << f.left << " " << f.right << "\n\n"
                      << dir_ << "/missing.png " << f.right << "\n"
                      << f.left << " " << dir_ << "/small.png\n"
                      << seq_.frames[1].left << "\n"
                      << "\"" << spacedLeft << "\"  \"" << spacedRight << "\"\n"
                      << spacedLeft << "\t" << spacedRight << "\r\n";
  const std::string outDir = dir_ + "/results";
  mkdir(outDir.c_str(), 0755);
  const ToolRun r =
      vistrelFind("--config " + seq_.config + " --json --result-dir " + outDir + " --list " + list);
  EXPECT_EQ(r.status, 1);  // the batch went on, but not every frame was processed
  const std::vector<Json> lines = json_lines::parseAll(r.out);
  // Six frame lines give six JSON lines, even for the frames that failed.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  for (const Json& l : lines) ASSERT_TRUE(l.is_object()) << r.out;
  EXPECT_EQ(lines[0]["pose"], true);
  EXPECT_EQ(lines[1]["left"], dir_ + "/missing.png");
  // rfind(prefix, 0) == 0 checks that the error starts with the path and the reason; the exact
  // system message is checked below on standard error.
  EXPECT_EQ(
      lines[1]["error"].get<std::string>().rfind(dir_ + "/missing.png: cannot load the image", 0),
      0u);
  // A frame that could not be loaded has an error but no recognition fields.
  EXPECT_FALSE(lines[1].contains("found"));
  EXPECT_EQ(lines[2]["error"], dir_ +
                                   "/small.png: image is 320x240, the right camera is calibrated "
                                   "for 640x480");
  EXPECT_TRUE(lines[3]["right"].is_null());
  EXPECT_EQ(lines[3]["found"], true);
  // The quoted line and the tab line must both parse to the same two paths: the quotes are
  // removed, a tab separates names, and the trailing \r is dropped.
  for (int i : {4, 5}) {
    EXPECT_EQ(lines[i]["left"], spacedLeft);
    EXPECT_EQ(lines[i]["right"], spacedRight);
    EXPECT_EQ(lines[i]["found"], true);
  }
  // One line per problem on standard error, and no progress bar off a terminal.
  EXPECT_EQ(r.err, dir_ + "/missing.png: cannot load the image: No such file or directory\n" +
                       dir_ +
                       "/small.png: image is 320x240, the right camera is calibrated for "
                       "640x480\n");
  // Result names are numbered by repeated base names in list order. Frame 0 gets NAME_result.png,
  // the small.png line (same left image) gets _2, the quoted line _3 and the tab line _4;
  // missing.png has its own base name.
  const std::string name = baseName(f.left);
  EXPECT_FALSE(cv::imread(outDir + "/" + name + "_result.png").empty());
  // The wrong-size frame took "_2" but had no result; the quoted and the tab line follow.
  EXPECT_FALSE(std::filesystem::exists(outDir + "/" + name + "_2_result.png"));
  EXPECT_FALSE(cv::imread(outDir + "/" + name + "_3_result.png").empty());
  EXPECT_FALSE(cv::imread(outDir + "/" + name + "_4_result.png").empty());
}

// A single frame that cannot be done, or a result image that cannot be written: named on
// standard error, exit 1. A result image is written whatever the camera's width.
TEST_F(VistrelFind, FrameAndResultImageFailuresExitWithOne) {
  const std::string cfg = seq_.config, img = seq_.frames[1].left;
  const std::string noDir = dir_ + "/nonexistent/result.png";
  const std::string narrowResult = dir_ + "/narrow_result.png";
  // Removing the file first lets the later imread prove that this run wrote it.
  std::remove(narrowResult.c_str());
  // Each case gives the arguments, the exact standard error expected and the exit status; the
  // narrow-camera case must succeed silently.
  const struct {
    std::string args, message;
    int status;
  } cases[] = {
      {"--config " + cfg + " " + dir_ + "/missing.png",
       dir_ + "/missing.png: cannot load the image: No such file or directory\n", 1},
      {"--config " + cfg + " /dev/zero", "/dev/zero: cannot load the image: not a regular file\n",
       1},
      {"--config " + cfg + " " + dir_ + "/small.png",
       dir_ + "/small.png: image is 320x240, the left camera is calibrated for 640x480\n", 1},
      {"--config " + cfg + " --result-image " + noDir + " " + img,
       noDir + ": cannot write the result image: No such file or directory\n", 1},
      {"--config " + cfg + " --result-image " + dir_ + "/result.gif " + img,
       dir_ + "/result.gif: cannot write the result image: the name must end in .png, .jpg or "
              ".bmp (or .PNG, .JPG, .BMP)\n",
       1},
      {"--config " + narrow_.config + " --result-image " + narrowResult + " " +
           narrow_.frames[0].left,
       "", 0},
  };
  for (const auto& c : cases) {
    const ToolRun r = vistrelFind(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Standard error is compared exactly here, unlike the usage errors, which are matched as
    // substrings.
    EXPECT_EQ(r.err, c.message) << c.args;
  }
  const cv::Mat narrow = cv::imread(narrowResult);
  EXPECT_EQ(narrow.cols, 638);
  EXPECT_EQ(narrow.rows, 480);
}

// A copy of the configuration with KEY of [SECTION] set to VALUE, written as NAME.
std::string withValue(const std::string& cfg, const std::string& name, const std::string& section,
                      const std::string& key, const std::string& value) {
  std::string text = readAll(cfg);
  // The leading newline stops a key that only ends in KEY from matching. If the section is absent,
  // the inner find gives npos, the outer search finds nothing, and the copy is left unchanged.
  const size_t at = text.find("\n" + key + "=", text.find("[" + section + "]"));
  if (at != std::string::npos) {
    // The value starts after the newline, the key and '=': for "CameraIntrinsic0" (16 characters)
    // that is at + 18. The replace runs up to the next newline, so the whole old value is swapped.
    const size_t from = at + key.size() + 2;
    text.replace(from, text.find('\n', from) - from, value);
  }
  const std::string path = scene::scratchDir() + "vf/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST_F(VistrelFind, UsageAndConfigurationErrorsExitWithTwo) {
  const std::string cfg = seq_.config, img = seq_.frames[0].left;
  const std::string broken = dir_ + "/broken.cfg";
  // "RefImgFile=" is 11 characters, so the key is rewritten with "/nonexistent/" in front of the
  // reference image's path; both readAll calls return the same text, so the offset found applies.
  std::ofstream(broken) << readAll(cfg).replace(readAll(cfg).find("RefImgFile="), 11,
                                                "RefImgFile=/nonexistent/");
  const std::string badEstimator = dir_ + "/estimator.cfg";
  // "Estimator=robust" is 16 characters and is replaced whole.
  std::ofstream(badEstimator) << readAll(cfg).replace(readAll(cfg).find("Estimator=robust"), 16,
                                                      "Estimator=fast");
  // Calibration values the engine cannot use (NaN and infinite focal lengths once hung it).
  const std::string fxNan =
      withValue(cfg, "fx_nan.cfg", "StereoCameraLeft", "CameraIntrinsic0", "nan 0 320");
  const std::string fxZero =
      withValue(cfg, "fx_zero.cfg", "StereoCameraLeft", "CameraIntrinsic0", "0 0 320");
  const std::string fxInfRight =
      withValue(cfg, "fx_inf.cfg", "StereoCameraRight", "CameraIntrinsic0", "inf 0 320");
  const std::string fyNegative =
      withValue(cfg, "fy_neg.cfg", "StereoCameraLeft", "CameraIntrinsic1", "0 -700 240");
  // A cx of 900 lies outside the 640-pixel image width.
  const std::string ccOutside =
      withValue(cfg, "cc_out.cfg", "StereoCameraLeft", "CameraIntrinsic0", "700 0 900");
  const std::string baseZero =
      withValue(cfg, "base_zero.cfg", "StereoCamera", "CameraStereoBaseline", "0");
  const std::string baseNan =
      withValue(cfg, "base_nan.cfg", "StereoCamera", "CameraStereoBaseline", "nan");
  // Lists and files that are no lists or files.
  const std::string unclosed = dir_ + "/unclosed.txt", emptyList = dir_ + "/empty.txt",
                    fifo = dir_ + "/fifo.cfg";
  std::ofstream(unclosed) << img << "\n\"" << img << "\n";
  std::ofstream(emptyList) << "# nothing\n\n";
  mkfifo(fifo.c_str(), 0600);  // no writer: opening it to read would wait for good
  // Every case must exit with status 2 and print nothing on standard output, so no frame is
  // processed before the error.
  const struct {
    std::string args, message;
  } cases[] = {
      {"", "--config FILE is required"},
      {"--config " + cfg, "give LEFT [RIGHT] image files, or --list FILE"},
      {"--config " + cfg + " a b c", "give LEFT [RIGHT] image files, or --list FILE"},
      {"--config " + cfg + " --sift-sigma x " + img, "--sift-sigma needs a number, not 'x'"},
      {"--config " + cfg + " --frobnicate " + img, "unknown option --frobnicate"},
      {"--config " + cfg + " --estimator fast " + img,
       "option --estimator needs classic or robust, not 'fast'"},
      {"--config " + badEstimator + " " + img,
       badEstimator + ": [Default] Estimator = 'fast' (must be classic or robust)"},
      {"--config " + cfg + " --list", "option --list needs a value"},
      {"--config " + cfg + " --track " + img, "--track goes with --list"},
      {"--config /nonexistent/v.cfg " + img,
       "/nonexistent/v.cfg: cannot read the configuration file: No such file or directory"},
      {"--config " + cfg + " --object nothing " + img,
       cfg + ": unknown object 'nothing' (no section [nothing] with RefImgFile)"},
      {"--config " + broken + " " + img,
       ": cannot load the reference image of object 'carton' (RefImgFile in " + broken +
           "): No such file or directory\n"},
      {"--config " + cfg + " --list /nonexistent/list.txt",
       "/nonexistent/list.txt: cannot read the frame list: No such file or directory\n"},
      {"--config " + cfg + " --list /dev/zero",
       "/dev/zero: cannot read the frame list: not a regular file\n"},
      {"--config " + cfg + " --list " + dir_, dir_ + ": cannot read the frame list: a directory"},
      {"--config " + cfg + " --list " + unclosed, unclosed + ":2: a quote is not closed\n"},
      {"--config " + cfg + " --list " + emptyList, emptyList + ": the frame list holds no frame\n"},
      {"--config /dev/zero " + img,
       "/dev/zero: cannot read the configuration file: not a regular file\n"},
      {"--config " + fifo + " " + img,
       fifo + ": cannot read the configuration file: not a regular file\n"},
      {"--config " + cfg + " --result-dir " + dir_ + "/nonexistent --list " + unclosed,
       dir_ + "/nonexistent: cannot write result images there: No such file or directory\n"},
      {"--config " + fxNan + " " + img,
       fxNan + ": [StereoCameraLeft] CameraIntrinsic0: focal length fx = nan (must be finite and "
               "> 0)\n"},
      {"--config " + fxZero + " " + img,
       fxZero + ": [StereoCameraLeft] CameraIntrinsic0: focal length fx = 0 (must be finite and "
                "> 0)\n"},
      {"--config " + fxInfRight + " " + img,
       fxInfRight + ": [StereoCameraRight] CameraIntrinsic0: focal length fx = inf (must be "
                    "finite and > 0)\n"},
      {"--config " + fyNegative + " " + img,
       fyNegative + ": [StereoCameraLeft] CameraIntrinsic1: focal length fy = -700 (must be "
                    "finite and > 0)\n"},
      {"--config " + ccOutside + " " + img,
       ccOutside + ": [StereoCameraLeft] CameraIntrinsic0: principal point cx = 900 (must be "
                   "finite and within 0..640)\n"},
      {"--config " + baseZero + " " + img,
       baseZero + ": [StereoCamera] CameraStereoBaseline: baseline = 0 (must be finite and "
                  "non-zero)\n"},
      {"--config " + baseNan + " " + img,
       baseNan + ": [StereoCamera] CameraStereoBaseline: baseline = nan (must be finite and "
                 "non-zero)\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = vistrelFind(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Only a substring is matched, so the text around each message is not pinned.
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// The fields a frame's JSON line holds about the recognition, so that fields added later do not
// change the comparison ("seconds" and "latency" are left out: they are measurements). The
// file pins numbers to ten significant digits.
void expectSameRecognition(const Json& got, const Json& want, int depth = 0) {
  static const char* const kFields[] = {"found", "pose", "R", "T", "matches", "homography"};
  for (const char* key : kFields) {
    SCOPED_TRACE(key);
    // A field present on one side only fails at once; ASSERT inside this void function returns
    // from this call only.
    ASSERT_EQ(got.contains(key), want.contains(key));
    if (!want.contains(key)) continue;
    const Json& a = got[key];
    const Json& b = want[key];
    if (b.is_array()) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < b.size(); ++i) {
        const double x = a[i].get<double>(), y = b[i].get<double>();
        // The tolerance scales with the value: y = 1234.5 allows 1.2345e-6, while y = 0.01 allows
        // 1e-9, since max(1, |y|) keeps the scale at 1 or more.
        EXPECT_NEAR(x, y, 1e-9 * std::max(1.0, std::fabs(y))) << i;
      }
    } else {
      // Fields that are not arrays, such as found, pose and matches, must be equal exactly.
      EXPECT_EQ(a, b);
    }
  }
  // The depth check limits the recursion to one level; only the sides that are objects in the
  // expected line are compared, so a null right camera is skipped.
  if (depth == 0 && want.contains("cameras")) {
    for (const char* side : {"left", "right"}) {
      SCOPED_TRACE(side);
      if (want["cameras"][side].is_object())
        expectSameRecognition(got["cameras"][side], want["cameras"][side], 1);
    }
  }
}

// The classic estimator's answers on the bundled demo sequence, frame by frame, as they were
// before the robust estimator was added: any drift in matching, homography or pose shows here.
TEST(VistrelFindClassic, DemoSequenceAnswersUnchanged) {
  const std::string dir = scene::scratchDir();
  // Changing into the source directory lets the relative paths data/demo/box.cfg and
  // data/demo/frames.txt resolve; the output goes to this test's own files.
  const std::string cmd = std::string("cd " VISTREL_SOURCE_DIR " && ") + VISTREL_FIND +
                          " --config data/demo/box.cfg --estimator classic --json --list "
                          "data/demo/frames.txt > " +
                          dir + "classic_demo.jsonl 2> " + dir + "classic_demo.err < /dev/null";
  // The raw status from system() must be 0, so every demo frame must be processed without error.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << readAll(dir + "classic_demo.err");
  std::ifstream expected(VISTREL_SOURCE_DIR "/tests/expected/classic_demo.jsonl");
  std::ifstream actual(dir + "classic_demo.jsonl");
  std::string want, got;
  int frames = 0;
  // The expected file drives the loop: each expected line needs an actual line, and after the loop
  // the actual output may hold no extra line.
  while (std::getline(expected, want)) {
    ASSERT_TRUE(static_cast<bool>(std::getline(actual, got))) << "frame " << frames;
    SCOPED_TRACE("frame " + std::to_string(frames));
    expectSameRecognition(json_lines::parse(got), json_lines::parse(want));
    ++frames;
  }
  EXPECT_EQ(frames, 12);
  EXPECT_FALSE(static_cast<bool>(std::getline(actual, got)));
}

}  // namespace
