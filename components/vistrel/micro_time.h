// Time arithmetic of the execute cycle: MicroTime (seconds, microseconds), always normalised so
// that both parts have the same sign, and its conversions to and from RTC::Time.
#ifndef COMPONENT_MICRO_TIME_H
#define COMPONENT_MICRO_TIME_H

#include <cstdint>

#include "idl/rtc_types.hh"

struct MicroTime {
  // Seconds are kept in 64 bits so that stamps past 2038 (RTC::Time holds them unsigned) and
  // negative differences both survive.
  int64_t seconds = 0;
  int64_t microseconds = 0;

  MicroTime() = default;
  MicroTime(int64_t s, int64_t us) : seconds(s), microseconds(us) {}
  // (sec, nsec / 1000).
  explicit MicroTime(const RTC::Time& t);

  void normalise();
  // (seconds, microseconds * 1000); a negative time cannot be represented and wraps.
  RTC::Time toTime() const;
  double toSeconds() const;
};

// a - b, normalised.
MicroTime operator-(const MicroTime& a, const MicroTime& b);

// The wall clock (ACE_Time_Value of the system time).
RTC::Time timeNow();
// a - b through MicroTime.
RTC::Time timeDiff(const RTC::Time& a, const RTC::Time& b);
double timeToSeconds(const RTC::Time& t);
// now - stamp in seconds; negative for a stamp in the future.
double secondsSince(const RTC::Time& now, const RTC::Time& stamp);

#endif  // COMPONENT_MICRO_TIME_H
