/*
 * Runs a process-wide manager that reads options and rtc.conf, configures the logger and the ORB,
 * creates components from registered factories, and publishes their references in naming services
 * or in an .ior file. mutex_ guards the shared lists and flags, and the condition variable wake_
 * wakes mainLoop, namingLoop and shutdown waiters. namingMutex_ keeps background rebinding from
 * racing the unbinding of a component that is leaving. The expected order is init, then
 * registerFactory and createComponent, then runManager. An exit request for the last component,
 * terminate, shutdown or SIGINT/SIGTERM ends the loop, and StopWatchdog bounds each exit and the
 * final shutdown.
 */
#include "rtm/manager.h"

#include <omniORB4/omniORB.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "rtm/data_port.h"
#include "rtm/logger.h"
#include "rtm/naming.h"
#include "rtm/publisher.h"

namespace RTC {

namespace {

// Set once by init under g_initMutex; nothing in this file resets it.
Manager* g_manager = nullptr;
std::mutex g_initMutex;
// Written only by onSignal and polled by mainLoop.
volatile std::sig_atomic_t g_signalled = 0;

// Only stores to a sig_atomic_t flag, which is allowed inside a signal handler.
extern "C" void onSignal(int) { g_signalled = 1; }

// Milliseconds. The whole value must parse as a number, otherwise def is used. "5000" gives 5000,
// while "5s" or an empty value gives def.
unsigned long configMs(const Properties& config, const char* key, unsigned long def) {
  std::string v = config.getProperty(key);
  if (v.empty()) return def;
  char* end = nullptr;
  unsigned long ms = std::strtoul(v.c_str(), &end, 10);
  return (end != nullptr && *end == '\0') ? ms : def;
}

// A non-negative whole number of `key`, or `def` when it is absent or not one.
std::string configCount(const Properties& config, const char* key, const char* def) {
  // At most nine digits, so "1234567890" is refused. The value stays text because it goes straight
  // into an ORB option string.
  std::string v = config.getProperty(key);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) {
    if (!v.empty())
      LogLine(LogLevel::Warn) << "RTC::Manager: " << key << " '" << v
                              << "' is not a whole number; using " << def;
    return def;
  }
  return v;
}

// "Vistrel0" -> "Vistrel1", "Left" -> "Left1".
std::string nextName(const std::string& name) {
  // find_last_not_of yields npos for an all-digit name, and npos + 1 wraps to 0. For "Vistrel0",
  // digits is 7 and the suffix "0" becomes "1". For "Left", digits equals the size, so "1" is
  // appended. A suffix longer than nine digits also just gets "1" appended instead of being
  // parsed.
  size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits == name.size() || name.size() - digits > 9) return name + "1";
  return name.substr(0, digits) + std::to_string(std::stol(name.substr(digits)) + 1);
}
// A number that is all of `text`.
bool parseNumber(const std::string& text, double* value) {
  // Rejects empty text, text with no number and text with trailing characters such as "10s".
  // *value is written only on success.
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

// Ends the process when the work it watches takes longer than `seconds`: a callback or servant
// that never returns (an execution thread stuck in a long computation) must not keep a process
// that was asked to stop alive.
class StopWatchdog {
 public:
  // The thread waits up to `seconds` for done_. If the time runs out, it logs at Fatal and calls
  // _Exit(1), which runs no destructors or atexit handlers. stdout and stderr are flushed first
  // because _Exit does not flush stdio buffers.
  StopWatchdog(double seconds, std::string what) {
    thread_ = std::thread([this, seconds, what] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers spurious wakeups. wait_for returns false only when the time ran out
      // with done_ still false.
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; })) {
        LogLine(LogLevel::Fatal) << "RTC::Manager: " << what << " did not finish within " << seconds
                                 << " s; exiting";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  // done_ is set under the mutex before notifying, so the thread cannot miss it between testing
  // the predicate and waiting. The join means the watched scope ends only after the watchdog
  // thread has gone.
  ~StopWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// "host:port" is taken as a TCP endpoint; anything that names a transport is passed on as is.
std::string endpointOption(const std::string& value) {
  if (value.rfind("giop:", 0) == 0) return value;
  return "giop:tcp:" + value;
}

}  // namespace

// A second call returns the existing manager and ignores its arguments. If setUp fails, the
// unique_ptr deletes the partly built manager and g_manager stays null, so a later init can try
// again.
Manager* Manager::init(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_manager != nullptr) return g_manager;
  keepLargeBlocksOutOfTheHeap();
  std::unique_ptr<Manager> manager(new Manager);
  if (!manager->setUp(argc, argv)) return nullptr;
  g_manager = manager.release();
  return g_manager;
}

