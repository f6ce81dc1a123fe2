#include "rtm/rt_object.h"

#include <cstdio>

#include "rtm/data_flow_component_base.h"
#include "rtm/port_base.h"

namespace RTC {

namespace {

// A configuration value as text: a string, or a number or boolean a tool sent as such.
bool anyToText(const CORBA::Any& value, std::string& text) {
  const char* s = nullptr;
  CORBA::Long l;
  CORBA::ULong ul;
  CORBA::Short sh;
  CORBA::Double d;
  CORBA::Float f;
  CORBA::Boolean b;
  char buf[64];
  // The types are tried in this order and the first that extracts wins. A null string gives empty
  // text.
  if (value >>= s) {
    text = s != nullptr ? s : "";
  } else if (value >>= l) {
    text = std::to_string(l);
  } else if (value >>= ul) {
    text = std::to_string(ul);
  } else if (value >>= sh) {
    text = std::to_string(sh);
  } else if (value >>= d) {
    // %.17g keeps every digit a double needs to read back unchanged, e.g. 0.1 gives
    // "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", d);
    text = buf;
  } else if (value >>= f) {
    // A float is widened and written with the 9 digits a float needs, e.g. 0.1f gives
    // "0.100000001".
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
    text = buf;
  } else if (value >>= CORBA::Any::to_boolean(b)) {
    text = b ? "1" : "0";
  } else {
    // Any other type is not converted; every caller turns this into InvalidParameter.
    return false;
  }
  return true;
}

SDOPackage::NVList toNVList(const std::vector<std::pair<std::string, std::string>>& values) {
  SDOPackage::NVList list;
  list.length(static_cast<CORBA::ULong>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    list[static_cast<CORBA::ULong>(i)].name = values[i].first.c_str();
    // Every value goes out as a string Any, whatever type it arrived as.
    list[static_cast<CORBA::ULong>(i)].value <<= values[i].second.c_str();
  }
  return list;
}

// Bytes a configuration set holds: its id, description, names and values.
size_t setBytes(const std::string& id, const std::string& description,
                const std::vector<std::pair<std::string, std::string>>& values) {
  // Counts characters only, with no per-entry overhead. For example, id "a", an empty description
  // and one value ("x", "12") give 1 + 0 + 1 + 2 = 4.
  size_t n = id.size() + description.size();
  for (const auto& v : values) n += v.first.size() + v.second.size();
  return n;
}

// InvalidParameter for a set larger than the servant keeps.
void refuseOversizedSet(const std::string& id, size_t bytes) {
  // A set of exactly kMaxSetBytes is still accepted.
  if (bytes <= ConfigurationServant::kMaxSetBytes) return;
  // The id is cut to 64 characters so that an oversized id does not make an oversized message.
  throw SDOPackage::InvalidParameter(("configuration set '" + id.substr(0, 64) + "' of " +
                                      std::to_string(bytes) + " bytes refused (at most " +
                                      std::to_string(ConfigurationServant::kMaxSetBytes) + ")")
                                         .c_str());
}

std::string rateText(double rate) {
  char buf[32];
  // %g keeps six significant digits: 12.5 gives "12.5", 1000 gives "1000" and 1234567 gives
  // "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", rate);
  return buf;
}

}  // namespace

// --- the component ------------------------------------------------------------------------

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
    // The port's profile is copied into the list; the _var releases the local one when the loop
    // step ends.
    PortProfile_var pp = ports[i]->localProfile();
    prof->port_profiles[static_cast<CORBA::ULong>(i)] = pp.in();
  }
  // No parent is reported.
  prof->parent = ::RTC::RTObject::_nil();
  // Every component property is also repeated in the profile's name-value list.
  for (const auto& e : props.entries()) setProperty(prof->properties, e.first, e.second);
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

// The manager initialises and finalises its components itself.
ReturnCode_t RTObjectServant::initialize() { return PRECONDITION_NOT_MET; }
ReturnCode_t RTObjectServant::finalize() { return PRECONDITION_NOT_MET; }

// Only the owned context is recognised, and only once the component has left CREATED_STATE. A nil
// reference on either side gives false.
CORBA::Boolean RTObjectServant::is_alive(ExecutionContext_ptr exec_context) {
  ExecutionContextService_var owned = component_.getOwnedContext();
  if (CORBA::is_nil(exec_context) || CORBA::is_nil(owned)) return false;
  return exec_context->_is_equivalent(owned) && component_.getState() != CREATED_STATE;
}

