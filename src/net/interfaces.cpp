/*
 * Reads the network interfaces through getifaddrs and sorts the entries by family into IP
 * addresses and hardware addresses. The dotted IPv4 list is then picked from the IP addresses by a
 * function that makes no system call. One accessor keeps its first read for the life of the
 * process, while the others read the system again on each call.
 */
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace net {
namespace {

constexpr uint8_t kLoopbackFirstOctet = 127;  // 127.0.0.0/8
constexpr std::array<uint8_t, 12> kIpv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string dotted(const uint8_t* octets) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(octets[i]);
  }
  return text;
}

}  // namespace

InterfaceAddress InterfaceAddress::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The family keeps its default, kIpv4, and the twelve bytes after the address stay zero.
  InterfaceAddress address;
  address.bytes[0] = a, address.bytes[1] = b, address.bytes[2] = c, address.bytes[3] = d;
  return address;
}

InterfaceAddress InterfaceAddress::ipv6(const std::array<uint8_t, 16>& bytes) {
  InterfaceAddress address;
  address.family = Family::kIpv6;
  address.bytes = bytes;
  return address;
}

std::vector<std::string> selectIpv4Addresses(std::span<const InterfaceAddress> addresses) {
  std::vector<std::string> selected;
  for (const InterfaceAddress& address : addresses) {
    const uint8_t* octets = address.bytes.data();
    if (address.family == InterfaceAddress::Family::kIpv6) {
      if (std::memcmp(octets, kIpv4MappedPrefix.data(), kIpv4MappedPrefix.size()) != 0) continue;
      octets += kIpv4MappedPrefix.size();
    }
    if (octets[0] == kLoopbackFirstOctet) continue;
    selected.push_back(dotted(octets));
  }
  return selected;
}

InterfaceList readInterfaceList() {
  InterfaceList list;
  ifaddrs* entries = nullptr;
  if (::getifaddrs(&entries) != 0) return list;
  // Set before the loop, so that a list read without any AF_PACKET entry gives an empty vector,
  // which callers can tell from the nothing of a failed read.
  std::vector<std::vector<uint8_t>>& hardware = list.hardwareAddresses.emplace();
  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      InterfaceAddress address;
      // sin_addr is already in network order, so its bytes are copied as they lie, without ntohl.
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
      list.addresses.push_back(address);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      InterfaceAddress address;
      address.family = InterfaceAddress::Family::kIpv6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
      list.addresses.push_back(address);
    } else if (entry->ifa_addr->sa_family == AF_PACKET) {
      // Each interface appears once as an AF_PACKET entry, carrying its link-layer address.
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // The reported length can exceed the eight bytes that sll_addr holds: a length of 20 is cut
      // to 8, and a length of 0 adds an empty address.
      size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      hardware.emplace_back(link->sll_addr, link->sll_addr + length);
    }
  }
  ::freeifaddrs(entries);
  return list;
}

const InterfaceList& interfacesAtStart() {
  // A function-local static is initialised once even when threads race to the first call. A failed
  // first read is kept as well, and later changes to the interfaces do not show here.
  static const InterfaceList list = readInterfaceList();
  return list;
}

std::vector<InterfaceAddress> interfaceAddresses() {
  return readInterfaceList().addresses;
}

std::vector<std::string> machineIpv4Addresses() {
  std::vector<InterfaceAddress> addresses = interfaceAddresses();
  return selectIpv4Addresses(addresses);
}

std::string hostName() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
  // stays terminated even if it fills the space offered.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace net
