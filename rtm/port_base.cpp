#include "rtm/port_base.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <omniORB4/omniORB.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include "rtm/logger.h"
#include "rtm/manager.h"

namespace RTC {

const char* const kEndianKey = "dataport.serializer.cdr.endian";
const char* const kInterfaceTypeKey = "dataport.interface_type";
const char* const kDataflowTypeKey = "dataport.dataflow_type";
const char* const kSubscriptionTypeKey = "dataport.subscription_type";
const char* const kInportIorKey = "dataport.corba_cdr.inport_ior";
const char* const kInportRefKey = "dataport.corba_cdr.inport_ref";
const char* const kPortTypeKey = "port.port_type";
const char* const kDataTypeKey = "dataport.data_type";

namespace {

const char* const kAllowDuplicateKey = "dataport.allow_dup_connection";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// First element of a comma-separated list, trimmed and in lower case.
std::string firstElement(const std::string& list) {
  return lower(trim(list.substr(0, list.find(','))));
}

// "IDL:RTC/TimedDoubleSeq:1.0", "RTC::TimedDoubleSeq" and "TimedDoubleSeq" all name the same type.
std::string shortTypeName(const std::string& type) {
  std::string s = type;
  if (s.rfind("IDL:", 0) == 0) {
    s = s.substr(4);
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) s.resize(colon);
  }
  size_t cut = std::max(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1,
                        s.rfind("::") == std::string::npos ? 0 : s.rfind("::") + 2);
  return s.substr(cut);
}

// What a data connection asks for, checked the way every data port checks it.
struct DataConnection {
  bool littleEndian = true;
  PublisherOptions publisher;
};

// A whole number that is all of `text` (after trimming).
bool parseWhole(const std::string& text, long long& value) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// An out-port's own setting: "dataport.outport.<key>" overrides "dataport.<key>".
bool outPortSetting(const NVList& props, const std::string& key, std::string& value) {
  for (const char* prefix : {"dataport.outport.", "dataport."}) {
    if (hasProperty(props, prefix + key)) {
      value = findProperty(props, prefix + key);
      return true;
    }
  }
  return false;
}

// The subscription types of the standard, with their aliases ("block" is "flush", "nonblock" is
// "new"); false for any other.
bool parseSubscription(const std::string& text, Subscription& out) {
  const std::string sub = lower(trim(text));
  if (sub.empty() || sub == "flush" || sub == "block") {
    out = Subscription::Flush;
  } else if (sub == "new" || sub == "nonblock") {
    out = Subscription::New;
  } else if (sub == "periodic") {
    out = Subscription::Periodic;
  } else {
    return false;
  }
  return true;
}

// How an out-port connection schedules its deliveries (rtm/README.md, Publishers): the push
// policy and the buffer as the standard's out-ports read them; a push rate outside the range is
// refused.
ReturnCode_t parsePublisher(const NVList& props, PublisherOptions& out) {
  std::string text;
  if (outPortSetting(props, "publisher.push_policy", text)) {
    const std::string policy = lower(trim(text));
    out.pushPolicy = policy == "all"    ? PushPolicy::All
                     : policy == "fifo" ? PushPolicy::Fifo
                     : policy == "skip" ? PushPolicy::Skip
                                        : PushPolicy::New;  // also for an unknown value
  }
  long long whole = 0;
  if (outPortSetting(props, "publisher.skip_count", text) && parseWhole(text, whole) && whole > 0)
    out.skipCount = static_cast<long>(std::min<long long>(whole, 1L << 30));
  if (outPortSetting(props, "buffer.length", text) && parseWhole(text, whole) && whole > 0)
    out.bufferLength = static_cast<size_t>(
        std::min<long long>(whole, static_cast<long long>(PublisherOptions::kMaxBufferLength)));
  if (outPortSetting(props, "buffer.write.full_policy", text)) {
    const std::string policy = lower(trim(text));
    out.fullPolicy =
        policy == "do_nothing" || policy == "block" ? FullPolicy::DoNothing : FullPolicy::Overwrite;
  }
  if (outPortSetting(props, "publisher.push_rate", text) ||
      outPortSetting(props, "push_rate", text)) {
    const std::string t = trim(text);
    char* end = nullptr;
    const double rate = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0' || !std::isfinite(rate) ||
        rate < PublisherOptions::kMinPushRate || rate > PublisherOptions::kMaxPushRate)
      return BAD_PARAMETER;
    out.pushRate = rate;
  }
  return out.validate().empty() ? RTC_OK : BAD_PARAMETER;
}

