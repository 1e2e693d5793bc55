// The pure part of the proxy settings: reading the variables' values and choosing a proxy for a
// target. Nothing here reads the environment, so every rule can be tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/ip_address.h"
#include "net/proxy.h"

namespace net {

// The raw values of the proxy variables, each already chosen between its upper- and lower-case
// spelling.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, or http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, or https_proxy
  std::string noProxy;     // NO_PROXY, or no_proxy
  bool cgi = false;        // REQUEST_METHOD is set
};

// The exemption list of NO_PROXY.
class NoProxyRules {
 public:
  static NoProxyRules parse(std::string_view list);
  // Whether a target `host` (without brackets; lower or upper case) on `port` is exempt.
  bool exempts(std::string_view host, std::string_view port) const;

 private:
  struct IPRule {
    IPAddress ip;
    std::string port;  // empty: every port
  };
  struct NameRule {
    std::string suffix;  // ".example.com"
    bool matchSelf;      // "example.com" exempts itself as well as the names below it
    std::string port;
  };
  bool all_ = false;
  std::vector<IPNetwork> networks_;
  std::vector<IPRule> ips_;
  std::vector<NameRule> names_;
};

struct ProxySettings {
  std::optional<ProxyTarget> http;
  std::optional<ProxyTarget> https;
  bool httpValuePresent = false;
  bool cgi = false;
  NoProxyRules noProxy;

  static ProxySettings from(const ProxyEnvironment& env);
};

// Reads one proxy value: a URL with the scheme "http", "https" or "socks5", or such a URL without
// its "http://". Nothing when the value is empty or cannot be read.
std::optional<ProxyTarget> parseProxyValue(std::string_view value);

enum class ProxyError { CgiRefusal = 1 };
constexpr base::Room errorRoom(ProxyError) {
  return base::Room::Net;
}

inline constexpr std::string_view kCgiProxyRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org";

// The proxy for `urlScheme`://`hostPort` under `settings`; see proxyFor.
base::Result<std::optional<ProxyTarget>> selectProxy(const ProxySettings& settings,
                                                     std::string_view urlScheme,
                                                     std::string_view hostPort);

}  // namespace net
