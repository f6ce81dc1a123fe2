/*
 * Implements the component base. Ports are activated on the component's POA when registered, and
 * parameters are bound through ConfigAdmin, with updates applied on the execution thread. A
 * bounded status list is kept, and life-cycle requests are handed to a PeriodicExecutionContext.
 * The POA is created in the constructor, so ports registered by derived constructors are active at
 * once. initialize then runs onInitialize, gives in-ports their byte budgets, creates the
 * execution context and the three servants, gives every port the owner reference, and starts the
 * context last. finalize runs the reverse steps once; the destructor only cleans up when finalize
 * never ran.
 */
#include "rtm/data_flow_component_base.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "rtm/logger.h"
#include "rtm/manager.h"
#include "rtm/rt_object.h"

namespace RTC {

namespace {

// A byte count from the configuration: a whole number above 0. Anything else is reported in one
// line and `def` is used.
size_t configuredBytes(const Properties& props, const std::string& key, size_t def,
                       const std::string& instance) {
  // A missing key quietly gives `def`; only a key that is present but refused is logged.
  if (!props.hasKey(key)) return def;
  const std::string text = props.getProperty(key);
  errno = 0;
  char* end = nullptr;
  // strtoull skips leading spaces and accepts a '+' sign, so " 4096" and "+4096" both give 4096.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // errno catches overflow, `end` catches text with no digits ("") or trailing characters ("4k"),
  // and the '-' test is needed because strtoull turns "-1" into the largest value instead of
  // failing. "0" is refused by v > 0.
  if (errno == 0 && end != text.c_str() && *end == '\0' && text.find('-') == std::string::npos &&
      v > 0 && v <= static_cast<unsigned long long>(SIZE_MAX))
    return static_cast<size_t>(v);
  LogLine(LogLevel::Warn) << "RTC::" << instance << ": " << key << " '" << text
                          << "' refused (a number of bytes above 0 is needed); " << def
                          << " is used";
  return def;
}

}  // namespace

DataFlowComponentBase::DataFlowComponentBase(Manager* manager) : manager_(manager) {
  // The POA exists from construction on so that ports registered in a derived constructor are
  // reachable at once.
  if (manager_ != nullptr) poa_ = manager_->createComponentPOA();
}

// finalize already destroyed the POA and set finalized_, so this only runs for a component that
// was never finalized. destroy(false, true) does not etherealize servants and waits for calls in
// progress.
DataFlowComponentBase::~DataFlowComponentBase() {
  // A component the manager never initialised (or one deleted directly) still lets go of its
  // objects here.
  if (!finalized_ && !CORBA::is_nil(poa_)) {
    if (ec_) ec_->stop();
    try {
      poa_->destroy(false, true);
    } catch (const CORBA::Exception&) {
    }
  }
}

bool DataFlowComponentBase::registerInPort(const char* name, InPortBase& inport) {
  // The DataInPort wrapper belongs to the component. If registration fails, the unique_ptr deletes
  // it here.
  auto port = std::make_unique<DataInPort>(name, inport);
  if (!registerPort(*port)) return false;
  // registerPort has already released portsMutex_. The mutex is not recursive, so the lock is
  // taken again only after that call returns.
  std::lock_guard<std::mutex> lock(portsMutex_);
  ownedPorts_.push_back(std::move(port));
  // Recorded so initialize can give this in-port its byte budget.
  inPorts_.push_back(&inport);
  return true;
}

bool DataFlowComponentBase::registerOutPort(const char* name, OutPortBase& outport) {
  auto port = std::make_unique<DataOutPort>(name, outport);
  if (!registerPort(*port)) return false;
  std::lock_guard<std::mutex> lock(portsMutex_);
  ownedPorts_.push_back(std::move(port));
  return true;
}

bool DataFlowComponentBase::registerPort(PortBase& port) {
  std::lock_guard<std::mutex> lock(portsMutex_);
  // The same port object, or another with the same name, is refused.
  for (PortBase* p : ports_)
    if (p == &port || p->getName() == port.getName()) return false;
  if (!CORBA::is_nil(poa_)) {
    try {
      port.activate(poa_);
    } catch (const CORBA::Exception&) {
      // A port whose activation fails is not added.
      return false;
    }
  }
  // ref_ is nil until initialize. Ports registered earlier receive their owner there, later ones
  // here.
  if (!CORBA::is_nil(ref_)) port.setOwner(ref_, instanceName_);
  ports_.push_back(&port);
  return true;
}

PortBase* DataFlowComponentBase::findPort(const std::string& name) {
  std::lock_guard<std::mutex> lock(portsMutex_);
  for (PortBase* p : ports_)
    if (p->getName() == name) return p;
  return nullptr;
}

std::vector<PortBase*> DataFlowComponentBase::getPorts() {
  std::lock_guard<std::mutex> lock(portsMutex_);
  // Returns a copy, so callers such as finalize can walk the ports without holding the lock.
  return ports_;
}

// The manager's configuration comes before the component's own properties. Example:
// conf.default.label set on the manager wins even when the profile also sets it.
bool DataFlowComponentBase::configuredDefault(const std::string& name, std::string& value) const {
  const std::string key = "conf.default." + name;
  if (manager_ != nullptr && manager_->getConfig().hasKey(key)) {
    value = manager_->getConfig().getProperty(key);
    return true;
  }
  if (properties_.hasKey(key)) {
    value = properties_.getProperty(key);
    return true;
  }
  return false;
}

bool DataFlowComponentBase::setParameter(const std::string& name, const std::string& value) {
  if (!config_.set(name, value)) return false;
  // Before initialize there is no execution thread, so the value is applied at once.
  if (!ec_) {
    config_.applyPending();
  } else if (config_.hasPending() && !applyQueued_.exchange(true)) {
    // One application queued at a time, however many updates come while the execution thread
    // is busy: they wait in the configuration, the last value of each parameter wins.
    ec_->post([this] {
      // The flag is cleared before applying, so an update that arrives while applyPending runs
      // queues a new task instead of being left pending.
      applyQueued_ = false;
      config_.applyPending();
    });
  }
  return true;
}

bool DataFlowComponentBase::reflectParameter(const std::string& name, const std::string& value) {
  return config_.reflect(name, value);
}

bool DataFlowComponentBase::setParameters(
    const std::vector<std::pair<std::string, std::string>>& values, std::string* refused) {
  // Holds the old text of each parameter already set, so a failure can restore them newest first.
  // Example: {a=1, b=bad}: a is set, b is refused, a gets its old text back and `refused` becomes
  // "b". The results of the restoring calls are not checked.
  std::vector<std::pair<std::string, std::string>> previous;
  for (const auto& v : values) {
    std::string old;
    if (!getParameter(v.first, old) || !setParameter(v.first, v.second)) {
      for (auto it = previous.rbegin(); it != previous.rend(); ++it)
        setParameter(it->first, it->second);
      if (refused != nullptr) *refused = v.first;
      return false;
    }
    previous.emplace_back(v.first, old);
  }
  return true;
}

void DataFlowComponentBase::setStatus(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  // Only the first kMaxStatusBytes bytes are kept.
  const std::string text = value.substr(0, kMaxStatusBytes);
  // An existing name keeps its place in the list; only its text changes.
  for (auto& s : statuses_) {
    if (s.first == name) {
      s.second = text;
      return;
    }
  }
  // Example: with 16 names held, a 17th new name removes the first, oldest entry.
  if (statuses_.size() >= kMaxStatuses) statuses_.erase(statuses_.begin());
  statuses_.emplace_back(name, text);
}

std::vector<std::pair<std::string, std::string>> DataFlowComponentBase::getStatuses() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return statuses_;
}

