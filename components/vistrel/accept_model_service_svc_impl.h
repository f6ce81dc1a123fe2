// AcceptModelServiceSVC_impl: the "ModelAcceptor" servant of the "Model" port. setModel turns
// the octets into a model name and hands it straight to the component's model request queue
// (ModelRequests), which the execution thread serves; the call returns with the request's answer.
#ifndef COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H
#define COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H

#include <chrono>
#include <functional>
#include <string>

#include "components/vistrel/model_requests.h"
#include "idl/object_info_service.hh"

class AcceptModelServiceSVC_impl : public virtual POA_AcceptModelService,
                                   public virtual PortableServer::RefCountServantBase {
 public:
  // What the component decides about a request. Set before the servant is activated; any may
  // be left empty.
  struct Handling {
    // Called under the queue's lock when nothing else is queued or served: true when the
    // request is carried out there and then (ModelRequests::enqueue's atOnce).
    std::function<bool(const std::string& name)> atOnce;
    // After a request was carried out at once, outside the lock.
    std::function<void(const std::string& name)> doneAtOnce;
    // Under the lock, as a request joins the queue (ModelRequests::enqueue's onQueued).
    std::function<void(bool behindOthers)> onQueued;
    // How long a caller waits for its answer (none given: a minute).
    std::function<std::chrono::milliseconds()> timeout;
    // A request answered 1, on the caller's thread: the name and why.
    std::function<void(const std::string& name, const std::string& why)> onRefused;
  };

  // The queue is the component's and outlives the servant's calls.
  explicit AcceptModelServiceSVC_impl(ModelRequests& requests) : requests_(requests) {}

  // ORB request thread. 0 when the request was carried out, 1 when it was given up (the model
  // did not load, the wait timed out, the component stopped). Answered 1 at once, with one line,
  // while the queue is closed (the component is not active or is going away) and for a name
  // longer than kMaxName bytes (which is not echoed). An empty sequence raises CORBA::BAD_PARAM.
  CORBA::Long setModel(const AcceptModelService::OctetSeq& model) override;

  // Longest name taken: a section name of the configuration file.
  static constexpr CORBA::ULong kMaxName = 255;

  Handling handling;

 private:
  CORBA::Long refuse(const std::string& name, const std::string& why);

  ModelRequests& requests_;
};

#endif  // COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H
