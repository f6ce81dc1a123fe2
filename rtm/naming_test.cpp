#include "rtm/naming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "rtm/properties.h"

namespace RTC {
namespace {

TEST(NamingTest, NameServerAddressesBecomeCorbaloc) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1", "corbaloc:iiop:127.0.0.1:2809/NameService"},
      {"127.0.0.1:31000", "corbaloc:iiop:127.0.0.1:31000/NameService"},
      {"localhost", "corbaloc:iiop:localhost:2809/NameService"},
      {"[::1]", "corbaloc:iiop:[::1]:2809/NameService"},
      {"[::1]:5000", "corbaloc:iiop:[::1]:5000/NameService"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameServiceLocation(c.in), c.out) << c.in;
  EXPECT_EQ(splitList(" a:1, b ,,c "), (std::vector<std::string>{"a:1", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
}

TEST(NamingTest, FormatsFillInTheProfile) {
  const char* const profileKeys[] = {"instance_name", "Vistrel0",    "type_name", "Vistrel",
                              "category",      "Recognition", "vendor",    "Korvane",
                              "version",       "0.4.0",       ""};
  Properties profile(profileKeys);
  const std::string host = hostName();
  struct Case {
    std::string format, name;
  } cases[] = {
      {"%h.host_cxt/%n.rtc", host + ".host_cxt/Vistrel0.rtc"},
      {"%n.rtc", "Vistrel0.rtc"},
      {"%c.cate_cxt/%t.type_cxt/%n.rtc", "Recognition.cate_cxt/Vistrel.type_cxt/Vistrel0.rtc"},
      {"%V-%v/%m%%.x", "Korvane-0.4.0/Vistrel%.x"},
      {"p%p", "p" + std::to_string(::getpid())},
  };
  for (const auto& c : cases) EXPECT_EQ(formatName(c.format, profile), c.name) << c.format;
}

TEST(NamingTest, PathsSplitIntoIdAndKindAtTheLastDot) {
  CosNaming::Name name = toName("vm.example.org.host_cxt/Vistrel0.rtc");
  ASSERT_EQ(name.length(), 2u);
  EXPECT_STREQ(name[0].id, "vm.example.org");
  EXPECT_STREQ(name[0].kind, "host_cxt");
  EXPECT_STREQ(name[1].id, "Vistrel0");
  EXPECT_STREQ(name[1].kind, "rtc");
  EXPECT_EQ(toString(name), "vm.example.org.host_cxt/Vistrel0.rtc");
  CosNaming::Name bare = toName("plain");
  ASSERT_EQ(bare.length(), 1u);
  EXPECT_STREQ(bare[0].kind, "");
  EXPECT_EQ(toString(bare), "plain");
}

}  // namespace
}  // namespace RTC
