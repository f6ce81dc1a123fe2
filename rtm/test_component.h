// A small component for the layer's own tests: it echoes doubles from "in" to "out" (scaled by
// the parameter "gain") and images from "img" to "imgOut", provides AcceptModelService on
// "Model" and uses one on "ModelUser".
#ifndef RTM_TEST_COMPONENT_H
#define RTM_TEST_COMPONENT_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idl/object_info_service.hh"
#include "rtm/rtm.h"

namespace rtmtest {

// Records the model names it is sent.
class AcceptModelServiceSVC_impl : public virtual POA_AcceptModelService,
                                   public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Long setModel(const AcceptModelService::OctetSeq& model) override;
  std::vector<std::string> names();

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class TestComponent : public RTC::DataFlowComponentBase {
 public:
  explicit TestComponent(RTC::Manager* manager);
  ~TestComponent() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId id) override;
  RTC::ReturnCode_t onReset(RTC::UniqueId id) override;
  RTC::ReturnCode_t onFinalize() override;

  // Parameters.
  double gain = 0.0;
  std::string label;
  int failActivation = 0;
  int activationDelayMs = 0;  // onActivated takes this long (to make callers time out)
  int executeDelayMs = 0;     // every onExecute takes this long (a stuck execution thread)
  // Non-zero: every cycle without input writes {cycle, gain} to "out" and 1000 * source bytes
  // to "imgOut".
  int source = 0;

  // Data ports.
  RTC::TimedDoubleSeq inSample;
  RTC::InPort<RTC::TimedDoubleSeq> inPort;
  RTC::TimedDoubleSeq outSample;
  RTC::OutPort<RTC::TimedDoubleSeq> outPort;
  RTC::TimedOctetSeq imgSample;
  RTC::InPort<RTC::TimedOctetSeq> imgPort;
  RTC::TimedOctetSeq imgOutSample;
  RTC::OutPort<RTC::TimedOctetSeq> imgOutPort;

  // Service ports.
  RTC::CorbaPort modelPort;
  RTC::CorbaPort modelUserPort;
  AcceptModelServiceSVC_impl model;
  RTC::CorbaConsumer<AcceptModelService> modelConsumer;

  // What the callbacks saw, for the tests.
  std::atomic<int> executed{0};
  std::atomic<int> activated{0};
  std::atomic<int> deactivated{0};
  std::atomic<int> finalized{0};
  std::atomic<int> echoed{0};
  std::mutex seenMutex;
  std::thread::id callbackThread;  // thread of the last onActivated/onExecute
  std::vector<double> gainsSeen;   // gain at each onExecute
  bool callbacksOnOneThread = true;

 private:
  void noteThread();
};

extern const char* const kTestComponentSpec[];
RTC::RtcBase* createTestComponent(RTC::Manager* manager);
void deleteTestComponent(RTC::RtcBase* component);
void registerTestComponent(RTC::Manager* manager);

}  // namespace rtmtest

#endif  // RTM_TEST_COMPONENT_H
