/*
 * A Publisher owns one thread that sends serialized samples to a single InPortCdr sink. push()
 * queues a sample under the shared State's mutex and wakes the thread. run() waits according to
 * the subscription (new, periodic or flush), takes a batch by push policy, and calls put outside
 * the lock. After kMaxFailures non-timeout failures in a row it stops itself and calls the drop
 * handler. State is held by shared_ptr, so a thread detached by stop() keeps what it uses, and
 * live() counts running threads for waitForAll.
 */
#include "rtm/publisher.h"

#include <omniORB4/omniORB.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <vector>

#include "rtm/logger.h"

namespace RTC {

namespace {

// Publisher threads still running, detached ones included. Never destroyed: a detached thread
// may still be on its way out when the process exits.
struct Live {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};
Live& live() {
  static Live* const instance = new Live;
  return *instance;
}

}  // namespace

// Returns "" when the options are valid. The constructor does not call this; it replaces
// out-of-range fields with defaults instead.
std::string PublisherOptions::validate() const {
  if (skipCount < 0) return "skipCount must not be negative";
  if (bufferLength < 1 || bufferLength > kMaxBufferLength)
    return "bufferLength must be from 1 to " + std::to_string(kMaxBufferLength);
  // The condition is negated, so NaN and infinities are rejected along with values outside the
  // range.
  if (!(std::isfinite(pushRate) && pushRate >= kMinPushRate && pushRate <= kMaxPushRate))
    return "pushRate must be from 0.001 to 1000";
  return "";
}

struct Publisher::State {
  std::string label;
  OpenRTM::InPortCdr_var sink;
  PublisherOptions options;
  DropHandler onDrop;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<const OpenRTM::CdrData>> queue;
  size_t wakeUps = 0;  // writes a New connection has not answered yet
  bool stopped = false;
  // True while a batch is being sent outside the lock; idle() reads it so that data in flight does
  // not count as idle.
  bool sending = false;
  bool healthy = true;
  unsigned long delivered = 0;
};

Publisher::Publisher(const std::string& label, OpenRTM::InPortCdr_ptr sink,
                     const PublisherOptions& options, DropHandler onDrop)
    : state_(std::make_shared<State>()), littleEndian_(options.littleEndian) {
  state_->label = label;
  state_->sink = OpenRTM::InPortCdr::_duplicate(sink);
  if (options.timeoutMs > 0 && !CORBA::is_nil(sink))
    omniORB::setClientCallTimeout(state_->sink, options.timeoutMs);
  PublisherOptions& o = state_->options;
  o = options;
  const PublisherOptions defaults;
  // For example, a bufferLength of 0 or one above kMaxBufferLength is replaced by the default
  // rather than refused.
  if (o.skipCount < 0) o.skipCount = defaults.skipCount;
  if (o.bufferLength < 1 || o.bufferLength > PublisherOptions::kMaxBufferLength)
    o.bufferLength = defaults.bufferLength;
  if (!(std::isfinite(o.pushRate) && o.pushRate >= PublisherOptions::kMinPushRate &&
        o.pushRate <= PublisherOptions::kMaxPushRate))
    o.pushRate = defaults.pushRate;
  state_->onDrop = std::move(onDrop);
  {
    // The count is raised before the thread exists, so waitForAll cannot see zero while a
    // publisher is starting.
    std::lock_guard<std::mutex> lock(live().mutex);
    ++live().count;
  }
  // The thread gets its own copy of the shared_ptr, so State outlives this object if the thread is
  // detached.
  thread_ = std::thread(&Publisher::run, state_);
}

Publisher::~Publisher() { stop(); }

// Returns false once stopped, or when a non-flush buffer is full and the policy is not Overwrite.
// Flush keeps at most kQueueLength items by dropping the oldest, and wakeUps never exceeds
// bufferLength.
bool Publisher::push(std::shared_ptr<const OpenRTM::CdrData> data) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return false;
    const PublisherOptions& o = state_->options;
    if (o.subscription == Subscription::Flush) {
      while (state_->queue.size() >= kQueueLength) state_->queue.pop_front();
    } else if (state_->queue.size() >= o.bufferLength) {
      if (o.fullPolicy != FullPolicy::Overwrite) return false;
      state_->queue.pop_front();
    }
    state_->queue.push_back(std::move(data));
    if (state_->wakeUps < o.bufferLength) ++state_->wakeUps;
  }
  state_->wake.notify_all();
  return true;
}

bool Publisher::healthy() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->healthy;
}

// A stopped publisher counts as idle even if its thread is still inside put.
bool Publisher::idle() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopped || (state_->queue.empty() && !state_->sending);
}

unsigned long Publisher::delivered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delivered;
}

void Publisher::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->queue.clear();
    // Clearing onDrop means a failure that races with stop never calls the handler.
    state_->onDrop = nullptr;
  }
  state_->wake.notify_all();
  // The thread owns what it uses; it may be the caller (a drop handler that disconnects).
  if (thread_.joinable()) thread_.detach();
}

