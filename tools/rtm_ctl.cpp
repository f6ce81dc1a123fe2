// rtm-ctl: command-line control of components through the standard RT component interfaces, so
// it works on any component that speaks them: list the naming tree, show and connect ports,
// drive the life cycle in the component's own execution context, read and set parameters
// through configuration sets, print the samples of an out-port and send a model name to an
// AcceptModelService.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/program_info.h"
#include "idl/object_info_service.hh"
#include "rtm/corba_port.h"
#include "rtm/data_types/sample_json.h"
#include "rtm/manager.h"
#include "rtm/naming.h"
#include "rtm/port_base.h"
#include "tools/sample_save.h"

namespace {

using namespace RTC;

const char* const kUsage =
    "usage: rtm-ctl [-n HOST[:PORT]] [-t SECONDS] [-f FILE] [-o key:value] COMMAND ...\n"
    "commands:\n"
    "  list                              components in the naming services (or *.ior files here)\n"
    "  ports COMP                        ports of a component and their connections\n"
    "  connect COMP.PORT COMP.PORT [KEY=VALUE ...]\n"
    "                                    connect two ports (extra connector properties)\n"
    "  disconnect COMP.PORT [COMP.PORT]  remove the connections of a port (or between two)\n"
    "  activate|deactivate|reset COMP    life cycle in the component's own execution context\n"
    "  state COMP                        life-cycle state\n"
    "  exit COMP                         finalise and destroy a component\n"
    "  conf COMP [NAME [VALUE]]          list, read or set parameters (active configuration set)\n"
    "  echo COMP.PORT [-c COUNT] [--save DIR]\n"
    "                                    print the samples an out-port writes; --save also\n"
    "                                    writes images as PNG files, poses and quality records\n"
    "                                    as JSON lines into DIR (new or empty)\n"
    "  set-model COMP NAME               call AcceptModelService::setModel on port \"Model\"\n"
    "COMP is an instance name (looked up in the naming services' trees, or in COMP.ior), a\n"
    "naming path such as HOST.host_cxt/COMP.rtc, an .ior file or an IOR.\n"
    "-n adds a naming service (otherwise corba.nameservers of rtc.conf / -o); -t sets the call\n"
    "time-out in seconds (default 30). --help, --version: this text, the version.\n";

// Naming contexts deeper than this are not searched.
const int kMaxDepth = 16;

// Set by the SIGINT and SIGTERM handler and polled by the echo wait and the life-cycle wait; a
// volatile sig_atomic_t is what a signal handler may write.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void onStopSignal(int) { g_stop = 1; }

// Errors end the command with a message on standard error.
struct Failure {
  // The message "usage" is special: main turns it into the usage text instead of printing it.
  std::string message;
};

// Throwing lets commands unwind through their catch blocks, where cmdEcho and cmdSetModel
// deactivate their local ports before the error reaches main.
[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

struct Context {
  CORBA::ORB_var orb;
  std::vector<std::string> nameservers;
  // Seconds; main also passes it on as the ORB's call time-out and uses it for name service
  // resolution and the life-cycle wait.
  double timeout = 30.0;
};

// A TIMEOUT reports the configured time-out; TRANSIENT, COMM_FAILURE and OBJECT_NOT_EXIST read as
// unreachable, and any other exception by its bare name.
std::string describe(const CORBA::Exception& e, const Context& ctx) {
  std::string name = exceptionName(e);
  if (name == "TIMEOUT") {
    std::ostringstream s;
    s << "the call timed out after " << ctx.timeout << " s";
    return s.str();
  }
  if (name == "TRANSIENT" || name == "COMM_FAILURE" || name == "OBJECT_NOT_EXIST")
    return "it cannot be reached (" + name + ")";
  return "it failed (" + name + ")";
}

// Values outside the four listed states give "UNKNOWN" rather than a null pointer.
const char* stateName(LifeCycleState s) {
  switch (s) {
    case CREATED_STATE:
      return "CREATED";
    case INACTIVE_STATE:
      return "INACTIVE";
    case ACTIVE_STATE:
      return "ACTIVE";
    case ERROR_STATE:
      return "ERROR";
  }
  return "UNKNOWN";
}

const char* codeName(ReturnCode_t rc) {
  switch (rc) {
    case RTC_OK:
      return "RTC_OK";
    case RTC_ERROR:
      return "RTC_ERROR";
    case BAD_PARAMETER:
      return "BAD_PARAMETER";
    case UNSUPPORTED:
      return "UNSUPPORTED";
    case OUT_OF_RESOURCES:
      return "OUT_OF_RESOURCES";
    case PRECONDITION_NOT_MET:
      return "PRECONDITION_NOT_MET";
  }
  return "UNKNOWN";
}

// The first whitespace-delimited word of the file; empty when the file cannot be read.
std::string readIorFile(const std::string& path) {
  std::ifstream in(path);
  std::string ior;
  in >> ior;
  return ior;
}

bool fileExists(const std::string& path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Unlike print_board's helper this accepts s equal to tail, so a name that is only ".ior" matches;
// cmdList adds its own length check.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// --- the naming tree ------------------------------------------------------------------------

struct Entry {
  // Context ids and kinds joined by toString.
  std::string path;  // e.g. "vm.host_cxt/Vistrel0.rtc"
  CosNaming::Name name;
  CORBA::Object_var object;
};

// Every binding of kind "rtc" under `ctx`, contexts searched to kMaxDepth.
void walk(CosNaming::NamingContext_ptr ctx, const CosNaming::Name& prefix, int depth,
          std::vector<Entry>& out) {
  // list returns up to 1000 bindings at once and an iterator for the rest; next_n pages in 1000
  // more at a time while fewer than 100000 have been collected, and a failure to destroy the
  // iterator is ignored.
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var it;
  ctx->list(1000, list.out(), it.out());
  std::vector<CosNaming::Binding> bindings;
  for (CORBA::ULong i = 0; i < list->length(); ++i) bindings.push_back(list[i]);
  if (!CORBA::is_nil(it)) {
    CosNaming::BindingList_var more;
    while (bindings.size() < 100000 && it->next_n(1000, more.out()))
      for (CORBA::ULong i = 0; i < more->length(); ++i) bindings.push_back(more[i]);
    try {
      it->destroy();
    } catch (const CORBA::Exception&) {
    }
  }
  for (const auto& b : bindings) {
    // Only single-component binding names are taken; the full name is the prefix plus this
    // component.
    if (b.binding_name.length() != 1) continue;
    CosNaming::Name name = prefix;
    name.length(prefix.length() + 1);
    name[prefix.length()] = b.binding_name[0];
    try {
      if (b.binding_type == CosNaming::ncontext) {
        // The root is depth 0, so contexts up to kMaxDepth levels down are listed and deeper ones
        // are skipped.
        if (depth >= kMaxDepth) continue;
        CORBA::Object_var obj = ctx->resolve(b.binding_name);
        CosNaming::NamingContext_var sub = CosNaming::NamingContext::_narrow(obj);
        if (!CORBA::is_nil(sub)) walk(sub, name, depth + 1, out);
      } else if (std::string(b.binding_name[0].kind.in()) == "rtc") {
        Entry e;
        e.path = toString(name);
        e.name = name;
        e.object = ctx->resolve(b.binding_name);
        out.push_back(e);
      }
    } catch (const CORBA::Exception&) {
      // A context or binding that vanished meanwhile.
    }
  }
}

// The time-out is passed in milliseconds. fail never returns, so no return is needed after the
// catch.
CosNaming::NamingContext_ptr rootOf(Context& ctx, const std::string& ns) {
  try {
    return resolveNameService(ctx.orb, ns, static_cast<unsigned long>(ctx.timeout * 1000));
  } catch (const CORBA::Exception& e) {
    fail("naming service " + ns + " cannot be reached (" + exceptionName(e) + ")");
  }
}

// _retn hands the reference to the caller, who must hold it in a _var.
RTObject_ptr narrowComponent(CORBA::Object_ptr obj, const std::string& what) {
  try {
    RTObject_var ref = RTObject::_narrow(obj);
    if (CORBA::is_nil(ref)) fail("'" + what + "' is not a component reference");
    return ref._retn();
  } catch (const CORBA::Exception& e) {
    fail("'" + what + "' is not a usable reference (" + exceptionName(e) + ")");
  }
}

// Resolves COMP to a component reference (not yet checked for life).
RTObject_ptr findComponent(Context& ctx, const std::string& comp) {
  // COMP is tried as a literal IOR or corbaloc, then as an .ior file, then as a naming path (it
  // contains '/'), and last as an instance name searched in every naming tree.
  std::string ior;
  if (comp.rfind("IOR:", 0) == 0 || comp.rfind("corbaloc:", 0) == 0) {
    ior = comp;
  } else if (endsWith(comp, ".ior")) {
    if (!fileExists(comp)) fail("unknown component '" + comp + "': no such file");
    ior = readIorFile(comp);
  }
  if (!ior.empty()) {
    CORBA::Object_var obj;
    try {
      obj = ctx.orb->string_to_object(ior.c_str());
    } catch (const CORBA::Exception& e) {
      fail("'" + comp + "' is not a usable reference (" + exceptionName(e) + ")");
    }
    return narrowComponent(obj, comp);
  }

  std::string unreachable;
  if (comp.find('/') != std::string::npos) {
    // A naming path, with or without the ".rtc" of its last part.
    std::string path = endsWith(comp, ".rtc") ? comp : comp + ".rtc";
    // The first naming service that binds the path wins; `unreachable` keeps the last service
    // error and is reported only when no service bound it.
    for (const auto& ns : ctx.nameservers) {
      try {
        CosNaming::NamingContext_var root =
            resolveNameService(ctx.orb, ns, static_cast<unsigned long>(ctx.timeout * 1000));
        CORBA::Object_var obj = resolveOrNil(root, toName(path));
        if (!CORBA::is_nil(obj)) return narrowComponent(obj, comp);
      } catch (const CORBA::Exception& e) {
        unreachable = "naming service " + ns + " cannot be reached (" + exceptionName(e) + ")";
      }
    }
    fail("unknown component '" + comp + "' (" +
         (unreachable.empty() ? "not bound in the naming service" : unreachable) + ")");
  }

  // An instance name: every binding "<name>.rtc" anywhere in the trees; a live one first.
  std::string instance = endsWith(comp, ".rtc") ? comp.substr(0, comp.size() - 4) : comp;
  std::vector<Entry> hits;
  for (const auto& ns : ctx.nameservers) {
    try {
      CosNaming::NamingContext_var root =
          resolveNameService(ctx.orb, ns, static_cast<unsigned long>(ctx.timeout * 1000));
      std::vector<Entry> all;
      walk(root, CosNaming::Name(), 0, all);
      // Matches on the id of the last name component, whatever context it sits in.
      for (auto& e : all)
        if (instance == e.name[e.name.length() - 1].id.in()) hits.push_back(e);
    } catch (const CORBA::Exception& e) {
      unreachable = "naming service " + ns + " cannot be reached (" + exceptionName(e) + ")";
    }
  }
  // More than one live binding is ambiguous and fails; exactly one is used. With none alive, the
  // first binding found is used anyway, so later calls report it unreachable; with none bound,
  // COMP.ior in the current directory is tried.
  std::vector<Entry*> live;
  for (auto& h : hits)
    if (objectAlive(h.object)) live.push_back(&h);
  if (live.size() > 1) {
    std::string paths;
    for (auto* h : live) paths += (paths.empty() ? "" : ", ") + h->path;
    fail("'" + comp + "' is bound more than once (" + paths + "); give the path");
  }
  if (live.size() == 1) return narrowComponent(live[0]->object, comp);
  if (!hits.empty()) return narrowComponent(hits[0].object, comp);
  // The recursive call takes the .ior branch and returns there, so it cannot recurse again.
  if (fileExists(instance + ".ior")) return findComponent(ctx, instance + ".ior");
  std::string where = ctx.nameservers.empty()
                          ? "no naming service given and no " + instance + ".ior here"
                          : "not bound in the naming service and no " + instance + ".ior here";
  // An unreachable service is reported in preference, since the component may be bound there.
  if (!unreachable.empty()) where = unreachable;
  fail("unknown component '" + comp + "' (" + where + ")");
}

// --- ports ------------------------------------------------------------------------------------

struct PortRef {
  std::string comp, port;
  PortService_var ref;
  PortProfile profile;
  // Port type and data type come from the profile's properties, "" when absent.
  std::string type() const { return findProperty(profile.properties, kPortTypeKey); }
  std::string dataType() const { return findProperty(profile.properties, kDataTypeKey); }
  std::string label() const { return comp + "." + port; }
};

// "COMP.PORT" (the port after the first '.' of the last path part), or "COMP:PORT".
void splitPortName(const std::string& text, std::string& comp, std::string& port) {
  // The colon form is used for a literal IOR, or for text with a ':' but no '/' that is not a
  // corbaloc, and splits at the last ':'. Otherwise the port starts after the first '.' following
  // the last '/': "Vistrel0.Image" gives Vistrel0 and Image, and "vm.host_cxt/Vistrel0.rtc.Image"
  // gives vm.host_cxt/Vistrel0 and "rtc.Image", from which "rtc." is dropped below.
  size_t colon = text.rfind(':');
  if (text.rfind("IOR:", 0) == 0 ||
      (colon != std::string::npos && text.find('/') == std::string::npos &&
       text.rfind("corbaloc:", 0) != 0)) {
    // An empty component or port, on either side of the colon, is refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
      fail("'" + text + "' is not COMP.PORT");
    comp = text.substr(0, colon);
    port = text.substr(colon + 1);
    return;
  }
  size_t slash = text.rfind('/');
  size_t dot = text.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
    fail("'" + text + "' is not COMP.PORT");
  comp = text.substr(0, dot);
  port = text.substr(dot + 1);
  if (port.rfind("rtc.", 0) == 0) port = port.substr(4);
}

// The caller owns the returned profile and holds it in a _var.
PortProfile* profileOf(Context& ctx, PortService_ptr port, const std::string& what) {
  try {
    return port->get_port_profile();
  } catch (const CORBA::Exception& e) {
    fail("port '" + what + "': " + describe(e, ctx));
  }
}

PortServiceList* portsOf(Context& ctx, RTObject_ptr comp, const std::string& what) {
  try {
    return comp->get_ports();
  } catch (const CORBA::Exception& e) {
    fail("component '" + what + "': " + describe(e, ctx));
  }
}

// The short name of a port: its profile name without the component's "<instance>." in front.
std::string shortPortName(const std::string& profileName) {
  size_t dot = profileName.find('.');
  return dot == std::string::npos ? profileName : profileName.substr(dot + 1);
}

// A port matches by its full profile name or its short one, and the first match wins; when none
// matches, the error lists the short names of all ports.
PortRef findPort(Context& ctx, const std::string& portName) {
  PortRef p;
  splitPortName(portName, p.comp, p.port);
  RTObject_var comp = findComponent(ctx, p.comp);
  PortServiceList_var ports = portsOf(ctx, comp, p.comp);
  std::string names;
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    PortProfile_var prof = profileOf(ctx, ports[i], p.comp);
    const std::string name = prof->name.in();
    if (name == p.port || shortPortName(name) == p.port) {
      p.profile = prof.in();
      p.ref = PortService::_duplicate(ports[i]);
      return p;
    }
    names += (names.empty() ? "" : ", ") + shortPortName(name);
  }
  fail("component '" + p.comp + "' has no port '" + p.port + "' (ports: " + names + ")");
}

// Data ports read as type and data type, e.g. "DataOutPort IDL:RTC/TimedPose3D:1.0"; service ports
// read as "CorbaPort" followed by each interface's direction, type and instance name.
std::string portSummary(const PortProfile& prof) {
  std::string s = findProperty(prof.properties, kPortTypeKey, "?");
  if (s != "CorbaPort") return s + " " + findProperty(prof.properties, kDataTypeKey, "?");
  for (CORBA::ULong i = 0; i < prof.interfaces.length(); ++i) {
    s += std::string(i == 0 ? " " : ", ") +
         (prof.interfaces[i].polarity == PROVIDED ? "provides " : "requires ") +
         prof.interfaces[i].type_name.in() + " " + prof.interfaces[i].instance_name.in();
  }
  return s;
}

// Connects `ports` with `connect` called on the first; the final profile comes back in `cp`.
ReturnCode_t connectPorts(Context& ctx, const std::string& name, PortService_ptr a,
                          PortService_ptr b, const std::vector<std::string>& extra,
                          ConnectorProfile& cp, const std::string& what) {
  // Base properties come from dataPortProperties("flush"), and each KEY=VALUE is appended in
  // order; an empty key is refused, an empty value is not.
  PropertyList properties = dataPortProperties("flush");
  for (const auto& kv : extra) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) fail("'" + kv + "' is not KEY=VALUE");
    properties.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // The profile lists both ports, and connect is called on `a` only.
  cp = connectorProfile(name, {a, b}, properties);
  try {
    return a->connect(cp);
  } catch (const CORBA::Exception& e) {
    fail(what + ": " + describe(e, ctx));
  }
}

// --- commands --------------------------------------------------------------------------

std::string stateOf(RTObject_ptr ref) {
  // Only the first owned context is asked; "-" means the component owns none. Exceptions reach
  // cmdList's handler for the line.
  ExecutionContextList_var ecs = ref->get_owned_contexts();
  if (ecs->length() == 0) return "-";
  return stateName(ecs[0]->get_component_state(ref));
}

// Any naming service that cannot be reached or listed fails the whole command. Only when no naming
// service is configured are the *.ior files of the current directory listed, sorted; files whose
// text is no usable reference are skipped.
int cmdList(Context& ctx) {
  std::vector<Entry> found;
  for (const auto& ns : ctx.nameservers) {
    CosNaming::NamingContext_var root = rootOf(ctx, ns);
    try {
      walk(root, CosNaming::Name(), 0, found);
    } catch (const CORBA::Exception& e) {
      fail("naming service " + ns + " cannot be listed (" + exceptionName(e) + ")");
    }
  }
  if (ctx.nameservers.empty()) {
    DIR* dir = opendir(".");
    if (dir != nullptr) {
      std::vector<std::string> files;
      while (dirent* e = readdir(dir)) {
        std::string f = e->d_name;
        // The size check leaves out a file named only ".ior".
        if (endsWith(f, ".ior") && f.size() > 4) files.push_back(f);
      }
      closedir(dir);
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        try {
          Entry e;
          e.path = f;
          e.object = ctx.orb->string_to_object(readIorFile(f).c_str());
          found.push_back(e);
        } catch (const CORBA::Exception&) {
        }
      }
    }
  }
  for (auto& entry : found) {
    std::string line = entry.path;
    try {
      RTObject_var ref = RTObject::_narrow(entry.object);
      // Objects that are not components are left out without a line.
      if (CORBA::is_nil(ref)) continue;
      ComponentProfile_var prof = ref->get_component_profile();
      line += std::string("  ") + prof->type_name.in() + "  " + stateOf(ref);
    } catch (const CORBA::Exception& e) {
      line += "  (unreachable: " + exceptionName(e) + ")";
    }
    std::cout << line << "\n";
  }
  return 0;
}

