// Reading a channel target: "host:port", or a URL of the schemes "passthrough", "dns", "unix"
// and "unix-abstract". Any other text is read as "passthrough:///" followed by the whole text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/host_port.h"

namespace agent::grpc {

struct Target {
  enum class Kind { kTcp, kUnix, kUnixAbstract };
  Kind kind = Kind::kTcp;
  std::string scheme;     // the resolver: "passthrough", "dns", "unix" or "unix-abstract"
  std::string endpoint;   // TCP: "host:port" as given; unix: the socket path; abstract: its name
  std::string authority;  // ":authority" of every call
};

// Fails only when the text cannot be read even as a passthrough target.
base::Result<Target> parseTarget(std::string_view text);

// The dialler splits the endpoint of a TCP target with the shared splitter.
using net::HostPort;
using net::splitHostPort;

}  // namespace agent::grpc