// Only meaningful after init has returned a manager.
Manager& Manager::instance() { return *g_manager; }

bool Manager::isInitialized() { return g_manager != nullptr; }

// Reads -f (configuration file), -o key:value (overrides) and -ORB... options. Any other argument
// is ignored. The overrides are merged after the file is loaded. Then come the logger, the ORB,
// the shutdown limit, the client timeouts and finally the signal handlers.
bool Manager::setUp(int argc, char** argv) {
  std::string confFile;
  Properties overrides;
  // The ORB argument list starts with a program name, as argv does.
  std::vector<std::string> orbArgs{argc > 0 ? argv[0] : "rtc"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-f" && i + 1 < argc) {
      confFile = argv[++i];
    } else if (arg == "-o" && i + 1 < argc) {
      if (!overrides.parseLine(argv[++i])) {
        LogLine(LogLevel::Warn) << "RTC::Manager: ignoring option '-o " << argv[i]
                                << "' (expected key:value)";
      }
    } else if (arg.rfind("-ORB", 0) == 0) {
      orbArgs.push_back(arg);
      // "-ORBInitRef NameService=x" takes both tokens, but "-ORBfoo -f x" takes only "-ORBfoo".
      if (i + 1 < argc && argv[i + 1][0] != '-') orbArgs.push_back(argv[++i]);
    }
  }
  // ./rtc.conf is tried only without -f, and its absence is no error. A file that is named or
  // found but fails to load stops setUp.
  if (confFile.empty()) {
    std::ifstream probe("./rtc.conf");
    if (probe) confFile = "./rtc.conf";
  }
  if (!confFile.empty()) {
    std::string error;
    if (!config_.load(confFile, &error)) {
      LogLine(LogLevel::Error) << "RTC::Manager: " << error;
      return false;
    }
  }
  config_.merge(overrides);

  // From here on the middleware's messages (omniORB's too) go where logger.* says.
  std::string loggerProblems;
  // The logger is configured and omniORB routed through it before ORB_init, so the ORB's start-up
  // messages already follow logger.*. Warnings given earlier, such as those for -o, went to
  // standard error.
  const LoggerSettings logging = LoggerSettings::from(config_, &loggerProblems);
  std::string loggerError;
  if (!configureLogger(logging, &loggerError))
    LogLine(LogLevel::Error) << "RTC::Manager: " << loggerError;
  if (!loggerProblems.empty()) LogLine(LogLevel::Warn) << "RTC::Manager: " << loggerProblems;
  routeOrbMessages();

  std::string endpoint = endpointOption(config_.getProperty("corba.endpoint", "127.0.0.1:"));
  std::string maxMsg = config_.getProperty("corba.max_message_size", "33554432");
  // Incoming calls are served by a bounded pool of threads that also watches the idle
  // connections, so that many (idle) clients cannot make as many threads; idle incoming
  // connections are closed after a while (clients open them again when they need them).
  std::string maxThreads = configCount(config_, "corba.max_server_threads", "32");
  // "0" is raised to 1, so the server pool always has at least one thread.
  if (maxThreads == "0") maxThreads = "1";
  std::string idle = configCount(config_, "corba.idle_connection_timeout", "60");
  // A null-terminated table of name/value pairs passed to ORB_init. threadPerConnectionPolicy 0
  // selects the thread pool, and inConScanPeriod takes the idle timeout.
  const char* options[][2] = {{"endPoint", endpoint.c_str()},
                              {"giopMaxMsgSize", maxMsg.c_str()},
                              {"threadPerConnectionPolicy", "0"},
                              {"maxServerThreadPoolSize", maxThreads.c_str()},
                              {"inConScanPeriod", idle.c_str()},
                              // No extra round trip before the first call on a reference: it would
                              // not keep to the reference's own call time-out.
                              {"verifyObjectExistsAndType", "0"},
                              {nullptr, nullptr}};
  // orbArgv points into the strings of orbArgs, which must stay alive across ORB_init. The extra
  // null is not counted in orbArgc.
  std::vector<char*> orbArgv;
  for (auto& a : orbArgs) orbArgv.push_back(&a[0]);
  int orbArgc = static_cast<int>(orbArgv.size());
  orbArgv.push_back(nullptr);
  try {
    orb_ = CORBA::ORB_init(orbArgc, orbArgv.data(), "omniORB4", options);
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    rootPoa_ = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var pm = rootPoa_->the_POAManager();
    // The POA manager is activated now, so servants activated later on the root POA, or on POAs
    // sharing its manager, accept calls at once.
    pm->activate();
  } catch (const CORBA::Exception& e) {
    LogLine(LogLevel::Error) << "RTC::Manager: cannot start the ORB (" << exceptionName(e) << ")";
    return false;
  }
  const std::string limit = config_.getProperty("manager.shutdown_timeout", "10");
  // "abc", "0", "-1", "inf" and values above one day are refused and replaced by 10 s.
  if (!parseNumber(limit, &shutdownTimeout_) || !std::isfinite(shutdownTimeout_) ||
      shutdownTimeout_ <= 0 || shutdownTimeout_ > 86400) {
    LogLine(LogLevel::Warn)
        << "RTC::Manager: manager.shutdown_timeout '" << limit
        << "' refused (seconds above 0, at most 86400, are needed); 10 s are used";
    shutdownTimeout_ = 10;
  }
  // Defaults are a 60000 ms call timeout and a 5000 ms connect timeout.
  omniORB::setClientCallTimeout(
      static_cast<CORBA::ULong>(configMs(config_, "corba.call_timeout", 60000)));
  omniORB::setClientConnectTimeout(
      static_cast<CORBA::ULong>(configMs(config_, "corba.connect_timeout", 5000)));

  // Handlers are installed only once everything else has succeeded.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  return true;
}

