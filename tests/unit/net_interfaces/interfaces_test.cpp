/*
 * Checks how lists of interface addresses become dotted IPv4 strings, and how the machine's own
 * addresses and host name are reported. Made-up lists run through the filter give fixed answers.
 * The real machine's answers cannot be fixed in advance, so they are compared with the same filter
 * and with the system call.
 */
#include "net/interfaces.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using net::InterfaceAddress;

// Head fills from byte 0, tail ends at byte 15 and the gap stays zero: {0xfe, 0x80} with {1} gives
// fe80::1. Neither list may exceed 16 bytes.
InterfaceAddress v6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail = {}) {
  std::array<uint8_t, 16> bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  std::copy(tail.begin(), tail.end(), bytes.end() - tail.size());
  return InterfaceAddress::ipv6(bytes);
}

// The six tail bytes put ff ff at bytes 10 and 11, giving ::ffff:a.b.c.d.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return v6({}, {0xff, 0xff, a, b, c, d});
}

struct FilterCase {
  const char* name;
  std::vector<InterfaceAddress> addresses;
  std::vector<std::string> want;
};

TEST(SelectIpv4Addresses, KeepsNonLoopbackIpv4InOrder) {
  const FilterCase cases[] = {
      {"none", {}, {}},
      {"only loopback", {InterfaceAddress::ipv4(127, 0, 0, 1), v6({}, {1})}, {}},
      {"whole 127/8 skipped",
       {InterfaceAddress::ipv4(127, 255, 255, 254), InterfaceAddress::ipv4(127, 1, 2, 3),
        InterfaceAddress::ipv4(128, 0, 0, 1)},
       {"128.0.0.1"}},
      {"order kept",
       {InterfaceAddress::ipv4(10, 0, 0, 2), InterfaceAddress::ipv4(127, 0, 0, 1),
        InterfaceAddress::ipv4(192, 168, 1, 20), InterfaceAddress::ipv4(0, 0, 0, 0)},
       {"10.0.0.2", "192.168.1.20", "0.0.0.0"}},
      {"ipv6 skipped",
       {v6({0xfe, 0x80}, {1}), InterfaceAddress::ipv4(172, 17, 0, 1),
        v6({0x20, 0x01, 0x0d, 0xb8}, {1})},
       {"172.17.0.1"}},
      {"mapped ipv4 written dotted", {mapped(10, 1, 2, 3), mapped(127, 0, 0, 1)}, {"10.1.2.3"}},
      {"compatible (not mapped) ipv6 skipped", {v6({}, {10, 1, 2, 3})}, {}},
      {"nearly mapped skipped", {v6({}, {0xff, 0xfe, 10, 1, 2, 3})}, {}},
      {"all octet values", {InterfaceAddress::ipv4(255, 9, 10, 100)}, {"255.9.10.100"}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::selectIpv4Addresses(c.addresses), c.want);
  }
}

TEST(MachineAddresses, RealListHasNoLoopbackAndMatchesTheFilter) {
  std::vector<InterfaceAddress> all = net::interfaceAddresses();
  std::vector<std::string> ipv4 = net::machineIpv4Addresses();
  EXPECT_EQ(ipv4, net::selectIpv4Addresses(all));
  for (const std::string& address : ipv4) EXPECT_NE(address.rfind("127.", 0), 0u) << address;
}

TEST(HostName, IsTheSystemsName) {
  char name[256] = {};
  // The zeroed last byte is kept out of the call, so the name stays terminated even when cut
  // short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(net::hostName(), name);
}

}  // namespace