// One line for each port: its full profile name, its summary and its number of connections.
int cmdPorts(Context& ctx, const std::string& comp) {
  RTObject_var ref = findComponent(ctx, comp);
  PortServiceList_var ports = portsOf(ctx, ref, comp);
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    PortProfile_var pp = profileOf(ctx, ports[i], comp);
    std::cout << pp->name.in() << "  " << portSummary(pp.in())
              << "  connections: " << pp->connector_profiles.length() << "\n";
  }
  return 0;
}

int cmdConnect(Context& ctx, const std::string& a, const std::string& b,
               const std::vector<std::string>& extra) {
  // Both ports are resolved before any check, so an unknown component or port is reported first.
  PortRef p = findPort(ctx, a), q = findPort(ctx, b);
  std::string what =
      a + " (" + portSummary(p.profile) + ") to " + b + " (" + portSummary(q.profile) + ")";
  // Both ports must be service ports or both data ports; data ports also need one out-port, one
  // in-port and equal data type strings.
  bool pService = p.type() == "CorbaPort", qService = q.type() == "CorbaPort";
  if (pService != qService) fail("cannot connect " + what + ": a data port and a service port");
  if (!pService) {
    bool pOut = p.type() == "DataOutPort", qOut = q.type() == "DataOutPort";
    if (pOut == qOut) fail("cannot connect " + what + ": one out-port and one in-port are needed");
    if (p.dataType() != q.dataType()) fail("cannot connect " + what + ": the data types differ");
  }
  ConnectorProfile cp;
  // The connector is named "<first profile name>_<second profile name>".
  ReturnCode_t rc = connectPorts(ctx, std::string(p.profile.name.in()) + "_" + q.profile.name.in(),
                                 p.ref, q.ref, extra, cp, "connecting " + a + " and " + b);
  if (rc != RTC_OK) fail("connection of " + a + " and " + b + " refused (" + codeName(rc) + ")");
  std::cout << "connected " << a << " " << b << " (" << cp.connector_id.in() << ")\n";
  return 0;
}

