// The HTTP/1.x server of the invoke endpoint: plain TCP, no time limits, keep-alive on.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "http/handler.h"

namespace http {

// Binds `address` ("ip:port"), then accepts and serves connections with `handler`, blocking the
// calling thread. Returns only with an error: at once when the address cannot be bound, or when
// accepting fails for a reason that is not temporary. The server (its serving loops and threads,
// its acceptor) then stays for the rest of the process, so the connections in service when that
// happens are served to their end. `handler` must outlive every connection. `onListening`, when
// given, runs on the calling thread once the address is bound and listening, before any
// connection is taken from it (connections that arrive meanwhile wait in the backlog).
base::Status listenAndServe(std::string_view address, Handler& handler,
                            const std::function<void()>& onListening = {});

}  // namespace http
