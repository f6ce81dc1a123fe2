#include "rtm/rt_object.h"

#include "rtm/data_flow_component_base.h"

namespace RTC {

ComponentProfile* RTObjectServant::get_component_profile() {
  ComponentProfile_var prof = new ComponentProfile;
  const Properties& props = component_.getProperties();
  prof->instance_name = component_.getInstanceName().c_str();
  prof->type_name = props.getProperty("type_name").c_str();
  prof->description = props.getProperty("description").c_str();
  prof->version = props.getProperty("version").c_str();
  prof->vendor = props.getProperty("vendor").c_str();
  prof->category = props.getProperty("category").c_str();
  std::vector<PortBase*> ports = component_.getPorts();
  prof->port_profiles.length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i) {
    PortProfile_var pp = ports[i]->get_port_profile();
    prof->port_profiles[static_cast<CORBA::ULong>(i)] = pp.in();
  }
  prof->properties.length(static_cast<CORBA::ULong>(props.size()));
  CORBA::ULong n = 0;
  for (const auto& e : props.entries()) {
    prof->properties[n].name = e.first.c_str();
    prof->properties[n++].value = e.second.c_str();
  }
  return prof._retn();
}

PortServiceList* RTObjectServant::get_ports() {
  std::vector<PortBase*> ports = component_.getPorts();
  PortServiceList_var list = new PortServiceList;
  list->length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i)
    list[static_cast<CORBA::ULong>(i)] = ports[i]->getPortRef();
  return list._retn();
}

ReturnCode_t RTObjectServant::activate() { return component_.activate(); }
ReturnCode_t RTObjectServant::deactivate() { return component_.deactivate(); }
ReturnCode_t RTObjectServant::reset() { return component_.reset(); }
LifeCycleState RTObjectServant::get_state() { return component_.getState(); }
ReturnCode_t RTObjectServant::exit() { return component_.exit(); }

CORBA::Double RTObjectServant::get_rate() {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  return ec != nullptr ? ec->getRate() : 0.0;
}

ReturnCode_t RTObjectServant::set_rate(CORBA::Double rate) {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  return ec != nullptr ? ec->setRate(rate) : PRECONDITION_NOT_MET;
}

NVList* RTObjectServant::get_configuration() {
  auto params = component_.getConfigAdmin().list();
  NVList_var list = new NVList;
  list->length(static_cast<CORBA::ULong>(params.size()));
  for (size_t i = 0; i < params.size(); ++i) {
    list[static_cast<CORBA::ULong>(i)].name = params[i].first.c_str();
    list[static_cast<CORBA::ULong>(i)].value = params[i].second.c_str();
  }
  return list._retn();
}

CORBA::Boolean RTObjectServant::get_parameter(const char* name, CORBA::String_out value) {
  std::string text;
  bool found = component_.getParameter(name, text);
  value = CORBA::string_dup(text.c_str());
  return found;
}

ReturnCode_t RTObjectServant::set_parameter(const char* name, const char* value) {
  if (!component_.getConfigAdmin().isExist(name)) return BAD_PARAMETER;
  return component_.setParameter(name, value) ? RTC_OK : BAD_PARAMETER;
}

}  // namespace RTC
