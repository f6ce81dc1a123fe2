// The remote objects of a component: RTC::RTObjectServant is the component itself (most-derived
// type OpenRTM::DataFlowComponent), RTC::ExecutionContextServant its owned execution context and
// RTC::ConfigurationServant its SDO configuration (configuration sets over the bound parameters).
// Operations the layer does not offer answer UNSUPPORTED, nil, an empty list or false;
// rtm/README.md lists them.
#ifndef RTM_RT_OBJECT_H
#define RTM_RT_OBJECT_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "idl/data_flow_component.hh"

namespace RTC {

// Declared only, because each servant here holds just a reference to the component.
class DataFlowComponentBase;

// The servant's only field is a reference to the component, so the component must stay alive as
// long as the servant can be called.
class RTObjectServant : public virtual POA_OpenRTM::DataFlowComponent {
 public:
  // Being explicit, the constructor keeps a component from converting implicitly into a servant.
  explicit RTObjectServant(DataFlowComponentBase& component) : component_(component) {}

  // RTObject
  ComponentProfile* get_component_profile() override;
  PortServiceList* get_ports() override;

  // LightweightRTObject
  ReturnCode_t initialize() override;
  ReturnCode_t finalize() override;
  CORBA::Boolean is_alive(ExecutionContext_ptr exec_context) override;
  ReturnCode_t exit() override;
  ExecutionContextHandle_t attach_context(ExecutionContext_ptr exec_context) override;
  ReturnCode_t detach_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContext_ptr get_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContextList* get_owned_contexts() override;
  ExecutionContextList* get_participating_contexts() override;
  ExecutionContextHandle_t get_context_handle(ExecutionContext_ptr cxt) override;

