/*
 * Opens a SOCKS5 tunnel on a connected socket in up to three exchanges: the offer of login
 * methods, the user name and password if the proxy picks that method, and the connect request.
 * Each step goes through exchangeBytes, which reads exactly as many bytes as the step expects, so
 * nothing belonging to the tunnelled traffic is consumed. The first failure ends the handshake
 * with a Socks error that names proxy and target.
 */
#include "http/client/socks5.h"

#include <asio/experimental/as_tuple.hpp>
#include <cstdint>

#include "http/client/error.h"
#include "net/ip_address.h"
#include "url/url.h"

namespace http::client {
namespace {

// Makes socket errors come back as values next to the result instead of being thrown into the
// coroutine.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00, kUserPassword = 0x02, kNoAcceptable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIPv4 = 1, kDomain = 3, kIPv6 = 4;

std::string replyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

// Either half can be skipped: empty `out` only reads, `inSize` 0 only writes. The read completes
// when all `inSize` bytes are there, so a peer that closes early gives "unexpected EOF". `out` is
// taken by value so that it lives in the coroutine while the write is pending.
asio::awaitable<base::Status> exchangeBytes(asio::ip::tcp::socket& socket, std::string out,
                                            uint8_t* in, size_t inSize) {
  if (!out.empty()) {
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(out), kAsTuple);
    (void)n;
    if (wec) co_return base::Status(base::Error::of(ClientError::Socks, wec.message()));
  }
  if (inSize > 0) {
    auto [rec, m] = co_await asio::async_read(socket, asio::buffer(in, inSize), kAsTuple);
    (void)m;
    if (rec)
      co_return base::Status(base::Error::of(
          ClientError::Socks, rec == asio::error::eof ? "unexpected EOF" : rec.message()));
  }
  co_return base::okStatus();
}

base::Status failWith(const std::string& prefix, const std::string& reason) {
  return base::Error::of(ClientError::Socks, prefix + reason);
}

}  // namespace

asio::awaitable<base::Status> socks5Connect(asio::ip::tcp::socket& socket, net::ProxyTarget proxy,
                                            std::string host, std::string port) {
  const std::string prefix =
      "socks connect tcp " + proxy.hostPort + "->" + url::joinHostPort(host, port) + ": ";

  // Version, number of methods, then the methods: 05 01 00 without a user, 05 02 00 02 with one.
  std::string greeting{char(kVersion), 1, char(kNoAuth)};
  if (proxy.hasUser) greeting = {char(kVersion), 2, char(kNoAuth), char(kUserPassword)};
  uint8_t chosen[2];
  auto st = co_await exchangeBytes(socket, greeting, chosen, 2);
  if (!st) co_return failWith(prefix, st.error().text);
  if (chosen[0] != kVersion)
    co_return failWith(prefix, "unexpected protocol version " + std::to_string(chosen[0]));
  if (chosen[1] == kNoAcceptable)
    co_return failWith(prefix, "no acceptable authentication methods");
  if (chosen[1] == kUserPassword) {
    // Each length is sent as a single byte, so longer texts can't be expressed.
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      co_return failWith(prefix, "user name or password too long");
    // The braces make a string of two characters, the login version 1 and the length; parentheses
    // would make one character. User "bob" with password "pw" gives 01 03 "bob" 02 "pw".
    std::string auth{1, char(proxy.user.size())};
    auth += proxy.user;
    auth += char(proxy.password.size());
    auth += proxy.password;
    uint8_t status[2];
    st = co_await exchangeBytes(socket, auth, status, 2);
    if (!st) co_return failWith(prefix, st.error().text);
    if (status[1] != 0) co_return failWith(prefix, "username/password authentication failed");
  } else if (chosen[1] != kNoAuth) {
    co_return failWith(prefix, "unsupported authentication method " + std::to_string(chosen[1]));
  }

  std::string request{char(kVersion), char(kConnect), 0};
  if (auto ip = net::parseIP(host)) {
    request += char(ip->v4 ? kIPv4 : kIPv6);
    // The address bytes always fill 16 places, with an IPv4 address in the last four, hence the
    // start at 12.
    for (size_t i = ip->v4 ? 12 : 0; i < 16; ++i) request += char(ip->bytes[i]);
  } else {
    if (host.size() > 255) co_return failWith(prefix, "host name too long");
    request += char(kDomain);
    request += char(host.size());
    request += host;
  }
  unsigned portNumber = 0;
  for (char c : port)
    portNumber = portNumber * 10 + static_cast<unsigned>(c - '0');  // checked by the caller
  // High byte first: port 8080 is sent as 1f 90. chooseRoute lets through no port above 65535, so
  // two bytes are enough.
  request += char(portNumber >> 8);
  request += char(portNumber & 0xff);
  uint8_t reply[4];
  // Only the fixed part is read here, because the length of the rest depends on the address type
  // in its fourth byte.
  st = co_await exchangeBytes(socket, request, reply, 4);
  if (!st) co_return failWith(prefix, st.error().text);
  if (reply[0] != kVersion)
    co_return failWith(prefix, "unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] != 0) co_return failWith(prefix, replyText(reply[1]));
  size_t rest = 2;  // the bound port
  if (reply[3] == kIPv4) {
    rest += 4;
  } else if (reply[3] == kIPv6) {
    rest += 16;
  } else if (reply[3] == kDomain) {
    uint8_t length[1];
    st = co_await exchangeBytes(socket, "", length, 1);
    if (!st) co_return failWith(prefix, st.error().text);
    rest += length[0];
  } else {
    co_return failWith(prefix, "unknown address type " + std::to_string(reply[3]));
  }
  uint8_t bound[2 + 255];
  // The bound address isn't used but must be read off the socket, or its bytes would be taken for
  // the start of the HTTP answer. The longest case, a 255-byte name and the port, just fills
  // `bound`.
  st = co_await exchangeBytes(socket, "", bound, rest);
  if (!st) co_return failWith(prefix, st.error().text);
  co_return base::okStatus();
}

}  // namespace http::client
