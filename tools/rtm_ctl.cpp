// rtm-ctl: command-line control of components: list them, show and connect their ports,
// drive their life cycle, read and set their configuration, print the samples of an out-port
// and send a model name to an AcceptModelService.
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

#include "idl/object_info_service.hh"
#include "rtm/corba_port.h"
#include "rtm/manager.h"
#include "rtm/naming.h"

namespace {

using namespace RTC;

const char* const kUsage =
    "usage: rtm-ctl [-n HOST[:PORT]] [-t SECONDS] [-f FILE] [-o key:value] COMMAND ...\n"
    "commands:\n"
    "  list                              components in the naming service (or *.ior files here)\n"
    "  ports COMP                        ports of a component and their connections\n"
    "  connect COMP:PORT COMP:PORT       connect two ports\n"
    "  disconnect COMP:PORT [COMP:PORT]  remove the connections of a port (or between two)\n"
    "  activate|deactivate|reset COMP    life cycle\n"
    "  state COMP                        life-cycle state\n"
    "  exit COMP                         finalise and destroy a component\n"
    "  conf COMP [NAME [VALUE]]          list, read or set configuration parameters\n"
    "  echo COMP:PORT [-c COUNT]         print the samples an out-port writes\n"
    "  set-model COMP NAME               call AcceptModelService::setModel on port \"Model\"\n"
    "COMP is an instance name (looked up as COMP.rtc, or in COMP.ior), an .ior file or an IOR.\n"
    "-n adds a naming service (otherwise corba.nameservers of rtc.conf / -o); -t sets the call\n"
    "time-out in seconds (default 30).\n";

volatile std::sig_atomic_t g_stop = 0;
extern "C" void onStopSignal(int) { g_stop = 1; }

// Errors end the command with a message on standard error.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

struct Context {
  CORBA::ORB_var orb;
  std::vector<std::string> nameservers;
  double timeout = 30.0;
};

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

const char* kindName(PortKind k) {
  switch (k) {
    case DATA_IN_PORT:
      return "DataInPort";
    case DATA_OUT_PORT:
      return "DataOutPort";
    case SERVICE_PORT:
      return "CorbaPort";
  }
  return "?";
}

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

// Resolves COMP to a component reference (not yet checked for life).
RTObject_ptr findComponent(Context& ctx, const std::string& comp) {
  std::string ior;
  if (comp.rfind("IOR:", 0) == 0 || comp.rfind("corbaloc:", 0) == 0) {
    ior = comp;
  } else if (comp.size() > 4 && comp.compare(comp.size() - 4, 4, ".ior") == 0) {
    if (!fileExists(comp)) fail("unknown component '" + comp + "': no such file");
    ior = readIorFile(comp);
  }
  if (!ior.empty()) {
    try {
      CORBA::Object_var obj = ctx.orb->string_to_object(ior.c_str());
      RTObject_var ref = RTObject::_narrow(obj);
      if (CORBA::is_nil(ref)) fail("'" + comp + "' is not a component reference");
      return ref._retn();
    } catch (const CORBA::Exception& e) {
      fail("'" + comp + "' is not a usable reference (" + exceptionName(e) + ")");
    }
  }
  std::string instance = comp;
  if (instance.size() > 4 && instance.compare(instance.size() - 4, 4, ".rtc") == 0)
    instance.resize(instance.size() - 4);
  std::string unreachable;
  for (const auto& ns : ctx.nameservers) {
    try {
      CosNaming::NamingContext_var nc =
          resolveNameService(ctx.orb, ns, static_cast<unsigned long>(ctx.timeout * 1000));
      CORBA::Object_var obj = nc->resolve(componentName(instance));
      RTObject_var ref = RTObject::_narrow(obj);
      if (!CORBA::is_nil(ref)) return ref._retn();
    } catch (const CosNaming::NamingContext::NotFound&) {
    } catch (const CORBA::Exception& e) {
      unreachable = "naming service " + ns + " cannot be reached (" + exceptionName(e) + ")";
    }
  }
  if (fileExists(instance + ".ior")) return findComponent(ctx, instance + ".ior");
  std::string where = ctx.nameservers.empty()
                          ? "no naming service given and no " + instance + ".ior here"
                          : "not bound in the naming service and no " + instance + ".ior here";
  if (!unreachable.empty()) where = unreachable;
  fail("unknown component '" + comp + "' (" + where + ")");
}

ComponentProfile* profileOf(Context& ctx, RTObject_ptr ref, const std::string& comp) {
  try {
    return ref->get_component_profile();
  } catch (const CORBA::Exception& e) {
    fail("component '" + comp + "': " + describe(e, ctx));
  }
}

struct PortRef {
  std::string comp, port;
  PortService_var ref;
  PortProfile profile;
};

PortRef findPort(Context& ctx, const std::string& portName) {
  size_t colon = portName.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == portName.size())
    fail("'" + portName + "' is not COMP:PORT");
  PortRef p;
  p.comp = portName.substr(0, colon);
  p.port = portName.substr(colon + 1);
  RTObject_var comp = findComponent(ctx, p.comp);
  ComponentProfile_var prof = profileOf(ctx, comp, p.comp);
  std::string names;
  for (CORBA::ULong i = 0; i < prof->port_profiles.length(); ++i) {
    if (p.port == prof->port_profiles[i].name.in()) {
      p.profile = prof->port_profiles[i];
      p.ref = PortService::_duplicate(prof->port_profiles[i].port_ref);
      return p;
    }
    names += std::string(names.empty() ? "" : ", ") + prof->port_profiles[i].name.in();
  }
  fail("component '" + p.comp + "' has no port '" + p.port + "' (ports: " + names + ")");
}