bool Manager::activateManager() {
  // Calls the module init procedure with this manager when one is set. The result is true either
  // way.
  if (moduleInitProc_ != nullptr) moduleInitProc_(this);
  return true;
}

// Each call makes a new child POA named rtc0, rtc1, and so on, counted under mutex_. It shares the
// root's POA manager, so it is already active, and the empty policy list gives the default
// policies.
PortableServer::POA_ptr Manager::createComponentPOA() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name = "rtc" + std::to_string(poaCount_++);
  }
  PortableServer::POAManager_var pm = rootPoa_->the_POAManager();
  CORBA::PolicyList policies;
  return rootPoa_->create_POA(name.c_str(), pm, policies);
}

// Rejects a profile without type_name, a null function, or a type that is already registered, so
// the first registration wins. The name counter starts at 0.
bool Manager::registerFactory(Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func) {
  std::string type = profile.getProperty("type_name");
  if (type.empty() || new_func == nullptr || delete_func == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (factories_.count(type) != 0) return false;
  factories_[type] = Factory{profile, new_func, delete_func, 0};
  return true;
}

// The sequence is: check, count and pick a first name under mutex_; build the profile and settle
// the instance name without the lock (this may call remote naming services); create; initialize;
// list; publish. Every failure after the name is reserved releases it from instanceNames_.
RtcBase* Manager::createComponent(const char* type_name) {
  std::string type = type_name != nullptr ? type_name : "";
  Factory factory;
  std::string first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdownDone_) return nullptr;
    auto it = factories_.find(type);
    if (it == factories_.end()) {
      LogLine(LogLevel::Error) << "RTC::Manager: no factory for component type '" << type << "'";
      return nullptr;
    }
    long maxInstance =
        std::strtol(it->second.profile.getProperty("max_instance", "0").c_str(), nullptr, 10);
    long live = std::count_if(components_.begin(), components_.end(),
                              [&](RtcBase* c) { return c->getTypeName() == type; });
    if (maxInstance > 0 && live >= maxInstance) {
      LogLine(LogLevel::Error) << "RTC::Manager: component type '" << type << "' allows "
                               << maxInstance << " instance(s)";
      return nullptr;
    }
    // The first candidate is the type plus the counter, for example "Cam0" and then "Cam1".
    first = type + std::to_string(it->second.created++);
    // Copied so it can still be used after the lock is released.
    factory = it->second;
  }
  Properties props = factory.profile;
  props.merge(config_);
  // <type>.instance_name replaces the numbered first candidate.
  const std::string given = config_.getProperty(type + ".instance_name");
  if (!given.empty()) first = given;
  acceptNameFormats(props, first);
  // The chosen name is left reserved in instanceNames_.
  const std::string instance = chooseInstanceName(first, props);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering goes on after the name taken.
    auto it = factories_.find(type);
    // When the chosen name is the type plus one to nine digits, the counter moves past it. For
    // type "Cam" and instance "Cam5", created becomes at least 6, so the next default candidate is
    // "Cam6".
    if (it != factories_.end() && instance.rfind(type, 0) == 0 && instance.size() > type.size() &&
        instance.size() - type.size() <= 9 &&
        instance.find_first_not_of("0123456789", type.size()) == std::string::npos)
      it->second.created =
          std::max(it->second.created, std::stoi(instance.substr(type.size())) + 1);
  }
  props.setProperty("instance_name", instance);
  // A rate out of range would spin a core (or overflow the clock): the profile's own rate, or
  // 1 Hz, is kept.
  const char* const rateKey = "exec_cxt.periodic.rate";
  // Only a rate that is actually given is checked. Text that does not parse, or a rate outside
  // PeriodicExecutionContext's range, is replaced.
  if (props.hasKey(rateKey)) {
    double rate = 0;
    const std::string text = props.getProperty(rateKey);
    if (!parseNumber(text, &rate) || !PeriodicExecutionContext::rateInRange(rate)) {
      // The profile's own rate is used if it is valid, otherwise "1.0".
      std::string fallback = factory.profile.getProperty(rateKey, "1.0");
      if (!parseNumber(fallback, &rate) || !PeriodicExecutionContext::rateInRange(rate))
        fallback = "1.0";
      LogLine(LogLevel::Warn) << "RTC::Manager: " << rateKey << " '" << text
                              << "' refused (a rate from " << PeriodicExecutionContext::kMinRate
                              << " to " << PeriodicExecutionContext::kMaxRate << " Hz is needed); "
                              << instance << " runs at " << fallback << " Hz";
      props.setProperty(rateKey, fallback);
    }
  }
  std::string names;
  // naming.names records the comma-joined names that publish will bind.
  for (const auto& n : namesOf(props)) names += (names.empty() ? "" : ",") + n;
  props.setProperty("naming.names", names);

  RtcBase* comp = nullptr;
  try {
    // Exceptions from the factory are logged and leave comp null.
    comp = factory.create(this);
  } catch (const std::exception& e) {
    LogLine(LogLevel::Error) << "RTC::Manager: creating '" << instance << "' failed: " << e.what();
  } catch (const CORBA::Exception& e) {
    LogLine(LogLevel::Error) << "RTC::Manager: creating '" << instance
                             << "' failed: " << exceptionName(e);
  }
  if (comp == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    instanceNames_.erase(instance);
    return nullptr;
  }
  bool ok = false;
  try {
    ok = comp->initialize(instance, props);
  } catch (const CORBA::Exception& e) {
    LogLine(LogLevel::Error) << "RTC::Manager: initialising '" << instance
                             << "' failed: " << exceptionName(e);
  }
  // A component that fails to initialize is finalized, handed to its factory's delete function,
  // and its name is released.
  if (!ok) {
    comp->finalize();
    factory.destroy(comp);
    std::lock_guard<std::mutex> lock(mutex_);
    instanceNames_.erase(instance);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    components_.push_back(comp);
    // Remembered so destroyComponent can delete the component with the function of the factory
    // that made it.
    deleters_[comp] = factory.destroy;
  }
  publish(comp, props);
  return comp;
}

