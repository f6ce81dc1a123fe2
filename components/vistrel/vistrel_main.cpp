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

// ACE's entry wrapper (ACE_Main) turns this into the routine that its run() calls.
int main(int argc, char* argv[]) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // The middleware reports why it could not start.
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
