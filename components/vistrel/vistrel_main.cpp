// vistrel: the component process. Every argument goes to the middleware's manager
// (-f rtc.conf, -o key:value, -ORB... options).
#include <ace/OS_main.h>

#include <cstdlib>
#include <iostream>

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
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // The middleware reports why it could not start.
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