int cmdDisconnect(Context& ctx, const std::string& a, const std::string& b) {
  PortRef p = findPort(ctx, a);
  // Connections as they stood when findPort read the profile.
  ConnectorProfileList cons = p.profile.connector_profiles;
  std::vector<std::string> ids;
  if (b.empty()) {
    for (CORBA::ULong i = 0; i < cons.length(); ++i) ids.emplace_back(cons[i].connector_id.in());
  } else {
    PortRef q = findPort(ctx, b);
    // With a second port, only connectors whose port list holds a reference equivalent to that
    // port are removed; a reference that cannot be compared counts as a non-match.
    for (CORBA::ULong i = 0; i < cons.length(); ++i) {
      for (CORBA::ULong j = 0; j < cons[i].ports.length(); ++j) {
        try {
          if (q.ref->_is_equivalent(cons[i].ports[j])) {
            ids.emplace_back(cons[i].connector_id.in());
            break;
          }
        } catch (const CORBA::Exception&) {
        }
      }
    }
  }
  if (ids.empty()) fail(a + (b.empty() ? " has no connections" : " is not connected to " + b));
  // Connectors are removed in order, each one printed; the first refusal ends the command, and
  // those already removed stay removed.
  for (const auto& id : ids) {
    try {
      ReturnCode_t rc = p.ref->disconnect(id.c_str());
      if (rc != RTC_OK) fail("disconnecting " + id + " refused (" + codeName(rc) + ")");
    } catch (const CORBA::Exception& e) {
      fail("disconnecting " + a + ": " + describe(e, ctx));
    }
    std::cout << "disconnected " << id << "\n";
  }
  return 0;
}

