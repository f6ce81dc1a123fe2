// Module registration of the Vistrel component type with a manager.
#ifndef COMPONENT_VISTREL_MODULE_H
#define COMPONENT_VISTREL_MODULE_H

#include "rtm/rtm.h"

// Create and delete routines of the factory.
RTC::RtcBase* createVistrel(RTC::Manager* manager);
void deleteVistrel(RTC::RtcBase* component);
// Registers the factory with the profile of the component type.
void VistrelInit(RTC::Manager* manager);

#endif  // COMPONENT_VISTREL_MODULE_H
