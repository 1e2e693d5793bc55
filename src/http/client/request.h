// An outgoing request of the one-shot HTTP/1.1 client and the bytes of its head.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/handler.h"
#include "url/url.h"

namespace http::client {

struct Request {
  std::string method;
  url::URL url;
  std::string host;  // for the Host line: the URL's host, an empty port dropped
  Header header;     // names canonical

  // Sets `name` (canonicalised) to `value`, replacing any earlier value of that name.
  void setHeader(std::string_view name, std::string_view value);
};

// Reads `urlText` and makes a request without body. The error is the URL reader's.
base::Result<Request> newRequest(std::string_view method, std::string_view urlText);

// A request made from an already read URL (a redirect's target).
Request requestFor(std::string_view method, url::URL target);

// Tests every header name and value before anything is sent: names must be tokens, values may
// hold no control byte other than tab.
base::Status validateHeaders(const Header& header);

struct HeadOptions {
  bool viaProxy = false;           // the target is the whole URL
  std::string userAgent;           // the client's product token
  std::string proxyAuthorization;  // "Basic ..." for an HTTP proxy with a user, else empty
};

// The request line and header lines, up to and including the empty line.
base::Result<std::string> writeRequestHead(const Request& request, const HeadOptions& options);

// The Host line's value: the ASCII form of a host name, without an IPv6 zone.
base::Result<std::string> hostLine(std::string_view host);

// "Basic " and the Base64 text of user ":" password (RFC 7617).
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace http::client
