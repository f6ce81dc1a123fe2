#include "base/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Burns some processor time so that laps are not all zero.
double spin() {
  volatile double x = 0.0;
  const clock_t start = std::clock();
  while (std::clock() - start < CLOCKS_PER_SEC / 100) x = x + 1.0;
  return x;
}

TEST(Timer, StoppedTimerMeasuresNothing) {
  Timer t;
  EXPECT_EQ(t.check(), 0.0);
  EXPECT_EQ(t.stop(), 0.0);
  EXPECT_FALSE(t.running);
}

TEST(Timer, LapsAddUpToTotal) {
  Timer t;
  t.start();
  spin();
  const double a = t.check();
  const double b = t.check();
  spin();
  const double total = t.stop();
  EXPECT_GT(a, 0.0);
  EXPECT_GE(b, 0.0);
  EXPECT_LT(b, a);  // the first check began a new lap
  EXPECT_GE(total, a + b);
  EXPECT_EQ(total, t.total);

  testing::internal::CaptureStdout();
  EXPECT_EQ(t.stop("again"), total);  // not running: same total, no line
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  t.start();
  EXPECT_EQ(t.total, 0.0);
}

TEST(Timer, ElapsedIsInSeconds) {
  Timer t;
  t.lapStart = Timer::Clock::now() - std::chrono::seconds(1);
  const double e = t.elapsed();
  EXPECT_GE(e, 1.0);
  EXPECT_LT(e, 1000.0);  // seconds, not milliseconds
}

// Laps are elapsed time: a lap spent asleep or waiting counts in full (a processor clock saw
// none of it).
TEST(Timer, WaitingCountsAsElapsed) {
  Timer t;
  t.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_GE(t.check(), 0.03);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(t.stop(), 0.05);
}

TEST(Timer, LabelledLinesGoToStdout) {
  Timer t;
  testing::internal::CaptureStdout();
  t.start();
  t.check();
  t.stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  t.start("x");
  t.check("lap");
  t.stop("end");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              testing::MatchesRegex(
                  "Timer Start   :       \\[x\\] \n"
                  "Timer Checked : [ 0-9]{2}\\.[0-9]{4} \\[lap\\] \n"
                  "Timer Stop    : [ 0-9]{2}\\.[0-9]{4} \\[end\\]  total=[ 0-9]{2}\\.[0-9]{4}\n"));
}

}  // namespace
