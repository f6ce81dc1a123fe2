// Helpers for the naming service, shared by the manager and the control tool.
//
// Components are bound under names made from the formats of "naming.formats" (default
// "%h.host_cxt/%n.rtc"): each '/'-separated component is "<id>.<kind>", split at its last '.',
// and every component but the last is a naming context.
#ifndef RTM_NAMING_H
#define RTM_NAMING_H

#include <omniORB4/CORBA.h>

#include <omniORB4/Naming.hh>
#include <string>
#include <vector>

namespace RTC {

class Properties;

// Items of a ',' separated list, trimmed, empty ones dropped.
std::vector<std::string> splitList(const std::string& list);
// "host[:port]" (default port 2809) as a corbaloc URL of its NameService.
std::string nameServiceLocation(const std::string& nameserver);
// The root context of `nameserver`; calls on it time out after `timeoutMs` (0: the ORB's
// default). Raises a CORBA exception when it cannot be reached.
CosNaming::NamingContext_ptr resolveNameService(CORBA::ORB_ptr orb, const std::string& nameserver,
                                                unsigned long timeoutMs);
// Short description of a CORBA exception, e.g. "TRANSIENT" or "TIMEOUT".
std::string exceptionName(const CORBA::Exception& e);

// This machine's host name.
std::string hostName();
// A name format with its fields filled in from a component's profile: %n instance name,
// %t and %m type name, %i implementation id, %v version, %V vendor, %c category, %h host name,
// %p process id, %% a '%'.
std::string formatName(const std::string& format, const Properties& profile);
// Why a formatted name cannot name a component ("" when it can): it must have at least one part,
// every part an id, and its last part the kind "rtc", which is what tools look for.
std::string nameProblem(const std::string& name);
// "a.kind/b.kind2" as a naming-service name, and back.
CosNaming::Name toName(const std::string& path);
std::string toString(const CosNaming::Name& name);

// Whether the object answers and says it exists. With `timeoutMs` (not 0) the question gives up
// after that long; the time-out stays on the reference, so pass one of the caller's own.
bool objectAlive(CORBA::Object_ptr obj, unsigned long timeoutMs = 0);
// The object bound under `name`, or nil when nothing is; raises on other failures.
CORBA::Object_ptr resolveOrNil(CosNaming::NamingContext_ptr root, const CosNaming::Name& name);

enum class BindResult {
  Bound,             // `obj` is bound under the name (now, or it was already)
  TakenByLiveObject  // another object that answers is bound there; it was left alone
};
// Binds `obj` under `name`, creating the naming contexts on the way (calls on them, and the
// question whether an object bound there still exists, time out after `timeoutMs`, 0: the ORB's
// default); a binding of an object that is gone is replaced. Raises on naming-service failures.
BindResult bindObject(CosNaming::NamingContext_ptr root, const CosNaming::Name& name,
                      CORBA::Object_ptr obj, unsigned long timeoutMs = 0);

}  // namespace RTC

#endif  // RTM_NAMING_H
