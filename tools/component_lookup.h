// Finding a component for a tool: an instance name looked up in the naming services' trees, a
// naming path, an .ior file or a stringified reference — the forms rtm-ctl takes.
#pragma once

#include <string>
#include <vector>

#include "idl/rtc.hh"

namespace tools {

// COMP as one of: "IOR:…" or "corbaloc:…"; a file "NAME.ior"; a naming path such as
// "HOST.host_cxt/NAME.rtc" (".rtc" may be left out); an instance name "NAME", bound as
// "NAME.rtc" anywhere in the trees of `nameservers` (a live binding first; when none is bound,
// "NAME.ior" in the working directory). Naming calls give up after `timeoutMs`. Nil with one line
// in *error when it is not found, bound twice or not a component.
RTC::RTObject_ptr findComponent(CORBA::ORB_ptr orb, const std::vector<std::string>& nameservers,
                                const std::string& comp, unsigned long timeoutMs,
                                std::string* error);

}  // namespace tools
