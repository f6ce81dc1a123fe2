/*
 * Runs a component's life-cycle callbacks on one thread of its own at a fixed rate, while other
 * threads ask for state changes. start spawns run, which works between cycles. It first drains
 * posted tasks, then queued activate, deactivate and reset requests, then any pending rate change.
 * Only then does it sleep until the next grid point and call onExecute or onError, depending on
 * state_. submit queues a Pending and waits on doneCv_ until run has passed it through carryOut.
 * mutex_ guards every shared field, and callbacks always run with it released.
 */
#include "rtm/execution_context.h"

#include <chrono>
#include <cmath>

#include "rtm/data_flow_component_base.h"

namespace RTC {

using Clock = std::chrono::steady_clock;

bool PeriodicExecutionContext::rateInRange(double rate) {
  return std::isfinite(rate) && rate >= kMinRate && rate <= kMaxRate;
}

PeriodicExecutionContext::PeriodicExecutionContext(DataFlowComponentBase& component, double rate,
                                                   UniqueId id)
    : component_(component), id_(id), rate_(rateInRange(rate) ? rate : 1.0) {}

PeriodicExecutionContext::~PeriodicExecutionContext() { stop(); }

void PeriodicExecutionContext::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start while the thread lives does nothing; after stop has joined, thread_ is no
  // longer joinable, so start can spawn a fresh thread.
  if (thread_.joinable()) return;
  stopRequested_ = false;
  thread_ = std::thread(&PeriodicExecutionContext::run, this);
  threadId_ = thread_.get_id();
}

void PeriodicExecutionContext::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopRequested_ = true;
  }
  // The join happens outside the lock because run needs mutex_ to see stopRequested_ and to leave
  // its loop; holding the lock here would deadlock.
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests that arrived too late are answered so that no caller waits for nothing.
  for (auto& p : requests_) {
    p->result = PRECONDITION_NOT_MET;
    p->done = true;
  }
  requests_.clear();
  doneCv_.notify_all();
}

LifeCycleState PeriodicExecutionContext::getComponentState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

double PeriodicExecutionContext::getRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

ReturnCode_t PeriodicExecutionContext::setRate(double rate) {
  if (!rateInRange(rate)) return BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    rateChanged_ = true;
  }
  wake_.notify_all();
  return RTC_OK;
}

unsigned long PeriodicExecutionContext::executeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return executeCount_;
}

void PeriodicExecutionContext::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While the thread runs, the task is moved into the queue and the local is nulled so the
    // branch below only wakes the thread; otherwise the task runs right here on the caller's
    // thread.
    if (thread_.joinable()) {
      tasks_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (task) {
    task();
  } else {
    wake_.notify_all();
  }
}

ReturnCode_t PeriodicExecutionContext::activateComponent(double waitSeconds) {
  return submit(Request::Activate, waitSeconds);
}

ReturnCode_t PeriodicExecutionContext::deactivateComponent(double waitSeconds) {
  return submit(Request::Deactivate, waitSeconds);
}

ReturnCode_t PeriodicExecutionContext::resetComponent(double waitSeconds) {
  return submit(Request::Reset, waitSeconds);
}

ReturnCode_t PeriodicExecutionContext::submit(Request request, double waitSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable() || stopRequested_) return PRECONDITION_NOT_MET;
  // threadId_ keeps the last thread's id after stop, but the joinable check above returns first in
  // that case.
  if (std::this_thread::get_id() == threadId_) {
    // Called from a callback: carrying it out here keeps the thread from waiting on itself.
    lock.unlock();
    return carryOut(request);
  }
  // Shared ownership keeps the Pending alive for run to fill in even after a caller that timed out
  // has returned.
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  requests_.push_back(pending);
  wake_.notify_all();
  // The wait is measured in seconds as a double, e.g. 0.5 gives a deadline half a second from now.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(waitSeconds));
  if (!doneCv_.wait_until(lock, deadline, [&] { return pending->done; })) {
    // Still queued or in progress; the state tells the caller later how it went.
    return RTC_OK;
  }
  return pending->result;
}