int cmdLifeCycle(Context& ctx, const std::string& verb, const std::string& comp) {
  RTObject_var ref = findComponent(ctx, comp);
  try {
    // exit needs no execution context, so it is handled before one is looked up.
    if (verb == "exit") {
      ReturnCode_t rc = ref->exit();
      if (rc != RTC_OK) fail("exit of " + comp + " refused (" + codeName(rc) + ")");
      std::cout << comp << ": exit requested\n";
      return 0;
    }
    ExecutionContextList_var ecs = ref->get_owned_contexts();
    if (ecs->length() == 0 || CORBA::is_nil(ecs[0]))
      fail(verb + " " + comp + ": it has no execution context of its own");
    ExecutionContext_var ec = ExecutionContext::_duplicate(ecs[0]);
    if (verb == "state") {
      std::cout << comp << ": " << stateName(ec->get_component_state(ref)) << "\n";
      return 0;
    }
    // `from` is the state the transition leaves (INACTIVE for activate, ACTIVE for deactivate,
    // ERROR for reset), and only activate aims at ACTIVE.
    const LifeCycleState from = verb == "activate"     ? INACTIVE_STATE
                                : verb == "deactivate" ? ACTIVE_STATE
                                                       : ERROR_STATE;
    const LifeCycleState wanted = verb == "activate" ? ACTIVE_STATE : INACTIVE_STATE;
    ReturnCode_t rc = verb == "activate"     ? ec->activate_component(ref)
                      : verb == "deactivate" ? ec->deactivate_component(ref)
                                             : ec->reset_component(ref);
    // The state is read before rc is checked, so a refusal also reports the state the component is
    // in.
    LifeCycleState state = ec->get_component_state(ref);
    if (rc != RTC_OK)
      fail(verb + " " + comp + " failed (" + codeName(rc) + "); state " + stateName(state));
    // A context may answer before its thread made the transition; it follows within the
    // call time-out.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(ctx.timeout * 1000));
    // Polls every 50 ms while the component is still in `from`, until the call time-out or a
    // signal. Example: activate returns RTC_OK while the state still reads INACTIVE, and the loop
    // waits for ACTIVE.
    while (state == from && std::chrono::steady_clock::now() < deadline && !g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state = ec->get_component_state(ref);
    }
    std::cout << comp << ": " << stateName(state) << "\n";
    // Still in `from` means the wait ran out; any other state, such as ERROR after activate, means
    // the transition went wrong.
    if (state != wanted) {
      std::ostringstream why;
      if (state == from)
        why << "the transition did not finish within " << ctx.timeout << " s";
      else
        why << "the transition failed";
      fail(verb + " " + comp + ": " + stateName(wanted) + " not reached (" + why.str() +
           "); state " + stateName(state));
    }
  } catch (const CORBA::Exception& e) {
    fail(verb + " " + comp + ": " + describe(e, ctx));
  }
  return 0;
}