bool DataFlowComponentBase::getParameter(const std::string& name, std::string& value) const {
  return config_.get(name, value);
}

ReturnCode_t DataFlowComponentBase::activate() {
  // Until initialize creates the execution context, the life-cycle calls return
  // PRECONDITION_NOT_MET and the state reads CREATED_STATE.
  return ec_ ? ec_->activateComponent() : PRECONDITION_NOT_MET;
}

ReturnCode_t DataFlowComponentBase::deactivate() {
  return ec_ ? ec_->deactivateComponent() : PRECONDITION_NOT_MET;
}

ReturnCode_t DataFlowComponentBase::reset() {
  return ec_ ? ec_->resetComponent() : PRECONDITION_NOT_MET;
}

LifeCycleState DataFlowComponentBase::getState() const {
  return ec_ ? ec_->getComponentState() : CREATED_STATE;
}

ReturnCode_t DataFlowComponentBase::exit() {
  if (manager_ == nullptr) return PRECONDITION_NOT_MET;
  manager_->requestExit(this);
  return RTC_OK;
}

bool DataFlowComponentBase::initialize(const std::string& instanceName,
                                       const Properties& properties) {
  instanceName_ = instanceName;
  properties_ = properties;
  // On failure initialized_ stays false, so finalize will not call onFinalize, and no execution
  // context is created.
  if (onInitialize() != RTC_OK) return false;
  {
    // The overall budget falls back to the built-in default, and each port's own key falls back to
    // the overall budget. Example: overall "8192", port key "0": the port key is refused with a
    // warning and the port gets 8192. Ports registered during onInitialize are included, because
    // this runs after it.
    const size_t budget = configuredBytes(properties_, "inport.buffer.max_bytes",
                                          InPortBase::kDefaultMaxBufferBytes, instanceName_);
    std::lock_guard<std::mutex> lock(portsMutex_);
    for (InPortBase* in : inPorts_) {
      in->setMaxBufferBytes(configuredBytes(
          properties_, "inport." + in->name() + ".buffer.max_bytes", budget, instanceName_));
    }
  }
  initialized_ = true;

  // The rate text is not checked here: text with no number gives 0.0.
  double rate =
      std::strtod(properties_.getProperty("exec_cxt.periodic.rate", "1.0").c_str(), nullptr);
  ec_ = std::make_unique<PeriodicExecutionContext>(*this, rate);

  char* end = nullptr;
  const std::string timeoutText = properties_.getProperty("exec_cxt.transition_timeout", "5.0");
  double transitionTimeout = std::strtod(timeoutText.c_str(), &end);
  // Only text that is wholly a number in (0, 3600] is kept. "abc" leaves `end` on 'a', and "0" or
  // "7200" fail the range; each gives 5.0. NaN also fails the comparison.
  if (*end != '\0' || !(transitionTimeout > 0 && transitionTimeout <= 3600))
    transitionTimeout = 5.0;
  servant_ = std::make_unique<RTObjectServant>(*this);
  ecServant_ = std::make_unique<ExecutionContextServant>(*this, transitionTimeout);
  configServant_ = std::make_unique<ConfigurationServant>(*this);
  // Each servant is activated on the component's POA, and its reference is narrowed to the
  // interface tools use.
  PortableServer::ObjectId_var id = poa_->activate_object(servant_.get());
  CORBA::Object_var obj = poa_->id_to_reference(id);
  ref_ = ::RTC::RTObject::_narrow(obj);
  id = poa_->activate_object(ecServant_.get());
  obj = poa_->id_to_reference(id);
  ecRef_ = ExecutionContextService::_narrow(obj);
  id = poa_->activate_object(configServant_.get());
  obj = poa_->id_to_reference(id);
  configRef_ = SDOPackage::Configuration::_narrow(obj);
  {
    std::lock_guard<std::mutex> lock(portsMutex_);
    // Ports registered before this point only learn their owner now, since ref_ was nil when they
    // were added.
    for (PortBase* p : ports_) p->setOwner(ref_, instanceName_);
  }

  // Updates made during onInitialize are already in the variables; none are pending.
  config_.applyPending();
  // Started last, so no callback on the execution thread sees a half-built component.
  ec_->start();
  return true;
}

void DataFlowComponentBase::finalize() {
  // A second call returns at once, and the flag also tells the destructor that cleanup is done.
  if (finalized_) return;
  finalized_ = true;
  if (ec_) ec_->stop();
  // Every connection is taken down at the same time, so that partners that do not answer cost
  // one partner time-out, not one each.
  std::vector<std::thread> disconnects;
  // A copy of the port list, so portsMutex_ is not held while the threads run. Each thread holds
  // its own copy of the connector id, because `list` is freed after each port's loop.
  for (PortBase* p : getPorts()) {
    ConnectorProfileList_var list = p->localConnectorProfiles();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      std::string id = list[i].connector_id.in();
      disconnects.emplace_back([p, id] {
        try {
          p->disconnect(id.c_str());
        } catch (const CORBA::Exception&) {
        }
      });
    }
  }
  // Every disconnect finishes before onFinalize and the POA destruction.
  for (auto& t : disconnects) t.join();
  // onFinalize pairs with a successful onInitialize.
  if (initialized_) onFinalize();
  try {
    // Exceptions from destroy are dropped, so finalize always completes.
    poa_->destroy(false, true);
  } catch (const CORBA::Exception&) {
  }
}

}  // namespace RTC
