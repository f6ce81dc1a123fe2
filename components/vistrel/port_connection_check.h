// PortConnectionCheck: which of a set of service names a port's connections carry. The key at
// position i stands for the mask bit 2^i; a key may have alternative names for the same bit.
#ifndef COMPONENT_PORT_CONNECTION_CHECK_H
#define COMPONENT_PORT_CONNECTION_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "rtm/port_base.h"

class PortConnectionCheck {
 public:
  bool report = true;  // print "<name> has been connected." for each match

  // Appends a key for the next mask bit; `alias`, when not empty, is accepted for the same bit.
  void addKey(const std::string& name, const std::string& alias = "");
  void clearKeys() { keys_.clear(); }
  // Bitwise or of the bits whose key (or alias) names a property of one of the port's connector
  // profiles; -1 when none matched or the port is null.
  int32_t check(RTC::PortBase* port) const;
  // The same on a plain list of connector profiles.
  int32_t check(const RTC::ConnectorProfileList& profiles) const;

 private:
  std::vector<std::vector<std::string>> keys_;
};

#endif  // COMPONENT_PORT_CONNECTION_CHECK_H