ReturnCode_t parseDataConnection(const NVList& props, const std::string& dataType, bool outPort,
                                 DataConnection& out) {
  const std::string flow = lower(trim(findProperty(props, kDataflowTypeKey, "push")));
  if (flow != "push") return BAD_PARAMETER;  // "pull" is not offered
  const std::string itf = lower(trim(findProperty(props, kInterfaceTypeKey, "corba_cdr")));
  if (itf != "corba_cdr") return BAD_PARAMETER;
  if (hasProperty(props, kEndianKey)) {
    const std::string order = firstElement(findProperty(props, kEndianKey));
    if (order != "little" && order != "big") return UNSUPPORTED;
    out.littleEndian = order == "little";
  }
  out.publisher.littleEndian = out.littleEndian;
  if (!parseSubscription(findProperty(props, kSubscriptionTypeKey, "flush"),
                         out.publisher.subscription))
    return BAD_PARAMETER;
  // Tools may name the sample type in the profile; the peer's own ports do not.
  if (hasProperty(props, kDataTypeKey) &&
      shortTypeName(findProperty(props, kDataTypeKey)) != shortTypeName(dataType))
    return BAD_PARAMETER;
  return outPort ? parsePublisher(props, out.publisher) : RTC_OK;
}

// Common data port properties after "port.port_type" and "dataport.data_type".
void dataPortProperties(NVList& p, const std::string& dataType, const char* subscription,
                        bool outPort) {
  setProperty(p, kDataTypeKey, dataType);
  setProperty(p, kSubscriptionTypeKey, subscription);
  if (outPort) setProperty(p, "dataport.io_mode", subscription);
  setProperty(p, "dataport.marshaling_types", "cdr");
  setProperty(p, kDataflowTypeKey, "push");
  setProperty(p, kInterfaceTypeKey, "corba_cdr");
  setProperty(p, "dataport.interface_option.corba_cdr", "");
  setProperty(p, "data_type", dataType);
}

}  // namespace

std::string findProperty(const NVList& properties, const std::string& name,
                         const std::string& def) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    if (name != properties[i].name.in()) continue;
    const char* text = nullptr;
    if (properties[i].value >>= text) return text != nullptr ? text : "";
    return def;
  }
  return def;
}

bool hasProperty(const NVList& properties, const std::string& name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i)
    if (name == properties[i].name.in()) return true;
  return false;
}

void setProperty(NVList& properties, const std::string& name, const CORBA::Any& value) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    if (name == properties[i].name.in()) {
      properties[i].value = value;
      return;
    }
  }
  CORBA::ULong n = properties.length();
  properties.length(n + 1);
  properties[n].name = name.c_str();
  properties[n].value = value;
}

void setProperty(NVList& properties, const std::string& name, const std::string& value) {
  CORBA::Any any;
  any <<= value.c_str();
  setProperty(properties, name, any);
}

ConnectorProfile connectorProfile(const std::string& name,
                                  const std::vector<PortService_ptr>& ports,
                                  const PropertyList& properties, const std::string& id) {
  ConnectorProfile cp;
  cp.name = name.c_str();
  cp.connector_id = id.c_str();
  cp.ports.length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i)
    cp.ports[static_cast<CORBA::ULong>(i)] = PortService::_duplicate(ports[i]);
  for (const auto& p : properties) setProperty(cp.properties, p.first, p.second);
  return cp;
}

PropertyList dataPortProperties(const std::string& subscription) {
  PropertyList p = {{kDataflowTypeKey, "push"}, {kInterfaceTypeKey, "corba_cdr"}};
  if (!subscription.empty()) p.emplace_back(kSubscriptionTypeKey, subscription);
  return p;
}

std::string newUuid() {
  static std::mutex mutex;
  static std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  unsigned long long hi, lo;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hi = generator();
    lo = generator();
  }
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", hi >> 32,
                (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
  return buf;
}

// --- PortBase -----------------------------------------------------------------------------

PortBase::PortBase(const char* name) : name_(name) {}

PortBase::~PortBase() { deactivate(); }

std::string PortBase::getProfileName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownerInstance_.empty() ? name_ : ownerInstance_ + "." + name_;
}

