// The router: exact-path patterns to handlers, and the answers it gives itself (OPTIONS "*",
// the 400 for other "*" requests, the clean-path 301 and the 404).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "http/handler.h"

namespace http {

class Router : public Handler {
 public:
  // Routes `pattern`, an exact path, to `handler`. A pattern can be routed only once.
  base::Status handle(std::string pattern, std::shared_ptr<Handler> handler);
  // The same for a handler that outlives the router (it is not owned).
  base::Status handle(std::string pattern, Handler& handler);

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  std::shared_ptr<Handler> find(const std::string& path) const;

  mutable std::shared_mutex mu_;  // routes are added while requests may be read
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> routes_;
};

// The one router of the process. It routes "/debug/requests" and "/debug/events" from the start.
Router& processRouter();

// Answers 404 "404 page not found" as plain text.
void notFound(ResponseWriter& w);

// Writes `error` and a line end as a plain-text answer with status `code`.
void writeError(ResponseWriter& w, std::string_view error, int code);

}  // namespace http
