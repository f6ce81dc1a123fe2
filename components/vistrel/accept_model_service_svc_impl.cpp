#include "components/vistrel/accept_model_service_svc_impl.h"

#include <chrono>
#include <iostream>
#include <thread>

CORBA::Long AcceptModelServiceSVC_impl::setModel(const AcceptModelService::OctetSeq& model) {
  // The wait may last as long as the component is inactive: sleep between looks rather than
  // spin a core.
  while (busy_ && !closed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (closed_) return 1;
  if (model.length() == 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // Exactly the bytes of the sequence; an embedded NUL stays part of the name.
  std::string name(reinterpret_cast<const char*>(model.get_buffer()), model.length());
  std::cout << "AcceptModelServiceSVC_impl::setModel() is called.:" << name << std::endl;
  return raiseEvent(name) ? 0 : 1;
}
