/*
 * Builds requests and serializes their heads. newRequest checks the method and parses the URL,
 * requestFor derives the Host, and writeRequestHead emits the request line, Host and remaining
 * fields in a fixed order. writeRequestHead copies field names and values without checking them,
 * so validateHeaders has to pass before it runs.
 */
#include "http/client/request.h"

#include <algorithm>

#include "base/base64.h"
#include "base/quote.h"
#include "http/canonical.h"
#include "http/client/error.h"
#include "http/wire/text.h"

namespace http::client {
namespace {

using wire::trimBlanks;
using wire::validHeaderValue;

std::string removeEmptyPort(std::string_view host) {
  if (!host.empty() && host.back() == ':' &&
      host.find(']', host.rfind(':')) == std::string_view::npos)
    host.remove_suffix(1);
  return std::string(host);
}

// The bytes a Host line may hold; anything else would be a smuggling vector.
bool validHostLine(std::string_view host) {
  for (unsigned char c : host) {
    if (c < 0x21 || c >= 0x7f) return false;
    if (c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}' || c == '#' || c == '?' || c == '/' || c == '@')
      return false;
  }
  return true;
}

bool sendsZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

void Request::setHeader(std::string_view name, std::string_view value) {
  header.set(canonicalHeaderKey(name), value);
}

Request requestFor(std::string_view method, url::URL target) {
  Request r;
  r.method = method.empty() ? "GET" : std::string(method);
  // Only the Host line drops an empty port; the URL (in error texts and a Referer) keeps it.
  r.host = removeEmptyPort(target.host);
  // Moved last, because the host is read from the target just before.
  r.url = std::move(target);
  return r;
}

base::Result<Request> newRequest(std::string_view method, std::string_view urlText) {
  // An empty method passes, since requestFor turns it into GET.
  if (!method.empty() && !isToken(method))
    return base::Error::of(ClientError::InvalidMethod, "invalid method " + base::quote(method));
  auto parsed = url::parse(urlText);
  if (!parsed) return std::move(parsed).error();
  return requestFor(method, std::move(*parsed));
}

base::Status validateHeaders(const Header& header) {
  for (const auto& field : header.fields()) {
    if (!isToken(field.name))
      return base::Error::of(ClientError::InvalidHeaderName,
                             "invalid header field name " + base::quote(field.name));
    if (!validHeaderValue(field.value))
      return base::Error::of(ClientError::InvalidHeaderValue,
                             "invalid header field value " + base::quote(field.value) +
                                 " for key " + std::string(field.name));
  }
  return {};
}

base::Result<std::string> hostLine(std::string_view host) {
  std::string name(host), port;
  // Split off a port only where one is written: "name:80" or "[v6]:80".
  size_t colon = host.rfind(':');
  // The last colon starts a port only if a valid port follows and no other colon precedes it:
  // "name:80" splits into "name" and ":80", while "::1" stays whole. The port keeps its colon, so
  // joining the parts again is plain concatenation.
  if (colon != std::string_view::npos && url::validOptionalPort(host.substr(colon)) &&
      host.substr(0, colon).find(':') == std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  } else if (!host.empty() && host[0] == '[') {
    // Brackets settle the ambiguity for IPv6: "[::1]:80" becomes "[::1]" and ":80".
    size_t close = host.rfind(']');
    if (close != std::string_view::npos) {
      name = host.substr(0, close + 1);
      port = host.substr(close + 1);
    }
  }
  auto ascii = url::hostToASCII(name);
  if (!ascii) return ascii;
  std::string out = *ascii + port;
  // An outgoing URI carries no IPv6 zone (RFC 6874 section 4).
  if (!out.empty() && out[0] == '[') {
    size_t close = out.rfind(']');
    // Searching backwards from the bracket finds the zone: "[fe80::1%en0]:80" becomes
    // "[fe80::1]:80".
    size_t zone = close == std::string::npos ? std::string::npos : out.rfind('%', close);
    if (zone != std::string::npos) out.erase(zone, close - zone);
  }
  return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string pair(user);
  // The colon is written even when the password is empty, as Basic credentials require it.
  pair += ':';
  pair.append(password);
  return "Basic " + base::encodeBase64(pair);
}

base::Result<std::string> writeRequestHead(const Request& request, const HeadOptions& options) {
  auto host = hostLine(request.host.empty() ? request.url.host : request.host);
  if (!host) return host;
  if (!validHostLine(*host)) {
    // Through a proxy the host is also part of the request target, so a bad one cannot simply be
    // left blank and the request fails.
    if (options.viaProxy)
      return base::Error::of(ClientError::InvalidHost, "http: invalid Host header");
    host->clear();  // an empty Host is valid; a doubtful one is never sent
  }
  std::string target = request.url.requestURI();
  if (options.viaProxy && request.url.opaque.empty())
    target = request.url.scheme + "://" + *host + target;

  std::string out;
  out.reserve(256);
  out += request.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + *host + "\r\n";
  // Presence decides, not content: a caller who sets an empty User-Agent suppresses the line
  // instead of getting the default.
  std::string userAgent = request.header.has("User-Agent")
                              ? std::string(request.header.get("User-Agent"))
                              : options.userAgent;
  if (!userAgent.empty()) out.append("User-Agent: ").append(trimBlanks(userAgent)).append("\r\n");
  // No body follows this head, and methods that usually carry one say so explicitly.
  if (sendsZeroLength(request.method)) out += "Content-Length: 0\r\n";

  std::vector<Header::Field> fields;
  // The skipped fields are either written above from other sources or describe a body that is not
  // sent; copying them would duplicate or contradict those lines.
  for (Header::Field field : request.header.fields()) {
    if (equalFold(field.name, "Host") || equalFold(field.name, "User-Agent") ||
        equalFold(field.name, "Content-Length") || equalFold(field.name, "Transfer-Encoding") ||
        equalFold(field.name, "Trailer"))
      continue;
    fields.push_back(field);
  }
  // The stable sort keeps repeated fields of one name in the order they were added. Names compare
  // by byte, so upper case sorts before lower case.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; });
  for (const auto& field : fields)
    out.append(field.name).append(": ").append(trimBlanks(field.value)).append("\r\n");

  // The transport's own headers come last, sorted by name as well.
  if (!request.header.has("Accept-Encoding") && !request.header.has("Range") &&
      request.method != "HEAD")
    out += "Accept-Encoding: gzip\r\n";
  if (!options.proxyAuthorization.empty())
    out += "Proxy-Authorization: " + options.proxyAuthorization + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace http::client
