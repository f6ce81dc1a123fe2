#include "rtm/port_base.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "rtm/manager.h"

namespace RTC {

namespace {

std::string newConnectorId() {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long seed = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx-%u", seed, counter++);
  return buf;
}

// The layer's ports refuse ports that cannot form one connection: all must be service ports,
// or exactly one out-port and one in-port of the same data type.
ReturnCode_t checkPorts(const PortServiceList& ports) {
  int outs = 0, ins = 0, services = 0;
  std::string type;
  bool typeMismatch = false;
  for (CORBA::ULong i = 0; i < ports.length(); ++i) {
    if (CORBA::is_nil(ports[i])) return BAD_PARAMETER;
    PortProfile_var prof = ports[i]->get_port_profile();
    switch (prof->kind) {
      case DATA_IN_PORT:
        ++ins;
        break;
      case DATA_OUT_PORT:
        ++outs;
        break;
      case SERVICE_PORT:
        ++services;
        continue;
    }
    std::string t(prof->data_type.in());
    if (type.empty())
      type = t;
    else if (type != t)
      typeMismatch = true;
  }
  if (services > 0) return (ins + outs == 0 && services >= 2) ? RTC_OK : BAD_PARAMETER;
  if (outs != 1 || ins != 1 || typeMismatch) return BAD_PARAMETER;
  return RTC_OK;
}

}  // namespace

std::string findProperty(const NVList& properties, const std::string& name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i)
    if (name == properties[i].name.in()) return properties[i].value.in();
  return "";
}

void setProperty(NVList& properties, const std::string& name, const std::string& value) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    if (name == properties[i].name.in()) {
      properties[i].value = value.c_str();
      return;
    }
  }
  CORBA::ULong n = properties.length();
  properties.length(n + 1);
  properties[n].name = name.c_str();
  properties[n].value = value.c_str();
}

PortBase::PortBase(const char* name) : name_(name) {}

PortBase::~PortBase() { deactivate(); }

void PortBase::deactivateServant(PortableServer::Servant servant) {
  try {
    PortableServer::ObjectId_var id = poa_->servant_to_id(servant);
    poa_->deactivate_object(id);
  } catch (const CORBA::Exception&) {
    return;
  }
  // Deactivation completes once the calls in progress have returned; the POA then drops the
  // reference it took on activation. The servant must not be destroyed before that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (servant->_refcount_value() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PortBase::deactivate() {
  if (!isActive()) return;
  deactivateServants();
  deactivateServant(this);
  poa_ = PortableServer::POA::_nil();
}

PortableServer::POA_ptr PortBase::_default_POA() {
  if (!CORBA::is_nil(poa_)) return PortableServer::POA::_duplicate(poa_);
  return Manager::instance().getPOA();
}

void PortBase::activate(PortableServer::POA_ptr poa) {
  if (isActive()) return;
  poa_ = PortableServer::POA::_duplicate(poa);
  PortableServer::ObjectId_var id = poa_->activate_object(this);
  CORBA::Object_var obj = poa_->id_to_reference(id);
  ref_ = ::RTC::PortService::_narrow(obj);
  activateServants(poa_);
}

PortProfile* PortBase::get_port_profile() {
  PortProfile_var prof = new PortProfile;
  prof->name = name_.c_str();
  prof->kind = kind();
  prof->data_type = dataType().c_str();
  describeInterfaces(prof->interfaces);
  prof->port_ref = ::RTC::PortService::_duplicate(ref_);
  prof->owner = ::RTC::RTObject::_duplicate(owner_);
  return prof._retn();
}

ConnectorProfileList* PortBase::get_connector_profiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectorProfileList_var list = new ConnectorProfileList;
  list->length(static_cast<CORBA::ULong>(connectors_.size()));
  for (size_t i = 0; i < connectors_.size(); ++i)
    list[static_cast<CORBA::ULong>(i)] = connectors_[i];
  return list._retn();
}

ReturnCode_t PortBase::connect(ConnectorProfile& cp) {
  try {
    if (cp.ports.length() < 2) return BAD_PARAMETER;
    ReturnCode_t rc = checkPorts(cp.ports);
    if (rc != RTC_OK) return rc;
    if (std::string(cp.connector_id.in()).empty()) cp.connector_id = newConnectorId().c_str();
    if (std::string(cp.name.in()).empty()) cp.name = cp.connector_id;

    for (CORBA::ULong i = 0; i < cp.ports.length(); ++i) {
      rc = cp.ports[i]->publish_interfaces(cp);
      if (rc != RTC_OK) return rc;
    }
    for (CORBA::ULong i = 0; i < cp.ports.length(); ++i) {
      try {
        rc = cp.ports[i]->notify_connect(cp);
      } catch (const CORBA::Exception&) {
        rc = RTC_ERROR;
      }
      if (rc != RTC_OK) {
        for (CORBA::ULong j = 0; j < i; ++j) {
          try {
            cp.ports[j]->notify_disconnect(cp.connector_id);
          } catch (const CORBA::Exception&) {
          }
        }
        return rc;
      }
    }
    return RTC_OK;
  } catch (const CORBA::Exception&) {
    // A peer that cannot be reached (or timed out) refuses the connection.
    return RTC_ERROR;
  }
}

