// Stopwatch on a steady wall clock: lap times and a running total in elapsed seconds (time spent
// waiting or sleeping counts; the work of other threads does not add up). With a label each
// operation prints one line on standard output; with null it prints nothing.
#pragma once

#include <chrono>

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  bool running = false;
  double total = 0.0;            // seconds accumulated since the last start
  Clock::time_point lapStart{};  // when the current lap began

  // Restarts: total back to 0.0, a new lap begins.
  void start(const char* label = nullptr);
  // Ends the current lap and starts the next; returns the lap (0.0 when not running).
  double check(const char* label = nullptr);
  // Adds the last lap when running, stops, and returns the total.
  double stop(const char* label = nullptr);
  // Seconds since the current lap began; looks at nothing else.
  double elapsed() const;
};