// Text of a configuration value (strings; anything else is shown by its type).
std::string valueText(const CORBA::Any& value) {
  // Extraction into const char* succeeds only for a string Any.
  const char* s = nullptr;
  if (value >>= s) return s != nullptr ? s : "";
  CORBA::TypeCode_var tc = value.type();
  return std::string("(a ") + (tc->kind() == CORBA::tk_null ? "null" : "non-text") + " value)";
}

// args holds COMP, then an optional NAME and an optional VALUE. Setting edits the local copy of
// the active set, writes it back with set_configuration_set_values and activates it again; both
// calls must return true.
int cmdConf(Context& ctx, const std::vector<std::string>& args) {
  const std::string& comp = args[0];
  RTObject_var ref = findComponent(ctx, comp);
  try {
    SDOPackage::Configuration_var conf = ref->get_configuration();
    SDOPackage::ConfigurationSet_var set = conf->get_active_configuration_set();
    const SDOPackage::NVList& data = set->configuration_data;
    if (args.size() == 1) {
      for (CORBA::ULong i = 0; i < data.length(); ++i)
        std::cout << data[i].name.in() << " = " << valueText(data[i].value) << "\n";
      return 0;
    }
    const std::string& name = args[1];
    // Only an existing parameter can be read or set; no new one is created.
    if (!hasProperty(data, name)) fail(comp + " has no parameter '" + name + "'");
    if (args.size() == 2) {
      for (CORBA::ULong i = 0; i < data.length(); ++i)
        if (name == data[i].name.in()) std::cout << valueText(data[i].value) << "\n";
      return 0;
    }
    setProperty(set->configuration_data, name, args[2]);
    bool ok = false;
    try {
      ok =
          conf->set_configuration_set_values(set.in()) && conf->activate_configuration_set(set->id);
    } catch (const SDOPackage::InvalidParameter&) {
      ok = false;
    }
    if (!ok) fail("value '" + args[2] + "' refused for " + comp + " " + name);
    std::cout << name << " = " << args[2] << "\n";
  } catch (const SDOPackage::InterfaceNotImplemented&) {
    fail(comp + " offers no configuration");
  } catch (const SDOPackage::NotAvailable&) {
    fail(comp + " has no active configuration set");
  } catch (const SDOPackage::InternalError&) {
    fail(comp + " could not give its configuration");
  } catch (const CORBA::Exception& e) {
    fail("conf " + comp + ": " + describe(e, ctx));
  }
  return 0;
}

