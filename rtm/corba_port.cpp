/*
 * Implements the CorbaPort hooks that PortBase drives. Provider servants are activated in the POA,
 * and their references are published under two profile keys. Consumers receive the references read
 * back from a connection's profile. One mutex guards both lists, and each consumer remembers which
 * connector supplied its reference.
 */
#include "rtm/corba_port.h"

#include <omniORB4/omniORB.h>

#include "rtm/manager.h"

namespace RTC {

// Round-trips through the stringified IOR to get a reference of its own, so the timeout set here
// stays off other references to the object; a nil input returns nil.
CORBA::Object_ptr boundedObjectRef(CORBA::Object_ptr obj) {
  if (CORBA::is_nil(obj)) return CORBA::Object::_nil();
  CORBA::ORB_var orb = Manager::instance().getORB();
  CORBA::String_var ior = orb->object_to_string(obj);
  CORBA::Object_var bounded = orb->string_to_object(ior);
  omniORB::setClientCallTimeout(bounded, partnerTimeoutMs());
  return bounded._retn();
}

CorbaPort::CorbaPort(const char* name) : PortBase(name) {}

CorbaPort::~CorbaPort() { deactivate(); }

void CorbaPort::deactivateServants() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : providers_) {
    // Only activated providers (non-nil ref) are deactivated; clearing ref lets activateServants
    // activate them again.
    if (!CORBA::is_nil(p.ref)) deactivateServant(p.servant);
    p.ref = CORBA::Object::_nil();
  }
}

bool CorbaPort::registerProvider(const char* instance_name, const char* type_name,
                                 PortableServer::ServantBase& provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : providers_)
    if (p.instance == instance_name) return false;
  providers_.push_back(Provider{instance_name, type_name, &provider, CORBA::Object::_nil()});
  // On an inactive port, activation waits for activateServants.
  if (isActive()) activateProvider(providers_.back());
  return true;
}

bool CorbaPort::registerConsumer(const char* instance_name, const char* type_name,
                                 CorbaConsumerBase& consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : consumers_)
    if (c.instance == instance_name) return false;
  consumers_.push_back(Consumer{instance_name, type_name, &consumer, ""});
  return true;
}

void CorbaPort::activateProvider(Provider& p) {
  PortableServer::ObjectId_var id = poa_->activate_object(p.servant);
  p.ref = poa_->id_to_reference(id);
}

void CorbaPort::activateServants(PortableServer::POA_ptr) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : providers_)
    if (CORBA::is_nil(p.ref)) activateProvider(p);
}

void CorbaPort::describeInterfaces(PortInterfaceProfileList& list) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CORBA::ULong n = 0;
  // Sized for both lists; providers fill the first entries, consumers the rest, with n as the
  // running index.
  list.length(static_cast<CORBA::ULong>(providers_.size() + consumers_.size()));
  for (const auto& p : providers_) {
    list[n].instance_name = p.instance.c_str();
    list[n].type_name = p.type.c_str();
    list[n++].polarity = PROVIDED;
  }
  for (const auto& c : consumers_) {
    list[n].instance_name = c.instance.c_str();
    list[n].type_name = c.type.c_str();
    list[n++].polarity = REQUIRED;
  }
}

ReturnCode_t CorbaPort::publishInterfaces(ConnectorProfile& cp) {
  CORBA::ORB_var orb = Manager::instance().getORB();
  // The long form names the component; a port of no component publishes the short one only.
  const std::string owner = ownerInstance();
  const std::string prefix = owner + ".port." + getName() + ".provided.";
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : providers_) {
    // An unactivated provider fails the publish, but properties already set for earlier providers
    // stay in cp.
    if (CORBA::is_nil(p.ref)) return PRECONDITION_NOT_MET;
    CORBA::String_var ior = orb->object_to_string(p.ref);
    // Owner "cam0", port "svc", type "Info", instance "i" gives the keys
    // "cam0.port.svc.provided.Info.i" and "port.Info.i".
    if (!owner.empty()) setProperty(cp.properties, prefix + p.type + "." + p.instance, ior.in());
    setProperty(cp.properties, "port." + p.type + "." + p.instance, ior.in());
  }
  return RTC_OK;
}

ReturnCode_t CorbaPort::subscribeInterfaces(const ConnectorProfile& cp) {
  CORBA::ORB_var orb = Manager::instance().getORB();
  const std::string prefix = ownerInstance() + ".port." + getName() + ".required.";
  const std::string id = cp.connector_id.in();
  // What each consumer is to take; the references are checked without the port's lock, since
  // that may ask the provider (which need not answer at once, or at all).
  struct Offer {
    CorbaConsumerBase* consumer;
    std::string ior;
    CORBA::Object_var object;
  };
  std::vector<Offer> offers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : consumers_) {
      const std::string name = c.type + "." + c.instance;
      std::string key = "port." + name;
      // This key holds the name of another key: the value "port.Other.x" makes the consumer take
      // the IOR stored under "port.Other.x".
      if (hasProperty(cp.properties, prefix + name))
        key = findProperty(cp.properties, prefix + name);
      std::string ior = findProperty(cp.properties, key);
      // "nil" and "null" leave the consumer as it is, and so does a provider that is missing.
      if (ior.empty() || ior == "nil" || ior == "null") continue;
      if (ior.rfind("IOR:", 0) != 0) return BAD_PARAMETER;
      offers.push_back(Offer{c.consumer, ior, CORBA::Object::_nil()});
    }
  }
  // Runs without mutex_, because string_to_object and isOfType may call the remote object; any
  // refusal returns before a consumer is changed.
  for (auto& o : offers) {
    try {
      o.object = orb->string_to_object(o.ior.c_str());
      if (!o.consumer->isOfType(o.object)) return BAD_PARAMETER;
    } catch (const CORBA::Exception&) {
      return BAD_PARAMETER;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& o : offers) {
    for (auto& c : consumers_) {
      // connectorId records this connection, so only its teardown releases the reference.
      if (c.consumer != o.consumer) continue;
      c.consumer->storeObject(o.object);
      c.connectorId = id;
    }
  }
  return RTC_OK;
}

void CorbaPort::unsubscribeInterfaces(const std::string& connectorId) {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseConsumers(connectorId);
}

void CorbaPort::releaseConsumers(const std::string& connectorId) {
  for (auto& c : consumers_) {
    // An empty id never matches. A reference a later connection replaced is left alone when an
    // earlier connection is torn down.
    if (!c.connectorId.empty() && c.connectorId == connectorId) {
      c.consumer->releaseObject();
      c.connectorId.clear();
    }
  }
}

}  // namespace RTC
