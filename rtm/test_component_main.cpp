// rtm_test_component: hosts test components in a process of their own.
// Usage: rtm_test_component [middleware options] [--count N]
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "rtm/test_component.h"

namespace {
int g_count = 1;

void moduleInit(RTC::Manager* manager) {
  rtmtest::registerTestComponent(manager);
  for (int i = 0; i < g_count; ++i) {
    RTC::RtcBase* comp = manager->createComponent("RtmTest");
    if (comp == nullptr) {
      std::cerr << "Component create failed." << std::endl;
      std::abort();
    }
    std::cout << "created " << comp->getInstanceName() << std::endl;
  }
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--count") == 0) g_count = std::atoi(argv[i + 1]);
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  manager->runManager(false);
  std::cout << "manager shut down" << std::endl;
  return 0;
}
