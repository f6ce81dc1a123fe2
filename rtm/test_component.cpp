/*
 * Implements the test component that the layer's tests drive. The constructor registers four data
 * ports and two service ports, and onInitialize binds six parameters to the configuration. The
 * life-cycle callbacks count their calls, record the gain at each cycle and check that they all
 * run on one thread, so tests can read what happened from another thread. onExecute echoes input
 * that arrived or, when source is non-zero, makes up samples. registerTestComponent gives the
 * manager a factory built from kTestComponentSpec, with a matching create and delete pair.
 */
#include "rtm/test_component.h"

#include <chrono>
#include <iostream>

namespace rtmtest {

// Alternating keys and values ended by an empty string. Its conf.default.gain "2.0" differs from
// the "1.0" fallback in onInitialize, so a test can tell the spec's default set from the bound
// fallback.
const char* const kTestComponentSpec[] = {"implementation_id",
                                          "RtmTest",
                                          "type_name",
                                          "RtmTest",
                                          "description",
                                          "Test component of the middleware layer",
                                          "version",
                                          "1.0",
                                          "vendor",
                                          "Vistrel",
                                          "category",
                                          "Test",
                                          "activity_type",
                                          "PERIODIC",
                                          "kind",
                                          "DataFlowComponent",
                                          "max_instance",
                                          "4",
                                          "language",
                                          "C++",
                                          "lang_type",
                                          "compile",
                                          "exec_cxt.periodic.rate",
                                          "20.0",
                                          "conf.default.gain",
                                          "2.0",
                                          "conf.default.label",
                                          "plain",
                                          "conf.default.failActivation",
                                          "0",
                                          ""};

// The octets are taken as the raw bytes of a name, with no terminator needed: a 5-octet sequence
// "robot" stores "robot". Duplicates are stored again. The result is the count after the push, so
// the first call returns 1 and the second 2. The copy is made before locking, so the lock covers
// only the push.
CORBA::Long AcceptModelServiceSVC_impl::setModel(const AcceptModelService::OctetSeq& model) {
  std::string name(reinterpret_cast<const char*>(model.get_buffer()), model.length());
  std::lock_guard<std::mutex> lock(mutex_);
  names_.push_back(name);
  return static_cast<CORBA::Long>(names_.size());
}

// Returns a copy made under the lock, so a test can go through the names while setModel runs on
// other threads.
std::vector<std::string> AcceptModelServiceSVC_impl::names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

// Members are built in declaration order, and the header declares each sample before its port, so
// inSample already exists when inPort is built over it.
TestComponent::TestComponent(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      inPort("in", inSample),
      outPort("out", outSample),
      imgPort("img", imgSample),
      imgOutPort("imgOut", imgOutSample),
      modelPort("Model"),
      modelUserPort("ModelUser") {
  registerInPort("in", inPort);
  registerOutPort("out", outPort);
  registerInPort("img", imgPort);
  registerOutPort("imgOut", imgOutPort);
  // The provider and the consumer both use instance name "ModelAcceptor" and type
  // "AcceptModelService", which lets a connection between one component's modelPort and another's
  // modelUserPort pair them.
  modelPort.registerProvider("ModelAcceptor", "AcceptModelService", model);
  modelUserPort.registerConsumer("ModelAcceptor", "AcceptModelService", modelConsumer);
  registerPort(modelPort);
  registerPort(modelUserPort);
}

TestComponent::~TestComponent() = default;

// A default-constructed id means no callback has been seen yet, so the first call never clears the
// flag. For example, a call on thread A records A, and a later call on B sets callbacksOnOneThread
// to false and records B. The flag never goes back to true.
void TestComponent::noteThread() {
  std::lock_guard<std::mutex> lock(seenMutex);
  if (callbackThread != std::thread::id() && callbackThread != std::this_thread::get_id())
    callbacksOnOneThread = false;
  callbackThread = std::this_thread::get_id();
}

RTC::ReturnCode_t TestComponent::onInitialize() {
  // Each fallback here is used when no value for the name is given.
  bindParameter("gain", gain, "1.0");
  bindParameter("label", label, "plain");
  bindParameter("failActivation", failActivation, "0");
  bindParameter("source", source, "0");
  bindParameter("activationDelayMs", activationDelayMs, "0");
  bindParameter("executeDelayMs", executeDelayMs, "0");
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TestComponent::onActivated(RTC::UniqueId) {
  noteThread();
  // The sleep comes before the failActivation check, so a failing activation also takes the full
  // delay. A failure returns RTC_ERROR without counting it in activated.
  if (activationDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(activationDelayMs));
  if (failActivation != 0) return RTC::RTC_ERROR;
  ++activated;
  std::cout << getInstanceName() << " activated" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TestComponent::onDeactivated(RTC::UniqueId) {
  noteThread();
  ++deactivated;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TestComponent::onReset(RTC::UniqueId) {
  noteThread();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TestComponent::onExecute(RTC::UniqueId) {
  noteThread();
  // The delay comes before any work, so the whole cycle and everything queued behind it on the
  // execution thread waits.
  if (executeDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(executeDelayMs));
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    // The gain is recorded before any input is read. For example, a change from 2.0 to 3.0 during
    // a run shows up as [2.0, 2.0, 3.0, ...]. seenMutex is needed because tests read gainsSeen
    // from their own thread.
    gainsSeen.push_back(gain);
  }
  // New input takes precedence over generation. With gain 2, the input {1.5, -2} is written as {3,
  // -4}, keeping the input's timestamp.
  if (inPort.isNew()) {
    inPort.read();
    outSample.tm = inSample.tm;
    outSample.data.length(inSample.data.length());
    for (CORBA::ULong i = 0; i < inSample.data.length(); ++i)
      outSample.data[i] = inSample.data[i] * gain;
    outPort.write();
    ++echoed;
  } else if (source != 0) {
    // executed is only incremented at the end of the cycle, so the first generated sample has
    // tm.sec 0 and data {0, gain}.
    outSample.tm.sec = static_cast<CORBA::ULong>(executed.load());
    outSample.tm.nsec = 0;
    outSample.data.length(2);
    outSample.data[0] = executed.load();
    outSample.data[1] = gain;
    outPort.write();
  }
  if (imgPort.isNew()) {
    imgPort.read();
    // The image is forwarded from imgSample unchanged, not copied into imgOutSample. A generated
    // image takes outSample's current timestamp, and with source 3 it is 3000 octets long.
    imgOutPort.write(imgSample);
  } else if (source != 0) {
    imgOutSample.tm = outSample.tm;
    imgOutSample.data.length(static_cast<CORBA::ULong>(1000 * source));
    imgOutPort.write();
  }
  // Counts every cycle, including cycles that wrote nothing.
  ++executed;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TestComponent::onFinalize() {
  ++finalized;
  std::cout << getInstanceName() << " finalized" << std::endl;
  return RTC::RTC_OK;
}

// The factory allocates with new, and deleteTestComponent is the matching delete. The two are
// registered together so the manager frees each instance the way it was made.
RTC::RtcBase* createTestComponent(RTC::Manager* manager) { return new TestComponent(manager); }

void deleteTestComponent(RTC::RtcBase* component) { delete component; }

// Registers the spec unchanged, so instances are created under type "RtmTest".
void registerTestComponent(RTC::Manager* manager) {
  RTC::Properties profile(kTestComponentSpec);
  manager->registerFactory(profile, createTestComponent, deleteTestComponent);
}

}  // namespace rtmtest