std::string portSummary(const PortProfile& prof) {
  std::string s = kindName(prof.kind);
  if (prof.kind != SERVICE_PORT) return s + " " + prof.data_type.in();
  for (CORBA::ULong i = 0; i < prof.interfaces.length(); ++i) {
    s += std::string(i == 0 ? " " : ", ") +
         (prof.interfaces[i].polarity == PROVIDED ? "provides " : "requires ") +
         prof.interfaces[i].type_name.in() + " " + prof.interfaces[i].instance_name.in();
  }
  return s;
}

ConnectorProfileList* connectionsOf(Context& ctx, const PortRef& p) {
  try {
    return p.ref->get_connector_profiles();
  } catch (const CORBA::Exception& e) {
    fail("port '" + p.comp + ":" + p.port + "': " + describe(e, ctx));
  }
}

// --- commands --------------------------------------------------------------------------

int cmdList(Context& ctx) {
  std::vector<std::pair<std::string, CORBA::Object_var>> found;
  for (const auto& ns : ctx.nameservers) {
    try {
      CosNaming::NamingContext_var nc =
          resolveNameService(ctx.orb, ns, static_cast<unsigned long>(ctx.timeout * 1000));
      CosNaming::BindingList_var list;
      CosNaming::BindingIterator_var it;
      nc->list(1000, list.out(), it.out());
      for (CORBA::ULong i = 0; i < list->length(); ++i) {
        const CosNaming::Name& n = list[i].binding_name;
        if (n.length() != 1 || std::string(n[0].kind.in()) != "rtc") continue;
        try {
          found.emplace_back(std::string(n[0].id.in()) + ".rtc", nc->resolve(n));
        } catch (const CORBA::Exception&) {
        }
      }
      if (!CORBA::is_nil(it)) it->destroy();
    } catch (const CORBA::Exception& e) {
      fail("naming service " + ns + " cannot be reached (" + exceptionName(e) + ")");
    }
  }
  if (ctx.nameservers.empty()) {
    DIR* dir = opendir(".");
    if (dir != nullptr) {
      std::vector<std::string> files;
      while (dirent* e = readdir(dir)) {
        std::string f = e->d_name;
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".ior") == 0) files.push_back(f);
      }
      closedir(dir);
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        try {
          found.emplace_back(f, ctx.orb->string_to_object(readIorFile(f).c_str()));
        } catch (const CORBA::Exception&) {
        }
      }
    }
  }
  for (auto& entry : found) {
    std::string line = entry.first;
    try {
      RTObject_var ref = RTObject::_narrow(entry.second);
      if (CORBA::is_nil(ref)) continue;
      ComponentProfile_var prof = ref->get_component_profile();
      line += std::string("  ") + prof->type_name.in() + "  " + stateName(ref->get_state());
    } catch (const CORBA::Exception& e) {
      line += "  (unreachable: " + exceptionName(e) + ")";
    }
    std::cout << line << "\n";
  }
  return 0;
}

