/*
 * Registers the Vistrel type with a manager: its profile plus the parameters' editor metadata, and
 * a factory that creates and deletes instances.
 */
#include "components/vistrel/vistrel_module.h"

#include "components/vistrel/vistrel.h"

RTC::RtcBase* createVistrel(RTC::Manager* manager) { return new Vistrel(manager); }

// Deleting through the base pointer reaches Vistrel's destructor, which overrides a virtual one.
void deleteVistrel(RTC::RtcBase* component) { delete component; }

void VistrelInit(RTC::Manager* manager) {
  RTC::Properties profile(vistrel_spec);
  for (const auto& entry : vistrelParameterMetadata())
    profile.setProperty(entry.first, entry.second);
  manager->registerFactory(profile, createVistrel, deleteVistrel);
}
