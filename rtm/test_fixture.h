// Helpers of the layer's tests that run components in the test process. The manager itself is
// set up once per process by the environment in manager_test.cpp.
#ifndef RTM_TEST_FIXTURE_H
#define RTM_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "rtm/manager.h"
#include "rtm/test_component.h"
#include "rtm/test_support.h"

namespace rtmtest {

inline TestComponent* create() {
  return dynamic_cast<TestComponent*>(RTC::Manager::instance().createComponent("RtmTest"));
}

inline RTC::PortService_ptr portOf(RTC::RTObject_ptr comp, const std::string& name) {
  RTC::PortServiceList_var ports = comp->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var prof = ports[i]->get_port_profile();
    if (name == prof->name.in()) return RTC::PortService::_duplicate(ports[i]);
  }
  return RTC::PortService::_nil();
}

inline RTC::ReturnCode_t connectPorts(RTC::PortService_ptr a, RTC::PortService_ptr b,
                                      std::string* id = nullptr) {
  RTC::ConnectorProfile cp;
  cp.name = "test";
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = RTC::PortService::_duplicate(a);
  cp.ports[1] = RTC::PortService::_duplicate(b);
  RTC::ReturnCode_t rc = a->connect(cp);
  if (id != nullptr) *id = cp.connector_id.in();
  return rc;
}

inline RTC::TimedDoubleSeq sample(double v) {
  RTC::TimedDoubleSeq s;
  s.tm.sec = static_cast<CORBA::ULong>(v);
  s.tm.nsec = 7;
  s.data.length(1);
  s.data[0] = v;
  return s;
}

// Exits a component and waits until the manager has destroyed it.
inline void exitAndWait(RTC::RtcBase* comp) {
  std::string name = comp->getInstanceName();
  comp->exit();
  EXPECT_TRUE(waitFor([&] { return RTC::Manager::instance().getComponent(name) == nullptr; }, 20));
}

}  // namespace rtmtest

#endif  // RTM_TEST_FIXTURE_H