int cmdPorts(Context& ctx, const std::string& comp) {
  RTObject_var ref = findComponent(ctx, comp);
  ComponentProfile_var prof = profileOf(ctx, ref, comp);
  for (CORBA::ULong i = 0; i < prof->port_profiles.length(); ++i) {
    const PortProfile& pp = prof->port_profiles[i];
    std::cout << pp.name.in() << "  " << portSummary(pp);
    try {
      ConnectorProfileList_var cons = pp.port_ref->get_connector_profiles();
      std::cout << "  connections: " << cons->length();
    } catch (const CORBA::Exception&) {
    }
    std::cout << "\n";
  }
  return 0;
}

int cmdConnect(Context& ctx, const std::string& a, const std::string& b) {
  PortRef p = findPort(ctx, a), q = findPort(ctx, b);
  std::string what =
      a + " (" + portSummary(p.profile) + ") to " + b + " (" + portSummary(q.profile) + ")";
  bool pService = p.profile.kind == SERVICE_PORT, qService = q.profile.kind == SERVICE_PORT;
  if (pService != qService) fail("cannot connect " + what + ": a data port and a service port");
  if (!pService) {
    if (p.profile.kind == q.profile.kind)
      fail("cannot connect " + what + ": one out-port and one in-port are needed");
    if (std::string(p.profile.data_type.in()) != q.profile.data_type.in())
      fail("cannot connect " + what + ": the data types differ");
  }
  ConnectorProfile cp;
  cp.name = (a + "-" + b).c_str();
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = PortService::_duplicate(p.ref);
  cp.ports[1] = PortService::_duplicate(q.ref);
  ReturnCode_t rc;
  try {
    rc = p.ref->connect(cp);
  } catch (const CORBA::Exception& e) {
    fail("connecting " + a + " and " + b + ": " + describe(e, ctx));
  }
  if (rc != RTC_OK) fail("connection of " + a + " and " + b + " refused (" + codeName(rc) + ")");
  std::cout << "connected " << a << " " << b << " (" << cp.connector_id.in() << ")\n";
  return 0;
}

