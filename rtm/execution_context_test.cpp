/*
 * Drives the execution context through the component's CORBA objects with the fixture's helpers.
 * The tests cover execute timing at two rates and rate refusals, the activate, deactivate and
 * reset transitions and their refusals, and what the owned context reports: handles, liveness,
 * profile, and its refusal to act on a foreign component. Each test creates its components and
 * ends them with exitAndWait.
 */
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
  ExecutionContext_var ec = contextOf(ref);
  ASSERT_FALSE(CORBA::is_nil(ec));
  EXPECT_DOUBLE_EQ(ec->get_rate(), 50.0);  // the manager's setting wins over the profile's 20
  EXPECT_EQ(c->executed.load(), 0);        // inactive: no execute calls
  ASSERT_EQ(activate(ref), RTC_OK);
  EXPECT_EQ(stateOf(ref), ACTIVE_STATE);
  EXPECT_EQ(activate(ref), PRECONDITION_NOT_MET);

  // Waiting for five executions first keeps thread start-up out of the timed window.
  ASSERT_TRUE(waitFor([&] { return c->executed.load() >= 5; }, 30));
  int before = c->executed.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int during = c->executed.load() - before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The context never runs faster than its rate (a loaded machine may make it slower).
  EXPECT_LE(during, static_cast<int>(50.0 * elapsed) + 2);
  EXPECT_GE(during, 1);

  ASSERT_EQ(ec->set_rate(5.0), RTC_OK);
  // Both refused rates leave 5 Hz in place, which the next window measures.
  EXPECT_EQ(ec->set_rate(0.0), BAD_PARAMETER);
  EXPECT_EQ(ec->set_rate(-1.0), BAD_PARAMETER);
  before = c->executed.load();
  t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  during = c->executed.load() - before;
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Over 0.6 s at 5 Hz this allows 3 + 2 = 5 calls.
  EXPECT_LE(during, static_cast<int>(5.0 * elapsed) + 2);

  ASSERT_EQ(deactivate(ref), RTC_OK);
  EXPECT_EQ(stateOf(ref), INACTIVE_STATE);
  // A count of one shows the refused second activate never reached onActivated.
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
  // With failActivation at 1, activation answers RTC_ERROR and leaves the component in ERROR.
  ASSERT_TRUE(configure(ref, "failActivation", "1"));
  EXPECT_EQ(activate(ref), RTC_ERROR);
  EXPECT_EQ(stateOf(ref), ERROR_STATE);
  EXPECT_EQ(activate(ref), PRECONDITION_NOT_MET);
  // From ERROR only reset is accepted; the state stays unchanged after each refusal.
  EXPECT_EQ(deactivate(ref), PRECONDITION_NOT_MET);
  EXPECT_EQ(stateOf(ref), ERROR_STATE);

  // The setting is cleared before reset, so the activate afterwards can succeed.
  ASSERT_TRUE(configure(ref, "failActivation", "0"));
  ASSERT_EQ(reset(ref), RTC_OK);
  EXPECT_EQ(stateOf(ref), INACTIVE_STATE);
  EXPECT_EQ(reset(ref), PRECONDITION_NOT_MET);
  EXPECT_EQ(activate(ref), RTC_OK);
  EXPECT_EQ(stateOf(ref), ACTIVE_STATE);
  exitAndWait(c);
}

// What a tool sees of the owned context: handles, liveness, kind and profile, and that it acts
// on its own component only.
TEST(ExecutionContextTest, OwnedContextAnswersLikeTheStandardOne) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  ExecutionContext_var ec = contextOf(ra), other = contextOf(rb);
  ExecutionContextList_var owned = ra->get_owned_contexts();
  ASSERT_EQ(owned->length(), 1u);
  ExecutionContext_var byHandle = ra->get_context(0);
  EXPECT_TRUE(byHandle->_is_equivalent(ec));
  // Only handle 0 names the owned context; any other handle gives nil.
  EXPECT_TRUE(CORBA::is_nil(ExecutionContext_var(ra->get_context(1))));
  EXPECT_TRUE(CORBA::is_nil(ExecutionContext_var(ra->get_context(1000))));
  EXPECT_EQ(ra->get_context_handle(ec), 0);
  EXPECT_TRUE(ra->is_alive(ec));
  // The context of another component is not alive for this one.
  EXPECT_FALSE(ra->is_alive(other));
  ExecutionContextList_var participating = ra->get_participating_contexts();
  EXPECT_EQ(participating->length(), 0u);
  EXPECT_TRUE(ec->is_running());
  EXPECT_EQ(ec->get_kind(), PERIODIC);

  // Another component is not this context's to drive.
  EXPECT_EQ(ec->activate_component(rb), BAD_PARAMETER);
  EXPECT_EQ(ec->deactivate_component(rb), BAD_PARAMETER);
  EXPECT_EQ(ec->reset_component(rb), BAD_PARAMETER);
  // Asked about a foreign component, the context reports CREATED_STATE, while that component's own
  // context holds it INACTIVE.
  EXPECT_EQ(ec->get_component_state(rb), CREATED_STATE);
  EXPECT_EQ(stateOf(rb), INACTIVE_STATE);

  ExecutionContextService_var service = ExecutionContextService::_narrow(ec);
  ASSERT_FALSE(CORBA::is_nil(service));
  ExecutionContextProfile_var prof = service->get_profile();
  EXPECT_EQ(prof->kind, PERIODIC);
  EXPECT_DOUBLE_EQ(prof->rate, 50.0);
  EXPECT_TRUE(prof->owner->_is_equivalent(ra));
  EXPECT_EQ(prof->participants.length(), 0u);
  // The profile exposes its settings as string properties, with the rate written as "50".
  EXPECT_EQ(findProperty(prof->properties, "sync_transition"), "YES");
  EXPECT_EQ(findProperty(prof->properties, "type"), "PeriodicExecutionContext");
  EXPECT_EQ(findProperty(prof->properties, "rate"), "50");
  exitAndWait(a);
  exitAndWait(b);
}

}  // namespace
}  // namespace rtmtest
