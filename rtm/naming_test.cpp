#include "rtm/naming.h"

#include <gtest/gtest.h>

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
}

TEST(NamingTest, SplitsServerListsAndNamesComponents) {
  EXPECT_EQ(splitList(" a:1, b ,,c "), (std::vector<std::string>{"a:1", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
  CosNaming::Name name = componentName("Vistrel0");
  ASSERT_EQ(name.length(), 1u);
  EXPECT_STREQ(name[0].id, "Vistrel0");
  EXPECT_STREQ(name[0].kind, "rtc");
}

}  // namespace
}  // namespace RTC
