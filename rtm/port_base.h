// RTC::PortBase: the remote port object (RTC::PortService) shared by data and service ports, with
// the standard connection protocol; RTC::DataInPort and RTC::DataOutPort wrap the data ports.
//
// connect(profile), called on a port of profile.ports: adds the byte-order key (data ports) and a
// connector id when missing, then calls notify_connect on ports[0]. Each port, in its
// notify_connect, reserves the id and a connection slot, refuses a second connection to a port it
// is connected to already, adds what it offers to the profile's properties, forwards the profile
// to the next port of the list, checks that the profile came back with its id and ports, reads
// what the others added and stores it. A refused connection is rolled back on the ports that hold
// it as this attempt made it (not on a port whose connection of that id is someone else's).
// disconnect(id) on any member starts notify_disconnect at ports[0], which passes it along the
// list. Every call on another port is bounded in time (kPartnerTimeoutMs).
#ifndef RTM_PORT_BASE_H
#define RTM_PORT_BASE_H

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "idl/cdr_data_port.hh"
#include "idl/rtc.hh"
#include "rtm/data_port.h"

namespace RTC {

// Connector and port property keys.
extern const char* const kEndianKey;            // "dataport.serializer.cdr.endian"
extern const char* const kInterfaceTypeKey;     // "dataport.interface_type"
extern const char* const kDataflowTypeKey;      // "dataport.dataflow_type"
extern const char* const kSubscriptionTypeKey;  // "dataport.subscription_type"
extern const char* const kInportIorKey;         // "dataport.corba_cdr.inport_ior"
extern const char* const kInportRefKey;         // "dataport.corba_cdr.inport_ref"
extern const char* const kPortTypeKey;          // "port.port_type"
extern const char* const kDataTypeKey;          // "dataport.data_type"

// Text of property `name` (a string in the any), or `def` when it is absent or not a string.
std::string findProperty(const NVList& properties, const std::string& name,
                         const std::string& def = "");
bool hasProperty(const NVList& properties, const std::string& name);
// Sets `name` to a string value, replacing an existing entry or appending one.
void setProperty(NVList& properties, const std::string& name, const std::string& value);
void setProperty(NVList& properties, const std::string& name, const CORBA::Any& value);
// (key, value) pairs of connector properties, in order.
using PropertyList = std::vector<std::pair<std::string, std::string>>;
// A connector profile as a tool builds it for `connect` on ports[0]: its name, its id (empty:
// the port makes one), the ports in order and the properties in order.
ConnectorProfile connectorProfile(const std::string& name,
                                  const std::vector<PortService_ptr>& ports,
                                  const PropertyList& properties = {}, const std::string& id = "");
// The properties of a data-port connection as the tools ask for one: pushed, over CORBA CDR,
// and the subscription type when one is given.
PropertyList dataPortProperties(const std::string& subscription = "");

// A random (version 4) UUID in its 36-character lowercase form.
std::string newUuid();

class PortBase : public virtual POA_RTC::PortService {
 public:
  // Connections one port takes at most, those being set up included; more are refused with
  // RTC_ERROR.
  static constexpr size_t kMaxConnections = 64;
  // Calls on other ports (the forwarded notify_connect, liveness checks, notify_disconnect, the
  // roll-back of a refused connection) give up after this long (or the ORB's call time-out when
  // that is shorter).
  static constexpr unsigned long kPartnerTimeoutMs = 2000;
  // Largest connector profile a port takes and stores, as marshalled (name, id, port references
  // and properties); a larger one is refused with OUT_OF_RESOURCES.
  static constexpr size_t kMaxProfileBytes = 32768;

  explicit PortBase(const char* name);
  ~PortBase() override;
  PortBase(const PortBase&) = delete;
  PortBase& operator=(const PortBase&) = delete;

  // The name the port was registered under, e.g. "ImageData".
  const std::string& getName() const { return name_; }
  // The name in its profile: "<instance>.<name>" once the port belongs to a component.
  std::string getProfileName() const;

  // Remote operations (PortService). The profile queries first drop the connections whose
  // partner ports are gone.
  PortProfile* get_port_profile() override;
  ConnectorProfileList* get_connector_profiles() override;
  ConnectorProfile* get_connector_profile(const char* connector_id) override;
  ReturnCode_t connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t disconnect(const char* connector_id) override;
  ReturnCode_t disconnect_all() override;
  ReturnCode_t notify_connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t notify_disconnect(const char* connector_id) override;

  // The profile and the connections as stored, without asking the partners whether they are
  // still there (the caller owns the result).
  PortProfile* localProfile();
  ConnectorProfileList* localConnectorProfiles();

  // Activates the port (and the objects it serves) in `poa`; the port keeps the POA.
  void activate(PortableServer::POA_ptr poa);
  bool isActive() const { return !CORBA::is_nil(poa_); }
  // Takes the port (and its objects) out of the POA; a port that outlives its POA's owner, such
  // as a standalone port of a tool, must be deactivated before it is destroyed.
  void deactivate();
  // Reference of this port; nil before activate().
  PortService_ptr getPortRef() const { return ::RTC::PortService::_duplicate(ref_); }
  void setOwner(RTObject_ptr owner, const std::string& instanceName);
  PortableServer::POA_ptr _default_POA() override;