std::string PortBase::ownerInstance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownerInstance_;
}

void PortBase::setOwner(RTObject_ptr owner, const std::string& instanceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = ::RTC::RTObject::_duplicate(owner);
  ownerInstance_ = instanceName;
}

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

bool PortBase::isSelf(PortService_ptr port) const {
  if (CORBA::is_nil(port) || CORBA::is_nil(ref_)) return false;
  try {
    return port->_is_equivalent(ref_);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

CORBA::ULong PortBase::indexOf(const PortServiceList& ports) const {
  for (CORBA::ULong i = 0; i < ports.length(); ++i)
    if (isSelf(ports[i])) return i;
  return ports.length();
}

bool PortBase::knownLocked(const std::string& connectorId) const {
  for (const auto& c : connectors_)
    if (connectorId == c.connector_id.in()) return true;
  for (const auto& a : attempts_)
    if (a.id == connectorId) return true;
  return false;
}

unsigned long partnerTimeoutMs() {
  const unsigned long callTimeout = std::strtoul(
      Manager::instance().getConfig().getProperty("corba.call_timeout", "60000").c_str(), nullptr,
      10);
  return callTimeout > 0 ? std::min(callTimeout, PortBase::kPartnerTimeoutMs)
                         : PortBase::kPartnerTimeoutMs;
}

namespace {

bool samePort(PortService_ptr a, PortService_ptr b) {
  if (CORBA::is_nil(a) || CORBA::is_nil(b)) return CORBA::is_nil(a) && CORBA::is_nil(b);
  try {
    return a->_is_equivalent(b);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// A port that names itself twice in the list would forward the profile to itself without end.
bool namesAPortTwice(const PortServiceList& ports) {
  for (CORBA::ULong i = 0; i < ports.length(); ++i)
    for (CORBA::ULong j = i + 1; j < ports.length(); ++j)
      if (!CORBA::is_nil(ports[i]) && samePort(ports[i], ports[j])) return true;
  return false;
}

}  // namespace

PortService_ptr boundedPortRef(PortService_ptr port) {
  if (CORBA::is_nil(port)) return PortService::_nil();
  try {
    // A reference of its own, so that the time-out is not the one of the caller's reference.
    CORBA::ORB_var orb = Manager::instance().getORB();
    CORBA::String_var ior = orb->object_to_string(port);
    CORBA::Object_var obj = orb->string_to_object(ior);
    PortService_var bounded = PortService::_unchecked_narrow(obj);
    omniORB::setClientCallTimeout(bounded, partnerTimeoutMs());
    return bounded._retn();
  } catch (const CORBA::Exception&) {
    return PortService::_duplicate(port);
  }
}

size_t marshalledBytes(const ConnectorProfile& profile) {
  try {
    cdrMemoryStream stream;
    profile >>= stream;
    return stream.bufSize();
  } catch (const CORBA::Exception&) {
    return std::numeric_limits<size_t>::max();
  }
}

bool samePorts(const PortServiceList& a, const PortServiceList& b) {
  if (a.length() != b.length()) return false;
  for (CORBA::ULong i = 0; i < a.length(); ++i)
    if (!samePort(a[i], b[i])) return false;
  return true;
}

void PortBase::reportOversized(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (oversizeReported_) return;
    oversizeReported_ = true;
  }
  LogLine(LogLevel::Warn) << "RTC: " << getProfileName() << ": a connector profile of " << bytes
                          << " bytes is refused (at most " << kMaxProfileBytes
                          << "); such connections are refused with OUT_OF_RESOURCES";
}

ReturnCode_t PortBase::checkProfile(const ConnectorProfile& cp, CORBA::ULong& self) {
  self = indexOf(cp.ports);
  if (self == cp.ports.length() || namesAPortTwice(cp.ports)) return BAD_PARAMETER;
  const size_t bytes = marshalledBytes(cp);
  if (bytes > kMaxProfileBytes) {
    reportOversized(bytes);
    return OUT_OF_RESOURCES;
  }
  return RTC_OK;
}

PortProfile* PortBase::localProfile() {
  PortProfile_var prof = new PortProfile;
  prof->name = getProfileName().c_str();
  describeInterfaces(prof->interfaces);
  prof->port_ref = ::RTC::PortService::_duplicate(ref_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prof->connector_profiles.length(static_cast<CORBA::ULong>(connectors_.size()));
    for (size_t i = 0; i < connectors_.size(); ++i)
      prof->connector_profiles[static_cast<CORBA::ULong>(i)] = connectors_[i];
    prof->owner = ::RTC::RTObject::_duplicate(owner_);
  }
  setProperty(prof->properties, kPortTypeKey, portType());
  describeProperties(prof->properties);
  return prof._retn();
}

PortProfile* PortBase::get_port_profile() {
  dropDeadConnections();
  return localProfile();
}

ConnectorProfileList* PortBase::get_connector_profiles() {
  dropDeadConnections();
  return localConnectorProfiles();
}

ConnectorProfileList* PortBase::localConnectorProfiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectorProfileList_var list = new ConnectorProfileList;
  list->length(static_cast<CORBA::ULong>(connectors_.size()));
  for (size_t i = 0; i < connectors_.size(); ++i)
    list[static_cast<CORBA::ULong>(i)] = connectors_[i];
  return list._retn();
}

ConnectorProfile* PortBase::get_connector_profile(const char* connector_id) {
  dropDeadConnections();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : connectors_)
    if (std::string(connector_id) == c.connector_id.in()) return new ConnectorProfile(c);
  // An unknown id gives an all-empty profile.
  ConnectorProfile_var empty = new ConnectorProfile;
  empty->name = "";
  empty->connector_id = "";
  return empty._retn();
}

void PortBase::dropDeadConnections() {
  std::vector<ConnectorProfile> stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = connectors_;
  }
  // Each partner is asked once, and the whole pass is bounded: partners that stopped answering
  // cost at most two partner time-outs, however many connections they hold.
  struct Answer {
    PortService_ptr port;
    bool dead;
  };
  std::vector<Answer> answers;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * partnerTimeoutMs());
  auto isDead = [&](PortService_ptr port) {
    for (const auto& a : answers)
      if (samePort(a.port, port)) return a.dead;
    bool dead = false;
    if (std::chrono::steady_clock::now() < deadline) {
      // A connection failure is tried once more: it may be a connection the peer just closed.
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          dead = port->_non_existent();
          break;
        } catch (const CORBA::TIMEOUT&) {
          // There, but busy: a partner that is slow to answer keeps its connections.
          dead = false;
          break;
        } catch (const CORBA::COMM_FAILURE&) {
          dead = true;
        } catch (const CORBA::Exception&) {
          dead = true;
          break;
        }
      }
    }
    answers.push_back(Answer{port, dead});
    return dead;
  };
  for (const auto& c : stored) {
    bool dead = false;
    for (CORBA::ULong i = 0; i < c.ports.length() && !dead; ++i) {
      if (isSelf(c.ports[i])) continue;
      dead = CORBA::is_nil(c.ports[i]) || isDead(c.ports[i]);
    }
    if (dead) disconnect(c.connector_id.in());
  }
}

