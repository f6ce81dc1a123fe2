// AcceptModelServiceSVC_impl: the "ModelAcceptor" servant of the "Model" port. setModel turns
// the octets into a model name and raises it as an event; the component (the listener) hands it
// to its execution thread and returns when the model has been loaded and used.
#ifndef COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H
#define COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H

#include <atomic>
#include <functional>
#include <string>

#include "components/vistrel/event.h"
#include "idl/object_info_service.hh"

class AcceptModelServiceSVC_impl : public EventSource<std::string>,
                                   public virtual POA_AcceptModelService,
                                   public virtual PortableServer::RefCountServantBase {
 public:
  AcceptModelServiceSVC_impl() = default;

  // ORB request thread. Raises the name to the listeners: 0 when they carried the change out,
  // 1 when they gave it up. Answered 1 at once, with one line, while the servant is busy (the
  // component is not active) or shut down, and for a name longer than kMaxName bytes (which is
  // not echoed). An empty sequence raises CORBA::BAD_PARAM.
  CORBA::Long setModel(const AcceptModelService::OctetSeq& model) override;

  // Longest name taken: a section name of the configuration file.
  static constexpr CORBA::ULong kMaxName = 255;

  // Told, on the caller's thread, when a call is refused at once: the name and why. Set before
  // the servant is activated.
  std::function<void(const std::string& name, const std::string& why)> onRefused;

  void setBusy() { busy_ = true; }
  void clearBusy() { busy_ = false; }
  bool isBusy() const { return busy_; }
  // Refuses every later caller (the component is going away).
  void shutdown() { closed_ = true; }
  bool isClosed() const { return closed_; }

 private:
  std::atomic<bool> busy_{true};
  std::atomic<bool> closed_{false};
};

#endif  // COMPONENT_ACCEPT_MODEL_SERVICE_SVC_IMPL_H
