// Choosing how one request travels: straight to its host, through an HTTP proxy, or through a
// SOCKS5 tunnel, and the request head that goes with that choice. Pure but for the process-wide
// proxy settings, which are read once.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "http/client/request.h"
#include "net/proxy.h"

namespace http::client {

struct Route {
  std::string host;      // the target's host name in ASCII, without brackets
  std::string port;      // the target's port ("80" when the URL names none)
  std::string target;    // host:port of the target, for texts and the SOCKS5 request
  std::string dialHost;  // what is dialled: the target, or the proxy
  std::string dialPort;
  std::string poolKey;  // what an idle connection must reach to serve this request
  std::optional<net::ProxyTarget> proxy;
  bool viaHttpProxy = false;
  bool viaSocks = false;
  std::string head;  // the request line and header lines, up to the empty line
};

// The route for `request`, or the cause that ends the exchange before anything is sent.
base::Result<Route> chooseRoute(const Request& request, std::string_view userAgent);

}  // namespace http::client
