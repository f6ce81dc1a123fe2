#include "components/vistrel/accept_model_service_svc_impl.h"

#include <iostream>

CORBA::Long AcceptModelServiceSVC_impl::setModel(const AcceptModelService::OctetSeq& model) {
  if (model.length() == 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  if (model.length() > kMaxName) {
    std::cout << "AcceptModelServiceSVC_impl::setModel(): a model name of " << model.length()
              << " bytes is refused (at most " << kMaxName << ")" << std::endl;
    return 1;
  }
  // Exactly the bytes of the sequence; an embedded NUL stays part of the name.
  std::string name(reinterpret_cast<const char*>(model.get_buffer()), model.length());
  std::cout << "AcceptModelServiceSVC_impl::setModel() is called.:" << name << std::endl;
  // An inactive component answers at once rather than holding the caller (and its thread).
  if (busy_ || closed_) {
    std::cout << "AcceptModelServiceSVC_impl::setModel(): the component is not active: the "
                 "object model is not updated."
              << std::endl;
    return 1;
  }
  return raiseEvent(name) ? 0 : 1;
}