// An in-port that prints what it receives.
class EchoInPort : public InPortBase {
 public:
  // With a saver, each sample is saved, and the line says what was written.
  EchoInPort(const std::string& type, SampleSaver* saver)
      : InPortBase("echo", type), saver_(saver) {}

  // A saver, when present, takes every sample and nothing is decoded here. Otherwise the type's
  // repository id picks the decoder, and a sample that fails to decode is shown by its length and
  // type. Output and count_ change under mutex_, so lines do not interleave and waitFor sees every
  // increment.
  OpenRTM::PortStatus putCdr(const CORBA::Octet* data, CORBA::ULong length,
                             bool littleEndian) override {
    std::ostringstream line;
    TimedDoubleSeq d;
    TimedOctetSeq o;
    TimedPose3D pose;
    VistrelData::FrameQuality quality;
    const std::string type = dataType();
    if (saver_ != nullptr) {
      std::string saved, error;
      // The lock is held through the save, so only one sample is saved at a time.
      std::lock_guard<std::mutex> lock(mutex_);
      if (saver_->save(data, length, littleEndian, &saved, &error))
        std::cout << saved << std::endl;
      else
        std::cerr << "rtm-ctl: " << error << std::endl;
      ++count_;
      cv_.notify_all();
      return OpenRTM::PORT_OK;
    }
    if (type == "IDL:RTC/TimedPose3D:1.0" && decodeCdr(data, length, littleEndian, pose)) {
      line << stddata::pose3DJson(pose).dump();
    } else if (type == "IDL:VistrelData/FrameQuality:1.0" &&
               decodeCdr(data, length, littleEndian, quality)) {
      line << stddata::qualityJson(quality).dump();
    } else if (type == "IDL:RTC/TimedDoubleSeq:1.0" && decodeCdr(data, length, littleEndian, d)) {
      // Nanoseconds padded to nine digits: sec 12 with nsec 5000 prints "12.000005000".
      line << d.tm.sec << "." << pad(d.tm.nsec);
      for (CORBA::ULong i = 0; i < d.data.length(); ++i) line << " " << d.data[i];
    } else if (type == "IDL:RTC/TimedOctetSeq:1.0" && decodeCdr(data, length, littleEndian, o)) {
      line << o.tm.sec << "." << pad(o.tm.nsec) << " " << o.data.length() << " bytes";
    } else {
      line << "(" << length << " octets of " << type << ")";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << line.str() << std::endl;
    ++count_;
    cv_.notify_all();
    return OpenRTM::PORT_OK;
  }

  // Waits until `count` samples arrived (0: without end) or a signal came; every second
  // `alive` is asked whether the connection still stands. False when it ended early.
  bool waitFor(long count, const std::function<bool()>& alive) {
    // The loop wakes at least every 100 ms, because the signal handler only sets g_stop and cannot
    // notify cv_. alive runs with the lock released, so samples keep arriving during its remote
    // call. A count of 0 or less is never reached, so the wait ends only on a signal or a lost
    // connection.
    auto check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (count > 0 && count_ >= count) return true;
      if (g_stop) return false;
      if (std::chrono::steady_clock::now() >= check) {
        lock.unlock();
        bool ok = alive();
        lock.lock();
        if (!ok) return false;
        check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

 private:
  static std::string pad(CORBA::ULong nsec) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nsec));
    return buf;
  }
  // Null means printing; the saver belongs to cmdEcho.
  SampleSaver* saver_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Samples delivered so far, guarded by mutex_.
  long count_ = 0;
};

