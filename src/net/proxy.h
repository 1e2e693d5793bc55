// Proxy settings from the environment, read once per process at the first lookup and shared by
// the registration client and the collector connection.
//
// HTTP_PROXY (or http_proxy when HTTP_PROXY is unset or empty) serves "http" URLs only;
// HTTPS_PROXY (or https_proxy) serves "https" URLs only. A value without a scheme is read as
// "http://" + value; one that cannot be read even so is ignored. "localhost", loopback IP
// addresses and hosts on the NO_PROXY (or no_proxy) list are never proxied. When REQUEST_METHOD is
// set, a present HTTP_PROXY value makes every "http" lookup fail with the CGI refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct ProxyTarget {
  std::string scheme;    // "http", "https" or "socks5"
  std::string host;      // without brackets
  std::string port;      // the scheme's default port when the value names none
  std::string hostPort;  // host and port as dialled ("[::1]:3128" for IPv6)
  bool hasUser = false;
  std::string user;      // decoded user name
  std::string password;  // decoded password (empty when none)
  std::string text;      // the proxy URL as read, for messages (password as "***")
};

// The proxy for a request to `urlScheme`://`hostPort`, or nullopt to go direct. `hostPort` is
// "host:port", with IPv6 hosts in square brackets. Fails only with the CGI refusal.
base::Result<std::optional<ProxyTarget>> proxyFor(std::string_view urlScheme,
                                                  std::string_view hostPort);

}  // namespace net