ReturnCode_t RTObjectServant::exit() { return component_.exit(); }

// Taking part in other contexts is not offered: the callbacks stay on the component's thread.
ExecutionContextHandle_t RTObjectServant::attach_context(ExecutionContext_ptr) { return -1; }
ReturnCode_t RTObjectServant::detach_context(ExecutionContextHandle_t) { return BAD_PARAMETER; }

ExecutionContext_ptr RTObjectServant::get_context(ExecutionContextHandle_t exec_handle) {
  // Handle 0 is the only one given out (see get_context_handle), so any other handle gives nil.
  if (exec_handle != 0) return ::RTC::ExecutionContext::_nil();
  return component_.getOwnedContext();
}

ExecutionContextList* RTObjectServant::get_owned_contexts() {
  ExecutionContextList_var list = new ExecutionContextList;
  ExecutionContextService_var owned = component_.getOwnedContext();
  if (!CORBA::is_nil(owned)) {
    list->length(1);
    // Duplicated because `owned` releases its own reference when it goes out of scope, while the
    // list needs one of its own.
    list[0] = ::RTC::ExecutionContext::_duplicate(owned);
  }
  return list._retn();
}

ExecutionContextList* RTObjectServant::get_participating_contexts() {
  return new ExecutionContextList;
}

// Gives 0 for the owned context and -1 for anything else or nil, matching get_context.
ExecutionContextHandle_t RTObjectServant::get_context_handle(ExecutionContext_ptr cxt) {
  ExecutionContextService_var owned = component_.getOwnedContext();
  if (CORBA::is_nil(cxt) || CORBA::is_nil(owned)) return -1;
  return cxt->_is_equivalent(owned) ? 0 : -1;
}

SDOPackage::OrganizationList* RTObjectServant::get_owned_organizations() {
  return new SDOPackage::OrganizationList;
}

char* RTObjectServant::get_sdo_id() {
  return CORBA::string_dup(component_.getInstanceName().c_str());
}

char* RTObjectServant::get_sdo_type() {
  // The SDO type reports the component's description property.
  return CORBA::string_dup(component_.getProperties().getProperty("description").c_str());
}

SDOPackage::DeviceProfile* RTObjectServant::get_device_profile() {
  SDOPackage::DeviceProfile_var prof = new SDOPackage::DeviceProfile;
  prof->device_type = "";
  prof->manufacturer = "";
  prof->model = "";
  prof->version = "";
  return prof._retn();
}

SDOPackage::ServiceProfileList* RTObjectServant::get_service_profiles() {
  return new SDOPackage::ServiceProfileList;
}

SDOPackage::ServiceProfile* RTObjectServant::get_service_profile(const char* id) {
  // No SDO services are listed, so every id is refused.
  throw SDOPackage::InvalidParameter((std::string("no SDO service '") + id + "'").c_str());
}

SDOPackage::SDOService_ptr RTObjectServant::get_sdo_service(const char* id) {
  throw SDOPackage::InvalidParameter((std::string("no SDO service '") + id + "'").c_str());
}

SDOPackage::Configuration_ptr RTObjectServant::get_configuration() {
  return component_.getConfigurationRef();
}

SDOPackage::Monitoring_ptr RTObjectServant::get_monitoring() {
  throw SDOPackage::InterfaceNotImplemented("monitoring is not offered");
}

SDOPackage::OrganizationList* RTObjectServant::get_organizations() {
  return new SDOPackage::OrganizationList;
}

SDOPackage::NVList* RTObjectServant::get_status_list() {
  // Built anew on each call from the component's current statuses, every value as a string.
  return new SDOPackage::NVList(toNVList(component_.getStatuses()));
}

CORBA::Any* RTObjectServant::get_status(const char* nme) {
  // Linear search: when two statuses share a name, the first one wins.
  for (const auto& s : component_.getStatuses()) {
    if (s.first != nme) continue;
    CORBA::Any_var value = new CORBA::Any;
    value <<= s.second.c_str();
    return value._retn();
  }
  throw SDOPackage::InvalidParameter((std::string("no status '") + nme + "'").c_str());
}