  // ComponentAction and DataFlowComponentAction: the component's callbacks run on its own
  // execution thread only, so other contexts cannot drive them.
  ReturnCode_t on_initialize() override { return UNSUPPORTED; }
  // Remote callers get UNSUPPORTED, not an exception, so they must check the returned code.
  ReturnCode_t on_finalize() override { return UNSUPPORTED; }
  ReturnCode_t on_startup(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_shutdown(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_activated(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_deactivated(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_aborting(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_error(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_reset(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_execute(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_state_update(ExecutionContextHandle_t) override { return UNSUPPORTED; }
  ReturnCode_t on_rate_changed(ExecutionContextHandle_t) override { return UNSUPPORTED; }

  // SDOSystemElement and SDO
  SDOPackage::OrganizationList* get_owned_organizations() override;
  char* get_sdo_id() override;
  char* get_sdo_type() override;
  SDOPackage::DeviceProfile* get_device_profile() override;
  SDOPackage::ServiceProfileList* get_service_profiles() override;
  SDOPackage::ServiceProfile* get_service_profile(const char* id) override;
  SDOPackage::SDOService_ptr get_sdo_service(const char* id) override;
  SDOPackage::Configuration_ptr get_configuration() override;
  SDOPackage::Monitoring_ptr get_monitoring() override;
  SDOPackage::OrganizationList* get_organizations() override;
  SDOPackage::NVList* get_status_list() override;
  CORBA::Any* get_status(const char* nme) override;

 private:
  // Not owned. As a reference member it also deletes the implicit copy assignment.
  DataFlowComponentBase& component_;
};

// Serves the component's own execution context. It answers PERIODIC to get_kind and refuses start,
// stop, add_component and remove_component, so remote callers cannot change its members or start
// and stop it.
class ExecutionContextServant : public virtual POA_RTC::ExecutionContextService {
 public:
  // `transitionTimeout`: seconds activate/deactivate/reset_component wait for the transition.
  ExecutionContextServant(DataFlowComponentBase& component, double transitionTimeout)
      : component_(component), transitionTimeout_(transitionTimeout) {}

  CORBA::Boolean is_running() override;
  // Refused with UNSUPPORTED; is_running, get_rate and set_rate stay available.
  ReturnCode_t start() override { return UNSUPPORTED; }
  ReturnCode_t stop() override { return UNSUPPORTED; }
  CORBA::Double get_rate() override;
  ReturnCode_t set_rate(CORBA::Double rate) override;
  // Refused with UNSUPPORTED, so remote callers cannot add components to this context or remove
  // them.
  ReturnCode_t add_component(LightweightRTObject_ptr) override { return UNSUPPORTED; }
  ReturnCode_t remove_component(LightweightRTObject_ptr) override { return UNSUPPORTED; }
  ReturnCode_t activate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t deactivate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t reset_component(LightweightRTObject_ptr comp) override;
  LifeCycleState get_component_state(LightweightRTObject_ptr comp) override;
  ExecutionKind get_kind() override { return PERIODIC; }
  ExecutionContextProfile* get_profile() override;

 private:
  bool isOwner(LightweightRTObject_ptr comp);

  DataFlowComponentBase& component_;
  // The constructor stores the timeout as given, without checking its range.
  double transitionTimeout_;
};

// Serves the component's SDO configuration. Edits to the device profile, service profiles and
// organizations are refused. The configuration-set operations work on sets_ and active_, which
// mutex_ guards.
class ConfigurationServant : public virtual POA_SDOPackage::Configuration {
 public:
  // Configuration sets kept at most (the active one included), and the most bytes one set may
  // hold (its id, description, names and values); more is refused with InvalidParameter.
  static constexpr size_t kMaxSets = 32;
  // 65536 bytes, or 64 KiB, per set.
  static constexpr size_t kMaxSetBytes = 65536;

  explicit ConfigurationServant(DataFlowComponentBase& component) : component_(component) {}

  // Refused by returning false rather than by raising an exception.
  CORBA::Boolean set_device_profile(const SDOPackage::DeviceProfile&) override { return false; }
  CORBA::Boolean add_service_profile(const SDOPackage::ServiceProfile&) override { return false; }
  CORBA::Boolean add_organization(SDOPackage::Organization_ptr) override { return false; }
  CORBA::Boolean remove_service_profile(const char*) override { return false; }
  CORBA::Boolean remove_organization(const char*) override { return false; }
  SDOPackage::ParameterList* get_configuration_parameters() override;
  SDOPackage::NVList* get_configuration_parameter_values() override;
  CORBA::Any* get_configuration_parameter_value(const char* name) override;
  CORBA::Boolean set_configuration_parameter(const char* name, const CORBA::Any& value) override;
  SDOPackage::ConfigurationSetList* get_configuration_sets() override;
  SDOPackage::ConfigurationSet* get_configuration_set(const char* config_id) override;
  CORBA::Boolean set_configuration_set_values(
      const SDOPackage::ConfigurationSet& configuration_set) override;
  SDOPackage::ConfigurationSet* get_active_configuration_set() override;
  CORBA::Boolean add_configuration_set(
      const SDOPackage::ConfigurationSet& configuration_set) override;
  CORBA::Boolean remove_configuration_set(const char* config_id) override;
  CORBA::Boolean activate_configuration_set(const char* config_id) override;

 private:
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Set {
    std::string id;
    std::string description;
    Values values;  // of a set that is not active; the active set shows the live values
  };
  // mutex_ held.
  Set* findLocked(const std::string& id);
  // Returns the IDL set by value, built from the stored Set.
  SDOPackage::ConfigurationSet describeLocked(const Set& set);
  // The constructor only stores the component and sets none of this state up; initLocked runs with
  // mutex_ held.
  void initLocked();

  DataFlowComponentBase& component_;
  // std::mutex cannot be copied or moved, so the servant cannot be either.
  std::mutex mutex_;
  bool initialized_ = false;
  std::vector<Set> sets_;
  // Starts as "default", matching the conf.default.* keys that a spec such as kTestComponentSpec
  // gives.
  std::string active_ = "default";
};

}  // namespace RTC

#endif  // RTM_RT_OBJECT_H
