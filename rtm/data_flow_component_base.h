// RTC::DataFlowComponentBase: base of every component. Derived classes override the life-cycle
// callbacks, register their ports in the constructor and bind their parameters in onInitialize.
// The manager creates, initialises and destroys components through their factory (manager.h).
#ifndef RTM_DATA_FLOW_COMPONENT_BASE_H
#define RTM_DATA_FLOW_COMPONENT_BASE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idl/data_flow_component.hh"
#include "rtm/config_admin.h"
#include "rtm/data_port.h"
#include "rtm/execution_context.h"
#include "rtm/port_base.h"
#include "rtm/properties.h"

namespace RTC {

class Manager;
class RTObjectServant;
class ExecutionContextServant;
class ConfigurationServant;

class DataFlowComponentBase {
 public:
  explicit DataFlowComponentBase(Manager* manager);
  virtual ~DataFlowComponentBase();
  DataFlowComponentBase(const DataFlowComponentBase&) = delete;
  DataFlowComponentBase& operator=(const DataFlowComponentBase&) = delete;

  // Life-cycle callbacks: RTC_OK (0) for success, RTC_ERROR (1) for failure. onInitialize and
  // onFinalize run on the manager's thread; the others on the execution context's thread.
  virtual ReturnCode_t onInitialize() { return RTC_OK; }
  virtual ReturnCode_t onFinalize() { return RTC_OK; }
  virtual ReturnCode_t onStartup(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onShutdown(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onActivated(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onDeactivated(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onExecute(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onAborting(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onError(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onReset(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onStateUpdate(UniqueId) { return RTC_OK; }
  virtual ReturnCode_t onRateChanged(UniqueId) { return RTC_OK; }

  // Port registration. The ports are not owned and must live as long as the component.
  // Names must be unique within the component.
  bool registerInPort(const char* name, InPortBase& inport);
  bool registerOutPort(const char* name, OutPortBase& outport);
  bool registerPort(PortBase& port);
  PortBase* findPort(const std::string& name);
  std::vector<PortBase*> getPorts();

  // Binds a configuration parameter: `var` takes the converted value of conf.default.<name>
  // from the manager's configuration if set and convertible, else of `def_val`. Refused when
  // the name is bound or `def_val` does not convert. Later updates (setParameter, remote
  // set_parameter) reach `var` on the execution thread between cycles.
  template <typename T>
  bool bindParameter(const char* param_name, T& var, const char* def_val,
                     bool (*trans)(T&, const char*) = stringTo<T>) {
    return bindParameter(param_name, var, def_val, ParamCheck<T>(), trans);
  }
  // The same with a valid range: a configured default or a later update outside it is refused
  // with one line on standard error and the variable keeps its value.
  template <typename T>
  bool bindParameter(const char* param_name, T& var, const char* def_val,
                     typename NonDeduced<ParamCheck<T>>::type valid,
                     bool (*trans)(T&, const char*) = stringTo<T>) {
    std::string override_val;
    bool has = configuredDefault(param_name, override_val);
    return config_.bind(param_name, var, def_val, trans, has ? &override_val : nullptr, valid);
  }
  bool isExist(const std::string& param_name) const { return config_.isExist(param_name); }
  // A value equal to the parameter's current text is not applied again.
  bool setParameter(const std::string& name, const std::string& value);
  // The component changed the variable bound to `name` itself (any thread): the text the
  // configuration shows follows, so that a configuration set written back unchanged does not
  // undo it (ConfigAdmin::reflect).
  bool reflectParameter(const std::string& name, const std::string& value);
  bool getParameter(const std::string& name, std::string& value) const;
  // Sets several parameters, all or none: false when one of them is not bound or its value is
  // refused (its name in `refused`); the ones set before it get their old values back.
  bool setParameters(const std::vector<std::pair<std::string, std::string>>& values,
                     std::string* refused = nullptr);
  ConfigAdmin& getConfigAdmin() { return config_; }

  // Status values the component shows to tools (SDO::get_status_list, get_status): `name` is
  // set to the text `value` (cut to kMaxStatusBytes). At most kMaxStatuses names are kept; a new
  // name beyond them replaces the oldest one. Any thread.
  static constexpr size_t kMaxStatuses = 16;
  static constexpr size_t kMaxStatusBytes = 1024;
  void setStatus(const std::string& name, const std::string& value);
  std::vector<std::pair<std::string, std::string>> getStatuses() const;

  const std::string& getInstanceName() const { return instanceName_; }
  std::string getTypeName() const { return properties_.getProperty("type_name"); }
  // Profile from the factory, with the manager's configuration laid over it.
  const Properties& getProperties() const { return properties_; }
  Manager* getManager() const { return manager_; }

  // Life cycle, carried out on the execution thread (see PeriodicExecutionContext).
  ReturnCode_t activate();
  ReturnCode_t deactivate();
  ReturnCode_t reset();
  LifeCycleState getState() const;
  // Asks the manager to finalise and destroy this component (asynchronously).
  ReturnCode_t exit();
  PeriodicExecutionContext* getExecutionContext() { return ec_.get(); }

  // Reference of the component's remote object; nil before the manager has initialised it.
  RTObject_ptr getObjRef() const { return ::RTC::RTObject::_duplicate(ref_); }
  // References of its owned execution context and its SDO configuration (nil before then too).
  ExecutionContextService_ptr getOwnedContext() const {
    return ExecutionContextService::_duplicate(ecRef_);
  }
  SDOPackage::Configuration_ptr getConfigurationRef() const {
    return SDOPackage::Configuration::_duplicate(configRef_);
  }
  // The POA that holds the component's objects.
  PortableServer::POA_ptr getPOA() const { return PortableServer::POA::_duplicate(poa_); }

 private:
  friend class Manager;
  friend class RTObjectServant;
  // Called by the manager: names the component, gives the in-ports their byte budgets
  // (inport.buffer.max_bytes, or inport.<port>.buffer.max_bytes for one port), runs
  // onInitialize, activates the remote object and starts the execution context. False when
  // onInitialize fails.
  bool initialize(const std::string& instanceName, const Properties& properties);
  // Stops the execution context, disconnects the ports, runs onFinalize and destroys the POA
  // (waiting for calls in progress).
  void finalize();
  bool configuredDefault(const std::string& name, std::string& value) const;

  Manager* manager_;
  std::string instanceName_;
  Properties properties_;
  ConfigAdmin config_;
  PortableServer::POA_var poa_;
  std::unique_ptr<RTObjectServant> servant_;
  RTObject_var ref_;
  std::unique_ptr<PeriodicExecutionContext> ec_;
  std::unique_ptr<ExecutionContextServant> ecServant_;
  ExecutionContextService_var ecRef_;
  std::unique_ptr<ConfigurationServant> configServant_;
  SDOPackage::Configuration_var configRef_;
  std::mutex portsMutex_;
  std::vector<PortBase*> ports_;
  std::vector<InPortBase*> inPorts_;  // given their byte budgets by initialize()
  std::vector<std::unique_ptr<PortBase>> ownedPorts_;
  bool initialized_ = false;
  bool finalized_ = false;
  std::atomic<bool> applyQueued_{false};  // an applyPending task waits on the execution thread
  mutable std::mutex statusMutex_;
  std::vector<std::pair<std::string, std::string>> statuses_;  // oldest first
};

using RtcBase = DataFlowComponentBase;

}  // namespace RTC

#endif  // RTM_DATA_FLOW_COMPONENT_BASE_H
