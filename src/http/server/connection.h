// One accepted connection, served by one coroutine: requests are read, handled and answered one
// after another until either side closes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/handler.h"

namespace http::server {

inline constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see https://go.dev/issue/25192";

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, Handler* handler);

}  // namespace http::server
