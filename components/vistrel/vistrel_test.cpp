#include "components/vistrel/vistrel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "components/vistrel/console_lines.h"
#include "image/image_file.h"

namespace {

TEST(Vistrel, ProfileHasTheTwentyFivePairsInOrder) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; vistrel_spec[i][0] != '\0'; i += 2)
    pairs.emplace_back(vistrel_spec[i], vistrel_spec[i + 1]);
  ASSERT_EQ(pairs.size(), 25u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("implementation_id"), std::string("Vistrel")));
  EXPECT_EQ(pairs[11], std::make_pair(std::string("exec_cxt.periodic.rate"), std::string("1.0")));
  EXPECT_EQ(pairs[14].second, "cfg/vizo_bumblebee_korvane.cfg");
  EXPECT_EQ(pairs[16], std::make_pair(std::string("conf.default.display"), std::string("on")));
  EXPECT_EQ(pairs[24].first, "conf.default.RightSIFT_Ethreshold");
  RTC::Properties profile(vistrel_spec);
  EXPECT_EQ(profile.size(), 25u);
  EXPECT_EQ(profile.getProperty("max_instance"), "1");
}

TEST(Vistrel, GuardedNameBindsLikeAStringParameter) {
  std::mutex mutex;
  GuardedString name(mutex);
  RTC::ConfigAdmin admin;
  ASSERT_TRUE(admin.bind("ObjName", name, "None", RTC::stringTo<GuardedString>, nullptr));
  EXPECT_EQ(name.get(), "None");
  ASSERT_TRUE(admin.set("ObjName", "box two"));
  admin.applyPending();
  EXPECT_EQ(name.get(), "box");  // the first word
  EXPECT_FALSE(admin.bind("ObjName", name, "other", RTC::stringTo<GuardedString>, nullptr));
  EXPECT_EQ(name.get(), "box");

  std::string display;
  float sigma = 0.0f;
  ASSERT_TRUE(admin.bind("display", display, "on off", RTC::stringTo<std::string>, nullptr));
  ASSERT_TRUE(admin.bind("LeftSIFT_Sigma", sigma, "0.5", RTC::stringTo<float>, nullptr));
  EXPECT_EQ(display, "on");
  EXPECT_EQ(sigma, 0.5f);
}

TEST(Vistrel, LogFileNameAndPixelFormatNames) {
  EXPECT_EQ(makeLogFileName(2010, 2, 3, 9, 5, 7), "20100203_0905_0700_log.txt");
  EXPECT_EQ(makeLogFileName(2010, 1, 19, 15, 30, 45), "20100119_1530_4500_log.txt");
  const char* names[] = {"PIXEL_UNKNOWN", "PIXEL_GRAY",  "PIXEL_GRAYA", "PIXEL_RGB",
                         "PIXEL_RGBA",    "PIXEL_BGR",   "PIXEL_YUV",   "PIXEL_YUYV",
                         "PIXEL_INT",     "PIXEL_FLOAT", "PIXEL_VOIDP", "PIXEL_F3V"};
  for (int code = 0; code < 12; ++code) EXPECT_STREQ(pixelFormatName(code), names[code]);
  EXPECT_STREQ(pixelFormatName(12), "");
  EXPECT_STREQ(pixelFormatName(-1), "");
}

// ---------------------------------------------------------------------------------------------
// The component driven in this process without a middleware: the test calls the callbacks the
// execution thread would call, and sends setModel from other threads as ORB requests would.

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Position of each fragment after the previous one; npos for the first one missing.
size_t inOrder(const std::string& text, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const std::string& f : fragments) {
    at = text.find(f, at);
    if (at == std::string::npos) return at;
    at += f.size();
  }
  return at;
}