ReturnCode_t PortBase::disconnect(const char* connector_id) {
  ConnectorProfile cp;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connectors_) {
      if (std::string(c.connector_id.in()) == connector_id) {
        cp = c;
        found = true;
        break;
      }
    }
  }
  if (!found) return BAD_PARAMETER;
  // Peers that are gone are passed over; this port always lets go of the connection.
  for (CORBA::ULong i = 0; i < cp.ports.length(); ++i) {
    try {
      cp.ports[i]->notify_disconnect(connector_id);
    } catch (const CORBA::Exception&) {
    }
  }
  notify_disconnect(connector_id);
  return RTC_OK;
}

ReturnCode_t PortBase::disconnect_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connectors_) ids.emplace_back(c.connector_id.in());
  }
  for (const auto& id : ids) disconnect(id.c_str());
  return RTC_OK;
}

ReturnCode_t PortBase::publish_interfaces(ConnectorProfile& cp) { return publishInterfaces(cp); }

ReturnCode_t PortBase::notify_connect(const ConnectorProfile& cp) {
  ReturnCode_t rc = subscribeInterfaces(cp);
  if (rc != RTC_OK) return rc;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connectors_) {
    if (std::string(c.connector_id.in()) == cp.connector_id.in()) {
      c = cp;
      return RTC_OK;
    }
  }
  connectors_.push_back(cp);
  return RTC_OK;
}

ReturnCode_t PortBase::notify_disconnect(const char* connector_id) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connectors_.begin(); it != connectors_.end(); ++it) {
      if (std::string(it->connector_id.in()) == connector_id) {
        connectors_.erase(it);
        found = true;
        break;
      }
    }
  }
  unsubscribeInterfaces(connector_id);
  return found ? RTC_OK : BAD_PARAMETER;
}

ReturnCode_t InPortSink::put(const CORBA::Any& sample) {
  return inport_.put(sample) ? RTC_OK : BAD_PARAMETER;
}

DataInPort::DataInPort(const char* name, InPortBase& inport)
    : PortBase(name), inport_(inport), sink_(inport) {}

DataInPort::~DataInPort() { deactivate(); }

void DataInPort::deactivateServants() { deactivateServant(&sink_); }

void DataInPort::activateServants(PortableServer::POA_ptr poa) {
  PortableServer::ObjectId_var id = poa->activate_object(&sink_);
  CORBA::Object_var obj = poa->id_to_reference(id);
  sinkRef_ = ::RTC::DataInPortService::_narrow(obj);
}

ReturnCode_t DataInPort::publishInterfaces(ConnectorProfile& cp) {
  if (CORBA::is_nil(sinkRef_)) return PRECONDITION_NOT_MET;
  CORBA::String_var ior = Manager::instance().getORB()->object_to_string(sinkRef_);
  setProperty(cp.properties, "dataport.data_type", inport_.dataType());
  setProperty(cp.properties, "dataport.inport_ref", ior.in());
  return RTC_OK;
}

ReturnCode_t DataInPort::subscribeInterfaces(const ConnectorProfile&) { return RTC_OK; }

void DataInPort::unsubscribeInterfaces(const std::string&) {}

DataOutPort::DataOutPort(const char* name, OutPortBase& outport)
    : PortBase(name), outport_(outport) {}

DataOutPort::~DataOutPort() { deactivate(); }

ReturnCode_t DataOutPort::publishInterfaces(ConnectorProfile&) { return RTC_OK; }

ReturnCode_t DataOutPort::subscribeInterfaces(const ConnectorProfile& cp) {
  std::string type = findProperty(cp.properties, "dataport.data_type");
  std::string ior = findProperty(cp.properties, "dataport.inport_ref");
  if (ior.empty() || type != outport_.dataType()) return BAD_PARAMETER;
  try {
    CORBA::Object_var obj = Manager::instance().getORB()->string_to_object(ior.c_str());
    DataInPortService_var target = ::RTC::DataInPortService::_narrow(obj);
    if (CORBA::is_nil(target)) return BAD_PARAMETER;
    outport_.addTarget(cp.connector_id.in(), target);
  } catch (const CORBA::Exception&) {
    return BAD_PARAMETER;
  }
  return RTC_OK;
}

void DataOutPort::unsubscribeInterfaces(const std::string& connectorId) {
  outport_.removeTarget(connectorId);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

OutPortBase::~OutPortBase() = default;

void OutPortBase::addTarget(const std::string& connectorId, DataInPortService_ptr target) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_[connectorId] = ::RTC::DataInPortService::_duplicate(target);
}

void OutPortBase::removeTarget(const std::string& connectorId) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.erase(connectorId);
}

size_t OutPortBase::targetCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_.size();
}

bool OutPortBase::push(const CORBA::Any& sample) {
  std::vector<DataInPortService_var> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : targets_)
      targets.push_back(::RTC::DataInPortService::_duplicate(t.second.in()));
  }
  bool ok = true;
  for (auto& t : targets) {
    try {
      if (t->put(sample) != RTC_OK) ok = false;
    } catch (const CORBA::Exception&) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace RTC
