// The SOCKS5 handshake (RFC 1928, with the user/password method of RFC 1929) that opens a tunnel
// through a "socks5" proxy to the target host and port.
#pragma once

#include <asio.hpp>
#include <string>

#include "base/result.h"
#include "net/proxy.h"

namespace http::client {

// Runs the handshake on `socket`, already connected to `proxy`, for `host`:`port` (host in ASCII,
// without brackets). Errors read "socks connect tcp <proxy>-><target>: <reason>".
asio::awaitable<base::Status> socks5Connect(asio::ip::tcp::socket& socket, net::ProxyTarget proxy,
                                            std::string host, std::string port);

}  // namespace http::client
