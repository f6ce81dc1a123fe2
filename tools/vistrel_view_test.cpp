// vistrel-view: the state it keeps, and the whole viewer as a user sees it — its page in a real
// headless chromium, fed through the real ORB by a stand-in for Vistrel of our own.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "idl/image_info_service.hh"
#include "rtm/data_types/pose3d.h"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tools/headless_browser.h"
#include "tools/view_state.h"

using nlohmann::json;
using testing::HasSubstr;

namespace {

// ---- the state --------------------------------------------------------------------------------

TEST(ViewStateTest, PoseFromEitherPortAndRefusals) {
  // The state is used directly here, without ports or a browser.
  tools::ViewState state;
  RTC::TimedDoubleSeq objectPose;
  objectPose.tm = {0, 0};
  // Five values are refused, and the message names the 14-value layout that is expected.
  objectPose.data.length(5);
  std::string why;
  EXPECT_FALSE(state.setObjectPose(objectPose, &why));
  EXPECT_EQ(why, "5 values (14 expected: rotation row by row, translation, 1, 1)");
  // A valid pose is nine rotation values taken row by row from rotationFromOrientation, then the
  // translation x, y, z, then the two trailing 1s.
  double R[9];
  stddata::rotationFromOrientation(RTC::Orientation3D{0.3, -0.2, 0.5}, R);
  objectPose.data.length(14);
  for (CORBA::ULong i = 0; i < 9; ++i) objectPose.data[i] = R[i];
  const double T[5] = {0.12, -0.05, 0.85, 1, 1};
  for (CORBA::ULong i = 0; i < 5; ++i) objectPose.data[9 + i] = T[i];
  // A NaN in the y translation makes the whole pose refused.
  objectPose.data[10] = NAN;
  EXPECT_FALSE(state.setObjectPose(objectPose, &why));
  EXPECT_EQ(why, "values that are not finite");
  objectPose.data[10] = -0.05;
  ASSERT_TRUE(state.setObjectPose(objectPose, &why));
  json pose = state.state()["pose"];
  EXPECT_EQ(pose["source"], "ObjectPose");
  // The angles come back to within 1e-12, so the state's conversion from R undoes
  // rotationFromOrientation for these angles.
  EXPECT_NEAR(pose["roll"].get<double>(), 0.3, 1e-12);
  EXPECT_NEAR(pose["pitch"].get<double>(), -0.2, 1e-12);
  EXPECT_NEAR(pose["yaw"].get<double>(), 0.5, 1e-12);
  // The distance is the length of the translation: sqrt(0.0144 + 0.0025 + 0.7225) = sqrt(0.7394),
  // about 0.860.
  EXPECT_NEAR(pose["distance"].get<double>(), std::sqrt(0.12 * 0.12 + 0.05 * 0.05 + 0.85 * 0.85),
              1e-15);
  EXPECT_TRUE(pose["age"].is_null());  // no stamp, no latency

  // A Pose3D after an ObjectPose becomes the shown pose, so the newest pose from either port is
  // the one shown.
  RTC::TimedPose3D p{{0, 0}, {{0.1, -0.2, 0.75}, {0.1, -0.2, 0.3}}};
  state.setPose3D(p);
  pose = state.state()["pose"];
  EXPECT_EQ(pose["source"], "Pose3D");
  EXPECT_EQ(pose["z"], 0.75);
  double expected[9];
  stddata::rotationFromOrientation(p.data.orientation, expected);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(pose["R"][i], expected[i]);
}

// Both clocks are injected so that rates and latencies come out exact.
TEST(ViewStateTest, RatesLatenciesAndKeptImages) {
  tools::ViewState state;
  using Clock = tools::ViewState::Clock;
  // The steady clock starts an hour past its epoch and is moved only by hand below. The lambdas
  // capture now by reference, so each step of now moves the state's clock too.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  // The wall clock is fixed at 1700000000.5 s. Against the frame stamp of 1700000000.25 s, that
  // gives the arrival latency of 0.25 s checked below.
  const double wall = 1700000000.5;
  state.setClocks([&] { return now; }, [&] { return wall; });
  stddata::Frame frame;
  frame.width = 4;
  frame.height = 2;
  frame.type = PXT::PIXEL_GRAY;
  // This is a 4x2 grey frame, so 8 octets, all set to 100.
  frame.pixels.assign(8, 100);
  frame.tm = {1700000000, 250000000};
  VistrelData::FrameQuality q{};
  q.tm = frame.tm;
  // The record's own latency is what the state reports as the publication latency.
  q.latency = 0.125;
  // Ten frames a second, images and quality records alike.
  for (int i = 0; i < 6; ++i) {
    std::string why;
    ASSERT_TRUE(state.setImage(frame, "ResultImg", &why)) << why;
    state.setQuality(q);
    now += std::chrono::milliseconds(100);
  }
  json s = state.state();
  // Six arrivals 100 ms apart give five intervals over 0.5 s, which is 10 per second.
  EXPECT_NEAR(s["fps"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(s["rates"]["images"].get<double>(), 10.0, 1e-9);
  EXPECT_EQ(s["rates"]["poses"], 0.0);
  EXPECT_EQ(s["counts"]["images"], 6);
  EXPECT_EQ(s["latency"]["publication"], 0.125);
  EXPECT_NEAR(s["latency"]["arrival"].get<double>(), 0.25, 1e-6);  // stamp to arrival
  // Sequence numbers count from 1, so the sixth image has seq 6.
  EXPECT_EQ(s["image"]["seq"], 6);
  EXPECT_EQ(s["image"]["width"], 4);
  // The last four images are kept.
  EXPECT_EQ(state.image(2), nullptr);
  ASSERT_NE(state.image(3), nullptr);
  ASSERT_NE(state.image(6), nullptr);
  // The kept image starts with the JPEG start-of-image marker, so the state stores images already
  // encoded as JPEG.
  EXPECT_EQ(state.image(6)->substr(0, 2), "\xff\xd8");
  EXPECT_EQ(state.image(7), nullptr);
  // A stream that stopped has no rate.
  now += std::chrono::seconds(6);
  EXPECT_EQ(state.state()["fps"], 0.0);
  // Refusals are kept in a JSON object keyed by port name. Clearing one removes its key, leaving
  // an empty object here.
  state.setRefusal("ResultImage", "format \"jpeg\"");
  EXPECT_EQ(state.state()["refused"], json({{"ResultImage", "format \"jpeg\""}}));
  state.clearRefusal("ResultImage");
  EXPECT_EQ(state.state()["refused"], json::object());
}

// ---- the viewer end to end ------------------------------------------------------------------

class FakeResImgInfo : public virtual POA_ImageInfoService,
                       public virtual PortableServer::RefCountServantBase {
 public:
  // The service answers 64x48 RGB, so the test's first raw image of 64*48*3 = 9216 octets fits it
  // without --result-size.
  CORBA::Short getImageWidth() override { return 64; }
  CORBA::Short getImageHeight() override { return 48; }
  CORBA::Short getPixelFormat() override { return 3; }  // PIXEL_RGB
};

// Vistrel's result, pose and quality ports, written by the test.
class FakeVistrel : public RTC::DataFlowComponentBase {
 public:
  // The port names match the viewer's, so startViewer can expect every port to be connected under
  // its own name, including the ResImgInfo provider.
  explicit FakeVistrel(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m),
        resultImgOut("ResultImg", resultImg),
        resultImageOut("ResultImage", resultImage),
        objectPoseOut("ObjectPose", objectPose),
        pose3DOut("Pose3D", pose3D),
        qualityOut("Quality", quality),
        infoPort("ResImgInfo") {
    registerOutPort("ResultImg", resultImgOut);
    registerOutPort("ResultImage", resultImageOut);
    registerOutPort("ObjectPose", objectPoseOut);
    registerOutPort("Pose3D", pose3DOut);
    registerOutPort("Quality", qualityOut);
    infoPort.registerProvider("ResImgInfo", "ImageInfoService", info);
    registerPort(infoPort);
  }

  // The fields are public so each test can fill a sample and then call write on its port.
  RTC::TimedOctetSeq resultImg;
  RTC::CameraImage resultImage;
  RTC::TimedDoubleSeq objectPose;
  RTC::TimedPose3D pose3D;
  VistrelData::FrameQuality quality;
  RTC::OutPort<RTC::TimedOctetSeq> resultImgOut;
  RTC::OutPort<RTC::CameraImage> resultImageOut;
  RTC::OutPort<RTC::TimedDoubleSeq> objectPoseOut;
  RTC::OutPort<RTC::TimedPose3D> pose3DOut;
  RTC::OutPort<VistrelData::FrameQuality> qualityOut;
  FakeResImgInfo info;
  RTC::CorbaPort infoPort;
};

const char* const kFakeProfile[] = {"implementation_id", "FakeVistrel", "type_name", "FakeVistrel",
                                    "max_instance",      "1",           ""};

// Octets of a solid picture, B, G, R.
std::vector<CORBA::Octet> solid(int width, int height, int b, int g, int r) {
  // The octets are stored blue first. That is why the test passes (30, 60, 200) and expects the
  // canvas to read red 200, green 60, blue 30.
  std::vector<CORBA::Octet> p;
  for (int i = 0; i < width * height; ++i)
    p.insert(p.end(), {CORBA::Octet(b), CORBA::Octet(g), CORBA::Octet(r)});
  return p;
}

template <typename Seq>
void fill(Seq& seq, const std::vector<CORBA::Octet>& octets) {
  // The length is set first so that get_buffer has room for every octet that is copied.
  seq.length(static_cast<CORBA::ULong>(octets.size()));
  std::copy(octets.begin(), octets.end(), seq.get_buffer());
}

// Each entry in /proc/PID/task is one thread of the process. The count skips "." and "..", and is
// 0 when the directory cannot be opened.
int threadsOf(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class ViewerTest : public testing::Test {
 protected:
  // One name server and one manager in this process serve every test in the suite.
  // runManager(true) returns at once, and the component registers as FakeVistrel0, the name the
  // viewer is told to --connect to.
  static void SetUpTestSuite() {
    names_ = new rtmtest::NameServer;
    ASSERT_TRUE(names_->start());
    std::vector<std::string> args = {"view_test", "-o", "corba.nameservers:" + names_->address()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    RTC::Manager* m = RTC::Manager::init(static_cast<int>(argv.size()), argv.data());
    ASSERT_NE(m, nullptr);
    RTC::Properties profile(kFakeProfile);
    m->registerFactory(
        profile, [](RTC::Manager* mgr) -> RTC::RtcBase* { return new FakeVistrel(mgr); },
        [](RTC::RtcBase* c) { delete c; });
    m->runManager(true);
    fake_ = dynamic_cast<FakeVistrel*>(m->createComponent("FakeVistrel"));
    ASSERT_NE(fake_, nullptr);
  }
  // isInitialized guards the shutdown, because SetUpTestSuite may have stopped at an assertion
  // before the manager existed.
  static void TearDownTestSuite() {
    if (RTC::Manager::isInitialized()) RTC::Manager::instance().shutdown();
    delete names_;
  }

  // Starts vistrel-view connected to the stand-in; its address in *url.
  void startViewer(rtmtest::ChildProcess& viewer, const rtmtest::TempDir& dir, std::string* url) {
    // The viewer runs as a child process with --port 0, and its output goes to files that the wait
    // below reads.
    ASSERT_TRUE(viewer.start({VISTREL_VIEW, "--connect", "FakeVistrel0", "--port", "0", "-o",
                              "corba.nameservers:" + names_->address()},
                             dir.path(), dir.file("out.txt"), dir.file("err.txt")));
    const std::string serving = "vistrel-view: serving ";
    std::string out;
    ASSERT_TRUE(rtmtest::waitFor(
        [&] {
          out = rtmtest::readFile(dir.file("out.txt"));
          // Seven lines means the serving line plus one "connected" line for each of the six
          // ports, and the serving line must come first.
          return std::count(out.begin(), out.end(), '\n') >= 7 && out.rfind(serving, 0) == 0;
        },
        30))
        << out << rtmtest::readFile(dir.file("err.txt"));
    *url = out.substr(serving.size(), out.find('\n') - serving.size());
    // Without --bind, the viewer listens on loopback only.
    ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    for (const char* port :
         {"ResultImg", "ResultImage", "ObjectPose", "Pose3D", "Quality", "ResImgInfo"})
      EXPECT_THAT(out, HasSubstr("connected FakeVistrel0." + std::string(port) +
                                 " to VistrelView0." + port + "\n"));
  }

  static rtmtest::NameServer* names_;
  static FakeVistrel* fake_;
};
rtmtest::NameServer* ViewerTest::names_ = nullptr;
FakeVistrel* ViewerTest::fake_ = nullptr;

// The colour at the middle of the image the page shows, and its size.
const char* const kShownPixel = R"((() => {
  const i = document.getElementById('result');
  if (!i.complete || i.naturalWidth === 0) return null;
  const c = document.createElement('canvas');
  c.width = i.naturalWidth; c.height = i.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(i, 0, 0);
  const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return [i.dataset.frame, i.naturalWidth, i.naturalHeight, d[0], d[1], d[2]];
})())";

// This builds a JavaScript expression that reads an element's text. The browser helpers evaluate
// it on the page.
std::string text(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

// The helper first waits until the image on the page carries the expected data-frame attribute.
// Only then does it read the image size and the middle pixel in RGB order.
void expectShown(tools_test::HeadlessBrowser& browser, const std::string& frame, int width,
                 int height, int r, int g, int b) {
  const json shown = browser.waitFor(
      std::string("(() => { const v = ") + kShownPixel + "; return v && v[0]; })()", frame);
  ASSERT_EQ(shown, frame);
  const json v = browser.evaluate(kShownPixel);
  ASSERT_TRUE(v.is_array()) << v;
  EXPECT_EQ(v[1], width);
  EXPECT_EQ(v[2], height);
  // JPEG keeps a flat colour to a few levels.
  EXPECT_NEAR(v[3].get<int>(), r, 6);
  EXPECT_NEAR(v[4].get<int>(), g, 6);
  EXPECT_NEAR(v[5].get<int>(), b, 6);
}

// The numbers on the page: the shown text read back as a number, against the port's value.
void expectNumber(tools_test::HeadlessBrowser& browser, const std::string& id, double value,
                  double tolerance) {
  // The shown text is parsed back to a number, so only rounding on the page is allowed for,
  // through the tolerance.
  const json shown = browser.evaluate(text(id));
  ASSERT_TRUE(shown.is_string()) << id;
  EXPECT_NEAR(std::stod(shown.get<std::string>()), value, tolerance) << id;
}

TEST_F(ViewerTest, PageShowsWhatThePortsCarry) {
  rtmtest::TempDir dir;
  rtmtest::ChildProcess viewer;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(startViewer(viewer, dir, &url));
  tools_test::HeadlessBrowser browser;
  std::string error;
  ASSERT_TRUE(browser.open(url, dir.path(), &error)) << error;
  // Before any port has delivered, the page shows the waiting status.
  EXPECT_EQ(browser.waitFor(text("status"), "waiting for data"), "waiting for data");

  // The raw result image, sized by the ResImgInfo service: a red one...
  fill(fake_->resultImg.data, solid(64, 48, 30, 60, 200));
  // This is the first image of this viewer process, so it is frame 1.
  fake_->resultImgOut.write();
  expectShown(browser, "1", 64, 48, 200, 60, 30);
  EXPECT_THAT(browser.evaluate(text("image-caption")).get<std::string>(),
              HasSubstr("frame 1 from ResultImg, 64×48"));
  // ... then a blue CameraImage of another size replaces it.
  fake_->resultImage.width = 80;
  fake_->resultImage.height = 60;
  fake_->resultImage.bpp = 24;
  fake_->resultImage.format = "bitmap";
  fake_->resultImage.tm = {1700000000, 0};
  fill(fake_->resultImage.pixels, solid(80, 60, 220, 120, 20));
  fake_->resultImageOut.write();
  expectShown(browser, "2", 80, 60, 20, 120, 220);

  // The pose of ObjectPose, then that of Pose3D.
  const RTC::Orientation3D angles{0.3, -0.2, 0.5};
  double R[9];
  stddata::rotationFromOrientation(angles, R);
  const double T[3] = {0.12, -0.05, 0.85};
  // The stamp is zero, so no age is derived from it.
  fake_->objectPose.tm = {0, 0};
  fake_->objectPose.data.length(14);
  for (CORBA::ULong i = 0; i < 9; ++i) fake_->objectPose.data[i] = R[i];
  for (CORBA::ULong i = 0; i < 3; ++i) fake_->objectPose.data[9 + i] = T[i];
  fake_->objectPose.data[12] = fake_->objectPose.data[13] = 1;
  fake_->objectPoseOut.write();
  EXPECT_THAT(browser.waitFor(text("pose-source") + ".startsWith('from ObjectPose')", true), true);
  // The page shows angles in degrees, which is why the angle tolerance of 5e-3 is in degrees.
  const double deg = 180 / M_PI;
  const struct {
    const char* id;
    double value, tolerance;
  } objectPose[] = {
      {"pose-x", 0.12, 5e-5},
      {"pose-y", -0.05, 5e-5},
      {"pose-z", 0.85, 5e-5},
      {"pose-distance", std::sqrt(0.12 * 0.12 + 0.05 * 0.05 + 0.85 * 0.85), 5e-5},
      {"pose-roll", 0.3 * deg, 5e-3},
      {"pose-pitch", -0.2 * deg, 5e-3},
      {"pose-yaw", 0.5 * deg, 5e-3},
  };
  for (const auto& c : objectPose) expectNumber(browser, c.id, c.value, c.tolerance);
  // The table cells are read in document order, which is the rotation row by row.
  const json cells = browser.evaluate(
      "Array.from(document.querySelectorAll('#pose-R td')).map(c => Number(c.textContent))");
  ASSERT_TRUE(cells.is_array());
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(cells[i].get<double>(), R[i], 5e-5) << i;

  fake_->pose3D = RTC::TimedPose3D{{1700000000, 0}, {{0.1, -0.2, 0.75}, {0.1, -0.2, 0.3}}};
  fake_->pose3DOut.write();
  EXPECT_THAT(browser.waitFor(text("pose-source") + ".startsWith('from Pose3D')", true), true);
  const struct {
    const char* id;
    double value, tolerance;
  } pose3D[] = {
      {"pose-x", 0.1, 5e-5},          {"pose-y", -0.2, 5e-5},
      {"pose-z", 0.75, 5e-5},         {"pose-distance", std::sqrt(0.01 + 0.04 + 0.5625), 5e-5},
      {"pose-roll", 0.1 * deg, 5e-3}, {"pose-pitch", -0.2 * deg, 5e-3},
      {"pose-yaw", 0.3 * deg, 5e-3},
  };
  for (const auto& c : pose3D) expectNumber(browser, c.id, c.value, c.tolerance);

  // Two quality records, one after the other has arrived: the fields, a frame rate and the
  // latency.
  VistrelData::FrameQuality& q = fake_->quality;
  // The record is reset so that fields left over from the struct's earlier contents cannot leak
  // into the check.
  q = VistrelData::FrameQuality{};
  q.found = q.posed = true;
  q.left = {true, true, true, true, 143, 0.52};
  q.right = {true, true, false, false, 9, 0.0};
  q.cameraAngle = 1.25;
  q.latency = 0.125;
  // The test waits for the first record to show before writing the second. That way the page has
  // two separate arrivals to derive a rate from.
  fake_->qualityOut.write();
  EXPECT_EQ(browser.waitFor(text("q-verdict"), "posed (detected)"), "posed (detected)");
  fake_->qualityOut.write();
  const std::pair<const char*, const char*> fields[] = {
      {"q-left-found", "yes"},   {"q-left-pose", "yes"},   {"q-left-used", "yes"},
      {"q-left-inliers", "143"}, {"q-left-rms", "0.52"},   {"q-right-found", "yes"},
      {"q-right-pose", "no"},    {"q-right-inliers", "9"}, {"q-right-rms", "–"},
      {"q-angle", "–"},          {"latency", "0.125"},
  };
  // The counts add both ports of each kind: ResultImg and ResultImage images, and ObjectPose and
  // Pose3D poses.
  EXPECT_EQ(browser.waitFor(text("counts"), "received: 2 images, 2 poses, 2 quality records"),
            "received: 2 images, 2 poses, 2 quality records");
  for (const auto& f : fields) EXPECT_EQ(browser.evaluate(text(f.first)), f.second) << f.first;
  // The frame rate is shown as a number, not as the dash used when there is none.
  EXPECT_EQ(browser.evaluate(text("fps") + " !== '–'"), true);

  // A result image the viewer cannot take is named on the page; the shown one stays.
  fake_->resultImage.format = "jpeg";
  fake_->resultImageOut.write();
  EXPECT_EQ(browser.waitFor(text("refused"),
                            "ResultImage: format \"jpeg\" (taken: raw pixels, format \"\" or "
                            "\"bitmap\")"),
            "ResultImage: format \"jpeg\" (taken: raw pixels, format \"\" or \"bitmap\")");
  EXPECT_EQ(browser.evaluate("document.getElementById('result').dataset.frame"), "2");

  // Setting this environment variable saves a screenshot of the page for inspection.
  if (const char* path = std::getenv("VISTREL_VIEW_SCREENSHOT")) {
    std::ofstream(path, std::ios::binary) << browser.screenshot(1200, 700);
  }
  browser.close();
  viewer.stop();
}

// Only the page's own routes, only for this server's names, and a fixed number of threads
// however many connections come.
TEST_F(ViewerTest, ServesItsOwnRoutesToABoundedNumberOfClients) {
  rtmtest::TempDir dir;
  rtmtest::ChildProcess viewer;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(startViewer(viewer, dir, &url));
  // The port is the text after the last colon of the URL the viewer printed.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  // seq=1 gives 404 because this viewer process has received no image yet. The other 404 paths try
  // to reach files outside the routes or names the server does not serve.
  const struct {
    std::string path;
    int status;
    std::string type;
  } routes[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/view.js", 200, "text/javascript; charset=utf-8"},
      {"/view.css", 200, "text/css; charset=utf-8"},
      {"/state", 200, "application/json"},
      {"/image.jpg?seq=1", 404, "text/plain"},
      {"/image.jpg?seq=../../etc/passwd", 404, "text/plain"},
      {"/../../etc/passwd", 404, ""},
      {"/view.js/..", 404, ""},
      {"/index.html", 404, ""},
  };
  // The nosniff header is expected on every answer, including the 404s.
  for (const auto& r : routes) {
    auto res = client.Get(r.path.c_str());
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, r.status) << r.path;
    if (!r.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), r.type) << r.path;
    }
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << r.path;
  }
  // A page of another site that a name of its own points here gets nothing.
  auto rebound = client.Get("/state", {{"Host", "attacker.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // A POST to /state is refused with an error status, not answered as the page's data.
  EXPECT_TRUE(client.Post("/state", "x", "text/plain")->status >= 400);

  // Forty connections that send nothing cost no thread; once they go, requests are answered.
  const int before = threadsOf(viewer.pid());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    // These are plain loopback connections that send nothing, so the server never receives a
    // request from them.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    idle.push_back(fd);
  }
  // The 300 ms pause gives the server time to react to the new connections before its threads are
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(threadsOf(viewer.pid()), before);
  for (int fd : idle) ::close(fd);
  auto after = client.Get("/state");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // The body is parsed without exceptions, so a malformed answer fails the check instead of
  // aborting the test.
  EXPECT_TRUE(json::parse(after->body, nullptr, false).contains("counts"));
  viewer.stop();
}

}  // namespace
