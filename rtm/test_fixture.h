// Helpers of the layer's tests that run components in the test process. The manager itself is
// set up once per process by the environment in manager_test.cpp.
#ifndef RTM_TEST_FIXTURE_H
#define RTM_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rtm/manager.h"
#include "rtm/port_base.h"
#include "rtm/test_component.h"
#include "rtm/test_support.h"

namespace rtmtest {

inline TestComponent* create() {
  return dynamic_cast<TestComponent*>(RTC::Manager::instance().createComponent("RtmTest"));
}

// The type ID in a stringified reference ("IOR:" and the hex octets of an encapsulation that
// starts with the type ID); "" when it is not one.
inline std::string typeIdOfIor(const std::string& ior) {
  if (ior.rfind("IOR:", 0) != 0 || ior.size() % 2 != 0) return "";
  std::vector<CORBA::Octet> bytes;
  for (size_t i = 4; i + 1 < ior.size(); i += 2)
    bytes.push_back(static_cast<CORBA::Octet>(std::stoi(ior.substr(i, 2), nullptr, 16)));
  try {
    cdrEncapsulationStream stream(bytes.data(), static_cast<CORBA::ULong>(bytes.size()), 1);
    CORBA::String_var id = stream.unmarshalRawString();
    return id.in();
  } catch (const CORBA::SystemException&) {
    return "";
  }
}

// The port `name` of a component (its profile names it "<instance>.<name>").
inline RTC::PortService_ptr portOf(RTC::RTObject_ptr comp, const std::string& name) {
  RTC::PortServiceList_var ports = comp->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var prof = ports[i]->get_port_profile();
    const std::string full = prof->name.in();
    if (full.size() > name.size() &&
        full.compare(full.size() - name.size(), name.size(), name) == 0 &&
        full[full.size() - name.size() - 1] == '.')
      return RTC::PortService::_duplicate(ports[i]);
  }
  return RTC::PortService::_nil();
}

// Life cycle through the component's owned execution context, as tools do it.
inline RTC::ExecutionContext_ptr contextOf(RTC::RTObject_ptr comp) {
  RTC::ExecutionContextList_var list = comp->get_owned_contexts();
  return list->length() > 0 ? RTC::ExecutionContext::_duplicate(list[0])
                            : RTC::ExecutionContext::_nil();
}
inline RTC::ReturnCode_t activate(RTC::RTObject_ptr comp) {
  RTC::ExecutionContext_var ec = contextOf(comp);
  return ec->activate_component(comp);
}
inline RTC::ReturnCode_t deactivate(RTC::RTObject_ptr comp) {
  RTC::ExecutionContext_var ec = contextOf(comp);
  return ec->deactivate_component(comp);
}
inline RTC::ReturnCode_t reset(RTC::RTObject_ptr comp) {
  RTC::ExecutionContext_var ec = contextOf(comp);
  return ec->reset_component(comp);
}
inline RTC::LifeCycleState stateOf(RTC::RTObject_ptr comp) {
  RTC::ExecutionContext_var ec = contextOf(comp);
  return ec->get_component_state(comp);
}

// One parameter of the active configuration set changed and the set activated, as the
// configuration tools do it; false when the component refused the value.
inline bool configure(RTC::RTObject_ptr comp, const std::string& name, const std::string& value) {
  SDOPackage::Configuration_var conf = comp->get_configuration();
  SDOPackage::ConfigurationSet_var set = conf->get_active_configuration_set();
  RTC::setProperty(set->configuration_data, name, value);
  try {
    return conf->set_configuration_set_values(set.in()) &&
           conf->activate_configuration_set(set->id);
  } catch (const SDOPackage::InvalidParameter&) {
    return false;
  }
}

// Connects [a, b] with `connect` called on a, with the keys a tool adds and `extra` ones.
inline RTC::ReturnCode_t connectPorts(
    RTC::PortService_ptr a, RTC::PortService_ptr b, std::string* id = nullptr,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  RTC::PropertyList properties = RTC::dataPortProperties();
  properties.insert(properties.end(), extra.begin(), extra.end());
  RTC::ConnectorProfile cp = RTC::connectorProfile("test", {a, b}, properties);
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

// The type ID an object reference carries (read from its IOR, without contacting the object);
// "" for nil.
inline std::string typeIdOf(CORBA::Object_ptr obj) {
  if (CORBA::is_nil(obj)) return "";
  CORBA::ORB_var orb = RTC::Manager::instance().getORB();
  CORBA::String_var text = orb->object_to_string(obj);
  return typeIdOfIor(text.in());
}

// Exits a component and waits until the manager has destroyed it.
inline void exitAndWait(RTC::RtcBase* comp) {
  std::string name = comp->getInstanceName();
  comp->exit();
  EXPECT_TRUE(waitFor([&] { return RTC::Manager::instance().getComponent(name) == nullptr; }, 20));
}

}  // namespace rtmtest

#endif  // RTM_TEST_FIXTURE_H
