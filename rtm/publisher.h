// RTC::Publisher: delivers the samples of one out-port connection to the in-port's sink
// (OpenRTM::InPortCdr::put) from a thread of its own, through a small queue in which the newest
// sample wins. Writing never waits for the subscriber, so a slow or stopped subscriber cannot
// hold up the writer's execution cycle or the other connections.
#ifndef RTM_PUBLISHER_H
#define RTM_PUBLISHER_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "idl/cdr_data_port.hh"

namespace RTC {

// How a connection schedules its deliveries ("dataport.subscription_type").
enum class PushPolicy {
  Flush,     // every sample, in order; when the subscriber falls behind by more than the queue
             // holds, the oldest waiting samples are dropped
  New,       // only the newest sample that has not been sent yet
  Periodic,  // the newest sample, at most `pushRate` times a second
};

struct PublisherOptions {
  PushPolicy policy = PushPolicy::Flush;
  bool littleEndian = true;        // byte order the connection asked for
  double pushRate = 100.0;         // Periodic only, deliveries per second (positive, finite)
  unsigned long timeoutMs = 5000;  // one delivery fails after this long (0: the ORB's default)
};

class Publisher {
 public:
  // Samples a Flush connection keeps waiting at most.
  static constexpr size_t kQueueLength = 4;
  // Consecutive failed deliveries (the call raised) after which the connection is given up.
  static constexpr int kMaxFailures = 3;

  // Called once, on the publisher's thread, when the connection is given up; `reason` names the
  // last failure. The publisher has reported it on standard error already.
  using DropHandler = std::function<void(const std::string& reason)>;

  // `label` names the connection in the report, e.g. "Vistrel0.ObjectPose connection <id>".
  Publisher(const std::string& label, OpenRTM::InPortCdr_ptr sink, const PublisherOptions& options,
            DropHandler onDrop);
  // Stops the thread (see stop()).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues an encoded sample; never blocks.
  void push(std::shared_ptr<const OpenRTM::CdrData> data);
  bool littleEndian() const { return littleEndian_; }
  // False when the last delivery failed (raised, or the sink did not answer PORT_OK) or the
  // connection was given up.
  bool healthy() const;
  // Deliveries made so far (answered by the sink, whatever the answer).
  unsigned long delivered() const;
  // Nothing waiting and no delivery under way (also once stopped).
  bool idle() const;
  // Ends the thread without waiting for a delivery in progress, which finishes on its own within
  // the ORB's call time-out; the drop handler is not called after this. Idempotent.
  void stop();

  // Waits (at most `seconds`) until every publisher thread of the process has ended; true when
  // they have. The manager calls this before it destroys the ORB.
  static bool waitForAll(double seconds);

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  bool littleEndian_;
  std::thread thread_;
};

}  // namespace RTC

#endif  // RTM_PUBLISHER_H
