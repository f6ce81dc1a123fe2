// RTC::PortBase: the remote port object (PortService) shared by data and service ports, with the
// connection protocol; RTC::DataInPort and RTC::DataOutPort wrap the data ports.
//
// connect(profile) on any listed port: the port checks that the ports fit together, then asks
// every port to publish what it provides into the profile's properties, then hands the completed
// profile to every port, which takes what it needs from it. A port that fails rolls the
// connection back on all ports.
#ifndef RTM_PORT_BASE_H
#define RTM_PORT_BASE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idl/rtc.hh"
#include "rtm/data_port.h"

namespace RTC {

// Value of property `name` in a connector profile, or empty.
std::string findProperty(const NVList& properties, const std::string& name);
void setProperty(NVList& properties, const std::string& name, const std::string& value);

class PortBase : public virtual POA_RTC::PortService {
 public:
  explicit PortBase(const char* name);
  ~PortBase() override;
  PortBase(const PortBase&) = delete;
  PortBase& operator=(const PortBase&) = delete;

  const std::string& getName() const { return name_; }

  // Remote operations (PortService).
  PortProfile* get_port_profile() override;
  ConnectorProfileList* get_connector_profiles() override;
  ReturnCode_t connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t disconnect(const char* connector_id) override;
  ReturnCode_t disconnect_all() override;
  ReturnCode_t publish_interfaces(ConnectorProfile& connector_profile) override;
  ReturnCode_t notify_connect(const ConnectorProfile& connector_profile) override;
  ReturnCode_t notify_disconnect(const char* connector_id) override;

  // Activates the port (and the objects it serves) in `poa`; the port keeps the POA.
  void activate(PortableServer::POA_ptr poa);
  bool isActive() const { return !CORBA::is_nil(poa_); }
  // Takes the port (and its objects) out of the POA; a port that outlives its POA's owner, such
  // as a standalone port of a tool, must be deactivated before it is destroyed.
  void deactivate();
  // Reference of this port; nil before activate().
  PortService_ptr getPortRef() const { return ::RTC::PortService::_duplicate(ref_); }
  void setOwner(RTObject_ptr owner) { owner_ = ::RTC::RTObject::_duplicate(owner); }
  PortableServer::POA_ptr _default_POA() override;

 protected:
  virtual PortKind kind() const = 0;
  virtual std::string dataType() const { return ""; }
  virtual void describeInterfaces(PortInterfaceProfileList& list) const { (void)list; }
  virtual void activateServants(PortableServer::POA_ptr poa) { (void)poa; }
  virtual void deactivateServants() {}
  // Deactivates one servant in poa_; errors (such as a POA destroyed already) are ignored.
  void deactivateServant(PortableServer::Servant servant);
  virtual ReturnCode_t publishInterfaces(ConnectorProfile& profile) = 0;
  virtual ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) = 0;
  virtual void unsubscribeInterfaces(const std::string& connectorId) = 0;

  PortableServer::POA_var poa_;

 private:
  std::string name_;
  PortService_var ref_;
  RTObject_var owner_;
  std::mutex mutex_;
  std::vector<ConnectorProfile> connectors_;
};

// Forwards put() of a connected out-port to an in-port.
class InPortSink : public virtual POA_RTC::DataInPortService {
 public:
  explicit InPortSink(InPortBase& inport) : inport_(inport) {}
  ReturnCode_t put(const CORBA::Any& sample) override;

 private:
  InPortBase& inport_;
};

// The remote face of an in-port. Publishes "dataport.inport_ref" (its sink) and
// "dataport.data_type".
class DataInPort : public PortBase {
 public:
  DataInPort(const char* name, InPortBase& inport);
  ~DataInPort() override;

 protected:
  PortKind kind() const override { return DATA_IN_PORT; }
  std::string dataType() const override { return inport_.dataType(); }
  void activateServants(PortableServer::POA_ptr poa) override;
  void deactivateServants() override;
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const std::string& connectorId) override;

 private:
  InPortBase& inport_;
  InPortSink sink_;
  DataInPortService_var sinkRef_;
};

// The remote face of an out-port: on connection it takes the in-port's sink as a target.
class DataOutPort : public PortBase {
 public:
  DataOutPort(const char* name, OutPortBase& outport);
  ~DataOutPort() override;

 protected:
  PortKind kind() const override { return DATA_OUT_PORT; }
  std::string dataType() const override { return outport_.dataType(); }
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const std::string& connectorId) override;

 private:
  OutPortBase& outport_;
};

}  // namespace RTC

#endif  // RTM_PORT_BASE_H
