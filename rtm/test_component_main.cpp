// rtm_test_component: hosts test components in a process of their own.
// Usage: rtm_test_component [middleware options] [--count N] [--type NAME]
// --type registers the component under another type name (instances NAME0, NAME1, ...), so
// that several such processes can share one naming service.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "rtm/test_component.h"

namespace {
int g_count = 1;
std::string g_type = "RtmTest";

void moduleInit(RTC::Manager* manager) {
  RTC::Properties profile(rtmtest::kTestComponentSpec);
  profile.setProperty("implementation_id", g_type);
  profile.setProperty("type_name", g_type);
  manager->registerFactory(profile, rtmtest::createTestComponent, rtmtest::deleteTestComponent);
  for (int i = 0; i < g_count; ++i) {
    RTC::RtcBase* comp = manager->createComponent(g_type.c_str());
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
    if (std::strcmp(argv[i], "--count") == 0)
      g_count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--type") == 0)
      g_type = argv[i + 1];
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  manager->runManager(false);
  std::cout << "manager shut down" << std::endl;
  return 0;
}
