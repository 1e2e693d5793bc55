/*
 * Plain concatenation: addresses after the first are ignored, and an empty identifier still leaves
 * the "@".
 */
#include "agent/instance_identity.h"

namespace agent {

std::string makeInstanceName(std::string_view identifier, const std::vector<std::string>& ipv4) {
  std::string name(identifier);
  name += '@';
  name += ipv4.empty() ? std::string_view("no-hostname") : std::string_view(ipv4.front());
  return name;
}

}  // namespace agent
