// Splitting a "host:port" address, as the collector's dialler and the proxy rules read one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

enum class AddressError { MissingPort = 1, MissingBracket, TooManyColons, UnexpectedBracket };
constexpr base::Room errorRoom(AddressError) {
  return base::Room::Net;
}

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port" or "[host]:port" (an IPv6 host in square brackets). Fails when the port is
// missing, with texts like "address <address>: missing port in address".
base::Result<HostPort> splitHostPort(std::string_view address);

}  // namespace net
