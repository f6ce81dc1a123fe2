/*
 * Turns the property names found on a port's connector profiles into a bit mask. Each added key,
 * with its optional alias, owns the bit matching its position. The port overload fetches the local
 * profiles and passes them to the list overload, which tries every property of every profile
 * against every key.
 */
#include "components/vistrel/port_connection_check.h"

#include <iostream>

void PortConnectionCheck::addKey(const std::string& name, const std::string& alias) {
  std::vector<std::string> names{name};
  // An alias equal to the name is not stored, so one property cannot match the same key twice.
  if (!alias.empty() && alias != name) names.push_back(alias);
  keys_.push_back(names);
}

int32_t PortConnectionCheck::check(RTC::PortBase* port) const {
  // A null port and a failed remote call both give -1, the same as no match.
  if (port == nullptr) return -1;
  RTC::ConnectorProfileList_var profiles;
  try {
    // The connections as they stand; a provider that died shows when it is called.
    profiles = port->localConnectorProfiles();
  } catch (const CORBA::Exception&) {
    return -1;
  }
  return check(profiles.in());
}

int32_t PortConnectionCheck::check(const RTC::ConnectorProfileList& profiles) const {
  int32_t result = 0;
  for (CORBA::ULong c = 0; c < profiles.length(); ++c) {
    const RTC::NVList& properties = profiles[c].properties;
    for (CORBA::ULong p = 0; p < properties.length(); ++p) {
      const std::string property(properties[p].name.in());
      // Only the first 31 keys count, keeping every result positive and apart from -1.
      for (size_t i = 0; i < keys_.size() && i < 31; ++i) {
        for (const std::string& key : keys_[i]) {
          if (property != key) continue;
          if (report) std::cout << key << " has been connected." << std::endl;
          // Example: keys A and B, with profiles naming B and then A, give 2 | 1 = 3.
          result |= static_cast<int32_t>(1u << i);
        }
      }
    }
  }
  return result == 0 ? -1 : result;
}
