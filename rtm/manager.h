// RTC::Manager: the process-wide middleware manager. It reads the configuration (rtc.conf, -f,
// -o), owns the ORB, creates components through registered factories, makes them reachable
// (naming service or IOR file) and shuts everything down on SIGINT/SIGTERM or when the last
// component has exited.
//
// Configuration keys (file lines "key: value", '#' comments; -o key:value wins):
//   corba.endpoint          ORB endpoint, "host:port" or "giop:tcp:host:port"
//                           (default giop:tcp:127.0.0.1: — loopback, any free port)
//   corba.nameservers       naming services, "host[:port]" separated by ',' (default port 2809)
//   corba.max_message_size  largest GIOP message in bytes (default 33554432)
//   corba.call_timeout      client call time-out in ms, 0 for none (default 60000)
//   corba.connect_timeout   time-out for calls that must open a connection, ms (default 5000)
//   corba.max_server_threads  threads that serve incoming calls, at most (default 32)
//   corba.idle_connection_timeout  seconds after which an idle incoming connection is closed,
//                           0 for never (default 60)
//   naming.formats          names of each component, '/'-separated "<id>.<kind>" paths with
//                           %n, %t, %h, ... (default "%h.host_cxt/%n.rtc"), ',' between several
//   naming.update.enable    "YES" (default) or "NO": bind the names again when a naming
//                           service lost them, every naming.update.interval seconds (default 10)
//   <type_name>.instance_name  instance name of the first component of that type
//   manager.shutdown_timeout  seconds the shutdown, or the exit of one component, may take
//                           before the process is ended (default 10)
//   exec_cxt.periodic.rate, exec_cxt.transition_timeout, conf.default.<name>   laid over every
//                           component's profile; a rate out of [0.001, 1000] Hz is refused with
//                           a message (the profile's rate, else 1 Hz, is kept)
//   inport.buffer.max_bytes, inport.<port>.buffer.max_bytes   byte budget of the data in-ports
//                           (default 192 MiB each)
//
// A component's instance name is never one a running component is registered under: when
// "<type>0" is bound to an object that answers (or "<type>0.ior" holds one), it takes the next
// number and says so on standard error.
#ifndef RTM_MANAGER_H
#define RTM_MANAGER_H

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <omniORB4/Naming.hh>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtm/data_flow_component_base.h"
#include "rtm/properties.h"

namespace RTC {

class Manager;
using ModuleInitProc = void (*)(Manager* manager);
using RtcNewFunc = RtcBase* (*)(Manager* manager);
using RtcDeleteFunc = void (*)(RtcBase* rtc);

class Manager {
 public:
  // Creates the manager on the first call (later calls return it and ignore their arguments).
  // Options: -f FILE (default ./rtc.conf when present), -o key:value (repeatable), -ORB...
  // options for omniORB. Returns null when the configuration or the ORB cannot be set up.
  static Manager* init(int argc, char** argv);
  // The manager made by init(); init() must have succeeded.
  static Manager& instance();
  static bool isInitialized();

  void setModuleInitProc(ModuleInitProc proc) { moduleInitProc_ = proc; }
  // Calls the module-init routine. True on success.
  bool activateManager();
  // Runs until shutdown; with no_block true it runs on a thread of its own and returns at once.
  void runManager(bool no_block = false);

  bool registerFactory(Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func);
  // Creates, initialises and publishes a component named <type><n>; null on failure (unknown
  // type, max_instance reached, a failing constructor or onInitialize).
  RtcBase* createComponent(const char* type_name);
  std::vector<RtcBase*> getComponents();
  RtcBase* getComponent(const std::string& instanceName);

  // Queues the component for finalisation (runManager's loop carries it out). When no
  // component is left the manager shuts down.
  void requestExit(RtcBase* component);
  // Asks runManager's loop to shut down (any thread, but not a signal handler).
  void terminate();
  // Finalises every component and destroys the ORB; waits for runManager's loop when it runs
  // on its own thread. Must not be called from an ORB request thread. Idempotent.
  void shutdown();
  bool isShutdown();

  CORBA::ORB_ptr getORB() const { return CORBA::ORB::_duplicate(orb_); }
  PortableServer::POA_ptr getPOA() const { return PortableServer::POA::_duplicate(rootPoa_); }
  // A child POA for one component's objects.
  PortableServer::POA_ptr createComponentPOA();
  Properties& getConfig() { return config_; }

 private:
  Manager() = default;
  bool setUp(int argc, char** argv);
  void mainLoop();
  void doShutdown();
  void destroyComponent(RtcBase* component);
  // Picks the instance name: `first` or the next free one after it (see above).
  std::string chooseInstanceName(const std::string& first, const Properties& profile);
  bool nameTaken(const std::string& instance, const Properties& profile);
  std::vector<std::string> namesOf(const Properties& profile) const;
  // Keeps the formats of "naming.formats" that can name a component (rtm/naming.h,
  // nameProblem); each one refused is said in one line. With none left, the standard format.
  static void acceptNameFormats(Properties& profile, const std::string& instance);
  void publish(RtcBase* component, const Properties& profile);
  void unpublish(RtcBase* component);
  // Binds every published component again where a naming service lost it (own thread).
  void namingLoop();
  void refreshNames();

  struct Factory {
    Properties profile;
    RtcNewFunc create;
    RtcDeleteFunc destroy;
    int created = 0;
  };
  struct Published {
    std::string instance;
    RTObject_var ref;
    std::vector<std::string> names;        // formatted names (naming.formats)
    std::vector<std::string> nameservers;  // where they were bound (at start or later)
    std::string iorFile;                   // written when no naming service took it
  };

  CORBA::ORB_var orb_;
  PortableServer::POA_var rootPoa_;
  Properties config_;
  ModuleInitProc moduleInitProc_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Factory> factories_;
  std::vector<RtcBase*> components_;
  std::map<RtcBase*, RtcDeleteFunc> deleters_;
  std::map<RtcBase*, Published> published_;
  std::set<std::string> instanceNames_;  // of the components alive or being made
  std::deque<RtcBase*> exitQueue_;
  bool exitedAny_ = false;
  bool terminateRequested_ = false;
  bool shutdownDone_ = false;
  std::thread loopThread_;
  bool loopRunning_ = false;
  int poaCount_ = 0;
  // Naming updates: one pass at a time, and never at the same time as an unbinding.
  std::mutex namingMutex_;
  std::thread namingThread_;
  bool namingStop_ = false;
  // manager.shutdown_timeout: the longest an exit or the shutdown may take before the process
  // is ended.
  double shutdownTimeout_ = 10;
};

}  // namespace RTC

#endif  // RTM_MANAGER_H
