#include "components/vistrel/accept_model_service_svc_impl.h"

#include <algorithm>
#include <iostream>

CORBA::Long AcceptModelServiceSVC_impl::setModel(const AcceptModelService::OctetSeq& model) {
  if (model.length() == 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  if (model.length() > kMaxName) {
    const std::string why = "a model name of " + std::to_string(model.length()) +
                            " bytes is refused (at most " + std::to_string(kMaxName) + ")";
    std::cout << "AcceptModelServiceSVC_impl::setModel(): " << why << std::endl;
    if (onRefused)
      onRefused(std::string(reinterpret_cast<const char*>(model.get_buffer()),
                            std::min<size_t>(model.length(), 1024)),
                why);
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
    if (onRefused) onRefused(name, "the component is not active");
    return 1;
  }
  return raiseEvent(name) ? 0 : 1;
}
