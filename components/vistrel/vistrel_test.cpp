#include "components/vistrel/vistrel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

}  // namespace