// --- the owned execution context ----------------------------------------------------------

bool ExecutionContextServant::isOwner(LightweightRTObject_ptr comp) {
  // A nil reference is not the owner. A remote comparison that raises also counts as not the owner
  // instead of passing the exception on.
  if (CORBA::is_nil(comp)) return false;
  RTObject_var owner = component_.getObjRef();
  try {
    return !CORBA::is_nil(owner) && comp->_is_equivalent(owner);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

CORBA::Boolean ExecutionContextServant::is_running() {
  // Without a PeriodicExecutionContext the context reports that it is not running and has rate 0.
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  return ec != nullptr && ec->isRunning();
}

CORBA::Double ExecutionContextServant::get_rate() {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  return ec != nullptr ? ec->getRate() : 0.0;
}

ReturnCode_t ExecutionContextServant::set_rate(CORBA::Double rate) {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  // With no context, set_rate answers PRECONDITION_NOT_MET, while the transitions below answer
  // BAD_PARAMETER.
  return ec != nullptr ? ec->setRate(rate) : PRECONDITION_NOT_MET;
}

ReturnCode_t ExecutionContextServant::activate_component(LightweightRTObject_ptr comp) {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  if (!isOwner(comp) || ec == nullptr) return BAD_PARAMETER;
  // The transition is given transitionTimeout_, the same value the profile advertises as
  // transition_timeout.
  return ec->activateComponent(transitionTimeout_);
}

ReturnCode_t ExecutionContextServant::deactivate_component(LightweightRTObject_ptr comp) {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  if (!isOwner(comp) || ec == nullptr) return BAD_PARAMETER;
  return ec->deactivateComponent(transitionTimeout_);
}

ReturnCode_t ExecutionContextServant::reset_component(LightweightRTObject_ptr comp) {
  PeriodicExecutionContext* ec = component_.getExecutionContext();
  if (!isOwner(comp) || ec == nullptr) return BAD_PARAMETER;
  return ec->resetComponent(transitionTimeout_);
}

LifeCycleState ExecutionContextServant::get_component_state(LightweightRTObject_ptr comp) {
  // A component other than the owner is reported as CREATED_STATE rather than raising an error.
  if (!isOwner(comp)) return CREATED_STATE;
  return component_.getState();
}

ExecutionContextProfile* ExecutionContextServant::get_profile() {
  ExecutionContextProfile_var prof = new ExecutionContextProfile;
  prof->kind = PERIODIC;
  // Taken through get_rate, so it is 0 when there is no context; the "rate" property below carries
  // the same value in %g form.
  prof->rate = get_rate();
  prof->owner = component_.getObjRef();
  setProperty(prof->properties, "sync_transition", "YES");
  setProperty(prof->properties, "transition_timeout", rateText(transitionTimeout_));
  setProperty(prof->properties, "type", "PeriodicExecutionContext");
  setProperty(prof->properties, "rate", rateText(prof->rate));
  setProperty(prof->properties, "name", "");
  return prof._retn();
}

// --- configuration sets -------------------------------------------------------------------

void ConfigurationServant::initLocked() {
  // Runs once; every caller already holds mutex_.
  if (initialized_) return;
  initialized_ = true;
  // The default set is always first and starts with no values of its own.
  sets_.push_back(Set{"default", "", {}});
  // Further sets come from the profile's conf.<set>.<parameter> entries, in their order (e.g.
  // the __widget__ and __constraints__ sets graphical editors read).
  for (const auto& entry : component_.getProperties().entries()) {
    const std::string& key = entry.first;
    if (key.rfind("conf.", 0) != 0) continue;
    // The search starts at 5, just past "conf.". For example, "conf.fast.gain" gives id "fast" and
    // parameter "gain".
    const size_t dot = key.find('.', 5);
    // Skips "conf.x" (no second dot), "conf..p" (empty id) and "conf.x." (empty parameter name).
    if (dot == std::string::npos || dot == 5 || dot + 1 == key.size()) continue;
    const std::string id = key.substr(5, dot - 5);
    // Profile entries for default are not copied in, so the default set starts empty.
    if (id == "default") continue;
    auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return s.id == id; });
    if (it == sets_.end()) {
      // Once kMaxSets sets exist, entries naming new ids are skipped quietly, while sets that
      // already exist keep getting their values.
      if (sets_.size() >= kMaxSets) continue;
      sets_.push_back(Set{id, "", {}});
      it = sets_.end() - 1;
    }
    it->values.emplace_back(key.substr(dot + 1), entry.second);
  }
}

