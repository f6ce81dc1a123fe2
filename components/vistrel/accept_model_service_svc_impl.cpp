/*
 * setModel refuses an empty or overlong name, echoes the name and enqueues it on ModelRequests. It
 * returns at once when the queue is not serving or the request was carried out on the spot, and
 * otherwise waits for the execution thread's answer within a timeout. Every refusal goes through
 * refuse.
 */
#include "components/vistrel/accept_model_service_svc_impl.h"

#include <algorithm>
#include <iostream>

#include "components/vistrel/console_lines.h"

// Reports the name and reason to onRefused when it is set, and returns 1 so that each give-up path
// can return its result directly.
CORBA::Long AcceptModelServiceSVC_impl::refuse(const std::string& name, const std::string& why) {
  if (handling.onRefused) handling.onRefused(name, why);
  return 1;
}

CORBA::Long AcceptModelServiceSVC_impl::setModel(const AcceptModelService::OctetSeq& model) {
  if (model.length() == 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  if (model.length() > kMaxName) {
    const std::string why = "a model name of " + std::to_string(model.length()) +
                            " bytes is refused (at most " + std::to_string(kMaxName) + ")";
    std::cout << "AcceptModelServiceSVC_impl::setModel(): " << why << std::endl;
    // At most 1024 bytes of the oversized name go to onRefused.
    return refuse(std::string(reinterpret_cast<const char*>(model.get_buffer()),
                              std::min<size_t>(model.length(), 1024)),
                  why);
  }
  // Exactly the bytes of the sequence; an embedded NUL stays part of the name.
  const std::string name(reinterpret_cast<const char*>(model.get_buffer()), model.length());
  std::cout << console::kSetModelCalled << name << std::endl;
  // Without an atOnce handler this is false, so the request always queues.
  auto atOnce = [&] { return handling.atOnce && handling.atOnce(name); };
  ModelRequests::Ticket ticket = requests_.enqueue(name, atOnce, handling.onQueued);
  // An inactive component answers at once rather than holding the caller (and its thread).
  if (ticket.request == nullptr && ticket.immediate == ModelRequests::Answer::NotServing) {
    std::cout << console::kNotActive << std::endl;
    return refuse(name, "the component is not active");
  }
  if (ticket.request == nullptr && ticket.immediate == ModelRequests::Answer::Done) {
    if (handling.doneAtOnce) handling.doneAtOnce(name);
    return 0;
  }
  // The timeout is taken per call: the handler's value, or 60000 ms when none is set.
  const std::chrono::milliseconds timeout =
      handling.timeout ? handling.timeout() : std::chrono::milliseconds(60000);
  switch (requests_.wait(ticket, timeout)) {
    case ModelRequests::Answer::Done:
      return 0;
    case ModelRequests::Answer::Failed: {
      const std::string why = ModelRequests::reasonOf(ticket);
      // A failure with an empty reason answers 1 without calling onRefused.
      if (!why.empty()) return refuse(name, why);
      return 1;
    }
    case ModelRequests::Answer::NotServing:
      std::cout << console::kNotActive << std::endl;
      return refuse(name, "the component is not active");
    case ModelRequests::Answer::TimedOut: {
      // Whole seconds, rounded down: 1500 ms prints "1".
      const std::string seconds = std::to_string(timeout.count() / 1000);
      std::cout << console::kNotServed << seconds << console::kNotServedEnd << std::endl;
      return refuse(name, "the request was not served within " + seconds + " s");
    }
  }
  return 1;
}
