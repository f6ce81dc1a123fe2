// The model name path: arbitrary octet sequences to the "ModelAcceptor" servant's setModel,
// which hands each name, as in the component, to a ModelRequests queue that a serving thread
// (the execute cycle's stand-in) answers by looking the name up as a section of the demo
// configuration, as the component's model loader does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/config.h"
#include "components/vistrel/accept_model_service_svc_impl.h"
#include "components/vistrel/model_requests.h"

namespace {

// The execute cycle's stand-in: serves the queue, looking each name up.
class ServedLookup {
 public:
  ServedLookup() {
    requests.open();
    server_ = std::thread([this] {
      while (!stop_) {
        std::string name;
        if (requests.serving(&name)) {
          requests.finish(lookUp(name));
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    });
  }
  ~ServedLookup() {
    stop_ = true;
    server_.join();
    requests.close();
  }

  ModelRequests requests;

 private:
  static bool lookUp(const std::string& name) {
    char image[64] = {};
    Config config;
    config.addVariable(name.c_str(), "RefImgFile", Config::String, image);
    return config.process(FUZZ_MODEL_CONFIG, name.c_str(), false, false);
  }

  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ServedLookup lookup;
  static AcceptModelServiceSVC_impl* servant = [] {
    auto* s = new AcceptModelServiceSVC_impl(lookup.requests);
    s->handling.atOnce = [](const std::string& name) { return name == "None"; };
    s->handling.timeout = [] { return std::chrono::milliseconds(10000); };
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
