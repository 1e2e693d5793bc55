/*
 * Serves two fixed HTML pages, each a table with a heading row only, to clients on the loopback
 * address. Installation gives the router one handler object per page. A request first passes the
 * address check and is then answered with a page put together from two strings set at
 * construction, so requests change no state in the handler.
 */
#include "http/router/debug_pages.h"

#include <memory>
#include <string>

#include "http/router/router.h"

namespace http {
namespace {

// Only a client on this very machine may look: its host, the address without the port.
bool allowedClient(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  size_t colon = host.rfind(':');
  // Cutting at the last colon drops the port: "[::1]:5000" becomes "[::1]", and the brackets go
  // next, leaving "::1".
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

class DebugPage : public Handler {
 public:
  DebugPage(std::string title, std::string columns)
      : title_(std::move(title)), columns_(std::move(columns)) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!allowedClient(r.remoteAddr)) {
      writeError(w, "not allowed", 401);
      co_return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(page());
  }

 private:
  std::string page() const {
    // Both strings go into the markup unescaped, since the columns carry their own th tags; they
    // must be ready HTML.
    return "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title_ +
           "</title>\n<style>\ntable { border-collapse: collapse; }\n"
           "th, td { padding: 0.2em 0.6em; text-align: left; }\n</style>\n</head>\n<body>\n<h1>" +
           title_ + "</h1>\n<table>\n<tr>" + columns_ + "</tr>\n</table>\n</body>\n</html>\n";
  }

  std::string title_;
  std::string columns_;
};

}  // namespace

// The results are dropped: if a pattern is already routed, its earlier handler stays.
void installDebugPages(Router& router) {
  (void)router.handle("/debug/requests",
                      std::make_shared<DebugPage>(
                          "/debug/requests",
                          "<th>Family</th><th>Active</th><th>Errors</th><th>Latency buckets</th>"));
  (void)router.handle("/debug/events",
                      std::make_shared<DebugPage>("/debug/events",
                                                  "<th>Family</th><th>Active</th><th>Errors</th>"));
}

}  // namespace http
