/*
 * Checks how parseRequestTarget splits a request target into path, raw query and host, and which
 * targets it refuses.
 */
#include "http/server/request_target.h"

#include <gtest/gtest.h>

namespace http::server {
namespace {

TEST(RequestTarget, Forms) {
  // The path is decoded, so %2F becomes a plain slash, while the query stays as sent and starts at
  // the first question mark. A bare host:port passes just when connect is true, and user
  // information before the @ is dropped from the host.
  struct Case {
    std::string target;
    bool connect;
    bool ok;
    std::string path = {}, query = {}, host = {};
  } cases[] = {
      {"/extension/invoke", false, true, "/extension/invoke", "", ""},
      {"/a%20b%2Fc?x=%20;y", false, true, "/a b/c", "x=%20;y", ""},
      {"/a?b?c", false, true, "/a", "b?c", ""},
      {"*", false, true, "*", "", ""},
      {"http://example.com:80/p?q", false, true, "/p", "q", "example.com:80"},
      {"http://user@host", false, true, "", "", "host"},
      {"example.com:443", true, true, "", "", "example.com:443"},
      {"/connect/path", true, true, "/connect/path", "", ""},
      {"", false, false},
      {"/bad%zzescape", false, false},
      {"/cut%4", false, false},
      {"/ctl\x01", false, false},
      {"/del\x7f", false, false},
      {"relative", false, false},
      {"mailto:x", false, false},
      {"http://bad host/", false, false},
      {"example.com:443", false, false},
      {"host/path", true, false},
  };
  for (const auto& c : cases) {
    RequestTarget t;
    ASSERT_EQ(parseRequestTarget(c.target, c.connect, t), c.ok) << c.target;
    // After a refusal the contents of t are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.rawQuery, c.query) << c.target;
    EXPECT_EQ(t.host, c.host) << c.target;
  }
}

}  // namespace
}  // namespace http::server
