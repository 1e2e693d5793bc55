/*
 * Parses IP addresses and CIDR ranges, and tests addresses for loopback and for membership in a
 * range. Both families share one sixteen-byte form, with an IPv4 address in the last four bytes
 * and `v4` telling them apart.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace net {

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddress ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = b[i];
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  for (int i = 0; i < 16; ++i) ip.bytes[i] = v6.s6_addr[i];
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip.bytes[i] == 0;
  ip.v4 = mapped && ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
  return ip;
}

bool IPAddress::isLoopback() const {
  if (v4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IPNetwork::contains(const IPAddress& ip) const {
  if (ip.v4 != base.v4) return false;
  // An IPv4 prefix counts from byte 12, hence the 96 bits: a /20 becomes 116, which is fourteen
  // whole bytes and then a mask of 0xf0.
  int bits = base.v4 ? prefix + 96 : prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNetwork> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // "/0" passes but "/08" does not, and three digits keep the sum below at 999 or less.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // The family is the one the address is written in: "::ffff:10.0.0.0/104" is an IPv6 range.
  bool writtenV4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix > (writtenV4 ? 32 : 128)) return std::nullopt;
  IPNetwork net{*ip, prefix};
  if (!writtenV4 && ip->v4) {
    net.base.v4 = false;
  }
  return net;
}

}  // namespace net
