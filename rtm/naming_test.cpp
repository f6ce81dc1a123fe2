/*
 * Checks the naming helpers without a naming service: address and list parsing, format filling
 * from a profile, the rules a component name must meet, and the splitting of paths into id and
 * kind.
 */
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
  // Blanks around items are trimmed, the empty item between ",," is dropped, and a ':' inside an
  // item is kept.
  EXPECT_EQ(splitList(" a:1, b ,,c "), (std::vector<std::string>{"a:1", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
}

TEST(NamingTest, FormatsFillInTheProfile) {
  const char* const profileKeys[] = {"instance_name", "Vistrel0",    "type_name", "Vistrel",
                                     "category",      "Recognition", "vendor",    "Korvane",
                                     "version",       "0.4.0",       ""};
  // The array alternates keys and values and ends with an empty string.
  Properties profile(profileKeys);
  // Taken once, because %h calls hostName on every use.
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

// Rows: formatted names; those a tool cannot find a component under are refused with why.
TEST(NamingTest, ANameMustEndInAComponentOfKindRtc) {
  struct Case {
    const char* name;
    const char* problem;  // "" when taken
  } cases[] = {
      {"vm.host_cxt/Vistrel0.rtc", ""},
      {"Vistrel0.rtc", ""},
      {"a.b.c_cxt/d.e_cxt/Vistrel0.rtc", ""},
      {"vm.host_cxt", "'vm.host_cxt' ends in a part of kind host_cxt, not rtc"},
      {"Vistrel0", "'Vistrel0' ends in a part of kind none, not rtc"},
      {"/", "it names nothing"},
      {"", "it names nothing"},
      {"vm.host_cxt/.rtc", "a part of 'vm.host_cxt/.rtc' has no id"},
  };
  for (const auto& c : cases) {
    const std::string problem = nameProblem(c.name);
    // An empty expected problem means the name must be accepted.
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      // Only the start of the message is compared, so the example hint after "not rtc" may change
      // without breaking the test.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.name << ": " << problem;
    }
  }
}

TEST(NamingTest, PathsSplitIntoIdAndKindAtTheLastDot) {
  // Dots in a host name stay in the id because the split is at the last '.'.
  CosNaming::Name name = toName("vm.example.org.host_cxt/Vistrel0.rtc");
  ASSERT_EQ(name.length(), 2u);
  EXPECT_STREQ(name[0].id, "vm.example.org");
  EXPECT_STREQ(name[0].kind, "host_cxt");
  EXPECT_STREQ(name[1].id, "Vistrel0");
  EXPECT_STREQ(name[1].kind, "rtc");
  EXPECT_EQ(toString(name), "vm.example.org.host_cxt/Vistrel0.rtc");
  CosNaming::Name bare = toName("plain");
  ASSERT_EQ(bare.length(), 1u);
  // A part without a '.' has an empty kind, and toString writes it back without a trailing '.'.
  EXPECT_STREQ(bare[0].kind, "");
  EXPECT_EQ(toString(bare), "plain");
}

}  // namespace
}  // namespace RTC