int cmdDisconnect(Context& ctx, const std::string& a, const std::string& b) {
  PortRef p = findPort(ctx, a);
  ConnectorProfileList_var cons = connectionsOf(ctx, p);
  std::vector<std::string> ids;
  if (b.empty()) {
    for (CORBA::ULong i = 0; i < cons->length(); ++i) ids.emplace_back(cons[i].connector_id.in());
  } else {
    PortRef q = findPort(ctx, b);
    for (CORBA::ULong i = 0; i < cons->length(); ++i) {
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
    if (verb == "state") {
      std::cout << comp << ": " << stateName(ref->get_state()) << "\n";
      return 0;
    }
    if (verb == "exit") {
      ReturnCode_t rc = ref->exit();
      if (rc != RTC_OK) fail("exit of " + comp + " refused (" + codeName(rc) + ")");
      std::cout << comp << ": exit requested\n";
      return 0;
    }
    ReturnCode_t rc = verb == "activate"     ? ref->activate()
                      : verb == "deactivate" ? ref->deactivate()
                                             : ref->reset();
    LifeCycleState state = ref->get_state();
    if (rc != RTC_OK)
      fail(verb + " " + comp + " failed (" + codeName(rc) + "); state " + stateName(state));
    std::cout << comp << ": " << stateName(state) << "\n";
  } catch (const CORBA::Exception& e) {
    fail(verb + " " + comp + ": " + describe(e, ctx));
  }
  return 0;
}

int cmdConf(Context& ctx, const std::vector<std::string>& args) {
  const std::string& comp = args[0];
  RTObject_var ref = findComponent(ctx, comp);
  try {
    if (args.size() == 1) {
      NVList_var list = ref->get_configuration();
      for (CORBA::ULong i = 0; i < list->length(); ++i)
        std::cout << list[i].name.in() << " = " << list[i].value.in() << "\n";
      return 0;
    }
    const std::string& name = args[1];
    if (args.size() == 2) {
      CORBA::String_var value;
      if (!ref->get_parameter(name.c_str(), value.out()))
        fail(comp + " has no parameter '" + name + "'");
      std::cout << value.in() << "\n";
      return 0;
    }
    CORBA::String_var old;
    if (!ref->get_parameter(name.c_str(), old.out()))
      fail(comp + " has no parameter '" + name + "'");
    ReturnCode_t rc = ref->set_parameter(name.c_str(), args[2].c_str());
    if (rc != RTC_OK) fail("value '" + args[2] + "' refused for " + comp + " " + name);
    std::cout << name << " = " << args[2] << "\n";
  } catch (const CORBA::Exception& e) {
    fail("conf " + comp + ": " + describe(e, ctx));
  }
  return 0;
}

// An in-port that prints what it receives.
class EchoInPort : public InPortBase {
 public:
  EchoInPort(const std::string& type) : InPortBase("echo", type) {}

  bool put(const CORBA::Any& sample) override {
    std::ostringstream line;
    const TimedDoubleSeq* d = nullptr;
    const TimedOctetSeq* o = nullptr;
    if (sample >>= d) {
      line << d->tm.sec << "." << pad(d->tm.nsec);
      for (CORBA::ULong i = 0; i < d->data.length(); ++i) line << " " << d->data[i];
    } else if (sample >>= o) {
      line << o->tm.sec << "." << pad(o->tm.nsec) << " " << o->data.length() << " bytes";
    } else {
      CORBA::TypeCode_var tc = sample.type();
      line << "(a " << tc->name() << " sample)";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << line.str() << std::endl;
    ++count_;
    cv_.notify_all();
    return true;
  }

  // Waits until `count` samples arrived (0: without end) or a signal came; every second
  // `alive` is asked whether the connection still stands. False when it ended early.
  bool waitFor(long count, const std::function<bool()>& alive) {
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
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_ = 0;
};

int cmdEcho(Context& ctx, const std::string& portName, long count) {
  PortRef p = findPort(ctx, portName);
  if (p.profile.kind != DATA_OUT_PORT) fail(portName + " is not an out-port");
  EchoInPort sink(p.profile.data_type.in());
  DataInPort port("echo", sink);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  port.activate(poa);
  PortService_var mine = port.getPortRef();
  ConnectorProfile cp;
  cp.name = "rtm-ctl echo";
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = PortService::_duplicate(p.ref);
  cp.ports[1] = PortService::_duplicate(mine);
  ReturnCode_t rc;
  try {
    rc = mine->connect(cp);
  } catch (const CORBA::Exception& e) {
    port.deactivate();
    fail("subscribing to " + portName + ": " + describe(e, ctx));
  }
  if (rc != RTC_OK) {
    port.deactivate();
    fail("subscription to " + portName + " refused (" + codeName(rc) + ")");
  }
  std::string id = cp.connector_id.in();
  bool lost = false;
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
  port.disconnect_all();
  port.deactivate();
  if (lost) fail("the connection to " + portName + " was lost");
  return 0;
}

int cmdSetModel(Context& ctx, const std::string& comp, const std::string& name) {
  PortRef p = findPort(ctx, comp + ":Model");
  std::string instance;
  for (CORBA::ULong i = 0; i < p.profile.interfaces.length(); ++i) {
    const PortInterfaceProfile& itf = p.profile.interfaces[i];
    if (itf.polarity == PROVIDED && std::string(itf.type_name.in()) == "AcceptModelService")
      instance = itf.instance_name.in();
  }
  if (instance.empty()) fail(comp + ":Model provides no AcceptModelService");
  CorbaConsumer<AcceptModelService> consumer;
  CorbaPort port("set-model");
  port.registerConsumer(instance.c_str(), "AcceptModelService", consumer);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  port.activate(poa);
  PortService_var mine = port.getPortRef();
  ConnectorProfile cp;
  cp.name = "rtm-ctl set-model";
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = PortService::_duplicate(mine);
  cp.ports[1] = PortService::_duplicate(p.ref);
  std::string error;
  try {
    ReturnCode_t rc = mine->connect(cp);
    if (rc != RTC_OK) {
      error = "connection to " + comp + ":Model refused (" + codeName(rc) + ")";
    } else {
      AcceptModelService::OctetSeq bytes;
      bytes.length(static_cast<CORBA::ULong>(name.size()));
      for (size_t i = 0; i < name.size(); ++i)
        bytes[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(name[i]);
      CORBA::Long result = consumer->setModel(bytes);
      std::cout << "setModel(\"" << name << "\") returned " << result << "\n";
    }
  } catch (const CORBA::Exception& e) {
    error = "set-model on " + comp + ": " + describe(e, ctx);
  }
  port.disconnect_all();
  port.deactivate();
  if (!error.empty()) fail(error);
  return 0;
}

int usage(const std::string& message = "") {
  if (!message.empty()) std::cerr << "rtm-ctl: " << message << "\n";
  std::cerr << kUsage;
  return 2;
}

int run(Context& ctx, const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) throw Failure{"usage"};
  };
  if (verb == "list") return need(0, 0), cmdList(ctx);
  if (verb == "ports") return need(1, 1), cmdPorts(ctx, args[0]);
  if (verb == "connect") return need(2, 2), cmdConnect(ctx, args[0], args[1]);
  if (verb == "disconnect")
    return need(1, 2), cmdDisconnect(ctx, args[0], args.size() > 1 ? args[1] : "");
  if (verb == "activate" || verb == "deactivate" || verb == "reset" || verb == "exit" ||
      verb == "state")
    return need(1, 1), cmdLifeCycle(ctx, verb, args[0]);
  if (verb == "conf") return need(1, 3), cmdConf(ctx, args);
  if (verb == "set-model") return need(2, 2), cmdSetModel(ctx, args[0], args[1]);
  if (verb == "echo") {
    long count = 0;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-c" && i + 1 < args.size()) {
        count = std::atol(args[++i].c_str());
      } else {
        rest.push_back(args[i]);
      }
    }
    if (rest.size() != 1) throw Failure{"usage"};
    return cmdEcho(ctx, rest[0], count);
  }
  return usage("unknown command '" + verb + "'");
}

}  // namespace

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
      if (!(ctx.timeout > 0)) return usage("-t needs a positive number of seconds");
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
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
  long ms = static_cast<long>(ctx.timeout * 1000);
  managerArgs.push_back("-o");
  managerArgs.push_back("corba.call_timeout:" + std::to_string(ms));
  managerArgs.push_back("-o");
  managerArgs.push_back("corba.connect_timeout:" + std::to_string(std::min(ms, 5000L)));
  std::vector<char*> margv;
  for (auto& s : managerArgs) margv.push_back(&s[0]);
  Manager* manager = Manager::init(static_cast<int>(margv.size()), margv.data());
  if (manager == nullptr) return 1;
  // The tool's own handler: Ctrl-C ends an echo cleanly.
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  ctx.orb = manager->getORB();
  ctx.nameservers = extraNameservers;
  for (const auto& ns : splitList(manager->getConfig().getProperty("corba.nameservers")))
    ctx.nameservers.push_back(ns);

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
  manager->shutdown();
  return rc;
}