ReturnCode_t PortBase::connect(ConnectorProfile& cp) {
  if (cp.ports.length() == 0) return BAD_PARAMETER;
  CORBA::ULong self = 0;
  ReturnCode_t rc = checkProfile(cp, self);
  if (rc != RTC_OK) return rc;
  if (isDataPort() && !hasProperty(cp.properties, kEndianKey))
    setProperty(cp.properties, kEndianKey, "little,big");
  std::string id = cp.connector_id.in();
  if (id.empty()) {
    id = newUuid();
    cp.connector_id = id.c_str();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    if (knownLocked(id)) return PRECONDITION_NOT_MET;
  }
  const PortServiceList ports = cp.ports;
  try {
    if (self == 0) {
      rc = notify_connect(cp);
    } else {
      PortService_var first = boundedPortRef(cp.ports[0]);
      rc = CORBA::is_nil(first) ? BAD_PARAMETER : first->notify_connect(cp);
    }
  } catch (const CORBA::Exception&) {
    rc = BAD_PARAMETER;
  }
  // The profile must come back as the one that was sent: the same id, the same ports.
  if (rc == RTC_OK && (id != cp.connector_id.in() || !samePorts(ports, cp.ports)))
    rc = BAD_PARAMETER;
  if (rc != RTC_OK) {
    cp.connector_id = id.c_str();
    cp.ports = ports;
    rollBack(id, ports);
  }
  return rc;
}