// The port must be an out-port; with --save the saver opens its directory first. A local in-port
// is then activated on the manager's POA and connected with the remote out-port as the first port.
// sink is declared before port, so it outlives it.
int cmdEcho(Context& ctx, const std::string& portName, long count, const std::string& saveDir) {
  PortRef p = findPort(ctx, portName);
  if (p.type() != "DataOutPort") fail(portName + " is not an out-port");
  SampleSaver saver;
  if (!saveDir.empty()) {
    std::string error;
    if (!saver.open(saveDir, p.dataType(), &error)) fail(portName + ": " + error);
  }
  EchoInPort sink(p.dataType(), saveDir.empty() ? nullptr : &saver);
  DataInPort port("rtm-ctl.echo", sink);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  port.activate(poa);
  PortService_var mine = port.getPortRef();
  ConnectorProfile cp;
  ReturnCode_t rc;
  try {
    // The connector is named "<out-port name>_rtm-ctl.echo".
    rc = connectPorts(ctx, std::string(p.profile.name.in()) + "_rtm-ctl.echo", p.ref, mine, {}, cp,
                      "subscribing to " + portName);
    // connect() on our own port: it calls notify_connect on the out-port first.
  } catch (const Failure&) {
    // The local port is deactivated before the failure passes on to main.
    port.deactivate();
    throw;
  }
  if (rc != RTC_OK) {
    port.deactivate();
    fail("subscription to " + portName + " refused (" + codeName(rc) + ")");
  }
  std::string id = cp.connector_id.in();
  bool lost = false;
  // Once a second, the out-port must still list this connector's id; a failed query counts as lost
  // too.
  sink.waitFor(count, [&] {
    // The out-port's side of the connection; a component that exits drops it.
    try {
      ConnectorProfileList_var cons = p.ref->get_connector_profiles();
      for (CORBA::ULong i = 0; i < cons->length(); ++i)
        if (id == cons[i].connector_id.in()) return true;
    } catch (const CORBA::Exception&) {
    }
    lost = true;
    return false;
  });
  // Runs whether the wait ended on the count, a signal or a lost connection; after a signal lost
  // stays false and the exit status is 0.
  port.disconnect_all();
  port.deactivate();
  if (lost) fail("the connection to " + portName + " was lost");
  return 0;
}

int cmdSetModel(Context& ctx, const std::string& comp, const std::string& name) {
  // The service port must be named Model, in its full or its short form.
  PortRef p = findPort(ctx, comp + ".Model");
  RTObject_var owner = RTObject::_duplicate(p.profile.owner);
  std::string instance;
  // The provided AcceptModelService's instance name is kept; if several match, the last one wins.
  for (CORBA::ULong i = 0; i < p.profile.interfaces.length(); ++i) {
    const PortInterfaceProfile& itf = p.profile.interfaces[i];
    if (itf.polarity == PROVIDED && std::string(itf.type_name.in()) == "AcceptModelService")
      instance = itf.instance_name.in();
  }
  if (instance.empty()) fail(comp + ".Model provides no AcceptModelService");
  CorbaConsumer<AcceptModelService> consumer;
  CorbaPort port("rtm-ctl.set-model");
  // The consumer is registered under the provider's own instance name, so that connecting fills
  // its reference.
  port.registerConsumer(instance.c_str(), "AcceptModelService", consumer);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  port.activate(poa);
  PortService_var mine = port.getPortRef();
  std::string error;
  try {
    ConnectorProfile cp;
    // connect is called on the local port, which comes first in the profile.
    ReturnCode_t rc = connectPorts(ctx, "rtm-ctl.set-model_" + std::string(p.profile.name.in()),
                                   mine, p.ref, {}, cp, "set-model on " + comp);
    if (rc != RTC_OK) {
      error = "connection to " + comp + ".Model refused (" + codeName(rc) + ")";
    } else if (!consumer.isConnected()) {
      error = comp + ".Model published no AcceptModelService reference";
    } else {
      AcceptModelService::OctetSeq bytes;
      bytes.length(static_cast<CORBA::ULong>(name.size()));
      // The name is sent octet by octet, with no terminator.
      for (size_t i = 0; i < name.size(); ++i)
        bytes[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(name[i]);
      CORBA::Long result = consumer->setModel(bytes);
      std::cout << "setModel(\"" << name << "\") returned " << result << "\n";
      // Any non-zero result is a refusal; the reason is taken from status "model_request" only
      // when it starts with "<name>: ".
      if (result != 0) {
        // A component may say why in its status "model_request": "<name>: <reason>".
        std::string why = "the component did not take the model";
        try {
          CORBA::Any_var status = owner->get_status("model_request");
          const char* text = nullptr;
          const std::string prefix = name + ": ";
          if ((status >>= text) && text != nullptr && std::string(text).rfind(prefix, 0) == 0) {
            why = std::string(text).substr(prefix.size());
            // Shown on a terminal: no control characters from afar.
            for (char& c : why)
              if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
          }
        } catch (const CORBA::Exception&) {
          // No status of that name: the component's console is all there is.
        }
        error = "setModel(\"" + name + "\") on " + comp + " returned " + std::to_string(result) +
                ": " + why;
      }
    }
  } catch (const Failure& f) {
    error = f.message;
  } catch (const CORBA::Exception& e) {
    error = "set-model on " + comp + ": " + describe(e, ctx);
  }
  port.disconnect_all();
  port.deactivate();
  if (!error.empty()) fail(error);
  return 0;
}

// With a message, it is printed before the usage text; the status is always 2.
int usage(const std::string& message = "") {
  if (!message.empty()) std::cerr << "rtm-ctl: " << message << "\n";
  std::cerr << kUsage;
  return 2;
}

// main passes at least one word. need throws the "usage" failure when the argument count is out of
// range; connect takes two ports and up to 62 properties.
int run(Context& ctx, const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) throw Failure{"usage"};
  };
  // The comma operator runs the count check before the command.
  if (verb == "list") return need(0, 0), cmdList(ctx);
  if (verb == "ports") return need(1, 1), cmdPorts(ctx, args[0]);
  if (verb == "connect") {
    need(2, 64);
    return cmdConnect(ctx, args[0], args[1],
                      std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (verb == "disconnect")
    return need(1, 2), cmdDisconnect(ctx, args[0], args.size() > 1 ? args[1] : "");
  if (verb == "activate" || verb == "deactivate" || verb == "reset" || verb == "exit" ||
      verb == "state")
    return need(1, 1), cmdLifeCycle(ctx, verb, args[0]);
  if (verb == "conf") return need(1, 3), cmdConf(ctx, args);
  if (verb == "set-model") return need(2, 2), cmdSetModel(ctx, args[0], args[1]);
  if (verb == "echo") {
    long count = 0;
    std::string saveDir;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
      // -c and --save may come anywhere after the verb. -c or --save as the last word, without a
      // value, is taken as a port name; atol of a non-number gives 0, which waits without end.
      if (args[i] == "-c" && i + 1 < args.size()) {
        count = std::atol(args[++i].c_str());
      } else if (args[i] == "--save" && i + 1 < args.size()) {
        saveDir = args[++i];
        if (saveDir.empty()) throw Failure{"usage"};
      } else {
        rest.push_back(args[i]);
      }
    }
    if (rest.size() != 1) throw Failure{"usage"};
    return cmdEcho(ctx, rest[0], count, saveDir);
  }
  // An unknown verb returns 2 from here, without passing through main's handler.
  return usage("unknown command '" + verb + "'");
}

}  // namespace

