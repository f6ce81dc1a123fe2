#include "rtm/execution_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

TEST(ExecutionContextTest, ExecutionContextRunsCallbacksOnItsThreadAtTheRate) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  EXPECT_DOUBLE_EQ(ref->get_rate(), 50.0);  // the manager's setting wins over the profile's 20
  EXPECT_EQ(c->executed.load(), 0);         // inactive: no execute calls
  ASSERT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), ACTIVE_STATE);
  EXPECT_EQ(ref->activate(), PRECONDITION_NOT_MET);

  ASSERT_TRUE(waitFor([&] { return c->executed.load() >= 5; }, 30));
  int before = c->executed.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int during = c->executed.load() - before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The context never runs faster than its rate (a loaded machine may make it slower).
  EXPECT_LE(during, static_cast<int>(50.0 * elapsed) + 2);
  EXPECT_GE(during, 1);

  ASSERT_EQ(ref->set_rate(5.0), RTC_OK);
  EXPECT_EQ(ref->set_rate(0.0), BAD_PARAMETER);
  EXPECT_EQ(ref->set_rate(-1.0), BAD_PARAMETER);
  before = c->executed.load();
  t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  during = c->executed.load() - before;
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(during, static_cast<int>(5.0 * elapsed) + 2);

  ASSERT_EQ(ref->deactivate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), INACTIVE_STATE);
  EXPECT_EQ(c->activated.load(), 1);
  EXPECT_EQ(c->deactivated.load(), 1);
  {
    std::lock_guard<std::mutex> lock(c->seenMutex);
    EXPECT_TRUE(c->callbacksOnOneThread);
    EXPECT_NE(c->callbackThread, std::this_thread::get_id());
  }
  exitAndWait(c);
}

TEST(ExecutionContextTest, FailedActivationLeavesErrorUntilReset) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  ASSERT_EQ(ref->set_parameter("failActivation", "1"), RTC_OK);
  EXPECT_EQ(ref->activate(), RTC_ERROR);
  EXPECT_EQ(ref->get_state(), ERROR_STATE);
  EXPECT_EQ(ref->activate(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->deactivate(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->get_state(), ERROR_STATE);

  ASSERT_EQ(ref->set_parameter("failActivation", "0"), RTC_OK);
  ASSERT_EQ(ref->reset(), RTC_OK);
  EXPECT_EQ(ref->get_state(), INACTIVE_STATE);
  EXPECT_EQ(ref->reset(), PRECONDITION_NOT_MET);
  EXPECT_EQ(ref->activate(), RTC_OK);
  EXPECT_EQ(ref->get_state(), ACTIVE_STATE);
  exitAndWait(c);
}

}  // namespace
}  // namespace rtmtest