class VistrelCycle : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vistrel_cycle_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // The demo configuration, and the box again as "box2". Its reference picture, named
    // relative to the configuration, is found through a link to the data folder beside it: no
    // path of the checkout goes into the file, whatever its length.
    std::filesystem::create_directory_symlink(VISTREL_SOURCE_DIR "/data", *dir_ / "data");
    const std::string cfg = readText(VISTREL_SOURCE_DIR "/data/demo/box.cfg");
    const std::string box = cfg.substr(cfg.find("[box]") + 5);
    config_ = new std::string((*dir_ / "box.cfg").string());
    std::ofstream(*config_) << cfg << "\n[box2]" << box;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete config_;
  }

  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(*dir_);  // the timing log lands there
    vistrel_ = std::make_unique<Vistrel>(nullptr);
    testing::internal::CaptureStdout();
    ASSERT_EQ(vistrel_->onInitialize(), RTC::RTC_OK);
    ASSERT_TRUE(vistrel_->setParameter("CfgName", *config_));
    ASSERT_TRUE(vistrel_->setParameter("ObjName", "box"));
    ASSERT_TRUE(vistrel_->setParameter("display", "off"));
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    logName_ = vistrel_->logFileName();
    vistrel_.reset();
    std::error_code ignored;
    if (!logName_.empty()) std::filesystem::remove(*dir_ / logName_, ignored);
    std::filesystem::current_path(oldDir_);
  }

  bool activate() {
    logName_ = vistrel_->logFileName();
    return vistrel_->onActivated(0) == RTC::RTC_OK;
  }

  // setModel as an ORB request thread calls it; returns once the request is queued or answered.
  std::future<CORBA::Long> setModel(const std::string& name) {
    const size_t before = vistrel_->modelRequests.pending();
    auto call = std::async(std::launch::async, [this, name] {
      AcceptModelService::OctetSeq seq;
      seq.length(static_cast<CORBA::ULong>(name.size()));
      for (size_t i = 0; i < name.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = name[i];
      return vistrel_->modelServant.setModel(seq);
    });
    for (int i = 0; i < 6000 && vistrel_->modelRequests.pending() == before; ++i) {
      if (call.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    return call;
  }

  // The stereo pair box_00 of the demo on both in-ports, as the camera sends it (right first),
  // stamped with these capture times (microseconds).
  // Both pictures are read first: a frame waits only so long for its partner, and reading a
  // picture under a sanitizer on a slow machine may take longer than that.
  void sendFrame(int64_t leftStamp = 1000000, int64_t rightStamp = 1000000) {
    RTC::TimedOctetSeq samples[2];  // right, left
    for (bool right : {true, false}) {
      PXT::Image image;
      const std::string path =
          std::string(VISTREL_SOURCE_DIR "/data/demo/box_00_") + (right ? "R" : "L") + ".jpg";
      ASSERT_NE(PXT::loadImage(path.c_str(), &image), nullptr) << path;
      RTC::TimedOctetSeq& sample = samples[right ? 0 : 1];
      const int64_t stamp = right ? rightStamp : leftStamp;
      sample.tm.sec = static_cast<CORBA::ULong>(stamp / 1000000);
      sample.tm.nsec = static_cast<CORBA::ULong>(stamp % 1000000 * 1000);
      sample.data.length(static_cast<CORBA::ULong>(image.byteCount()));
      std::memcpy(sample.data.get_buffer(), image.data, image.byteCount());
    }
    vistrel_->rightIn.receive(samples[0]);
    vistrel_->leftIn.receive(samples[1]);
  }

  std::unique_ptr<Vistrel> vistrel_;
  std::string logName_;
  std::filesystem::path oldDir_;
  static std::filesystem::path* dir_;
  static std::string* config_;
};
std::filesystem::path* VistrelCycle::dir_ = nullptr;
std::string* VistrelCycle::config_ = nullptr;

// Rows: setModel calls (in this order), then execute cycles. Each call is answered with its
// result once `answeredAfter` cycles have run (0: at once), the console shows the fragments in
// order, and the finder then holds `model`.
TEST_F(VistrelCycle, ModelRequestsAreServedInArrivalOrderAndAnsweredOnce) {
  struct Case {
    const char* what;
    bool active;
    std::vector<std::string> names;
    std::vector<int> answeredAfter;
    std::vector<CORBA::Long> results;
    std::vector<std::string> out;
    const char* model;
    bool detecting;
  };
  const std::string same = "[Vistrel::invokeEvent] ID[None] or same ID is sent.";
  const std::string detection = "finding object in onExecute : ";
  // clang-format off
  const Case cases[] = {
      {"inactive: answered at once", false, {"box2"}, {0}, {1},
       {"the component is not active: the object model is not updated."}, "", false},
      {"the loaded name: at once, nothing loaded", true, {"box"}, {0}, {0}, {same}, "box", true},
      {"a new name: loaded, then two detections with it", true, {"box2"}, {2}, {0},
       {"invokeEvent is called.", "findObj() is not used in onExecute.", "set new model [box2] ",
        detection, detection},
       "box2", true},
      {"a name that does not load: answered after its attempt, detection stops", true,
       {"nosuch"}, {1}, {1}, {"set new model [nosuch] ", "... failed."}, "", false},
      {"three calls: served one after the other in arrival order", true,
       {"box2", "box", "None"}, {2, 4, 5}, {0, 0, 0},
       {"findObj() is used in onExecute.", "set new model [box2] ", detection, detection,
        "set new model [box] ", detection, detection, same},
       "box", false},
      {"a name too long for a model", true, {std::string(300, 'x')}, {0}, {1},
       {"a model name of 300 bytes is refused (at most 255)"}, "box", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testing::internal::CaptureStdout();
    if (c.active) {
      ASSERT_TRUE(activate());
    }
    std::vector<std::future<CORBA::Long>> calls;
    for (const std::string& name : c.names) calls.push_back(setModel(name));
    int cycles = 0;
    for (const int last : c.answeredAfter) cycles = std::max(cycles, last);
    for (int cycle = 0; cycle <= cycles; ++cycle) {
      for (size_t i = 0; i < calls.size(); ++i) {
        const bool ready =
            calls[i].wait_for(std::chrono::milliseconds(c.answeredAfter[i] <= cycle ? 60000 : 0)) ==
            std::future_status::ready;
        EXPECT_EQ(ready, c.answeredAfter[i] <= cycle) << "call " << i << " after cycle " << cycle;
      }
      if (cycle < cycles) vistrel_->onExecute(0);
    }
    if (!c.active) vistrel_->modelRequests.close();  // nothing may be left waiting
    std::vector<CORBA::Long> results;
    for (auto& call : calls) results.push_back(call.get());
    // No detection after a model that did not load.
    const std::string before = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    vistrel_->onExecute(0);
    const std::string after = testing::internal::GetCapturedStdout();
    EXPECT_EQ(results, c.results);
    EXPECT_NE(inOrder(before, c.out), std::string::npos) << before;
    EXPECT_EQ(vistrel_->modelInUse(), c.model);
    EXPECT_EQ(after.find(detection) != std::string::npos, c.detecting) << after;
  }
}

// Rows: configuration updates, in this order; one outside its parameter's range is refused with
// one line and the old value stays (in the text and in the variable the finder uses).
TEST_F(VistrelCycle, ParameterUpdatesOutsideTheirRangesAreRefused) {
  const struct {
    const char* name;
    std::string value;
    bool accepted;
  } cases[] = {
      {"RightSIFT_Sigma", "-1", false},
      {"RightSIFT_Sigma", "0", false},
      {"RightSIFT_Sigma", "inf", false},
      {"RightSIFT_Sigma", "1.2", true},
      {"LeftSIFT_nLevels", "40", false},
      {"LeftSIFT_nLevels", "0", false},
      {"LeftSIFT_nLevels", "8", true},
      {"RightSIFT_nOctaves", "-2", false},
      {"RightSIFT_nOctaves", "17", false},
      {"RightSIFT_nOctaves", "0", true},
      {"LeftSIFT_Ethreshold", "0", false},
      {"LeftSIFT_Ethreshold", "1e30", false},
      {"LeftSIFT_Ethreshold", "12", true},
      {"ImgResWidth", "0", false},
      {"ImgResWidth", "-5", false},
      {"ImgResWidth", "4097", false},
      {"ImgResWidth", "1280", true},
      {"ImgResHeight", "100000", false},
      {"CfgName", std::string(5000, 'c'), false},
      {"ObjName", std::string(256, 'n'), false},
      {"ObjName", "box2", true},
      {"display", "maybe", false},
      {"display", "off", true},
      {"execution", "frames", false},
      {"execution", "frame", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value.substr(0, 20));
    std::string before, after;
    ASSERT_TRUE(vistrel_->getParameter(c.name, before));
    const float sigma = vistrel_->engineOptions.right.sigma;
    const int levels = vistrel_->engineOptions.left.nLevels;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vistrel_->setParameter(c.name, c.value), c.accepted);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vistrel_->getParameter(c.name, after));
    EXPECT_EQ(after, c.accepted ? c.value : before);
    if (!c.accepted) {
      EXPECT_EQ(err.rfind(std::string("RTC::ConfigAdmin: ") + c.name + ": '", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(vistrel_->engineOptions.right.sigma, sigma);
      EXPECT_EQ(vistrel_->engineOptions.left.nLevels, levels);
    }
  }
  EXPECT_EQ(vistrel_->engineOptions.right.sigma, 1.2f);
  EXPECT_EQ(vistrel_->engineOptions.left.nLevels, 8);
  EXPECT_EQ(vistrel_->ImgResWidth, 1280);
  EXPECT_EQ(vistrel_->display, "off");
}

// The editors' metadata says what the checks enforce: every parameter has a widget and a
// constraint, a range's ends are taken and the values just outside refused, a choice's values
// are taken and others refused.
TEST_F(VistrelCycle, ParameterMetadataMatchesTheChecks) {
  std::map<std::string, std::string> widget, constraint;
  for (const auto& entry : vistrelParameterMetadata()) {
    const std::string& key = entry.first;
    if (key.rfind("conf.__widget__.", 0) == 0) widget[key.substr(16)] = entry.second;
    if (key.rfind("conf.__constraints__.", 0) == 0) constraint[key.substr(21)] = entry.second;
  }
  EXPECT_EQ(widget.size(), 14u);
  EXPECT_EQ(constraint.size(), 14u);
  EXPECT_EQ(constraint["ImgResWidth"], "1<=x<=4096");
  EXPECT_EQ(widget["LeftSIFT_Sigma"], "slider.0.1");
  EXPECT_EQ(constraint["RightSIFT_Sigma"], "0<x<=5");
  EXPECT_EQ(widget["display"], "radio");
  EXPECT_EQ(constraint["display"], "(on,off)");
  EXPECT_EQ(constraint["execution"], "(periodic,frame)");
  EXPECT_EQ(widget["CfgName"], "text");
  const std::regex range("(-?[0-9.]+)(<=|<)x<=(-?[0-9.]+)");
  for (const auto& p : constraint) {
    SCOPED_TRACE(p.first + " " + p.second);
    std::string current;
    ASSERT_TRUE(vistrel_->getParameter(p.first, current));  // names a bound parameter
    const std::string& w = widget[p.first];
    std::smatch m;
    testing::internal::CaptureStderr();
    if (std::regex_match(p.second, m, range)) {
      EXPECT_TRUE(w == "spin" || w.rfind("slider.", 0) == 0) << w;
      const bool whole = w == "spin";
      const double lo = std::stod(m[1]), hi = std::stod(m[3]);
      const double step = whole ? 1.0 : 1e-3;
      auto text = [&](double v) {
        std::ostringstream s;
        s << std::setprecision(9) << v;
        return s.str();
      };
      EXPECT_EQ(vistrel_->setParameter(p.first, text(lo)), m[2] == "<=");
      EXPECT_TRUE(vistrel_->setParameter(p.first, text(hi)));
      EXPECT_TRUE(vistrel_->setParameter(p.first, text(lo + step)));
      EXPECT_FALSE(vistrel_->setParameter(p.first, text(lo - step)));
      EXPECT_FALSE(vistrel_->setParameter(p.first, text(hi + step)));
    } else if (!p.second.empty()) {
      ASSERT_EQ(p.second.front(), '(');
      EXPECT_EQ(w, "radio");
      std::stringstream choices(p.second.substr(1, p.second.size() - 2));
      std::string choice;
      while (std::getline(choices, choice, ','))
        EXPECT_TRUE(vistrel_->setParameter(p.first, choice));
      EXPECT_FALSE(vistrel_->setParameter(p.first, "neither"));
    } else {
      EXPECT_EQ(w, "text");
    }
    testing::internal::GetCapturedStderr();
    vistrel_->setParameter(p.first, current);
  }
}

// Rows: a frame found after the model name changed is reported, in the console and the timing
// log, under the model it was searched with.
TEST_F(VistrelCycle, AFrameIsReportedUnderTheModelItWasSearchedWith) {
  struct Case {
    const char* what;
    const char* parameterName;  // ObjName set as a parameter (no model load), or
    const char* requested;      // a model requested through the service
    const char* reported;
  };
  const Case cases[] = {
      {"ObjName changed as a parameter: the loaded model stays", "box2", nullptr, "box"},
      {"a model switch: the new model's frames", nullptr, "box2", "box2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(activate());
    std::future<CORBA::Long> call;
    if (c.parameterName != nullptr) {
      ASSERT_TRUE(vistrel_->setParameter("ObjName", c.parameterName));
    }
    if (c.requested != nullptr) call = setModel(c.requested);
    sendFrame();
    vistrel_->onExecute(0);
    const std::string out = testing::internal::GetCapturedStdout();
    if (call.valid()) {
      vistrel_->onExecute(0);
      EXPECT_EQ(call.get(), 0);
    }
    EXPECT_NE(out.find(std::string("\n") + c.reported + " is found.\n"), std::string::npos) << out;
    const std::string log = readText(logName_);
    EXPECT_NE(log.find(std::string("\n") + c.reported + " : "), std::string::npos) << log;
  }
}

// A camera whose right frames are stamped 15 ms after the left ones never gives a pair: no
// cycle searches a left frame with a right frame of another instant. Frames of one stamp pair,
// and the pose carries that stamp.
TEST_F(VistrelCycle, FramesOfDifferentInstantsAreNeverSearchedTogether) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(activate());
  for (int i = 0; i < 3; ++i) {
    sendFrame(1000000 + i * 33000, 1015000 + i * 33000);
    vistrel_->onExecute(0);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(console::kLeftRead), std::string::npos) << out;
  EXPECT_EQ(out.find(console::kRightRead), std::string::npos) << out;
  EXPECT_EQ(vistrel_->pairs.counts().pairs, 0u);

  testing::internal::CaptureStdout();
  sendFrame(2000000, 2000000);
  vistrel_->onExecute(0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string(console::kLeftRead) + "\n" + console::kRightRead),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("box is found."), std::string::npos) << out;
  EXPECT_EQ(vistrel_->poseSample.tm.sec, 2u);
  EXPECT_EQ(vistrel_->poseSample.tm.nsec, 0u);
  const PairingCounts n = vistrel_->pairs.counts();
  EXPECT_EQ(n.pairs, 1u);
  EXPECT_EQ(n.taken, 1u);
  // The three left and three right frames of other instants went when the pair was made.
  EXPECT_EQ(n.unpaired, 6u);
  std::string status;
  for (const auto& s : vistrel_->getStatuses())
    if (s.first == "frames") status = s.second;
  EXPECT_EQ(status.rfind("frames: left 4, right 4; pairs 1", 0), 0u) << status;
}

// Runs execute cycles until a setModel call is answered (at most ten); its result.
CORBA::Long serve(Vistrel& vistrel, std::future<CORBA::Long>& call) {
  for (int i = 0; i < 10; ++i) {
    if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    vistrel.onExecute(0);
    call.wait_for(std::chrono::milliseconds(50));
  }
  return call.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? call.get() : -1;
}

// Rows: a model request, then a tool writes the active configuration set back with one value
// changed (as rtm-ctl conf and the configuration tools of the standard do: the whole set), then
// maybe another request. The model a request loaded stays in use and detection goes on; a
// request for a model that is not the one loaded loads it, whatever ObjName says.
TEST_F(VistrelCycle, ConfigurationWritesKeepTheModelInUse) {
  struct Case {
    const char* what;
    const char* objName;    // before activation
    const char* requested;  // then, while active ("" for none)
    std::pair<std::string, std::string> written;
    const char* requestedAfter;  // "" for none
    const char* model;           // in use at the end
  };
  const Case cases[] = {
      {"ObjName None, setModel box, display written", "None", "box", {"display", "off"}, "", "box"},
      {"setModel box2, display written, setModel box (the name the set had)",
       "box",
       "box2",
       {"display", "off"},
       "box",
       "box"},
      {"ObjName box2 written while box is loaded, then setModel box2",
       "box",
       "",
       {"ObjName", "box2"},
       "box2",
       "box2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vistrel_->setParameter("ObjName", c.objName));
    ASSERT_TRUE(activate());
    if (c.requested[0] != '\0') {
      auto call = setModel(c.requested);
      EXPECT_EQ(serve(*vistrel_, call), 0);
    }
    auto values = vistrel_->getConfigAdmin().list();
    for (auto& v : values)
      if (v.first == c.written.first) v.second = c.written.second;
    ASSERT_TRUE(vistrel_->setParameters(values));
    if (c.requestedAfter[0] != '\0') {
      auto call = setModel(c.requestedAfter);
      EXPECT_EQ(serve(*vistrel_, call), 0);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    sendFrame();
    vistrel_->onExecute(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vistrel_->modelInUse(), c.model);
    EXPECT_NE(out.find(std::string(c.model) + " is found."), std::string::npos) << out;
    std::string text;
    ASSERT_TRUE(vistrel_->getParameter("ObjName", text));
    EXPECT_EQ(text, c.model);
  }
}

// Rows: requests that fail say why in the component's status "model_request" ("<name>: <why>"),
// where a tool finds it.
TEST_F(VistrelCycle, AFailedModelRequestSaysWhyInTheStatus) {
  struct Case {
    const char* what;
    bool active;
    std::string name;
    std::string status;  // the start of it
  };
  const Case cases[] = {
      {"a model that does not load", true, "nosuch", "nosuch: the model did not load: "},
      {"the component not active", false, "box2", "box2: the component is not active"},
      {"a name too long", true, std::string(300, 'x'),
       std::string(300, 'x') + ": a model name of 300 bytes is refused (at most 255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testing::internal::CaptureStdout();
    if (c.active) {
      ASSERT_TRUE(activate());
    }
    auto call = setModel(c.name);
    EXPECT_EQ(serve(*vistrel_, call), 1);
    testing::internal::GetCapturedStdout();
    std::string status;
    for (const auto& s : vistrel_->getStatuses())
      if (s.first == "model_request") status = s.second;
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
  }
}

}  // namespace
