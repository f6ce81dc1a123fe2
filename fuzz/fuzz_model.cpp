// The model name path: arbitrary octet sequences to the "ModelAcceptor" servant's setModel,
// whose listener looks the name up as a section of the demo configuration as the component's
// model loader does.
#include <cstdint>
#include <string>

#include "base/config.h"
#include "components/vistrel/accept_model_service_svc_impl.h"

namespace {

class SectionLookup : public EventListener<std::string> {
 public:
  bool invokeEvent(const std::string& name) override {
    char image[64] = {};
    Config config;
    config.addVariable(name.c_str(), "RefImgFile", Config::String, image);
    return config.process(FUZZ_MODEL_CONFIG, name.c_str(), false, false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SectionLookup lookup;
  static AcceptModelServiceSVC_impl* servant = [] {
    auto* s = new AcceptModelServiceSVC_impl;
    s->addListener(&lookup);
    s->clearBusy();
    return s;
  }();
  AcceptModelService::OctetSeq seq;
  seq.length(static_cast<CORBA::ULong>(size));
  for (size_t i = 0; i < size; ++i) seq[static_cast<CORBA::ULong>(i)] = data[i];
  try {
    servant->setModel(seq);
  } catch (const CORBA::BAD_PARAM&) {
    // The empty sequence.
  }
  return 0;
}
