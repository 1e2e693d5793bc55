/*
 * Runs table-driven checks on parseTarget and splitHostPort. parseTarget turns a target text into
 * a kind, a scheme, an endpoint to reach and an authority. splitHostPort cuts an address into host
 * and port. Both give back a result that holds either a value or an error, so each test asserts
 * ok() before it touches either side. The error texts are compared in full, which makes their
 * wording part of what is tested.
 */
#include "agent/grpc/target.h"

#include <gtest/gtest.h>

namespace agent::grpc {
namespace {

using Kind = Target::Kind;

// One accepted target text and the four parts it must parse into.
struct TargetCase {
  std::string text;
  Kind kind;
  std::string scheme, endpoint, authority;
};

TEST(ParseTarget, ReadsSchemesAndFallsBackToPassthrough) {
  const TargetCase cases[] = {
      {"collector:11800", Kind::kTcp, "passthrough", "collector:11800", "collector:11800"},
      {"127.0.0.1:11800", Kind::kTcp, "passthrough", "127.0.0.1:11800", "127.0.0.1:11800"},
      {"[::1]:11800", Kind::kTcp, "passthrough", "[::1]:11800", "[::1]:11800"},
      {":11800", Kind::kTcp, "passthrough", ":11800", "localhost:11800"},
      {"passthrough:///host:1", Kind::kTcp, "passthrough", "host:1", "host:1"},
      {"passthrough:host:1", Kind::kTcp, "passthrough", "host:1", "host:1"},
      {"dns:///collector:11800", Kind::kTcp, "dns", "collector:11800", "collector:11800"},
      {"dns://8.8.8.8/collector:11800", Kind::kTcp, "dns", "collector:11800", "collector:11800"},
      {"DNS:///a:1", Kind::kTcp, "dns", "a:1", "a:1"},
      {"dns:///a%3A1", Kind::kTcp, "dns", "a:1", "a:1"},
      {"unix:///tmp/collector.sock", Kind::kUnix, "unix", "/tmp/collector.sock", "localhost"},
      {"unix:relative.sock", Kind::kUnix, "unix", "relative.sock", "localhost"},
      {"unix-abstract:collector", Kind::kUnixAbstract, "unix-abstract", "collector", "localhost"},
      {"unix-abstract:///collector", Kind::kUnixAbstract, "unix-abstract", "collector",
       "localhost"},
      // Unknown schemes and texts that are no URL: the whole text is the endpoint.
      {"http://collector:11800", Kind::kTcp, "passthrough", "http://collector:11800",
       "http://collector:11800"},
      {"a:1,b:2", Kind::kTcp, "passthrough", "a:1,b:2", "a:1,b:2"},
      {"collector", Kind::kTcp, "passthrough", "collector", "collector"},
      {"host:1?x=y", Kind::kTcp, "passthrough", "host:1", "host:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = parseTarget(c.text);
    // Stops the test here, since the lines below read through target, which holds no value after a
    // failure.
    ASSERT_TRUE(target.ok()) << target.error().text;
    EXPECT_EQ(target->kind, c.kind);
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->endpoint, c.endpoint);
    EXPECT_EQ(target->authority, c.authority);
  }
}

TEST(ParseTarget, RefusesTextsThatNoReadingAccepts) {
  // Each text is paired with its whole error. The input is quoted with its control characters
  // escaped, so a raw newline comes back as a backslash and an n.
  const std::pair<std::string, std::string> cases[] = {
      {"host:1%zz", "failed to parse target \"host:1%zz\": invalid URL escape \"%zz\""},
      {"host:1%4", "failed to parse target \"host:1%4\": invalid URL escape \"%4\""},
      {std::string("host\n:1"),
       "failed to parse target \"host\\n:1\": invalid control character in URL"},
      {"host:1#%", "failed to parse target \"host:1#%\": invalid URL escape \"%\""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto target = parseTarget(text);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().text, error);
  }
}

TEST(SplitHostPort, SplitsAndRefuses) {
  auto v4 = splitHostPort("1.2.3.4:80");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host, "1.2.3.4");
  EXPECT_EQ(v4->port, "80");
  auto v6 = splitHostPort("[::1]:443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "443");
  auto empty = splitHostPort(":80");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host, "");
  // In turn: no port, a bracketed host without a port, an IPv6 address whose colons are ambiguous
  // without brackets, and a bracket left open.
  for (const char* bad : {"collector", "[::1]", "::1:80", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(splitHostPort(bad).ok());
  }
  // After a bracketed host comes one port, with no colon or bracket in it.
  const std::pair<const char*, const char*> refused[] = {
      {"[]:1::2]:10", "address []:1::2]:10: too many colons in address"},
      {"[::1]:80:81", "address [::1]:80:81: too many colons in address"},
      {"[[::1]:80", "address [[::1]:80: unexpected '[' in address"},
      {"[::1]:8]0", "address [::1]:8]0: unexpected ']' in address"},
      {"[::1]:8[0", "address [::1]:8[0: unexpected '[' in address"},
  };
  // The first row has both extra colons and a stray bracket, and the colons are what gets
  // reported.
  for (const auto& [address, error] : refused) {
    auto result = splitHostPort(address);
    ASSERT_FALSE(result.ok()) << address;
    EXPECT_EQ(result.error().text, error);
  }
}

}  // namespace
}  // namespace agent::grpc
