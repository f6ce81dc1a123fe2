// Service ports: RTC::CorbaPort publishes the services it provides and hands the services of its
// peers to its consumers; RTC::CorbaConsumer<T> holds the reference of a connected provider.
//
// A provider of type T and instance name N on port P of component C is published in the connector
// profile under two keys, "C.port.P.provided.T.N" and "port.T.N", each holding the stringified
// reference. A consumer of type T and instance name N on port Q of component D takes the provider
// named by the value of "D.port.Q.required.T.N" when the profile has that key (so a tool can pair
// interfaces of different names), else the one under "port.T.N".
#ifndef RTM_CORBA_PORT_H
#define RTM_CORBA_PORT_H

#include <mutex>
#include <string>
#include <vector>

#include "rtm/port_base.h"

namespace RTC {

class CorbaConsumerBase {
 public:
  CorbaConsumerBase() = default;
  virtual ~CorbaConsumerBase() = default;
  CorbaConsumerBase(const CorbaConsumerBase&) = delete;
  CorbaConsumerBase& operator=(const CorbaConsumerBase&) = delete;

  // Takes the provider's reference; false when it is not of the consumer's type.
  virtual bool setObject(CORBA::Object_ptr obj);
  virtual void releaseObject();
  bool isConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !CORBA::is_nil(object_);
  }
  // Duplicated reference (nil while unconnected).
  CORBA::Object_ptr getObject() {
    std::lock_guard<std::mutex> lock(mutex_);
    return CORBA::Object::_duplicate(object_);
  }

 protected:
  std::mutex mutex_;
  CORBA::Object_var object_;
};

// T is the IDL interface class, e.g. CorbaConsumer<CameraInfoService>. Calls go through
// operator->; while unconnected it raises CORBA::OBJECT_NOT_EXIST.
template <class T>
class CorbaConsumer : public CorbaConsumerBase {
 public:
  using ObjectPtr = typename T::_ptr_type;
  using ObjectVar = typename T::_var_type;

  // Holds a reference for the length of one call, so a disconnect on another thread cannot
  // release it mid-call.
  class Call {
   public:
    explicit Call(ObjectPtr ref) : ref_(ref) {}
    ObjectPtr operator->() const { return ref_.in(); }

   private:
    ObjectVar ref_;
  };

  bool setObject(CORBA::Object_ptr obj) override {
    if (CORBA::is_nil(obj)) {
      releaseObject();
      return true;
    }
    ObjectVar typed;
    try {
      typed = T::_narrow(obj);
    } catch (const CORBA::Exception&) {
      return false;
    }
    if (CORBA::is_nil(typed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = CORBA::Object::_duplicate(typed.in());
    typed_ = typed;
    return true;
  }

  void releaseObject() override {
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = CORBA::Object::_nil();
    typed_ = T::_nil();
  }

  Call operator->() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (CORBA::is_nil(typed_)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    return Call(T::_duplicate(typed_.in()));
  }

  // Duplicated reference (nil while unconnected); the caller releases it.
  ObjectPtr _ptr() {
    std::lock_guard<std::mutex> lock(mutex_);
    return T::_duplicate(typed_.in());
  }

 private:
  ObjectVar typed_;
};

class CorbaPort : public PortBase {
 public:
  explicit CorbaPort(const char* name);
  ~CorbaPort() override;

  // Serves `provider` as instance `instance_name` of `type_name`; refused when the instance name
  // is taken. The port does not own the servant; it must outlive the port's component.
  bool registerProvider(const char* instance_name, const char* type_name,
                        PortableServer::ServantBase& provider);
  // `consumer` receives the reference a peer publishes for the same type and instance name.
  bool registerConsumer(const char* instance_name, const char* type_name,
                        CorbaConsumerBase& consumer);

 protected:
  const char* portType() const override { return "CorbaPort"; }
  void describeInterfaces(PortInterfaceProfileList& list) const override;
  void activateServants(PortableServer::POA_ptr poa) override;
  void deactivateServants() override;
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const std::string& connectorId) override;

 private:
  struct Provider {
    std::string instance;
    std::string type;
    PortableServer::ServantBase* servant;
    CORBA::Object_var ref;
  };
  struct Consumer {
    std::string instance;
    std::string type;
    CorbaConsumerBase* consumer;
    std::string connectorId;  // connection that supplied the current reference
  };
  void activateProvider(Provider& p);
  // Drops the references that connection `connectorId` supplied (mutex_ held).
  void releaseConsumers(const std::string& connectorId);

  mutable std::mutex mutex_;
  std::vector<Provider> providers_;
  std::vector<Consumer> consumers_;
};

}  // namespace RTC

#endif  // RTM_CORBA_PORT_H
