/*
 * Sends hand-made requests through a Router and checks status, headers, body and whether the
 * registered handler was reached. serve plays the part of the server: it fills a Request, runs the
 * handler coroutine to its end on an io_context of its own and returns the buffered answer. One
 * test uses a local Router with a counting handler, the other the process-wide router, which
 * already has its debug pages.
 */
#include "http/router/router.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http/server/response.h"

namespace http {
namespace {

// Echoes the path it was given and counts its calls, so a test can tell a routed request from an
// answer the router made itself.
class Recorder : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++calls;
    (void)w.write("routed " + r.path);
    co_return;
  }
  int calls = 0;
};

// The coroutine holds plain pointers, so all three objects must outlive it; serve sees to that by
// finishing the run before it returns.
asio::awaitable<void> run(Handler* h, ResponseWriter* w, Request* r) {
  co_await h->ServeHTTP(*w, *r);
}

// target and path are passed separately because nothing here parses the target: for "/a%20b//c"
// the caller supplies the decoded "/a b//c".
server::BufferedResponse serve(Handler& h, std::string method, std::string target, std::string path,
                               std::string query = "", std::string remote = "127.0.0.1:5000") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.remoteAddr = std::move(remote);
  server::BufferedResponse w;
  asio::io_context io;
  // co_spawn only queues the coroutine and io.run executes it on this thread. With detached an
  // exception from the handler is dropped, and the test would see the response as it stood at that
  // point.
  asio::co_spawn(io, run(&h, &w, &r), asio::detached);
  io.run();
  return w;
}

TEST(Router, Answers) {
  Router router;
  auto recorder = std::make_shared<Recorder>();
  // The first registration stays in force after the duplicate is refused; the rows below depend on
  // it.
  ASSERT_TRUE(router.handle("/extension/invoke", recorder).ok());
  EXPECT_EQ(router.handle("/extension/invoke", recorder).error().text,
            "http: multiple registrations for /extension/invoke");

  // An unclean path is redirected before the router asks whether anything is registered there: "/a
  // b//c" gets a 301 to a path nobody handles. The link body comes with GET alone. CONNECT skips
  // the cleaning, so the doubled slash ends in a 404 there.
  const struct {
    const char* name;
    std::string method, target, path, query;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"exact",
       "POST",
       "/extension/invoke?a=1",
       "/extension/invoke",
       "a=1",
       200,
       {},
       "routed /extension/invoke"},
      {"any method",
       "DELETE",
       "/extension/invoke",
       "/extension/invoke",
       "",
       200,
       {},
       "routed /extension/invoke"},
      {"trailing slash",
       "POST",
       "/extension/invoke/",
       "/extension/invoke/",
       "",
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"letter case",
       "POST",
       "/Extension/invoke",
       "/Extension/invoke",
       "",
       404,
       {},
       "404 page not found\n"},
      {"root", "GET", "/", "/", "", 404, {}, "404 page not found\n"},
      {"doubled slash POST",
       "POST",
       "//extension/invoke",
       "//extension/invoke",
       "",
       301,
       {{"Location", "/extension/invoke"}},
       ""},
      {"dot segment GET keeps query",
       "GET",
       "/extension/./invoke?x=<1>",
       "/extension/./invoke",
       "x=<1>",
       301,
       {{"Location", "/extension/invoke?x=<1>"}, {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/extension/invoke?x=&lt;1&gt;\">Moved Permanently</a>.\n\n"},
      {"HEAD redirect has type, no body",
       "HEAD",
       "/a/../extension/invoke",
       "/a/../extension/invoke",
       "",
       301,
       {{"Location", "/extension/invoke"}, {"Content-Type", "text/html; charset=utf-8"}},
       ""},
      {"redirect escapes",
       "GET",
       "/a%20b//c",
       "/a b//c",
       "",
       301,
       {{"Location", "/a%20b/c"}},
       "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n"},
      {"CONNECT is not cleaned",
       "CONNECT",
       "//extension/invoke",
       "//extension/invoke",
       "",
       404,
       {},
       "404 page not found\n"},
      {"CONNECT exact",
       "CONNECT",
       "/extension/invoke",
       "/extension/invoke",
       "",
       200,
       {},
       "routed /extension/invoke"},
      {"CONNECT authority", "CONNECT", "host:443", "", "", 404, {}, "404 page not found\n"},
      {"OPTIONS *", "OPTIONS", "*", "*", "", 200, {{"Content-Length", "0"}}, ""},
      {"other * ", "GET", "*", "*", "", 400, {{"Connection", "close"}}, ""},
      {"preface", "PRI", "*", "*", "", 400, {{"Connection", "close"}}, ""},
  };
  for (const auto& c : cases) {
    int before = recorder->calls;
    auto w = serve(router, c.method, c.target, c.path, c.query);
    EXPECT_EQ(w.status(), c.status) << c.name;
    // Only the listed headers are compared; others may be present.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(w.sentHeader().get(k), v) << c.name << " " << k;
    EXPECT_EQ(w.body(), c.body) << c.name;
    // A 200 with an empty body is the router's own answer to OPTIONS *, so the recorder must not
    // have been called for it.
    EXPECT_EQ(recorder->calls - before, c.status == 200 && c.body.size() ? 1 : 0) << c.name;
  }
}

TEST(Router, DebugPages) {
  // Nothing is registered here: the pages must come with the process router.
  Router& router = processRouter();
  for (const char* page : {"/debug/requests", "/debug/events"}) {
    for (const char* remote : {"127.0.0.1:4000", "[::1]:4000", "localhost:1"}) {
      auto w = serve(router, "POST", page, page, "", remote);
      EXPECT_EQ(w.status(), 200) << page << remote;
      EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(w.body().find("<table>"), std::string::npos);
      EXPECT_EQ(w.body().find("<td>"), std::string::npos);  // no rows
    }
    // The host has to be one of the accepted ones exactly: a neighbouring loopback address gets a
    // 401 as well.
    for (const char* remote : {"127.0.0.2:4000", "10.0.0.1:80", "[::2]:1"}) {
      auto w = serve(router, "GET", page, page, "", remote);
      EXPECT_EQ(w.status(), 401) << page << remote;
      EXPECT_EQ(w.sentHeader().get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.body(), "not allowed\n");
    }
  }
}

}  // namespace
}  // namespace http
