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

#include <omniORB4/CORBA.h>
#include <omniORB4/omniORB.h>

#include <mutex>
#include <string>
#include <vector>

#include "rtm/port_base.h"

namespace RTC {

// A reference to `obj` of its own whose calls give up after PortBase::kPartnerTimeoutMs (or the
// ORB's call time-out when that is shorter): for questions to a provider that need not answer.
CORBA::Object_ptr boundedObjectRef(CORBA::Object_ptr obj);

class CorbaConsumerBase {
 public:
  CorbaConsumerBase() = default;
  virtual ~CorbaConsumerBase() = default;
  CorbaConsumerBase(const CorbaConsumerBase&) = delete;
  CorbaConsumerBase& operator=(const CorbaConsumerBase&) = delete;

  // Whether `obj` is of the consumer's type. It may ask the object (_is_a), within the partner
  // time-out: a provider that does not answer is not taken.
  virtual bool isOfType(CORBA::Object_ptr obj) {
    (void)obj;
    return true;
  }
  // Takes the provider's reference; false when it is not of the consumer's type.
  bool setObject(CORBA::Object_ptr obj) {
    if (!CORBA::is_nil(obj) && !isOfType(obj)) return false;
    storeObject(obj);
    return true;
  }
  // Takes a reference isOfType accepted (nil: unconnected); asks nobody.
  virtual void storeObject(CORBA::Object_ptr obj) {
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = CORBA::Object::_duplicate(obj);
  }
  virtual void releaseObject() { storeObject(CORBA::Object::_nil()); }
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

  bool isOfType(CORBA::Object_ptr obj) override {
    try {
      // Narrowing asks the object only when its reference does not tell the type; the question
      // goes through a reference of its own with a bounded call time, the consumer's own calls
      // keep the ORB's.
      CORBA::Object_var probe = boundedObjectRef(obj);
      ObjectVar typed = T::_narrow(probe);
      return !CORBA::is_nil(typed);
    } catch (const CORBA::Exception&) {
      return false;
    }
  }

  void storeObject(CORBA::Object_ptr obj) override {
    ObjectVar typed = CORBA::is_nil(obj) ? T::_nil() : T::_unchecked_narrow(obj);
    std::lock_guard<std::mutex> lock(mutex_);
    if (callTimeoutMs_ > 0 && !CORBA::is_nil(typed))
      omniORB::setClientCallTimeout(typed, callTimeoutMs_);
    object_ = CORBA::Object::_duplicate(obj);
    typed_ = typed;
  }

  // Calls through the consumer give up after `ms` (0: the ORB's call time-out), from the next
  // connection on: for a provider that must answer at once, so that one that stopped does not
  // hold the caller for the ORB's whole time-out.
  void setCallTimeout(unsigned long ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    callTimeoutMs_ = ms;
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
  unsigned long callTimeoutMs_ = 0;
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
