/*
 * Turns the text of a target into the address to dial and the authority to announce, trying it
 * first as a URL and then behind a passthrough prefix.
 */
#include "agent/grpc/target.h"

#include <optional>

#include "base/quote.h"
#include "url/url.h"

namespace agent::grpc {
namespace {

// Drops one leading slash at most: the path "/host:443" gives "host:443", and "//x" gives "/x".
std::string endpointOf(const url::URL& url) {
  if (url.path.empty()) return url.opaque;
  return url.path[0] == '/' ? url.path.substr(1) : url.path;
}

std::optional<Target> targetFor(const url::URL& url) {
  Target target;
  target.scheme = url.scheme;
  if (url.scheme == "passthrough" || url.scheme == "dns") {
    target.kind = Target::Kind::kTcp;
    target.endpoint = endpointOf(url);
    target.authority = target.endpoint;
    // ":50051" gets the authority "localhost:50051", while the endpoint keeps the bare port.
    if (!target.authority.empty() && target.authority[0] == ':')
      target.authority = "localhost" + target.authority;
    return target;
  }
  if (url.scheme == "unix") {
    target.kind = Target::Kind::kUnix;
    // Unlike the other kinds, a socket path keeps its leading slash, since it is a file name.
    target.endpoint = url.path.empty() ? url.opaque : url.path;
  } else if (url.scheme == "unix-abstract") {
    target.kind = Target::Kind::kUnixAbstract;
    target.endpoint = endpointOf(url);
  } else {
    return std::nullopt;
  }
  target.authority = "localhost";
  return target;
}

}  // namespace

base::Result<Target> parseTarget(std::string_view text) {
  if (auto url = url::parseLenient(text); url.ok()) {
    if (auto target = targetFor(*url)) return *target;
  }
  std::string passthrough = "passthrough:///" + std::string(text);
  auto url = url::parseLenient(passthrough);
  if (!url.ok())
    return base::Error{"failed to parse target " + base::quote(text) + ": " + url.error().text,
                       url.error().code};
  // The prefix fixes the scheme to one that targetFor accepts, so the optional holds a value.
  return *targetFor(*url);
}

}  // namespace agent::grpc