void PortBase::rollBack(const std::string& id, const PortServiceList& ports) {
  for (CORBA::ULong i = 0; i < ports.length(); ++i) {
    if (CORBA::is_nil(ports[i])) continue;
    if (isSelf(ports[i])) {
      bool stored = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& a : attempts_)
          if (a.id == id && samePorts(a.ports, ports)) a.cancelled = true;
        for (const auto& c : connectors_)
          if (id == c.connector_id.in() && samePorts(c.ports, ports)) stored = true;
      }
      if (stored) notify_disconnect(id.c_str());
      continue;
    }
    // Only a port that holds the id as this attempt made it lets go: a connection of that id
    // between other ports is someone else's and stays.
    try {
      PortService_var port = boundedPortRef(ports[i]);
      ConnectorProfile_var held = port->get_connector_profile(id.c_str());
      if (id == held->connector_id.in() && samePorts(held->ports, ports))
        port->notify_disconnect(id.c_str());
    } catch (const CORBA::Exception&) {
      // Gone or not answering: nothing of this attempt to take back there.
    }
  }
}

ReturnCode_t PortBase::reserve(const ConnectorProfile& cp, CORBA::ULong self) {
  const std::string id = cp.connector_id.in();
  const bool allowDuplicate = lower(findProperty(cp.properties, kAllowDuplicateKey)) == "yes";
  // Two rounds at most: a connection to the same partner that the partner does not know (left
  // over from an attempt whose reply it never saw) is dropped and the check made again.
  for (int round = 0; round < 2; ++round) {
    std::vector<ConnectorProfile> conflicts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (knownLocked(id)) return PRECONDITION_NOT_MET;
      if (connectors_.size() + attempts_.size() >= kMaxConnections) return RTC_ERROR;
      if (!allowDuplicate) {
        // A second connection to a port this one is connected to already (or connecting to) is
        // refused.
        auto sharesAPartner = [&](const PortServiceList& ports) {
          for (CORBA::ULong i = 0; i < ports.length(); ++i) {
            if (CORBA::is_nil(ports[i]) || isSelf(ports[i])) continue;
            for (CORBA::ULong j = 0; j < cp.ports.length(); ++j)
              if (j != self && samePort(ports[i], cp.ports[j])) return true;
          }
          return false;
        };
        for (const auto& a : attempts_)
          if (sharesAPartner(a.ports)) return PRECONDITION_NOT_MET;
        for (const auto& c : connectors_)
          if (sharesAPartner(c.ports)) conflicts.push_back(c);
      }
      if (conflicts.empty()) {
        attempts_.push_back(Attempt{id, cp.ports, false});
        return RTC_OK;
      }
    }
    if (round > 0) return PRECONDITION_NOT_MET;
    for (const auto& c : conflicts) {
      // A connection younger than an attempt may just not be stored by all its ports yet: it
      // is never taken for one left over.
      bool stale = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto since = storedSince_.find(c.connector_id.in());
        if (since == storedSince_.end() || std::chrono::steady_clock::now() - since->second <
                                               std::chrono::milliseconds(2 * partnerTimeoutMs()))
          return PRECONDITION_NOT_MET;
      }
      for (CORBA::ULong i = 0; i < c.ports.length() && !stale; ++i) {
        if (CORBA::is_nil(c.ports[i]) || isSelf(c.ports[i])) continue;
        try {
          ConnectorProfile_var held = c.ports[i]->get_connector_profile(c.connector_id);
          stale = std::string(held->connector_id.in()).empty();
        } catch (const CORBA::Exception&) {
        }
      }
      if (!stale) return PRECONDITION_NOT_MET;
      notify_disconnect(c.connector_id.in());
    }
  }
  return PRECONDITION_NOT_MET;
}

void PortBase::release(const std::string& connectorId) {
  std::lock_guard<std::mutex> lock(mutex_);
  attempts_.erase(std::remove_if(attempts_.begin(), attempts_.end(),
                                 [&](const Attempt& a) { return a.id == connectorId; }),
                  attempts_.end());
}

