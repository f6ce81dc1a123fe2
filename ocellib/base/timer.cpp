/*
 * start resets total and begins a lap. check and stop add the current lap, measured from lapStart
 * on the steady clock, to total; check then starts a new lap and stop ends timing.
 */
#include "base/timer.h"

#include <cstdio>

void Timer::start(const char* label) {
  if (label != nullptr) std::printf("Timer Start   :       [%s] \n", label);
  running = true;
  total = 0.0;
  lapStart = Clock::now();
}

double Timer::check(const char* label) {
  if (!running) return 0.0;
  const double lap = elapsed();
  total += lap;
  if (label != nullptr) std::printf("Timer Checked : %7.4f [%s] \n", lap, label);
  // The lap start is reset only after the lap has been added, so the next check measures just the
  // new lap.
  lapStart = Clock::now();
  return lap;
}

double Timer::stop(const char* label) {
  if (running) {
    const double lap = elapsed();
    total += lap;
    if (label != nullptr)
      std::printf("Timer Stop    : %7.4f [%s]  total=%7.4f\n", lap, label, total);
  }
  // When the timer is not running, stop returns total unchanged and prints nothing.
  running = false;
  return total;
}

double Timer::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - lapStart).count();
}
