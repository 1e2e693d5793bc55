// Environment access. Unset and empty are the same to every reader in this program.
#pragma once

#include <cstdlib>
#include <string>

namespace base {

inline std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace base
