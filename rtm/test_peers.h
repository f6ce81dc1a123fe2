// Peers that play foul, for the tests of what a component survives: a sink that counts, a port
// that rewrites, grows or holds up the profiles it is sent, an endpoint that never answers, and
// the servants' upkeep. Shared by the middleware's tests and the end-to-end ones.
#ifndef RTM_TEST_PEERS_H
#define RTM_TEST_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "idl/cdr_data_port.hh"
#include "idl/rtc.hh"
#include "rtm/manager.h"
#include "rtm/port_base.h"

namespace rtmtest {

inline size_t connectionsOf(RTC::PortService_ptr port) {
  RTC::ConnectorProfileList_var list = port->get_connector_profiles();
  return list->length();
}

// A profile with the keys a tool adds and `extra` ones; `id` may be empty.
inline RTC::ConnectorProfile profileOf(
    const std::string& id, std::vector<RTC::PortService_ptr> ports,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  RTC::PropertyList properties = RTC::dataPortProperties();
  properties.insert(properties.end(), extra.begin(), extra.end());
  return RTC::connectorProfile("hostile", ports, properties, id);
}

// A sink that counts the samples put into it.
class CountingSink : public virtual POA_OpenRTM::InPortCdr {
 public:
  OpenRTM::PortStatus put(const OpenRTM::CdrData&) override {
    ++puts;
    return OpenRTM::PORT_OK;
  }
  std::atomic<int> puts{0};
};

// A port of a peer that plays foul in notify_connect: it publishes a sink of its own (as an
// in-port does) and then, as told, rewrites the connector id, grows the profile, or waits at a
// gate until the test opens it. It knows no connection afterwards.
class HostilePort : public virtual POA_RTC::PortService {
 public:
  RTC::PortProfile* get_port_profile() override { return new RTC::PortProfile; }
  RTC::ConnectorProfileList* get_connector_profiles() override {
    return new RTC::ConnectorProfileList;
  }
  RTC::ConnectorProfile* get_connector_profile(const char*) override {
    RTC::ConnectorProfile_var empty = new RTC::ConnectorProfile;
    empty->name = "";
    empty->connector_id = "";
    return empty._retn();
  }
  RTC::ReturnCode_t connect(RTC::ConnectorProfile&) override { return RTC::RTC_ERROR; }
  RTC::ReturnCode_t disconnect(const char*) override { return RTC::RTC_ERROR; }
  RTC::ReturnCode_t disconnect_all() override { return RTC::RTC_ERROR; }
  RTC::ReturnCode_t notify_connect(RTC::ConnectorProfile& cp) override {
    ++calls;
    if (!sinkIor.empty()) RTC::setProperty(cp.properties, RTC::kInportIorKey, sinkIor);
    if (!rewriteId.empty()) cp.connector_id = rewriteId.c_str();
    if (inflate > 0) RTC::setProperty(cp.properties, "peer.padding", std::string(inflate, 'x'));
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --waiting;
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t notify_disconnect(const char*) override { return RTC::BAD_PARAMETER; }

  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool waitingFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting >= n; });
  }

  std::string sinkIor;
  std::string rewriteId;
  size_t inflate = 0;
  std::atomic<int> calls{0};

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int waiting = 0;
};

// Servants of this test in the root POA, deactivated at the end.
class Servants {
 public:
  ~Servants() {
    for (auto& id : ids_) {
      try {
        poa_->deactivate_object(id);
      } catch (const CORBA::Exception&) {
      }
    }
  }
  CORBA::Object_ptr add(PortableServer::Servant servant) {
    ids_.emplace_back(poa_->activate_object(servant));
    return poa_->id_to_reference(ids_.back().in());
  }
  std::string ior(PortableServer::Servant servant) {
    CORBA::Object_var obj = add(servant);
    CORBA::ORB_var orb = RTC::Manager::instance().getORB();
    CORBA::String_var text = orb->object_to_string(obj);
    return text.in();
  }

 private:
  PortableServer::POA_var poa_ = RTC::Manager::instance().getPOA();
  std::vector<PortableServer::ObjectId_var> ids_;
};

// A TCP port that takes connections (the kernel does) and never answers: any call to an object
// there waits for its time-out.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd_); }
  // An object reference there; its IOR names no type, so a peer narrowing it must ask it.
  CORBA::Object_ptr object(const std::string& key) const {
    CORBA::ORB_var orb = RTC::Manager::instance().getORB();
    return orb->string_to_object(
        ("corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port_) + "/" + key).c_str());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace rtmtest

#endif  // RTM_TEST_PEERS_H