// Options count only before the first command word; after it every word, including "-c", goes to
// the command. -f and -o go on to the manager, -n adds a naming service, and -t sets ctx.timeout.
int main(int argc, char** argv) {
  std::vector<std::string> managerArgs{"rtm-ctl"};
  std::vector<std::string> extraNameservers;
  std::vector<std::string> words;
  Context ctx;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!words.empty()) {
      words.push_back(a);
    } else if ((a == "-f" || a == "-o") && i + 1 < argc) {
      managerArgs.push_back(a);
      managerArgs.push_back(argv[++i]);
    } else if (a == "-n" && i + 1 < argc) {
      extraNameservers.push_back(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      ctx.timeout = std::atof(argv[++i]);
      // !(x > 0) refuses 0, negative values and non-numbers, for which atof gives 0.
      if (!(ctx.timeout > 0)) return usage("-t needs a positive number of seconds");
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << versionLine("rtm-ctl") << "\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option '" + a + "'");
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage();

  // The tool listens (for echo) on the host of the configured endpoint but never on its port,
  // which belongs to the component that shares the configuration.
  {
    // Rebuilds the configuration the manager will see: the -f file or ./rtc.conf, then each -o
    // line in order. An endpoint "vm:2810" is passed on as "vm:", so the ORB listens on a free
    // port of that host; an endpoint without ':' is taken whole as the host.
    Properties conf;
    std::string file;
    for (size_t i = 1; i + 1 < managerArgs.size(); i += 2)
      if (managerArgs[i] == "-f") file = managerArgs[i + 1];
    if (file.empty() && fileExists("./rtc.conf")) file = "./rtc.conf";
    if (!file.empty()) conf.load(file);
    for (size_t i = 1; i + 1 < managerArgs.size(); i += 2)
      if (managerArgs[i] == "-o") conf.parseLine(managerArgs[i + 1]);
    std::string endpoint = conf.getProperty("corba.endpoint");
    if (!endpoint.empty()) {
      size_t colon = endpoint.rfind(':');
      std::string host = endpoint.substr(0, colon == std::string::npos ? endpoint.size() : colon);
      managerArgs.push_back("-o");
      managerArgs.push_back("corba.endpoint:" + host + ":");
    }
  }
  // Example: -t 30 gives a call time-out of 30000 ms and a connect time-out capped at 5000 ms; -t
  // 2 gives 2000 ms for both.
  long ms = static_cast<long>(ctx.timeout * 1000);
  managerArgs.push_back("-o");
  managerArgs.push_back("corba.call_timeout:" + std::to_string(ms));
  managerArgs.push_back("-o");
  managerArgs.push_back("corba.connect_timeout:" + std::to_string(std::min(ms, 5000L)));
  std::vector<char*> margv;
  // margv points into managerArgs, which lives until main returns.
  for (auto& s : managerArgs) margv.push_back(&s[0]);
  Manager* manager = Manager::init(static_cast<int>(margv.size()), margv.data());
  // A failed init ends with status 1 and no message from this tool.
  if (manager == nullptr) return 1;
  // The tool's own handler: Ctrl-C ends an echo cleanly.
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  ctx.orb = manager->getORB();
  // Each naming service once, however often it is given ("host" and "host:2809" are one).
  std::vector<std::string> given = extraNameservers;
  // -n services come first, then those of corba.nameservers; a service whose nameServiceLocation
  // equals one already kept is dropped, so the first form given stays.
  for (const auto& ns : splitList(manager->getConfig().getProperty("corba.nameservers")))
    given.push_back(ns);
  for (const auto& ns : given) {
    bool known = false;
    for (const auto& n : ctx.nameservers)
      known = known || nameServiceLocation(n) == nameServiceLocation(ns);
    if (!known) ctx.nameservers.push_back(ns);
  }

  // Status 1 unless the command returns one; a "usage" failure becomes 2, any other failure 1, and
  // a CORBA exception that escapes a command is described and gives 1.
  int rc = 1;
  try {
    rc = run(ctx, words);
  } catch (const Failure& f) {
    if (f.message == "usage") {
      rc = usage("wrong arguments for '" + words[0] + "'");
    } else {
      std::cerr << "rtm-ctl: " << f.message << std::endl;
      rc = 1;
    }
  } catch (const CORBA::Exception& e) {
    std::cerr << "rtm-ctl: " << describe(e, ctx) << std::endl;
    rc = 1;
  }
  std::cout.flush();
  // Reached on every path after a successful init, failures included.
  manager->shutdown();
  return rc;
}
