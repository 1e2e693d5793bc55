/*
 * Sends each request to the handler registered under exactly its path, after settling the cases
 * that need none. A "*" target is answered first, then an unclean path is redirected, and only
 * then is the route looked up. Registration and lookup share one map under a reader-writer lock.
 */
#include "http/router/router.h"

#include <mutex>

#include "http/router/clean_path.h"
#include "http/router/debug_pages.h"
#include "http/status.h"

namespace http {
namespace {

void redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  Header& h = w.header();
  // Sampled before this function sets a type itself. A type that was already there suppresses both
  // the default type and the body; HEAD gets the type but no body.
  bool hadType = h.has("Content-Type");
  h.set("Location", location);
  if (!hadType && (r.method == "GET" || r.method == "HEAD"))
    h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (!hadType && r.method == "GET") {
    std::string body =
        "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(301)) + "</a>.\n\n";
    (void)w.write(body);
  }
}

}  // namespace

void writeError(ResponseWriter& w, std::string_view error, int code) {
  Header& h = w.header();
  // A length set earlier for another body would not fit the error text.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(error);
  body.push_back('\n');
  (void)w.write(body);
}

void notFound(ResponseWriter& w) {
  writeError(w, "404 page not found", 404);
}

base::Status Router::handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty()) return base::Error{"http: invalid pattern"};
  if (!handler) return base::Error{"http: nil handler"};
  // The exclusive lock spans both the check and the insertion, so two threads cannot both register
  // the same pattern.
  std::unique_lock lock(mu_);
  if (routes_.count(pattern)) return base::Error{"http: multiple registrations for " + pattern};
  routes_.emplace(std::move(pattern), std::move(handler));
  return base::okStatus();
}

base::Status Router::handle(std::string pattern, Handler& handler) {
  // The empty deleter lets a borrowed handler share the map's pointer type without ever being
  // deleted.
  return handle(std::move(pattern), std::shared_ptr<Handler>(&handler, [](Handler*) {}));
}

// Returns a shared owner, so the handler stays alive after the lock is released and while
// ServeHTTP awaits it.
std::shared_ptr<Handler> Router::find(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : it->second;
}

asio::awaitable<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.header().set("Content-Length", "0");
      w.writeHeader(200);
    } else {
      w.header().set("Connection", "close");
      w.writeHeader(400);
    }
    co_return;
  }
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string location = escapePath(clean);
      // The query is added after escaping, since escapePath would turn "?" into "%3F". Path
      // "/a/../b" with query "x=1" redirects to "/b?x=1".
      if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
      redirect(w, r, location);
      co_return;
    }
  }
  std::shared_ptr<Handler> handler = find(r.path);
  if (!handler) {
    notFound(w);
    co_return;
  }
  co_await handler->ServeHTTP(w, r);
}

Router& processRouter() {
  static Router* router = [] {
    auto* r = new Router();  // lives as long as the process, like the routes on it
    // Takes the new router directly; calling processRouter() here would re-enter the
    // initialization of the static.
    installDebugPages(*r);
    return r;
  }();
  return *router;
}

}  // namespace http

namespace {
// The debug pages stand on the router from the start of the process, before main runs.
[[maybe_unused]] const http::Router& kProcessRouterAtStart = http::processRouter();
}  // namespace