// Runs on the execution thread (mutex_ not held).
ReturnCode_t PeriodicExecutionContext::carryOut(Request request) {
  // The state is read under the lock, but the callback runs without it; only the execution thread
  // writes state_, so it cannot change in between.
  LifeCycleState state = getComponentState();
  ReturnCode_t rc = RTC_OK;
  LifeCycleState next = state;
  switch (request) {
    case Request::Activate:
      if (state != INACTIVE_STATE) return PRECONDITION_NOT_MET;
      if (component_.onActivated(id_) == RTC_OK) {
        next = ACTIVE_STATE;
      } else {
        rc = RTC_ERROR;
        next = ERROR_STATE;
      }
      break;
    case Request::Deactivate:
      if (state != ACTIVE_STATE) return PRECONDITION_NOT_MET;
      // A failing onDeactivated still moves the component to INACTIVE; only the return code
      // reports the failure.
      if (component_.onDeactivated(id_) != RTC_OK) rc = RTC_ERROR;
      next = INACTIVE_STATE;
      break;
    case Request::Reset:
      if (state != ERROR_STATE) return PRECONDITION_NOT_MET;
      if (component_.onReset(id_) == RTC_OK) {
        next = INACTIVE_STATE;
      } else {
        // A failing onReset leaves the component in ERROR, because next still equals state.
        rc = RTC_ERROR;
      }
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = next;
  }
  // onAborting runs only on entry into ERROR and after the new state is stored, e.g. when
  // onActivated fails from INACTIVE.
  if (state != ERROR_STATE && next == ERROR_STATE) component_.onAborting(id_);
  return rc;
}

void PeriodicExecutionContext::run() {
  component_.onStartup(id_);
  auto next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Requests and configuration updates are handled between cycles, as soon as they arrive.
    while (!tasks_.empty() || !requests_.empty() || rateChanged_) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      } else if (!requests_.empty()) {
        auto pending = requests_.front();
        requests_.pop_front();
        lock.unlock();
        ReturnCode_t rc = carryOut(pending->request);
        lock.lock();
        pending->result = rc;
        pending->done = true;
        doneCv_.notify_all();
      } else {
        rateChanged_ = false;
        // Resetting next to now makes the first cycle at the new rate run at once and starts a new
        // grid from there.
        next = Clock::now();
        lock.unlock();
        component_.onRateChanged(id_);
        lock.lock();
      }
    }
    if (stopRequested_) break;
    auto now = Clock::now();
    if (now < next) {
      // Any notify from post, submit, setRate or stop ends the wait early; continue then rechecks
      // the queues and stopRequested_.
      wake_.wait_until(lock, next);
      continue;
    }
    // The period is derived from rate_ under the lock, e.g. 50 Hz gives 20 ms.
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    // The state is copied so the callbacks below run unlocked; an execute failure writes
    // ERROR_STATE itself.
    LifeCycleState state = state_;
    lock.unlock();
    if (state == ACTIVE_STATE) {
      if (component_.onExecute(id_) == RTC_OK) {
        component_.onStateUpdate(id_);
      } else {
        lock.lock();
        state_ = ERROR_STATE;
        lock.unlock();
        component_.onAborting(id_);
      }
    } else if (state == ERROR_STATE) {
      component_.onError(id_);
    }
    lock.lock();
    // The count follows the state at the start of the cycle, so a failing onExecute is counted
    // too.
    if (state == ACTIVE_STATE) ++executeCount_;
    // Periods are kept on a fixed grid; after an overrun the missed ones are skipped.
    next += period;
    now = Clock::now();
    // With a 20 ms period and next 50 ms behind now, next becomes now + 20 - 10 = now + 10, which
    // is the next point on the old grid.
    if (next < now) next = now + period - (now - next) % period;
  }
  LifeCycleState state = state_;
  lock.unlock();
  // A component still active when the loop ends gets onDeactivated on this thread and is left
  // INACTIVE before onShutdown.
  if (state == ACTIVE_STATE) {
    component_.onDeactivated(id_);
    lock.lock();
    state_ = INACTIVE_STATE;
    lock.unlock();
  }
  component_.onShutdown(id_);
}

}  // namespace RTC
