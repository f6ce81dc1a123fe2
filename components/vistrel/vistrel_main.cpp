// vistrel: the component process. Every argument goes to the middleware's manager
// (-f rtc.conf, -o key:value, -ORB... options).
#include <ace/OS_main.h>

#include <cstdlib>
#include <iostream>

#include "base/program_info.h"
#include "components/vistrel/vistrel_module.h"

namespace {

void MyModuleInit(RTC::Manager* manager) {
  VistrelInit(manager);
  RTC::RtcBase* component = manager->createComponent("Vistrel");
  if (component == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

}  // namespace

// The process entry. <ace/OS_main.h> wraps main in ACE's entry class (ACE_Main) only where ACE
// is built with a non-static object manager; ACE on Linux is not (its object manager is static
// and the library has no ACE_Main_Base), so here this main is the entry itself and ACE is set
// up by its own static initialisation.
int main(int argc, char* argv[]) {
  // Asked for help or the version, the component is not started (nor its log file made).
  switch (middlewareHelpRequest(argc, argv)) {
    case 1:
      std::cout << "usage: vistrel [-f FILE] [-o KEY:VALUE]... [-ORBoption VALUE]...\n"
                   "The Vistrel RT component: finds one known planar object in stereo frames and "
                   "publishes its\npose. Its parameters are set as -o conf.default.NAME:VALUE, "
                   "e.g.\n-o conf.default.CfgName:rig.cfg -o conf.default.ObjName:box "
                   "(components/README.md).\n"
                << kMiddlewareOptions;
      return 0;
    case 2:
      std::cout << versionLine("vistrel") << std::endl;
      return 0;
  }
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // The middleware reports why it could not start.
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