ReturnCode_t PortBase::notify_connect(ConnectorProfile& cp) {
  const std::string id = cp.connector_id.in();
  if (id.empty()) return BAD_PARAMETER;
  CORBA::ULong self = 0;
  ReturnCode_t rc = checkProfile(cp, self);
  if (rc != RTC_OK) return rc;

  dropDeadConnections();
  // The id and the slot are taken before anything else happens: a second attempt with the same
  // id, or more attempts than slots, are refused while this one is under way.
  rc = reserve(cp, self);
  if (rc != RTC_OK) return rc;
  struct Reservation {
    PortBase* port;
    std::string id;
    ~Reservation() { port->release(id); }
  } reservation{this, id};

  rc = publishInterfaces(cp);
  if (rc != RTC_OK) {
    unsubscribeInterfaces(id);
    return rc;
  }
  const PortServiceList ports = cp.ports;
  const bool forwarded = self + 1 < ports.length();
  if (forwarded) {
    try {
      PortService_var next = boundedPortRef(ports[self + 1]);
      rc = CORBA::is_nil(next) ? BAD_PARAMETER : next->notify_connect(cp);
    } catch (const CORBA::Exception&) {
      rc = RTC_ERROR;
    }
    // The later ports may add keys, nothing else: a profile that comes back with another id or
    // other ports (which would take over another connection) is refused, and so is one that grew
    // too large.
    if (rc == RTC_OK && (id != cp.connector_id.in() || !samePorts(ports, cp.ports))) {
      rc = BAD_PARAMETER;
    } else if (rc == RTC_OK && marshalledBytes(cp) > kMaxProfileBytes) {
      reportOversized(marshalledBytes(cp));
      rc = OUT_OF_RESOURCES;
    }
    if (rc != RTC_OK) {
      unsubscribeInterfaces(id);
      cp.connector_id = id.c_str();
      cp.ports = ports;
      return rc;
    }
  }
  rc = subscribeInterfaces(cp);
  if (rc != RTC_OK) {
    unsubscribeInterfaces(id);
    if (forwarded) forwardDisconnect(cp, self + 1);
    return rc;
  }
  // A partner that stops answering holds up a liveness check or a disconnect only briefly.
  ConnectorProfile stored = cp;
  for (CORBA::ULong i = 0; i < stored.ports.length(); ++i) {
    if (i == self || CORBA::is_nil(stored.ports[i])) continue;
    stored.ports[i] = boundedPortRef(stored.ports[i]);
  }
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto attempt = std::find_if(attempts_.begin(), attempts_.end(),
                                [&](const Attempt& a) { return a.id == id; });
    if (attempt != attempts_.end()) {
      cancelled = attempt->cancelled;
      attempts_.erase(attempt);
    }
    if (!cancelled) {
      connectors_.push_back(stored);
      storedSince_[id] = std::chrono::steady_clock::now();
    }
  }
  if (cancelled) {
    // Disconnected while it was being made: it is not kept.
    unsubscribeInterfaces(id);
    if (forwarded) forwardDisconnect(cp, self + 1);
    return RTC_ERROR;
  }
  return RTC_OK;
}

ReturnCode_t PortBase::forwardDisconnect(const ConnectorProfile& cp, CORBA::ULong from) {
  for (CORBA::ULong i = from; i < cp.ports.length(); ++i) {
    if (CORBA::is_nil(cp.ports[i])) continue;
    try {
      PortService_var port = boundedPortRef(cp.ports[i]);
      return port->notify_disconnect(cp.connector_id);
    } catch (const CORBA::Exception&) {
      // Gone: the next port is told instead.
    }
  }
  return RTC_OK;
}

ReturnCode_t PortBase::notify_disconnect(const char* connector_id) {
  ConnectorProfile cp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(connectors_.begin(), connectors_.end(), [&](const ConnectorProfile& c) {
      return std::string(connector_id) == c.connector_id.in();
    });
    if (it == connectors_.end()) {
      // A connection still being made is not kept when it is done.
      for (auto& a : attempts_) {
        if (a.id == connector_id) {
          a.cancelled = true;
          return RTC_OK;
        }
      }
      return BAD_PARAMETER;
    }
    cp = *it;
    connectors_.erase(it);
    storedSince_.erase(connector_id);
  }
  unsubscribeInterfaces(connector_id);
  const CORBA::ULong self = indexOf(cp.ports);
  return self < cp.ports.length() ? forwardDisconnect(cp, self + 1) : RTC_OK;
}