// Caller holds mutex_. Returns nullptr for an unknown id; the pointer stays valid until sets_
// changes size.
ConfigurationServant::Set* ConfigurationServant::findLocked(const std::string& id) {
  initLocked();
  for (auto& s : sets_)
    if (s.id == id) return &s;
  return nullptr;
}

SDOPackage::ConfigurationSet ConfigurationServant::describeLocked(const Set& set) {
  SDOPackage::ConfigurationSet out;
  out.id = set.id.c_str();
  out.description = set.description.c_str();
  // The active set shows the component's current parameters, not its stored list, so writes made
  // through setParameters show up here.
  out.configuration_data =
      toNVList(set.id == active_ ? component_.getConfigAdmin().list() : set.values);
  return out;
}

SDOPackage::ParameterList* ConfigurationServant::get_configuration_parameters() {
  // No parameter descriptions or values are given out through these two calls; single values go
  // through get_configuration_parameter_value.
  return new SDOPackage::ParameterList;
}

SDOPackage::NVList* ConfigurationServant::get_configuration_parameter_values() {
  return new SDOPackage::NVList;
}

CORBA::Any* ConfigurationServant::get_configuration_parameter_value(const char* name) {
  std::string text;
  // Reads the component's current value directly, without mutex_ or any set.
  if (!component_.getParameter(name, text))
    throw SDOPackage::InvalidParameter((std::string("no parameter '") + name + "'").c_str());
  CORBA::Any_var value = new CORBA::Any;
  value <<= text.c_str();
  return value._retn();
}

CORBA::Boolean ConfigurationServant::set_configuration_parameter(const char* name,
                                                                 const CORBA::Any& value) {
  std::string text, refused;
  // A value that cannot become text and a value the component refuses both raise InvalidParameter;
  // the call returns true only on success.
  if (!anyToText(value, text) || !component_.setParameters({{name, text}}, &refused))
    throw SDOPackage::InvalidParameter((std::string("value refused for '") + name + "'").c_str());
  return true;
}

SDOPackage::ConfigurationSetList* ConfigurationServant::get_configuration_sets() {
  std::lock_guard<std::mutex> lock(mutex_);
  initLocked();
  SDOPackage::ConfigurationSetList_var list = new SDOPackage::ConfigurationSetList;
  list->length(static_cast<CORBA::ULong>(sets_.size()));
  for (size_t i = 0; i < sets_.size(); ++i)
    list[static_cast<CORBA::ULong>(i)] = describeLocked(sets_[i]);
  return list._retn();
}

SDOPackage::ConfigurationSet* ConfigurationServant::get_configuration_set(const char* config_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Set* set = findLocked(config_id);
  // An unknown id raises InternalError here.
  if (set == nullptr)
    throw SDOPackage::InternalError(
        (std::string("no configuration set '") + config_id + "'").c_str());
  return new SDOPackage::ConfigurationSet(describeLocked(*set));
}

SDOPackage::ConfigurationSet* ConfigurationServant::get_active_configuration_set() {
  std::lock_guard<std::mutex> lock(mutex_);
  Set* set = findLocked(active_);
  // Raised when active_ names no set that exists.
  if (set == nullptr) throw SDOPackage::NotAvailable("no active configuration set");
  return new SDOPackage::ConfigurationSet(describeLocked(*set));
}

