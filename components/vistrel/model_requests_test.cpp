/*
 * Drives the request queue from the test thread, with std::async callers standing in for waiting
 * request threads. It checks arrival order and the one-at-a-time serving of requests, how onQueued
 * reports whether others are ahead, and each way a request ends without being served normally.
 * Those endings are refusal while closed, withdrawal on timeout while queued, a served request
 * losing its caller, answers Failed on close, and atOnce being tried only when nothing is pending.
 */
#include "components/vistrel/model_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using Answer = ModelRequests::Answer;
using std::chrono::milliseconds;

TEST(ModelRequests, ServedOneAtATimeInArrivalOrder) {
  ModelRequests requests;
  requests.open();
  std::vector<ModelRequests::Ticket> tickets;
  for (const char* name : {"a", "b", "c"}) {
    bool queued = false, behind = true;
    // The first request finds nothing ahead of it, and each later one is behind the earlier ones.
    tickets.push_back(requests.enqueue(name, nullptr, [&](bool others) {
      queued = true;
      behind = others;
    }));
    EXPECT_TRUE(queued) << name;
    EXPECT_EQ(behind, tickets.size() > 1) << name;
  }
  std::vector<std::future<Answer>> callers;
  // Each caller waits on its own thread; the long timeout keeps them waiting until finish answers
  // them.
  for (auto& t : tickets)
    callers.push_back(std::async(
        std::launch::async, [&requests, &t] { return requests.wait(t, milliseconds(600000)); }));
  std::string name;
  for (const char* expected : {"a", "b", "c"}) {
    ASSERT_TRUE(requests.serving(&name));
    EXPECT_EQ(name, expected);
    // Asking again without finish must not advance the queue.
    ASSERT_TRUE(requests.serving(&name));  // the same one until it is finished
    EXPECT_EQ(name, expected);
    EXPECT_TRUE(requests.busy());
    // "b" is answered Failed and the others Done, so each caller's answer shows which request it
    // got.
    requests.finish(name != "b");
  }
  EXPECT_FALSE(requests.serving(&name));
  EXPECT_FALSE(requests.busy());
  EXPECT_EQ(callers[0].get(), Answer::Done);
  EXPECT_EQ(callers[1].get(), Answer::Failed);
  EXPECT_EQ(callers[2].get(), Answer::Done);
}

// Rows: how a request ends when it is not served normally.
TEST(ModelRequests, RefusedWithdrawnOrAnsweredWhenNotServed) {
  {
    SCOPED_TRACE("closed: refused at once, as many times as asked");
    ModelRequests requests;
    for (int i = 0; i < 40; ++i) {
      // The requests were never opened, so atOnce is not consulted and no request object is
      // created.
      ModelRequests::Ticket t = requests.enqueue("box", [] { return true; });
      EXPECT_EQ(t.request, nullptr);
      EXPECT_EQ(requests.wait(t, milliseconds(600000)), Answer::NotServing);
    }
    EXPECT_FALSE(requests.busy());
  }
  {
    SCOPED_TRACE("timed out while queued: withdrawn, never served");
    ModelRequests requests;
    requests.open();
    ModelRequests::Ticket t = requests.enqueue("late", nullptr);
    // A zero timeout while the request is still queued withdraws it at once.
    EXPECT_EQ(requests.wait(t, milliseconds(0)), Answer::TimedOut);
    // The withdrawn request is gone, so the serving side finds nothing.
    EXPECT_FALSE(requests.serving(nullptr));
  }
  {
    SCOPED_TRACE("timed out while served: served to its end without its caller");
    ModelRequests requests;
    requests.open();
    ModelRequests::Ticket t = requests.enqueue("slow", nullptr);
    std::string name;
    ASSERT_TRUE(requests.serving(&name));
    // The request is already current, so it is not withdrawn even though its caller gives up.
    EXPECT_EQ(requests.wait(t, milliseconds(0)), Answer::TimedOut);
    // Finishing it after its caller left just clears it, and nothing is left busy.
    requests.finish(true);
    EXPECT_FALSE(requests.busy());
  }
  {
    SCOPED_TRACE("closed while queued or served: answered Failed");
    ModelRequests requests;
    requests.open();
    ModelRequests::Ticket served = requests.enqueue("one", nullptr);
    ModelRequests::Ticket queued = requests.enqueue("two", nullptr);
    // "one" becomes current and "two" stays queued, so close must answer both.
    ASSERT_TRUE(requests.serving(nullptr));
    requests.close();
    EXPECT_EQ(requests.wait(served, milliseconds(600000)), Answer::Failed);
    EXPECT_EQ(requests.wait(queued, milliseconds(600000)), Answer::Failed);
    EXPECT_FALSE(requests.serving(nullptr));
    // close already cleared current_, so this finds no request and sets no promise twice.
    requests.finish(true);  // the execution side finishing late changes nothing
    // After close, the requests refuse again.
    EXPECT_EQ(requests.enqueue("three", nullptr).immediate, Answer::NotServing);
  }
  {
    SCOPED_TRACE("carried out at once only when nothing is pending");
    ModelRequests requests;
    requests.open();
    int atOnceCalls = 0;
    auto atOnce = [&] {
      ++atOnceCalls;
      return true;
    };
    ModelRequests::Ticket first = requests.enqueue("same", atOnce);
    EXPECT_EQ(first.request, nullptr);
    // Nothing was pending, so atOnce carried out the request and the ticket needs no wait.
    EXPECT_EQ(requests.wait(first, milliseconds(0)), Answer::Done);
    ModelRequests::Ticket pending = requests.enqueue("new", nullptr);
    // "new" is still pending, so atOnce is skipped and this request is queued.
    ModelRequests::Ticket behind = requests.enqueue("same", atOnce);
    EXPECT_NE(behind.request, nullptr);  // queued behind "new", in its turn
    EXPECT_EQ(atOnceCalls, 1);
    // Answers the two queued tickets so no promise is left unset.
    requests.close();
  }
}

}  // namespace
