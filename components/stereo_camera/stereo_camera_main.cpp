// stereo-camera: the stereo camera component in a process of its own. Every argument goes to
// the middleware's manager, e.g. (one line)
//   stereo-camera -o corba.nameservers:127.0.0.1:2809 -o conf.default.sequence:frames.txt
//                 -o conf.default.calibration:camera.cfg -o exec_cxt.periodic.rate:2
#include <cstdlib>
#include <iostream>

#include "components/stereo_camera/stereo_camera.h"

namespace {

void moduleInit(RTC::Manager* manager) {
  stereocam::StereoCameraInit(manager);
  if (manager->createComponent("StereoCamera") == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
