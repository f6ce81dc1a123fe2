#include "rtm/data_flow_component_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

TEST(DataFlowComponentBaseTest, ParametersBindOverrideAndUpdateBetweenCycles) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->label, "configured");  // -o conf.default.label on the manager
  EXPECT_DOUBLE_EQ(c->gain, 2.0);     // conf.default.gain of the profile beats the bind default
  int dummy = 9;
  EXPECT_FALSE(c->bindParameter("gain", dummy, "1"));  // bound already
  EXPECT_EQ(dummy, 9);

  RTObject_var ref = c->getObjRef();
  NVList_var conf = ref->get_configuration();
  ASSERT_EQ(conf->length(), 6u);
  EXPECT_STREQ(conf[0].name, "gain");
  EXPECT_STREQ(conf[0].value, "2.0");

  ASSERT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->set_parameter("gain", "fast"), BAD_PARAMETER);
  EXPECT_EQ(ref->set_parameter("nope", "1"), BAD_PARAMETER);
  ASSERT_EQ(ref->set_parameter("gain", "3.5"), RTC_OK);
  CORBA::String_var text;
  EXPECT_TRUE(ref->get_parameter("gain", text.out()));
  EXPECT_STREQ(text.in(), "3.5");
  EXPECT_FALSE(ref->get_parameter("nope", text.out()));

  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(c->seenMutex);
        return !c->gainsSeen.empty() && c->gainsSeen.back() == 3.5;
      },
      30));
  {
    std::lock_guard<std::mutex> lock(c->seenMutex);
    // Every cycle saw one value or the other: the update landed between cycles.
    for (double g : c->gainsSeen) EXPECT_TRUE(g == 2.0 || g == 3.5) << g;
    EXPECT_TRUE(c->callbacksOnOneThread);
  }
  exitAndWait(c);
}

}  // namespace
}  // namespace rtmtest