CORBA::Boolean ConfigurationServant::set_configuration_set_values(
    const SDOPackage::ConfigurationSet& cs) {
  const std::string id = cs.id.in();
  Values values;
  for (CORBA::ULong i = 0; i < cs.configuration_data.length(); ++i) {
    std::string text;
    if (!anyToText(cs.configuration_data[i].value, text))
      throw SDOPackage::InvalidParameter(
          (std::string("value of '") + cs.configuration_data[i].name.in() + "' is not text")
              .c_str());
    values.emplace_back(cs.configuration_data[i].name.in(), text);
  }
  const std::string description = cs.description.in();
  // Conversion and this first size check happen before the lock is taken, so an oversized request
  // is refused without waiting on mutex_.
  refuseOversizedSet(id, setBytes(id, description, values));
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty id never names a set.
  Set* set = id.empty() ? nullptr : findLocked(id);
  if (set == nullptr)
    throw SDOPackage::InvalidParameter(("no configuration set '" + id + "'").c_str());
  if (id != active_) {
    // The set as it would be after the write.
    Values merged = set->values;
    for (const auto& v : values) {
      auto it = std::find_if(merged.begin(), merged.end(),
                             [&](const auto& e) { return e.first == v.first; });
      if (it != merged.end())
        it->second = v.second;
      else
        merged.push_back(v);
    }
    refuseOversizedSet(id, setBytes(id, description, merged));
  }
  if (id == active_) {
    // The active set is the component's parameters: every value must be accepted, or none is.
    std::string refused;
    // For the active set only the component changes; the stored list of the active set is left as
    // it was.
    if (!component_.setParameters(values, &refused))
      throw SDOPackage::InvalidParameter(("value refused for '" + refused + "'").c_str());
  } else {
    for (const auto& v : values) {
      auto it = std::find_if(set->values.begin(), set->values.end(),
                             [&](const auto& e) { return e.first == v.first; });
      if (it != set->values.end())
        it->second = v.second;
      else
        set->values.push_back(v);
    }
  }
  // The description is replaced only after every check has passed, so a refused write leaves the
  // set untouched.
  set->description = description;
  return true;
}

CORBA::Boolean ConfigurationServant::add_configuration_set(const SDOPackage::ConfigurationSet& cs) {
  const std::string id = cs.id.in();
  Set set{id, cs.description.in(), {}};
  for (CORBA::ULong i = 0; i < cs.configuration_data.length(); ++i) {
    std::string text;
    if (!anyToText(cs.configuration_data[i].value, text))
      throw SDOPackage::InvalidParameter("a value is not text");
    set.values.emplace_back(cs.configuration_data[i].name.in(), text);
  }
  refuseOversizedSet(id, setBytes(id, set.description, set.values));
  std::lock_guard<std::mutex> lock(mutex_);
  // findLocked also builds the profile's sets first, so a new set cannot take the id of one of
  // them.
  if (id.empty() || findLocked(id) != nullptr)
    throw SDOPackage::InvalidParameter(
        ("configuration set '" + id + "' exists or has no name").c_str());
  // The limit counts the default set and the profile's sets too.
  if (sets_.size() >= kMaxSets)
    throw SDOPackage::InvalidParameter(("configuration set '" + id + "' refused: " +
                                        std::to_string(kMaxSets) + " sets are kept at most")
                                           .c_str());
  // The set is moved in only after every check has passed.
  sets_.push_back(std::move(set));
  return true;
}

CORBA::Boolean ConfigurationServant::remove_configuration_set(const char* config_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  initLocked();
  const std::string id = config_id;
  auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return s.id == id; });
  // The active set cannot be removed. Any other set can, the default one included once it is no
  // longer active.
  if (it == sets_.end() || id == active_)
    throw SDOPackage::InvalidParameter(
        ("configuration set '" + id + "' is unknown or active").c_str());
  sets_.erase(it);
  return true;
}

CORBA::Boolean ConfigurationServant::activate_configuration_set(const char* config_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = config_id;
  Set* set = findLocked(id);
  if (set == nullptr)
    throw SDOPackage::InvalidParameter(("no configuration set '" + id + "'").c_str());
  // Sets named with a leading '_' describe the parameters (editors' metadata); they are no
  // values to run with.
  if (!id.empty() && id[0] == '_')
    throw SDOPackage::InvalidParameter(
        ("configuration set '" + id + "' describes the parameters and cannot be activated")
            .c_str());
  // Activating the set that is already active succeeds without applying its values again.
  if (id == active_) return true;
  // Captured before the change, so the set being left keeps the values the component actually ran
  // with, including any written while it was active.
  Values previous = component_.getConfigAdmin().list();
  std::string refused;
  // When a value is refused, active_ and every stored set stay as they were.
  if (!component_.setParameters(set->values, &refused))
    throw SDOPackage::InvalidParameter(("value refused for '" + refused + "'").c_str());
  // The set that was active keeps the values it had.
  if (Set* old = findLocked(active_)) old->values = std::move(previous);
  active_ = id;
  return true;
}

}  // namespace RTC
