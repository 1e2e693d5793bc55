/*
 * Turns a request into a Route: where to dial, which pooled connections fit, and the finished head
 * bytes. The request is checked first, then the proxy settings are asked about the target, and the
 * head is written last because its form depends on the proxy chosen.
 */
#include "http/client/route.h"

#include "base/quote.h"
#include "http/client/error.h"

namespace http::client {
namespace {

// A port that a socket can use: digits, at most 65535.
bool validPortNumber(std::string_view port) {
  // Five digits at most keep `value` at or below 99999, so the sum can't overflow; "65536" gets
  // through the loop and fails the final comparison.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

base::Result<Route> chooseRoute(const Request& req, std::string_view userAgent) {
  if (auto valid = validateHeaders(req.header); !valid) return std::move(valid).error();
  if (req.url.scheme != "http")
    return base::Error::of(ClientError::UnsupportedScheme,
                           "unsupported protocol scheme " + base::quote(req.url.scheme));
  if (req.host.empty()) return base::Error::of(ClientError::NoHost, "http: no Host in request URL");

  auto hostname = url::hostToASCII(req.url.hostname());
  if (!hostname) return std::move(hostname).error();
  Route route;
  route.host = std::move(*hostname);
  route.port = req.url.port().empty() ? "80" : req.url.port();
  route.target = url::joinHostPort(route.host, route.port);
  if (!validPortNumber(route.port))
    return base::Error::of(ClientError::InvalidPort,
                           "dial tcp: address " + route.port + ": invalid port");

  auto proxy = net::proxyFor(req.url.scheme, route.target);
  if (!proxy) return std::move(proxy).error();
  HeadOptions options;
  options.userAgent = std::string(userAgent);
  // The direct route is the default; a proxy overwrites these three fields below, while host, port
  // and target keep naming the final destination.
  route.dialHost = route.host;
  route.dialPort = route.port;
  route.poolKey = route.target;
  if (*proxy) {
    const net::ProxyTarget& p = **proxy;
    if (p.scheme == "https")
      return base::Error::of(ClientError::ProxyConnect,
                             "proxyconnect tcp: proxy scheme \"https\" is not supported");
    if (!validPortNumber(p.port))
      return base::Error::of(ClientError::ProxyConnect,
                             "proxyconnect tcp: dial tcp: address " + p.port + ": invalid port");
    route.viaSocks = p.scheme == "socks5";
    route.viaHttpProxy = !route.viaSocks;
    options.viaProxy = route.viaHttpProxy;
    // Only an HTTP proxy gets the credentials in the head. For SOCKS5 they travel in route.proxy,
    // since socks5Connect sends them during its handshake.
    if (p.hasUser && route.viaHttpProxy)
      options.proxyAuthorization = basicAuthorization(p.user, p.password);
    route.dialHost = p.host;
    route.dialPort = p.port;
    route.poolKey = p.scheme + "://" + p.hostPort + "|" + route.target;
    route.proxy = p;
  }
  auto head = writeRequestHead(req, options);
  if (!head) return std::move(head).error();
  route.head = std::move(*head);
  return route;
}

}  // namespace http::client
