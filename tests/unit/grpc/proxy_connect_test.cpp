#include "agent/grpc/proxy_connect.h"

#include <gtest/gtest.h>

namespace agent::grpc {
namespace {

net::ProxyTarget proxy(bool withUser) {
  net::ProxyTarget p;
  p.scheme = "http";
  p.host = "proxy";
  p.port = "3128";
  p.hostPort = "proxy:3128";
  p.text = withUser ? "http://user:***@proxy:3128" : "http://proxy:3128";
  p.hasUser = withUser;
  p.user = withUser ? "user" : "";
  p.password = withUser ? "pa:ss" : "";
  return p;
}

TEST(ConnectRequest, CarriesHostUserAgentAndCredentials) {
  EXPECT_EQ(connectRequest("collector:11800", proxy(false)),
            "CONNECT collector:11800 HTTP/1.1\r\nHost: collector:11800\r\n"
            "User-Agent: tarnweave-grpc/1.0\r\n\r\n");
  EXPECT_EQ(
      connectRequest("[::1]:11800", proxy(true)),
      "CONNECT [::1]:11800 HTTP/1.1\r\nHost: [::1]:11800\r\n"
      "User-Agent: tarnweave-grpc/1.0\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
}

TEST(ConnectAnswer, AcceptsOnly200) {
  auto p = proxy(false);
  auto ok = parseConnectAnswer("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nPRI", p);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 45u);
  EXPECT_EQ(*parseConnectAnswer("HTTP/1.0 200\r\n\r\n", p), 16u);
  auto partial = parseConnectAnswer("HTTP/1.1 200 OK\r\n", p);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, 0u);

  const std::pair<std::string, std::string> refused[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy http://proxy:3128 refused the tunnel: \"HTTP/1.1 407 Proxy Authentication "
       "Required\""},
      {"HTTP/1.1 2000 OK\r\n\r\n",
       "proxy http://proxy:3128 sent a malformed answer: \"HTTP/1.1 2000 OK\""},
      {"SSH-2.0-OpenSSH\r\n\r\n",
       "proxy http://proxy:3128 sent a malformed answer: \"SSH-2.0-OpenSSH\""},
  };
  for (const auto& [answer, error] : refused) {
    auto result = parseConnectAnswer(answer, p);
    ASSERT_FALSE(result.ok()) << answer;
    EXPECT_EQ(result.error().text, error);
  }
  auto endless =
      parseConnectAnswer("HTTP/1.1 200 OK\r\n" + std::string(kMaxProxyAnswerHead, 'a'), p);
  EXPECT_FALSE(endless.ok());
}

}  // namespace
}  // namespace agent::grpc
