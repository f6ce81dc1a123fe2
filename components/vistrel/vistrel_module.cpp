#include "components/vistrel/vistrel_module.h"

#include "components/vistrel/vistrel.h"

RTC::RtcBase* createVistrel(RTC::Manager* manager) { return new Vistrel(manager); }

void deleteVistrel(RTC::RtcBase* component) { delete component; }

void VistrelInit(RTC::Manager* manager) {
  RTC::Properties profile(vistrel_spec);
  manager->registerFactory(profile, createVistrel, deleteVistrel);
}