 protected:
  // "DataInPort", "DataOutPort" or "CorbaPort".
  virtual const char* portType() const = 0;
  virtual bool isDataPort() const { return false; }
  // Properties after "port.port_type".
  virtual void describeProperties(NVList& properties) const { (void)properties; }
  virtual void describeInterfaces(PortInterfaceProfileList& list) const { (void)list; }
  virtual void activateServants(PortableServer::POA_ptr poa) { (void)poa; }
  virtual void deactivateServants() {}
  // Deactivates one servant in poa_ and waits until no call is in it any more; errors (such as
  // a POA destroyed already) are ignored.
  void deactivateServant(PortableServer::Servant servant);
  // Steps of notify_connect: publishInterfaces checks the profile and adds this port's keys
  // (before the profile goes on to the next port); subscribeInterfaces takes what the others
  // added (after it came back). unsubscribeInterfaces releases what either set up for the
  // connection; it is called for every connection that ends, also a half-made one.
  virtual ReturnCode_t publishInterfaces(ConnectorProfile& profile) = 0;
  virtual ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) = 0;
  virtual void unsubscribeInterfaces(const std::string& connectorId) = 0;

  std::string ownerInstance() const;

  PortableServer::POA_var poa_;

 private:
  // A connection being set up: its id and slot are taken until it is stored or given up.
  struct Attempt {
    std::string id;
    PortServiceList ports;
    bool cancelled = false;  // notify_disconnect came for it meanwhile
  };

  bool isSelf(PortService_ptr port) const;
  // Index of this port in `ports` (ports.length() when it is not listed).
  CORBA::ULong indexOf(const PortServiceList& ports) const;
  // Whether the id is stored or being set up (mutex_ held).
  bool knownLocked(const std::string& connectorId) const;
  // Refuses what no port may take: an empty id, a list without this port or with a port twice,
  // an oversized profile. RTC_OK, or the code to answer, with this port's index in `self`.
  ReturnCode_t checkProfile(const ConnectorProfile& profile, CORBA::ULong& self);
  // Takes the id and a slot for `profile` (see notify_connect); RTC_OK or the refusal.
  ReturnCode_t reserve(const ConnectorProfile& profile, CORBA::ULong self);
  void release(const std::string& connectorId);
  // Disconnects the stored connections that have a partner port that is gone.
  void dropDeadConnections();
  // Tells ports[from...] of `profile` that the connection is gone, passing over ports that
  // cannot be reached; the result of the first that answered (RTC_OK when none is left).
  ReturnCode_t forwardDisconnect(const ConnectorProfile& profile, CORBA::ULong from);
  // After a refused connect: notify_disconnect to the ports that hold `id` with the ports of the
  // attempt (`ports`); a port whose connection of that id lists other ports keeps it.
  void rollBack(const std::string& id, const PortServiceList& ports);
  // One line on standard error, the first time, for an oversized profile.
  void reportOversized(size_t bytes);

  std::string name_;
  PortService_var ref_;
  mutable std::mutex mutex_;
  RTObject_var owner_;
  std::string ownerInstance_;
  std::vector<ConnectorProfile> connectors_;
  std::map<std::string, std::chrono::steady_clock::time_point> storedSince_;  // by connector id
  std::vector<Attempt> attempts_;
  bool oversizeReported_ = false;
};

// PortBase::kPartnerTimeoutMs, or the ORB's call time-out (corba.call_timeout) when shorter.
unsigned long partnerTimeoutMs();
// A reference to `port` of its own whose calls give up after partnerTimeoutMs(); nil for nil.
PortService_ptr boundedPortRef(PortService_ptr port);
// Bytes of `profile` as marshalled.
size_t marshalledBytes(const ConnectorProfile& profile);
// Same length and the same port at every index (nil matching nil).
bool samePorts(const PortServiceList& a, const PortServiceList& b);

// The data sink of one in-port connection: put() decodes the sample and hands it to the port.
class InPortCdrSink : public virtual POA_OpenRTM::InPortCdr {
 public:
  InPortCdrSink(InPortBase& inport, bool littleEndian) : inport_(inport), little_(littleEndian) {}
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override;

 private:
  InPortBase& inport_;
  bool little_;
};

// The remote face of an in-port: each connection gets a sink object of its own, published as
// "dataport.corba_cdr.inport_ior" and "dataport.corba_cdr.inport_ref".
class DataInPort : public PortBase {
 public:
  DataInPort(const char* name, InPortBase& inport);
  ~DataInPort() override;

 protected:
  const char* portType() const override { return "DataInPort"; }
  bool isDataPort() const override { return true; }
  void describeProperties(NVList& properties) const override;
  void deactivateServants() override;
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const std::string& connectorId) override;

 private:
  InPortBase& inport_;
  std::mutex sinksMutex_;
  std::map<std::string, std::unique_ptr<InPortCdrSink>> sinks_;
};

// The remote face of an out-port: each connection gets a publisher for the sink the in-port
// published.
class DataOutPort : public PortBase {
 public:
  DataOutPort(const char* name, OutPortBase& outport);
  ~DataOutPort() override;

 protected:
  const char* portType() const override { return "DataOutPort"; }
  bool isDataPort() const override { return true; }
  void describeProperties(NVList& properties) const override;
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const std::string& connectorId) override;

 private:
  OutPortBase& outport_;
};

}  // namespace RTC

#endif  // RTM_PORT_BASE_H
