// The HTTP/1.1 "CONNECT" exchange that opens a tunnel through a proxy. Free of I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/wire/directions.h"
#include "net/proxy.h"

namespace agent::grpc {

// The user agent of this client, sent as "user-agent" on every call and in "CONNECT".
inline constexpr std::string_view kUserAgent = "tarnweave-grpc/1.0";

inline constexpr size_t kMaxProxyAnswerHead = http::wire::proxy_answers::kMaxHeadBytes;

// "CONNECT host:port HTTP/1.1", "Host", "User-Agent" and, when the proxy names a user,
// "Proxy-Authorization: Basic ...".
std::string connectRequest(std::string_view hostPort, const net::ProxyTarget& proxy);

// Reads the proxy's answer head from the front of `data`. Returns the length of the head
// (bytes after it belong to the tunnel), 0 while incomplete, or an error for an answer other
// than 200, a malformed one, or a head longer than kMaxProxyAnswerHead.
base::Result<size_t> parseConnectAnswer(std::string_view data, const net::ProxyTarget& proxy);

}  // namespace agent::grpc
