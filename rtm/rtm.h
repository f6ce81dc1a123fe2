// The middleware layer in one include: manager, component base, data and service ports.
#ifndef RTM_RTM_H
#define RTM_RTM_H

#include "rtm/corba_port.h"
#include "rtm/data_flow_component_base.h"
#include "rtm/data_port.h"
#include "rtm/manager.h"
#include "rtm/properties.h"

#endif  // RTM_RTM_H
