// RTC::PeriodicExecutionContext: one thread per component that runs its life-cycle callbacks.
// Activation, deactivation, reset and every execute call happen on this thread; requests from
// other threads are queued and carried out at once (without waiting for the next period).
#ifndef RTM_EXECUTION_CONTEXT_H
#define RTM_EXECUTION_CONTEXT_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "idl/rtc.hh"

namespace RTC {

// Handle of an execution context, as the life-cycle callbacks receive it (0: the owned context).
using UniqueId = ExecutionContextHandle_t;

class DataFlowComponentBase;

class PeriodicExecutionContext {
 public:
  // Rates a context accepts, in Hz: slower ones would hardly ever run, faster ones only spin.
  static constexpr double kMinRate = 0.001;
  static constexpr double kMaxRate = 1000.0;
  // True for a finite rate within [kMinRate, kMaxRate].
  static bool rateInRange(double rate);

  // `rate` in Hz; a rate out of range falls back to 1.0.
  PeriodicExecutionContext(DataFlowComponentBase& component, double rate, UniqueId id = 0);
  ~PeriodicExecutionContext();
  PeriodicExecutionContext(const PeriodicExecutionContext&) = delete;
  PeriodicExecutionContext& operator=(const PeriodicExecutionContext&) = delete;

  void start();
  // Deactivates an active component on the thread, then ends the thread. Idempotent.
  void stop();
  bool isRunning() const { return thread_.joinable(); }

  // Each waits (at most `waitSeconds`) until the thread has carried the request out.
  // activate: INACTIVE -> ACTIVE via onActivated; a failing onActivated leaves ERROR.
  // deactivate: ACTIVE -> INACTIVE via onDeactivated. reset: ERROR -> INACTIVE via onReset.
  // PRECONDITION_NOT_MET from the wrong state, RTC_ERROR when the callback fails.
  ReturnCode_t activateComponent(double waitSeconds = 60.0);
  ReturnCode_t deactivateComponent(double waitSeconds = 60.0);
  ReturnCode_t resetComponent(double waitSeconds = 60.0);
  LifeCycleState getComponentState() const;

  double getRate() const;
  // Refused (BAD_PARAMETER) unless rateInRange; onRateChanged runs on the thread.
  ReturnCode_t setRate(double rate);
  UniqueId getId() const { return id_; }

  // Runs `task` on the thread before the next cycle (or at once when the thread is not running).
  void post(std::function<void()> task);
  // Number of onExecute calls so far.
  unsigned long executeCount() const;

 private:
  enum class Request { Activate, Deactivate, Reset };
  struct Pending {
    Request request;
    ReturnCode_t result = RTC_OK;
    bool done = false;
  };

  ReturnCode_t submit(Request request, double waitSeconds);
  ReturnCode_t carryOut(Request request);
  void run();

  DataFlowComponentBase& component_;
  UniqueId id_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable doneCv_;
  std::thread thread_;
  std::thread::id threadId_;
  bool stopRequested_ = false;
  bool rateChanged_ = false;
  double rate_;
  LifeCycleState state_ = INACTIVE_STATE;
  unsigned long executeCount_ = 0;
  std::deque<std::shared_ptr<Pending>> requests_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace RTC

#endif  // RTM_EXECUTION_CONTEXT_H