// Formats each entry of naming.formats with the prospective instance name and keeps only those
// that nameProblem accepts. Without the key nothing changes, and namesOf uses the standard format.
// If any entry is refused, the profile keeps just the accepted ones, or the standard format when
// none is accepted. Each refusal is logged, and only the last one mentions the standard fallback.
void Manager::acceptNameFormats(Properties& profile, const std::string& instance) {
  const char* const key = "naming.formats";
  const char* const standard = "%h.host_cxt/%n.rtc";
  if (!profile.hasKey(key)) return;
  const std::string given = profile.getProperty(key);
  // A copy, so instance_name is not set on the caller's profile here.
  Properties named = profile;
  named.setProperty("instance_name", instance);
  std::vector<std::string> accepted;
  std::vector<std::pair<std::string, std::string>> refused;  // format, why
  for (const auto& f : splitList(given)) {
    const std::string why = nameProblem(formatName(f, named));
    if (why.empty()) {
      accepted.push_back(f);
    } else {
      refused.emplace_back(f, why);
    }
  }
  // A value that splits into no entries is refused as a whole, so it still falls back to the
  // standard format.
  if (accepted.empty() && refused.empty()) refused.emplace_back(given, "it names nothing");
  for (size_t i = 0; i < refused.size(); ++i) {
    LogLine line(LogLevel::Warn);
    line << "RTC::Manager: " << key << " '" << refused[i].first << "' refused ("
         << refused[i].second << ")";
    if (accepted.empty() && i + 1 == refused.size())
      line << "; " << instance << " is bound as " << standard;
  }
  if (refused.empty()) return;
  std::string kept;
  for (const auto& f : accepted) kept += (kept.empty() ? "" : ",") + f;
  profile.setProperty(key, kept.empty() ? standard : kept);
}