// Returns true if every publisher thread ended within `seconds`.
bool Publisher::waitForAll(double seconds) {
  std::unique_lock<std::mutex> lock(live().mutex);
  return live().cv.wait_for(lock, std::chrono::duration<double>(seconds),
                            [] { return live().count == 0; });
}

void Publisher::run(std::shared_ptr<State> state) {
  using Clock = std::chrono::steady_clock;
  const PublisherOptions& o = state->options;
  // For example, a pushRate of 4 gives a 250 ms period.
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.pushRate));
  auto nextTick = Clock::now();
  // Starts at 0 so the first buffered sample is sent.
  long skipLeft = 0;  // Skip: buffered samples still to pass over
  int failures = 0;
  for (;;) {
    std::vector<std::shared_ptr<const OpenRTM::CdrData>> batch;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      // An idle connection sleeps until a sample comes; a periodic one then waits for its tick,
      // which stays on the grid of its period.
      if (o.subscription == Subscription::New) {
        state->wake.wait(
            lock, [&] { return state->stopped || (state->wakeUps > 0 && !state->queue.empty()); });
      } else {
        state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
      }
      if (state->stopped) break;
      if (o.subscription == Subscription::Periodic) {
        const auto now = Clock::now();
        // A late tick is moved forward onto the grid. With a 250 ms period and nextTick 100 ms in
        // the past, the wait is (250 - 100 % 250) % 250 = 150 ms; an exact multiple gives 0, which
        // means now.
        if (nextTick < now) nextTick = now + (period - (now - nextTick) % period) % period;
        // This wait ends early only for stop; new samples do not shorten it.
        state->wake.wait_until(lock, nextTick, [&] { return state->stopped; });
        if (state->stopped) break;
        nextTick += period;
      }
      auto& queue = state->queue;
      if (o.subscription == Subscription::Flush) {
        // Flush sends one sample per pass, so each put finishes before the next is taken.
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      } else {
        // Each batch answers one pending write for the New subscription's wait condition.
        if (state->wakeUps > 0) --state->wakeUps;
        switch (o.pushPolicy) {
          case PushPolicy::New:
            if (!queue.empty()) batch.push_back(std::move(queue.back()));
            queue.clear();
            break;
          case PushPolicy::All:
            for (auto& d : queue) batch.push_back(std::move(d));
            queue.clear();
            break;
          case PushPolicy::Fifo:
            if (!queue.empty()) {
              batch.push_back(std::move(queue.front()));
              queue.pop_front();
            }
            break;
          case PushPolicy::Skip:
            // With skipCount 2 and five queued samples, the 1st and 4th are sent, and skipLeft
            // ends at 1, so the skipping carries over into the next batch.
            for (auto& d : queue) {
              if (skipLeft == 0) {
                batch.push_back(std::move(d));
                skipLeft = o.skipCount;
              } else {
                --skipLeft;
              }
            }
            queue.clear();
            break;
        }
      }
      // Set under the lock together with the dequeue, so idle() never sees an empty queue before
      // sending is true.
      state->sending = !batch.empty();
    }

    bool dropped = false;
    for (auto& data : batch) {
      std::string failure;
      bool timedOut = false;
      bool ok = false;
      try {
        // A put that returns any status resets the failure run; a status other than PORT_OK only
        // marks the publisher unhealthy and is still counted as delivered.
        ok = state->sink->put(*data) == OpenRTM::PORT_OK;
        failures = 0;
      } catch (const CORBA::TIMEOUT& e) {
        // The subscriber is there but did not answer in time (busy, or its ORB's threads were
        // taken): the connection stays, the run of failures neither grows nor ends.
        failure = e._name();
        timedOut = true;
      } catch (const CORBA::Exception& e) {
        failure = e._name();
        ++failures;
      }
      DropHandler onDrop;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->healthy = ok;
        if (failure.empty()) ++state->delivered;
        if (!timedOut && failures >= kMaxFailures && !state->stopped) {
          state->stopped = true;
          state->queue.clear();
          // The handler is moved out and called after the lock is released, because it may
          // disconnect and so call stop(), which takes this mutex.
          onDrop = std::move(state->onDrop);
          LogLine(LogLevel::Warn) << "RTC: " << state->label << " dropped: " << failures
                                  << " deliveries in a row failed (" << failure << ")";
        }
        // A stop() from another thread during the put also ends the batch here.
        if (state->stopped) dropped = true;
      }
      if (onDrop) onDrop(failure);
      if (dropped) break;
    }
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->sending = false;
    }
    if (dropped) break;
  }
  // The sink reference goes with the thread, before the count says it has ended.
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The thread releases its sink and its share of State before lowering the count, so waitForAll
    // returning true means these are gone.
    state->sink = OpenRTM::InPortCdr::_nil();
  }
  state.reset();
  std::lock_guard<std::mutex> lock(live().mutex);
  --live().count;
  live().cv.notify_all();
}

}  // namespace RTC
