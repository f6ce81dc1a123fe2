// RTC::RTObjectServant: the remote face of a component (RTObject).
#ifndef RTM_RT_OBJECT_H
#define RTM_RT_OBJECT_H

#include "idl/rtc.hh"

namespace RTC {

class DataFlowComponentBase;

class RTObjectServant : public virtual POA_RTC::RTObject {
 public:
  explicit RTObjectServant(DataFlowComponentBase& component) : component_(component) {}

  ComponentProfile* get_component_profile() override;
  PortServiceList* get_ports() override;
  ReturnCode_t activate() override;
  ReturnCode_t deactivate() override;
  ReturnCode_t reset() override;
  LifeCycleState get_state() override;
  ReturnCode_t exit() override;
  CORBA::Double get_rate() override;
  ReturnCode_t set_rate(CORBA::Double rate) override;
  NVList* get_configuration() override;
  CORBA::Boolean get_parameter(const char* name, CORBA::String_out value) override;
  ReturnCode_t set_parameter(const char* name, const char* value) override;

 private:
  DataFlowComponentBase& component_;
};

}  // namespace RTC

#endif  // RTM_RT_OBJECT_H
