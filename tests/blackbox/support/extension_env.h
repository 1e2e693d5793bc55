// The environment a black-box test gives the extension: the platform stand-in's address and,
// when given, the collector the tracing agent reports to, plus any further variables.
#pragma once

#include <string>

#include "support/process.h"

namespace bb {

inline Env extensionEnv(const std::string& platformAddress, const std::string& collectorAddress,
                        Env extra = {}) {
  extra.emplace("EXTENSION_API_ADDR", platformAddress);
  if (!collectorAddress.empty())
    extra.emplace("SW_AGENT_COLLECTOR_BACKEND_SERVICES", collectorAddress);
  return extra;
}

}  // namespace bb
