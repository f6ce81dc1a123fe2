// Helpers for the naming service, shared by the manager and the control tool.
#ifndef RTM_NAMING_H
#define RTM_NAMING_H

#include <omniORB4/CORBA.h>

#include <omniORB4/Naming.hh>
#include <string>
#include <vector>

namespace RTC {

// Items of a ',' separated list, trimmed, empty ones dropped.
std::vector<std::string> splitList(const std::string& list);
// "host[:port]" (default port 2809) as a corbaloc URL of its NameService.
std::string nameServiceLocation(const std::string& nameserver);
// The root context of `nameserver`; calls on it time out after `timeoutMs` (0: the ORB's
// default). Raises a CORBA exception when it cannot be reached.
CosNaming::NamingContext_ptr resolveNameService(CORBA::ORB_ptr orb, const std::string& nameserver,
                                                unsigned long timeoutMs);
// The name a component is bound under: id <instance>, kind "rtc" ("<instance>.rtc").
CosNaming::Name componentName(const std::string& instance);
// Short description of a CORBA exception, e.g. "TRANSIENT" or "TIMEOUT".
std::string exceptionName(const CORBA::Exception& e);

}  // namespace RTC

#endif  // RTM_NAMING_H
