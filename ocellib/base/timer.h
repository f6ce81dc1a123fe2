// Stopwatch on the processor clock: lap times and a running total in seconds. With a label each
// operation prints one line on standard output; with null it prints nothing.
#pragma once

#include <ctime>

class Timer {
 public:
  bool running = false;
  double total = 0.0;    // seconds accumulated since the last start
  clock_t lapStart = 0;  // tick at which the current lap began

  // Restarts: total back to 0.0, a new lap begins.
  void start(const char* label = nullptr);
  // Ends the current lap and starts the next; returns the lap (0.0 when not running).
  double check(const char* label = nullptr);
  // Adds the last lap when running, stops, and returns the total.
  double stop(const char* label = nullptr);
  // Seconds since the current lap began; looks at nothing else.
  double elapsed() const;
};
