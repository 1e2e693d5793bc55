// The machine's own addresses and name, as the tracing agent reports them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
  enum class Family { kIpv4, kIpv6 };
  Family family = Family::kIpv4;
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first four

  static InterfaceAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static InterfaceAddress ipv6(const std::array<uint8_t, 16>& bytes);
};

// The IPv4 addresses among `addresses`, in their order, written dotted: IPv4 addresses and
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), except loopback 127.0.0.0/8. Other IPv6 addresses
// are skipped.
std::vector<std::string> selectIpv4Addresses(std::span<const InterfaceAddress> addresses);

// One read of the system's interface list: every address of every interface, up or down, in the
// system's order, and each interface's hardware address (empty for an interface without one).
struct InterfaceList {
  std::vector<InterfaceAddress> addresses;  // empty when the list cannot be read
  // Nothing when the list cannot be read.
  std::optional<std::vector<std::vector<uint8_t>>> hardwareAddresses;
};
InterfaceList readInterfaceList();

// The list as it was read at its first use, read once for the process: what is fixed at start
// (the identifiers' node, the service instance name) comes from one read.
const InterfaceList& interfacesAtStart();

// readInterfaceList().addresses.
std::vector<InterfaceAddress> interfaceAddresses();

// selectIpv4Addresses(interfaceAddresses()).
std::vector<std::string> machineIpv4Addresses();

// The system's host name; "unknown" when it cannot be read.
std::string hostName();

}  // namespace net
