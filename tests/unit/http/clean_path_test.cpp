/*
 * Checks path cleaning, percent-escaping and HTML escaping on fixed strings. Cleaning always gives
 * a path that starts with a slash, and ".." never climbs above the root. A trailing slash
 * survives: "/a/b/../" becomes "/a/", while "/a/b/.." becomes "/a".
 */
#include "http/router/clean_path.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/extension/invoke", "/extension/invoke"},
      {"//extension/invoke", "/extension/invoke"},
      {"/extension/./invoke", "/extension/invoke"},
      {"/extension//invoke/", "/extension/invoke/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/./", "/"},
      {"a/b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/...", "/a/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(EscapePath, Table) {
  EXPECT_EQ(escapePath("/extension/invoke"), "/extension/invoke");
  EXPECT_EQ(escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  // These reserved characters pass unescaped.
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(escapePath("/\"<>\\^`{|}!'()*"), "/%22%3C%3E%5C%5E%60%7B%7C%7D%21%27%28%29%2A");
  // Escaping works byte by byte, so a two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(escapePath("/\xc3\xa9\x01"), "/%C3%A9%01");
}

TEST(HtmlEscape, Table) {
  EXPECT_EQ(htmlEscape("/a?x=<b>&y=\"'"), "/a?x=&lt;b&gt;&amp;y=&#34;&#39;");
}

}  // namespace
}  // namespace http
