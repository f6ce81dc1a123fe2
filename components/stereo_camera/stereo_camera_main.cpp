// stereo-camera: the stereo camera component in a process of its own. Every argument goes to
// the middleware's manager, e.g. (one line)
//   stereo-camera -o corba.nameservers:127.0.0.1:2809 -o conf.default.sequence:frames.txt
//                 -o conf.default.calibration:camera.cfg -o exec_cxt.periodic.rate:2
#include <cstdlib>
#include <iostream>

#include "base/program_info.h"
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
  switch (middlewareHelpRequest(argc, argv)) {
    case 1:
      std::cout << "usage: stereo-camera [-f FILE] [-o KEY:VALUE]... [-ORBoption VALUE]...\n"
                   "The stereo camera component: frames from an image sequence, video files or "
                   "video devices,\nrectified with a calibration, and the camera information "
                   "services. Its parameters are\nset as -o conf.default.NAME:VALUE, e.g. "
                   "-o conf.default.device:/dev/video0\n-o conf.default.calibration:rig.cfg "
                   "(components/README.md).\n"
                << kMiddlewareOptions;
      return 0;
    case 2:
      std::cout << versionLine("stereo-camera") << std::endl;
      return 0;
  }
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  manager->runManager(false);
  return 0;
}