std::vector<std::string> Manager::namesOf(const Properties& profile) const {
  std::vector<std::string> names;
  // Formats each entry against the profile, with "%h.host_cxt/%n.rtc" as the default.
  for (const auto& f : splitList(profile.getProperty("naming.formats", "%h.host_cxt/%n.rtc")))
    names.push_back(formatName(f, profile));
  return names;
}

// A name counts as taken when any name it would be bound under resolves to a live object in a
// configured naming service, or when <instance>.ior in the working directory holds a live
// reference. Unreachable services count as not taken.
bool Manager::nameTaken(const std::string& instance, const Properties& profile) {
  Properties p = profile;
  p.setProperty("instance_name", instance);
  const unsigned long timeout = configMs(config_, "corba.connect_timeout", 5000);
  for (const auto& ns : splitList(config_.getProperty("corba.nameservers"))) {
    try {
      CosNaming::NamingContext_var root = resolveNameService(orb_, ns, timeout);
      for (const auto& name : namesOf(p)) {
        CORBA::Object_var obj = resolveOrNil(root, toName(name));
        if (objectAlive(obj, timeout)) return true;
      }
    } catch (const CORBA::Exception&) {
      // Not reachable (publish() reports it) or no such context: nothing taken there.
    }
  }
  std::ifstream file(instance + ".ior");
  std::string ior;
  if (file >> ior && ior.rfind("IOR:", 0) == 0) {
    try {
      CORBA::Object_var obj = orb_->string_to_object(ior.c_str());
      if (objectAlive(obj, configMs(config_, "corba.connect_timeout", 5000))) return true;
    } catch (const CORBA::Exception&) {
    }
  }
  return false;
}

// Tries up to 1000 candidates: first, then nextName of each. A name is reserved in instanceNames_
// before the remote check, so two threads of this process cannot choose the same one, and it is
// released again when it turns out to be taken. If "Cam0" is taken, "Cam1" is tried next.
std::string Manager::chooseInstanceName(const std::string& first, const Properties& profile) {
  std::string name = first;
  for (int attempt = 0; attempt < 1000; ++attempt, name = nextName(name)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (instanceNames_.count(name) != 0) continue;
      instanceNames_.insert(name);
    }
    if (nameTaken(name, profile)) {
      std::lock_guard<std::mutex> lock(mutex_);
      instanceNames_.erase(name);
      continue;
    }
    if (name != first)
      LogLine(LogLevel::Info) << "RTC::Manager: " << first
                              << " is registered by a running component; this one is " << name;
    return name;
  }
  return name;
}

