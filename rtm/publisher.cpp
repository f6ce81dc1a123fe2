#include "rtm/publisher.h"

#include <omniORB4/omniORB.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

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

struct Publisher::State {
  std::string label;
  OpenRTM::InPortCdr_var sink;
  PublisherOptions options;
  DropHandler onDrop;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<const OpenRTM::CdrData>> queue;
  bool stopped = false;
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
  state_->options = options;
  if (!(std::isfinite(state_->options.pushRate) && state_->options.pushRate > 0))
    state_->options.pushRate = 100.0;
  state_->onDrop = std::move(onDrop);
  {
    std::lock_guard<std::mutex> lock(live().mutex);
    ++live().count;
  }
  thread_ = std::thread(&Publisher::run, state_);
}

Publisher::~Publisher() { stop(); }

void Publisher::push(std::shared_ptr<const OpenRTM::CdrData> data) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    const size_t capacity = state_->options.policy == PushPolicy::Flush ? kQueueLength : 1;
    while (state_->queue.size() >= capacity) state_->queue.pop_front();
    state_->queue.push_back(std::move(data));
  }
  state_->wake.notify_all();
}

bool Publisher::healthy() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->healthy;
}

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
    state_->onDrop = nullptr;
  }
  state_->wake.notify_all();
  // The thread owns what it uses; it may be the caller (a drop handler that disconnects).
  if (thread_.joinable()) thread_.detach();
}

bool Publisher::waitForAll(double seconds) {
  std::unique_lock<std::mutex> lock(live().mutex);
  return live().cv.wait_for(lock, std::chrono::duration<double>(seconds),
                            [] { return live().count == 0; });
}

void Publisher::run(std::shared_ptr<State> state) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / state->options.pushRate));
  auto nextSlot = Clock::now();
  int failures = 0;
  for (;;) {
    std::shared_ptr<const OpenRTM::CdrData> data;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->options.policy == PushPolicy::Periodic) {
        state->wake.wait_until(lock, nextSlot, [&] { return state->stopped; });
        if (state->stopped) break;
        nextSlot = std::max(nextSlot + period, Clock::now());
        if (state->queue.empty()) continue;
      } else {
        state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
        if (state->stopped) break;
      }
      data = std::move(state->queue.front());
      state->queue.pop_front();
      state->sending = true;
    }

    std::string failure;
    bool ok = false;
    try {
      ok = state->sink->put(*data) == OpenRTM::PORT_OK;
      failures = 0;
    } catch (const CORBA::SystemException& e) {
      failure = e._name();
      ++failures;
    } catch (const CORBA::Exception& e) {
      failure = e._name();
      ++failures;
    }
    DropHandler onDrop;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->sending = false;
      state->healthy = ok;
      if (failure.empty()) ++state->delivered;
      if (failures >= kMaxFailures && !state->stopped) {
        state->stopped = true;
        state->queue.clear();
        onDrop = std::move(state->onDrop);
        std::cerr << "RTC: " << state->label << " dropped: " << failures
                  << " deliveries in a row failed (" << failure << ")" << std::endl;
      }
    }
    if (failures >= kMaxFailures) {
      if (onDrop) onDrop(failure);
      break;
    }
  }
  // The sink reference goes with the thread, before the count says it has ended.
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sink = OpenRTM::InPortCdr::_nil();
  }
  state.reset();
  std::lock_guard<std::mutex> lock(live().mutex);
  --live().count;
  live().cv.notify_all();
}

}  // namespace RTC
