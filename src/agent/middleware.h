// The HTTP server middleware: turns each request into an entry span around the wrapped handler.
//
// The span is named "/" + method + path, tagged "http.method" and "url" (host + path), and after
// the handler "status_code"; an answer of 400 or more marks it as an error with one log entry
// "Error on handling request". A request whose "sw8" header cannot be decoded is served untraced.
#pragma once

#include <memory>

#include "agent/tracer.h"
#include "base/result.h"
#include "http/handler.h"

namespace agent {

inline constexpr int32_t kHttpServerComponentId = 5004;

// Borrows the tracer, which must outlive every request the middleware serves (in the process it
// lives for good).
class Middleware : public http::Handler {
 public:
  Middleware(Tracer& tracer, std::shared_ptr<http::Handler> next);
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  Tracer& tracer_;
  std::shared_ptr<http::Handler> next_;
};

// Wraps `next` in the middleware of `tracer`; fails with "invalid tracer" when there is none.
using MiddlewareWrapper =
    std::function<std::shared_ptr<http::Handler>(std::shared_ptr<http::Handler>)>;
base::Result<MiddlewareWrapper> makeMiddleware(Tracer* tracer);

}  // namespace agent