// Binds each name in each configured naming service. A service is recorded in pub.nameservers only
// if at least one name was bound there. When no service got a binding, the reference goes to
// <instance>.ior instead. The record in published_ is what unpublish and refreshNames work from.
void Manager::publish(RtcBase* comp, const Properties& profile) {
  Published pub;
  pub.instance = comp->getInstanceName();
  pub.ref = comp->getObjRef();
  pub.names = namesOf(profile);
  const std::string& instance = pub.instance;
  std::vector<std::string> servers = splitList(config_.getProperty("corba.nameservers"));
  const unsigned long timeout = configMs(config_, "corba.connect_timeout", 5000);
  std::string failed;
  for (const auto& ns : servers) {
    try {
      CosNaming::NamingContext_var ctx = resolveNameService(orb_, ns, timeout);
      bool bound = false;
      for (const auto& name : pub.names) {
        try {
          // Any other result means the name belongs to another running component, which is left
          // alone.
          if (bindObject(ctx, toName(name), pub.ref, timeout) == BindResult::Bound) {
            bound = true;
          } else {
            LogLine(LogLevel::Warn)
                << "RTC::Manager: " << name << " in naming service " << ns
                << " belongs to a running component; " << instance << " is not bound there";
          }
        } catch (const CORBA::UserException& e) {
          // The service answers, but the name cannot be made there (a context of the path is
          // bound to something that is not a context, or the name is invalid).
          LogLine(LogLevel::Warn)
              << "RTC::Manager: " << name << " cannot be bound in naming service " << ns << " ("
              << exceptionName(e)
              << (std::string(e._name()) == "NotFound"
                      ? ": a part of the path is bound to an object, not a naming context"
                      : "")
              << ")";
        }
      }
      if (bound) pub.nameservers.push_back(ns);
    } catch (const CORBA::Exception& e) {
      // Unreachable services are collected into a single warning.
      failed += (failed.empty() ? "" : ", ") + ns + " (" + exceptionName(e) + ")";
    }
  }
  std::string iorError;  // why the reference file could not be written
  if (pub.nameservers.empty()) {
    pub.iorFile = instance + ".ior";
    CORBA::String_var ior = orb_->object_to_string(pub.ref);
    // Written aside and renamed, so that a reader never sees half a reference.
    std::string tmp = pub.iorFile + ".tmp";
    // errno is cleared so a stale value is not reported when the stream fails without setting it.
    errno = 0;
    {
      std::ofstream out(tmp);
      out << ior.in() << "\n";
      out.flush();
      if (!out) iorError = errno != 0 ? std::strerror(errno) : "write error";
    }
    // rename replaces the target in one step, so a reader sees either the old file or the whole
    // new one.
    if (iorError.empty() && std::rename(tmp.c_str(), pub.iorFile.c_str()) != 0)
      iorError = std::strerror(errno);
    // On failure the temporary file is removed and iorFile cleared, so unpublish does not unlink a
    // file this component never wrote.
    if (!iorError.empty()) {
      ::unlink(tmp.c_str());
      pub.iorFile.clear();
    }
  }
  const std::string unwritten = "cannot write the reference file " + instance +
                                ".ior in the working directory (" + iorError + ")";
  // With unreachable services, one warning also says where the reference went. Without them, only
  // a write failure is reported.
  if (!failed.empty()) {
    LogLine(LogLevel::Warn) << "RTC::Manager: naming service " << failed << " cannot be reached; "
                            << (pub.iorFile.empty()
                                    ? unwritten
                                    : "reference of " + instance + " written to " + pub.iorFile);
  } else if (!iorError.empty()) {
    LogLine(LogLevel::Warn) << "RTC::Manager: " << unwritten;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  published_[comp] = pub;
}

void Manager::unpublish(RtcBase* comp) {
  // Held throughout, so refreshNames cannot rebind this component while its bindings are removed.
  // The record is taken out of published_ first, so a refresh round that checks afterwards skips
  // it.
  std::lock_guard<std::mutex> naming(namingMutex_);
  Published pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = published_.find(comp);
    if (it == published_.end()) return;
    pub = it->second;
    published_.erase(it);
  }
  // Leaving is not held up long by a naming service that stopped answering.
  const unsigned long timeout = std::min(configMs(config_, "corba.connect_timeout", 5000), 2000UL);
  for (const auto& ns : pub.nameservers) {
    try {
      CosNaming::NamingContext_var ctx = resolveNameService(orb_, ns, timeout);
      for (const auto& name : pub.names) {
        // Only our own binding goes; a name someone else took over stays theirs.
        CosNaming::Name n = toName(name);
        CORBA::Object_var obj = resolveOrNil(ctx, n);
        if (!CORBA::is_nil(obj) && obj->_is_equivalent(pub.ref)) ctx->unbind(n);
      }
    } catch (const CORBA::Exception&) {
      // The naming service went away first; nothing left to undo.
    }
  }
  // Removes the reference file if publish wrote one.
  if (!pub.iorFile.empty()) ::unlink(pub.iorFile.c_str());
}

