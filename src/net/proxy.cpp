#include "net/proxy.h"

namespace net {

// Placeholder until the environment's proxy settings are read: every request goes direct.
base::Result<std::optional<ProxyTarget>> proxyFor(std::string_view, std::string_view) {
  return std::optional<ProxyTarget>();
}

}  // namespace net
