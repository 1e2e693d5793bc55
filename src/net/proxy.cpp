#include "net/proxy.h"

#include "base/env.h"
#include "net/proxy_rules.h"

namespace net {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  std::string value = base::getEnv(upper);
  return value.empty() ? base::getEnv(lower) : value;
}

// Read once, at the first lookup of any caller; the settings never change afterwards.
const ProxySettings& processSettings() {
  static const ProxySettings settings = ProxySettings::from(ProxyEnvironment{
      firstSet("HTTP_PROXY", "http_proxy"),
      firstSet("HTTPS_PROXY", "https_proxy"),
      firstSet("NO_PROXY", "no_proxy"),
      !base::getEnv("REQUEST_METHOD").empty(),
  });
  return settings;
}

}  // namespace

base::Result<std::optional<ProxyTarget>> proxyFor(std::string_view urlScheme,
                                                  std::string_view hostPort) {
  return selectProxy(processSettings(), urlScheme, hostPort);
}

}  // namespace net