// Copies published_ under mutex_ so the remote calls run without holding it. For every configured
// service, not only those recorded, each name of each component is checked and bound again if
// missing. A service where a component is now bound is added to its record, so unpublish later
// cleans up there too.
void Manager::refreshNames() {
  std::vector<std::pair<RtcBase*, Published>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : published_) snapshot.emplace_back(p.first, p.second);
  }
  const unsigned long timeout = configMs(config_, "corba.connect_timeout", 5000);
  for (const auto& ns : splitList(config_.getProperty("corba.nameservers"))) {
    CosNaming::NamingContext_var root;
    try {
      root = resolveNameService(orb_, ns, timeout);
    } catch (const CORBA::Exception&) {
      continue;  // down: the next round tries again
    }
    for (auto& entry : snapshot) {
      // Taken per component, then published_ and namingStop_ are checked again. A component
      // unpublished meanwhile is skipped, and a round stops short once shutdown begins.
      std::lock_guard<std::mutex> naming(namingMutex_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (published_.count(entry.first) == 0 || namingStop_) continue;  // leaving
      }
      const Published& pub = entry.second;
      std::string rebound;
      bool bound = false;
      try {
        for (const auto& name : pub.names) {
          CosNaming::Name n = toName(name);
          CORBA::Object_var obj = resolveOrNil(root, n);
          if (!CORBA::is_nil(obj) && obj->_is_equivalent(pub.ref)) {
            bound = true;
            continue;
          }
          if (bindObject(root, n, pub.ref, timeout) == BindResult::Bound) {
            bound = true;
            rebound += (rebound.empty() ? "" : ", ") + name;
          }
        }
      } catch (const CORBA::Exception&) {
        // A failure with one component skips only that component in this service.
        continue;
      }
      if (!rebound.empty())
        LogLine(LogLevel::Info) << "RTC::Manager: " << rebound << " bound again in naming service "
                                << ns;
      if (bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = published_.find(entry.first);
        if (it != published_.end() &&
            std::find(it->second.nameservers.begin(), it->second.nameservers.end(), ns) ==
                it->second.nameservers.end())
          it->second.nameservers.push_back(ns);
      }
    }
  }
}

void Manager::namingLoop() {
  // strtod yields 0 for non-numeric text. That, NaN, or any value outside 0.1 to 86400 s falls
  // back to 10 s.
  double interval =
      std::strtod(config_.getProperty("naming.update.interval", "10").c_str(), nullptr);
  if (!(interval >= 0.1 && interval <= 86400)) interval = 10;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Returns early when doShutdown sets namingStop_. mutex_ is released during refreshNames so
    // other methods can take it.
    wake_.wait_for(lock, std::chrono::duration<double>(interval), [&] { return namingStop_; });
    if (namingStop_) break;
    lock.unlock();
    refreshNames();
    lock.lock();
  }
}

std::vector<RtcBase*> Manager::getComponents() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller iterates without holding the lock.
  return components_;
}

RtcBase* Manager::getComponent(const std::string& instanceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (RtcBase* c : components_)
    if (c->getInstanceName() == instanceName) return c;
  return nullptr;
}

void Manager::requestExit(RtcBase* component) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Duplicate requests are dropped, and mainLoop handles the queue in order.
    if (std::find(exitQueue_.begin(), exitQueue_.end(), component) == exitQueue_.end())
      exitQueue_.push_back(component);
  }
  wake_.notify_all();
}

// Only sets the flag and wakes the loop; mainLoop then carries out the shutdown.
void Manager::terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminateRequested_ = true;
  }
  wake_.notify_all();
}

bool Manager::isShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdownDone_;
}

