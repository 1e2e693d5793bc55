// IP addresses as the proxy rules compare them: IPv4 in dotted decimal, IPv6 in its text forms.
// An IPv4-mapped IPv6 address counts as the IPv4 address it holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace net {

struct IPAddress {
  bool v4 = false;                  // an IPv4 address (bytes 12..15 of `bytes`)
  std::array<uint8_t, 16> bytes{};  // always the 16-byte form; IPv4 as ::ffff:a.b.c.d

  bool isLoopback() const;
  bool operator==(const IPAddress&) const = default;
};

// Reads an address without brackets, port or zone.
std::optional<IPAddress> parseIP(std::string_view text);

// A CIDR range such as "10.0.0.0/8" or "fd00::/8".
struct IPNetwork {
  IPAddress base;
  int prefix = 0;  // in bits of the address family
  bool contains(const IPAddress& ip) const;
};
std::optional<IPNetwork> parseCIDR(std::string_view text);

}  // namespace net
