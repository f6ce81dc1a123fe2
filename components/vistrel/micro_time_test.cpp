/*
 * Checks normalisation row by row, the borrow in a difference and its conversions, negative
 * seconds for a stamp ahead of now, stamps above 2^31 seconds, and the resolution of the
 * wall-clock reading.
 */
#include "components/vistrel/micro_time.h"

#include <gtest/gtest.h>

namespace {

// Fills the raw fields directly, so a test can set any sec and nsec without going through
// MicroTime.
RTC::Time makeTime(CORBA::ULong sec, CORBA::ULong nsec) {
  RTC::Time t;
  t.sec = sec;
  t.nsec = nsec;
  return t;
}

TEST(MicroTime, NormaliseKeepsBothPartsOnOneSide) {
  struct Case {
    int64_t s, us, expectS, expectUs;
  } cases[] = {
      {0, 2500000, 2, 500000},   {0, -2500000, -2, -500000}, {3, -200000, 2, 800000},
      {-3, 200000, -2, -800000}, {0, -200000, 0, -200000},   {1, 999999, 1, 999999},
  };
  // Each row is normalised from its raw parts; the last row is already in range and must come back
  // unchanged.
  for (const Case& c : cases) {
    MicroTime t(c.s, c.us);
    t.normalise();
    EXPECT_EQ(t.seconds, c.expectS) << c.s << " " << c.us;
    EXPECT_EQ(t.microseconds, c.expectUs) << c.s << " " << c.us;
  }
}

TEST(MicroTime, DifferencesBorrowAndConvert) {
  // 10.2 s - 9.7 s: the microseconds borrow a second.
  RTC::Time d = timeDiff(makeTime(10, 200000000), makeTime(9, 700000000));
  EXPECT_EQ(d.sec, 0u);
  EXPECT_EQ(d.nsec, 500000000u);
  // The trailing 999 ns are dropped on conversion to microseconds, so the result is exactly 2.25
  // and not slightly more.
  EXPECT_DOUBLE_EQ(timeToSeconds(makeTime(2, 250000999)), 2.250000);
  EXPECT_DOUBLE_EQ(secondsSince(makeTime(10, 200000000), makeTime(9, 700000000)), 0.5);
}

TEST(MicroTime, StampInTheFutureGivesNegativeSeconds) {
  EXPECT_DOUBLE_EQ(secondsSince(makeTime(100, 0), makeTime(101, 500000000)), -1.5);
  // (-1, 900000) needs no borrow, and normalise gives (0, -100000), which is -0.1 s.
  EXPECT_DOUBLE_EQ(secondsSince(makeTime(100, 900000000), makeTime(101, 0)), -0.1);
  // Stamps past 2038 (above 2^31 seconds) still subtract correctly.
  EXPECT_DOUBLE_EQ(secondsSince(makeTime(3000000001u, 0), makeTime(3000000000u, 0)), 1.0);
}

TEST(MicroTime, NowIsTheWallClock) {
  RTC::Time now = timeNow();
  EXPECT_GT(now.sec, 1600000000u);
  EXPECT_LT(now.nsec, 1000000000u);
  // timeNow multiplies microseconds by 1000, so the remainder must be zero.
  EXPECT_EQ(now.nsec % 1000, 0u);
}

}  // namespace
