// RTC::Publisher: delivers the samples of one out-port connection to the in-port's sink
// (OpenRTM::InPortCdr::put) from a thread of its own, through a bounded buffer. Writing never
// waits for the subscriber, so a slow or stopped subscriber cannot hold up the writer's execution
// cycle or the other connections.
#ifndef RTM_PUBLISHER_H
#define RTM_PUBLISHER_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "idl/cdr_data_port.hh"

namespace RTC {

// When a connection sends ("dataport.subscription_type").
enum class Subscription {
  Flush,     // every sample as soon as it is written, in order; a subscriber that falls behind by
             // more than kQueueLength samples loses the oldest waiting ones ("block" is the same)
  New,       // a write wakes the connection's thread, which sends by the push policy ("nonblock")
  Periodic,  // the connection's thread sends by the push policy `pushRate` times a second
};

// What one wake-up or tick of a New or Periodic connection sends from its buffer
// ("dataport.publisher.push_policy").
enum class PushPolicy {
  New,   // the newest buffered sample; older ones are dropped
  All,   // every buffered sample, oldest first
  Fifo,  // the oldest buffered sample
  Skip,  // every (skipCount + 1)-th buffered sample, the count carried over to the next tick
};

// What a write into a full buffer does ("dataport.buffer.write.full_policy").
enum class FullPolicy {
  Overwrite,  // the oldest buffered sample goes
  DoNothing,  // the new sample is dropped ("block" too: the writer never waits)
};

struct PublisherOptions {
  // Push rates a Periodic connection accepts, in Hz.
  static constexpr double kMinPushRate = 0.001;
  static constexpr double kMaxPushRate = 1000.0;
  // Longest buffer of a New or Periodic connection.
  static constexpr size_t kMaxBufferLength = 64;

  Subscription subscription = Subscription::Flush;
  PushPolicy pushPolicy = PushPolicy::New;
  long skipCount = 0;       // Skip: samples passed over after each one sent (>= 0)
  size_t bufferLength = 8;  // New and Periodic: samples the buffer holds (1..kMaxBufferLength)
  FullPolicy fullPolicy = FullPolicy::Overwrite;
  bool littleEndian = true;        // byte order the connection asked for
  double pushRate = 100.0;         // Periodic: ticks per second (kMinPushRate..kMaxPushRate)
  unsigned long timeoutMs = 5000;  // one delivery fails after this long (0: the ORB's default)

  // "" when the options can be used, else what is wrong, naming the field.
  std::string validate() const;
};

class Publisher {
 public:
  // Samples a Flush connection keeps waiting at most.
  static constexpr size_t kQueueLength = 4;
  // Consecutive failed deliveries after which the connection is given up: the subscriber is gone
  // (the call raised). A delivery that timed out says the subscriber is busy, not gone: it
  // neither counts nor ends the run of failures.
  static constexpr int kMaxFailures = 3;

  // Called once, on the publisher's thread, when the connection is given up; `reason` names the
  // last failure. The publisher has reported it on standard error already.
  using DropHandler = std::function<void(const std::string& reason)>;

  // `label` names the connection in the report, e.g. "Vistrel0.ObjectPose connection <id>".
  // `options` must validate(); a field that does not is replaced by its default.
  Publisher(const std::string& label, OpenRTM::InPortCdr_ptr sink, const PublisherOptions& options,
            DropHandler onDrop);
  // Stops the thread (see stop()).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues an encoded sample; never blocks. False when the connection's full buffer refused it
  // (FullPolicy::DoNothing) or the connection is stopped.
  bool push(std::shared_ptr<const OpenRTM::CdrData> data);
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
