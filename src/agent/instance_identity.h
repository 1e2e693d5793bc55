// The service instance name that the tracer makes when none is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

// `identifier` + "@" + the first of the machine's IPv4 addresses, or + "no-hostname" when there
// is none.
std::string makeInstanceName(std::string_view identifier, const std::vector<std::string>& ipv4);

}  // namespace agent