ReturnCode_t PortBase::disconnect(const char* connector_id) {
  ConnectorProfile cp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(connectors_.begin(), connectors_.end(), [&](const ConnectorProfile& c) {
      return std::string(connector_id) == c.connector_id.in();
    });
    if (it == connectors_.end()) return BAD_PARAMETER;
    cp = *it;
  }
  ReturnCode_t rc = forwardDisconnect(cp, 0);
  bool stillHere;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stillHere = std::any_of(connectors_.begin(), connectors_.end(), [&](const ConnectorProfile& c) {
      return std::string(connector_id) == c.connector_id.in();
    });
  }
  // The chain did not reach this port (a port before it was gone or did not know the id).
  if (stillHere) {
    notify_disconnect(connector_id);
    rc = RTC_OK;
  }
  return rc;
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

// --- data in-port -------------------------------------------------------------------------

OpenRTM::PortStatus InPortCdrSink::put(const OpenRTM::CdrData& data) {
  return inport_.putCdr(data.get_buffer(), data.length(), little_);
}

DataInPort::DataInPort(const char* name, InPortBase& inport) : PortBase(name), inport_(inport) {}

DataInPort::~DataInPort() { deactivate(); }

void DataInPort::describeProperties(NVList& p) const {
  dataPortProperties(p, inport_.dataType(), "Any", false);
}

void DataInPort::deactivateServants() {
  std::map<std::string, std::unique_ptr<InPortCdrSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks.swap(sinks_);
  }
  for (auto& s : sinks) deactivateServant(s.second.get());
}

ReturnCode_t DataInPort::publishInterfaces(ConnectorProfile& cp) {
  DataConnection conn;
  ReturnCode_t rc = parseDataConnection(cp.properties, inport_.dataType(), false, conn);
  if (rc != RTC_OK) return rc;
  if (CORBA::is_nil(poa_)) return PRECONDITION_NOT_MET;
  {
    // One sink per connection; the sink of a connection that works is never replaced.
    std::lock_guard<std::mutex> lock(sinksMutex_);
    if (sinks_.count(cp.connector_id.in()) != 0) return PRECONDITION_NOT_MET;
  }
  auto sink = std::make_unique<InPortCdrSink>(inport_, conn.littleEndian);
  OpenRTM::InPortCdr_var ref;
  CORBA::String_var ior;
  try {
    PortableServer::ObjectId_var oid = poa_->activate_object(sink.get());
    CORBA::Object_var obj = poa_->id_to_reference(oid);
    ref = OpenRTM::InPortCdr::_narrow(obj);
    CORBA::ORB_var orb = Manager::instance().getORB();
    ior = orb->object_to_string(ref);
  } catch (const CORBA::Exception&) {
    deactivateServant(sink.get());
    return RTC_ERROR;
  }
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks_.emplace(cp.connector_id.in(), std::move(sink));
  }
  setProperty(cp.properties, "dataport.inport", "");
  setProperty(cp.properties, kInportIorKey, ior.in());
  // The copying insertion: the any takes a reference of its own (a _duplicate handed to it here
  // would never be released, and with it the sink's object entry, for every connection made).
  CORBA::Any refAny;
  refAny <<= ref.in();
  setProperty(cp.properties, kInportRefKey, refAny);
  return RTC_OK;
}

ReturnCode_t DataInPort::subscribeInterfaces(const ConnectorProfile&) { return RTC_OK; }

void DataInPort::unsubscribeInterfaces(const std::string& connectorId) {
  std::unique_ptr<InPortCdrSink> sink;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    auto it = sinks_.find(connectorId);
    if (it == sinks_.end()) return;
    sink = std::move(it->second);
    sinks_.erase(it);
  }
  // Later puts on the old sink raise OBJECT_NOT_EXIST.
  deactivateServant(sink.get());
}

// --- data out-port ------------------------------------------------------------------------

DataOutPort::DataOutPort(const char* name, OutPortBase& outport)
    : PortBase(name), outport_(outport) {}

DataOutPort::~DataOutPort() { deactivate(); }

void DataOutPort::describeProperties(NVList& p) const {
  dataPortProperties(p, outport_.dataType(), "block,flush,new,nonblock,periodic", true);
}

ReturnCode_t DataOutPort::publishInterfaces(ConnectorProfile& cp) {
  DataConnection conn;
  ReturnCode_t rc = parseDataConnection(cp.properties, outport_.dataType(), true, conn);
  if (rc != RTC_OK) return rc;
  setProperty(cp.properties, "dataport.outport", "");
  return RTC_OK;
}

