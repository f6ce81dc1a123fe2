/*
 * Does signed time arithmetic on RTC::Time stamps. Each stamp is widened to 64-bit seconds and
 * microseconds, then subtracted with a borrow. The result is normalised so both parts share one
 * sign, and is turned back into an RTC::Time or a double of seconds.
 */
#include "components/vistrel/micro_time.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

namespace {
constexpr int64_t kMicro = 1000000;
}

// Nanoseconds are truncated, not rounded: 250000999 ns becomes 250000 us.
MicroTime::MicroTime(const RTC::Time& t) : seconds(t.sec), microseconds(t.nsec / 1000) {}

void MicroTime::normalise() {
  while (microseconds >= kMicro) {
    seconds += 1;
    microseconds -= kMicro;
  }
  while (microseconds <= -kMicro) {
    seconds -= 1;
    microseconds += kMicro;
  }
  // The loops above only carry whole seconds, so mixed signs are fixed here: (3, -200000) becomes
  // (2, 800000) and (-3, 200000) becomes (-2, -800000), while (0, -200000) already means -0.2 s
  // and stays.
  if (seconds >= 1 && microseconds < 0) {
    seconds -= 1;
    microseconds += kMicro;
  } else if (seconds < 0 && microseconds > 0) {
    seconds += 1;
    microseconds -= kMicro;
  }
}

RTC::Time MicroTime::toTime() const {
  RTC::Time t;
  t.sec = static_cast<CORBA::ULong>(seconds);
  t.nsec = static_cast<CORBA::ULong>(microseconds * 1000);
  return t;
}

double MicroTime::toSeconds() const {
  // A copy is normalised so the const object is left as it was.
  MicroTime n = *this;
  n.normalise();
  return static_cast<double>(n.seconds) + static_cast<double>(n.microseconds) / 1000000.0;
}

MicroTime operator-(const MicroTime& a, const MicroTime& b) {
  MicroTime d(a.seconds - b.seconds, a.microseconds - b.microseconds);
  // Example 100.0 - 101.5: (-1, -500000) borrows to (-2, 500000), and normalise turns that into
  // (-1, -500000), which is -1.5 s.
  if (a.microseconds < b.microseconds) {
    d.seconds -= 1;
    d.microseconds += kMicro;
  }
  d.normalise();
  return d;
}

RTC::Time timeNow() {
  ACE_Time_Value now = ACE_OS::gettimeofday();
  RTC::Time t;
  t.sec = static_cast<CORBA::ULong>(now.sec());
  // The clock has microsecond resolution, so nsec is always a multiple of 1000.
  t.nsec = static_cast<CORBA::ULong>(now.usec() * 1000);
  return t;
}

RTC::Time timeDiff(const RTC::Time& a, const RTC::Time& b) {
  return (MicroTime(a) - MicroTime(b)).toTime();
}

double timeToSeconds(const RTC::Time& t) { return MicroTime(t).toSeconds(); }

double secondsSince(const RTC::Time& now, const RTC::Time& stamp) {
  return (MicroTime(now) - MicroTime(stamp)).toSeconds();
}