// A component that is no longer listed is ignored, so a repeated request is harmless. It is
// unpublished first so no new client finds it, then finalized and unlisted, and its deleter runs
// outside the lock.
void Manager::destroyComponent(RtcBase* comp) {
  RtcDeleteFunc deleter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(components_.begin(), components_.end(), comp) == components_.end()) return;
    deleter = deleters_[comp];
  }
  unpublish(comp);
  comp->finalize();
  {
    // Listed until finalised, so that a caller waiting for it to go sees it fully gone.
    std::lock_guard<std::mutex> lock(mutex_);
    components_.erase(std::find(components_.begin(), components_.end(), comp));
    deleters_.erase(comp);
    // Frees the name for a later component.
    instanceNames_.erase(comp->getInstanceName());
  }
  if (deleter != nullptr) deleter(comp);
}

void Manager::runManager(bool no_block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string update = config_.getProperty("naming.update.enable", "YES");
    // The naming thread starts at most once, and only when naming services are configured and
    // naming.update.enable is not NO or no.
    if (!namingThread_.joinable() && !shutdownDone_ && update != "NO" && update != "no" &&
        !splitList(config_.getProperty("corba.nameservers")).empty())
      namingThread_ = std::thread(&Manager::namingLoop, this);
  }
  // With no_block, mainLoop runs on its own thread and this call returns. Otherwise the caller's
  // thread runs the loop. loopRunning_ prevents a second loop either way.
  if (no_block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loopRunning_ || shutdownDone_) return;
    loopRunning_ = true;
    loopThread_ = std::thread(&Manager::mainLoop, this);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loopRunning_ || shutdownDone_) return;
    loopRunning_ = true;
  }
  mainLoop();
}

// Wakes on terminate, a signal or a queued exit. Each exit is handled under a watchdog, and the
// loop also ends when the last component has left through such a request. The final doShutdown
// runs under a watchdog too.
void Manager::mainLoop() {
  for (;;) {
    RtcBase* leaving = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Signal handlers only set a flag, so the loop looks at it a few times a second.
      wake_.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return terminateRequested_ || g_signalled || !exitQueue_.empty(); });
      // Exits still queued are not handled one by one; doShutdown destroys every remaining
      // component.
      if (terminateRequested_ || g_signalled) break;
      if (!exitQueue_.empty()) {
        leaving = exitQueue_.front();
        exitQueue_.pop_front();
      }
    }
    if (leaving != nullptr) {
      {
        // The watchdog's scope covers this one destruction only.
        StopWatchdog watchdog(shutdownTimeout_, "the exit of " + leaving->getInstanceName());
        destroyComponent(leaving);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      exitedAny_ = true;
      if (components_.empty()) break;
    }
  }

  StopWatchdog watchdog(shutdownTimeout_, "shutdown");
  doShutdown();
}

// Runs once, guarded by shutdownDone_. It stops the naming thread so nothing is rebound during
// teardown, then destroys components newest first. It waits for publisher deliveries up to 30% of
// the limit (3 s for 10 s) and destroys the ORB. Finally it sets shutdownDone_ and wakes threads
// waiting in shutdown().
void Manager::doShutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdownDone_) return;
    namingStop_ = true;
  }
  wake_.notify_all();
  // Joined without holding mutex_, which namingLoop needs in order to see namingStop_.
  if (namingThread_.joinable()) namingThread_.join();
  for (;;) {
    RtcBase* comp = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (components_.empty()) break;
      comp = components_.back();
    }
    destroyComponent(comp);
  }
  // Deliveries under way end within their time-out; one that takes longer than a part of the
  // shutdown limit is cut off with the ORB.
  Publisher::waitForAll(0.3 * shutdownTimeout_);
  try {
    orb_->destroy();
  } catch (const CORBA::Exception&) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  shutdownDone_ = true;
  exitQueue_.clear();
  wake_.notify_all();
}

// Sets the terminate flag, then takes one of three paths. If the loop runs on its own thread,
// shutdown joins that thread, never the calling one. If runManager(false) is running the loop, it
// waits for shutdownDone_. If no loop runs, it shuts down on this thread.
void Manager::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  terminateRequested_ = true;
  wake_.notify_all();
  if (loopThread_.joinable() && loopThread_.get_id() != std::this_thread::get_id()) {
    lock.unlock();
    loopThread_.join();
    return;
  }
  if (loopRunning_) {
    // runManager(false) is blocking another thread: it carries out the shutdown.
    wake_.wait(lock, [&] { return shutdownDone_; });
    return;
  }
  lock.unlock();
  doShutdown();
}

}  // namespace RTC
