#include "components/vistrel/port_connection_check.h"

#include <gtest/gtest.h>

namespace {

// Builds one connector profile per inner list, with one property per name; check reads only the
// names, so every value is the same fixed string.
RTC::ConnectorProfileList profiles(const std::vector<std::vector<std::string>>& names) {
  RTC::ConnectorProfileList list;
  list.length(static_cast<CORBA::ULong>(names.size()));
  for (CORBA::ULong c = 0; c < list.length(); ++c) {
    list[c].properties.length(static_cast<CORBA::ULong>(names[c].size()));
    for (CORBA::ULong p = 0; p < names[c].size(); ++p) {
      list[c].properties[p].name = names[c][p].c_str();
      list[c].properties[p].value <<= "IOR:...";
    }
  }
  return list;
}

TEST(PortConnectionCheck, MasksFromEveryConnection) {
  PortConnectionCheck check;
  check.report = false;
  check.addKey("port.ImageInfoService.ImageInfoService");
  check.addKey("port.CameraInfoService.CameraInfoService");
  // With no profiles there is nothing to match, so the result is -1 and not 0.
  EXPECT_EQ(check.check(profiles({})), -1);
  // A property that names no key leaves the mask empty.
  EXPECT_EQ(check.check(profiles({{"dataport.data_type"}})), -1);
  // The second key owns bit 1, so only it matching gives 2.
  EXPECT_EQ(check.check(profiles({{"port.CameraInfoService.CameraInfoService"}})), 2);
  // Matches in different profiles are ORed together: bit 0 from the first and bit 1 from the
  // second give 3.
  EXPECT_EQ(check.check(profiles({{"port.ImageInfoService.ImageInfoService"},
                                  {"x", "port.CameraInfoService.CameraInfoService"}})),
            3);
  // With no keys left, a property that matched before now gives -1.
  check.clearKeys();
  EXPECT_EQ(check.check(profiles({{"port.ImageInfoService.ImageInfoService"}})), -1);
  // The cast picks the port overload, which returns -1 before touching anything.
  EXPECT_EQ(check.check(static_cast<RTC::PortBase*>(nullptr)), -1);
}

TEST(PortConnectionCheck, AliasCountsForTheSameBitAndIsReported) {
  PortConnectionCheck check;
  // The alias is stored beside the name under bit 0, so either one sets it.
  check.addKey("port.ImageInfoService.ImageInfoServiceR",
               "port.ImageInfoService.ImageInfoService2");
  check.addKey("port.CameraInfoService.CameraInfoServiceR",
               "port.CameraInfoService.CameraInfoService2");
  // report is left at its default of true, so each match is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(check.check(profiles({{"port.ImageInfoService.ImageInfoService2",
                                   "port.CameraInfoService.CameraInfoServiceR"}})),
            3);
  // Lines appear in property order: the alias of key 0 first, then the name of key 1, each printed
  // as it was matched.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "port.ImageInfoService.ImageInfoService2 has been connected.\n"
            "port.CameraInfoService.CameraInfoServiceR has been connected.\n");
}

}  // namespace
