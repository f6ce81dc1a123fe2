#include "rtm/naming.h"

#include <omniORB4/omniORB.h>

namespace RTC {

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    start = end + 1;
  }
  return items;
}

std::string nameServiceLocation(const std::string& nameserver) {
  std::string hostPort = nameserver;
  // An IPv6 literal is written in brackets; a port follows the last ':' outside them.
  size_t close = hostPort.rfind(']');
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close))
    hostPort += ":2809";
  return "corbaloc:iiop:" + hostPort + "/NameService";
}

CosNaming::NamingContext_ptr resolveNameService(CORBA::ORB_ptr orb, const std::string& nameserver,
                                                unsigned long timeoutMs) {
  CORBA::Object_var obj = orb->string_to_object(nameServiceLocation(nameserver).c_str());
  if (timeoutMs > 0) omniORB::setClientCallTimeout(obj, timeoutMs);
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
  if (CORBA::is_nil(ctx)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  if (timeoutMs > 0) omniORB::setClientCallTimeout(ctx, timeoutMs);
  return ctx._retn();
}

CosNaming::Name componentName(const std::string& instance) {
  CosNaming::Name name;
  name.length(1);
  name[0].id = instance.c_str();
  name[0].kind = "rtc";
  return name;
}

std::string exceptionName(const CORBA::Exception& e) {
  const char* name = e._name();
  return name != nullptr ? name : "CORBA exception";
}

}  // namespace RTC