ReturnCode_t DataOutPort::subscribeInterfaces(const ConnectorProfile& cp) {
  DataConnection conn;
  ReturnCode_t rc = parseDataConnection(cp.properties, outport_.dataType(), true, conn);
  if (rc != RTC_OK) return rc;
  // The sink's stringified reference first, else the reference itself.
  CORBA::Object_var obj;
  try {
    const std::string ior = findProperty(cp.properties, kInportIorKey);
    if (ior.rfind("IOR:", 0) == 0) {
      CORBA::ORB_var orb = Manager::instance().getORB();
      obj = orb->string_to_object(ior.c_str());
    } else {
      for (CORBA::ULong i = 0; i < cp.properties.length(); ++i) {
        if (std::string(kInportRefKey) != cp.properties[i].name.in()) continue;
        CORBA::Object_ptr ref = CORBA::Object::_nil();
        if (cp.properties[i].value >>= CORBA::Any::to_object(ref))
          obj = CORBA::Object::_duplicate(ref);
      }
    }
  } catch (const CORBA::Exception&) {
    return BAD_PARAMETER;
  }
  if (CORBA::is_nil(obj)) return BAD_PARAMETER;
  OpenRTM::InPortCdr_var sink = OpenRTM::InPortCdr::_unchecked_narrow(obj);
  // A delivery gives up after 5 s (the ORB's call time-out when that is shorter).
  const unsigned long callTimeout = std::strtoul(
      Manager::instance().getConfig().getProperty("corba.call_timeout", "60000").c_str(), nullptr,
      10);
  conn.publisher.timeoutMs = callTimeout > 0 ? std::min(callTimeout, 5000UL) : 5000UL;
  const std::string id = cp.connector_id.in();
  PortService_var self = getPortRef();
  auto publisher = std::make_unique<Publisher>(getProfileName() + " connection " + id, sink,
                                               conn.publisher, [self, id](const std::string&) {
                                                 // The other ports of the connection are told as by
                                                 // a disconnect from a tool.
                                                 try {
                                                   self->disconnect(id.c_str());
                                                 } catch (const CORBA::Exception&) {
                                                 }
                                               });
  return outport_.addConnection(id, std::move(publisher)) ? RTC_OK : PRECONDITION_NOT_MET;
}

void DataOutPort::unsubscribeInterfaces(const std::string& connectorId) {
  outport_.removeConnection(connectorId);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void keepLargeBlocksOutOfTheHeap() {
#if defined(__GLIBC__)
  // The allocator's own threshold rises to the size of the largest mapped block freed so far
  // (up to 32 MB); image rows, feature lists and samples then come from the heap and leave it
  // fragmented, and the resident memory of a long run wanders by several MB. A fixed threshold
  // maps every block from 256 KiB up and gives it back when freed. The environment's setting,
  // when there is one, stands.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

OutPortBase::~OutPortBase() {
  std::map<std::string, std::shared_ptr<Publisher>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.second->stop();
}

bool OutPortBase::addConnection(const std::string& connectorId,
                                std::unique_ptr<Publisher> publisher) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection is never replaced: its subscriber would lose its samples to the newcomer.
    if (connections_.count(connectorId) == 0) {
      connections_[connectorId] = std::move(publisher);
      return true;
    }
  }
  publisher->stop();
  return false;
}

void OutPortBase::removeConnection(const std::string& connectorId) {
  std::shared_ptr<Publisher> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectorId);
    if (it == connections_.end()) return;
    gone = std::move(it->second);
    connections_.erase(it);
  }
  gone->stop();
}

bool OutPortBase::waitDelivered(double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  for (;;) {
    bool idle = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& c : connections_) idle = idle && c.second->idle();
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t OutPortBase::targetCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool OutPortBase::publish(
    const std::function<std::shared_ptr<const OpenRTM::CdrData>(bool)>& encode) {
  std::vector<std::shared_ptr<Publisher>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) targets.push_back(c.second);
  }
  std::shared_ptr<const OpenRTM::CdrData> encoded[2];
  bool ok = true;
  for (auto& t : targets) {
    auto& data = encoded[t->littleEndian() ? 1 : 0];
    if (!data) data = encode(t->littleEndian());
    ok = t->healthy() && ok;
    ok = t->push(data) && ok;
  }
  return ok;
}

}  // namespace RTC
