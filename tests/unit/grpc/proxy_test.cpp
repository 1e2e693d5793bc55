// The collector connection through an HTTP "CONNECT" proxy (a hand-made one on loopback).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "agent/grpc/channel.h"
#include "raw_peer.h"
#include "test_collector.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;

struct FakeProxy {
  explicit FakeProxy(std::string answer, int upstreamPort)
      : listener([this, answer, upstreamPort](rawpeer::Connection& c) {
          std::string head = c.readUntil("\r\n\r\n");
          {
            std::lock_guard lock(mu);
            requests.push_back(head);
          }
          c.write(answer);
          if (answer.find(" 200 ") == std::string::npos) return;
          int upstream = rawpeer::connectTo(upstreamPort);
          if (!c.buffered().empty()) ::send(upstream, c.buffered().data(), c.buffered().size(), 0);
          rawpeer::relay(c.fd(), upstream);
          ::close(upstream);
        }) {}

  net::ProxyTarget target(bool withUser) const {
    net::ProxyTarget t;
    t.scheme = "http";
    t.host = "127.0.0.1";
    t.port = std::to_string(listener.port());
    t.hostPort = listener.address();
    t.text = "http://" + std::string(withUser ? "ops:***@" : "") + listener.address();
    t.hasUser = withUser;
    t.user = withUser ? "ops" : "";
    t.password = withUser ? "s3cret" : "";
    return t;
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::vector<std::string> requests;
  rawpeer::Listener listener;
};

TEST(Proxy, TunnelsThroughConnectWithCredentials) {
  auto collector = collector::TestCollector::start();
  for (bool withUser : {false, true}) {
    SCOPED_TRACE(withUser);
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", collector->port());
    std::vector<std::pair<std::string, std::string>> lookups;
    ChannelOptions options;
    options.proxyLookup =
        [&](std::string_view scheme,
            std::string_view hostPort) -> base::Result<std::optional<net::ProxyTarget>> {
      lookups.emplace_back(scheme, hostPort);
      return std::optional<net::ProxyTarget>(proxy.target(withUser));
    };
    auto channel = Channel::create(collector->address(), options);
    ASSERT_TRUE(channel.ok());
    std::string answer;
    Status status = (*channel)->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
    ASSERT_TRUE(status.ok()) << status.text();
    ASSERT_EQ(proxy.seen().size(), 1u);
    std::string expected = "CONNECT " + collector->address() +
                           " HTTP/1.1\r\nHost: " + collector->address() +
                           "\r\nUser-Agent: tarnweave-grpc/1.0\r\n";
    if (withUser) expected += "Proxy-Authorization: Basic b3BzOnMzY3JldA==\r\n";
    EXPECT_EQ(proxy.seen()[0], expected + "\r\n");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].first, "https");
    EXPECT_EQ(lookups[0].second, collector->address());
    (*channel)->close().ok();
  }
}

TEST(Proxy, AnythingBut200FailsTheAttempt) {
  auto collector = collector::TestCollector::start();
  FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                  collector->port());
  ChannelOptions options;
  options.proxyLookup = [&](std::string_view, std::string_view) {
    return base::Result<std::optional<net::ProxyTarget>>(
        std::optional<net::ProxyTarget>(proxy.target(true)));
  };
  auto channel = Channel::create(collector->address(), options);
  std::string answer;
  Status status = (*channel)->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "connection error: proxy http://ops:***@" + proxy.listener.address() +
                                " refused the tunnel: \"HTTP/1.1 407 Proxy Authentication "
                                "Required\"");
  EXPECT_EQ((*channel)->state(), ConnectivityState::kTransientFailure);
  EXPECT_EQ(collector->calls().size(), 0u);
}

TEST(Proxy, LookupFailuresAndOtherSchemesFailTheAttempt) {
  ChannelOptions options;
  options.proxyLookup = [](std::string_view, std::string_view) {
    return base::Result<std::optional<net::ProxyTarget>>(base::Error{"no proxy for you"});
  };
  auto refused = Channel::create("127.0.0.1:1", options);
  std::string answer;
  Status status = (*refused)->unaryCall("/m/x", "", {}, &answer);
  EXPECT_EQ(status.message, "connection error: no proxy for you");

  options.proxyLookup = [](std::string_view, std::string_view) {
    net::ProxyTarget t;
    t.scheme = "socks5";
    t.hostPort = "127.0.0.1:1080";
    t.text = "socks5://127.0.0.1:1080";
    return base::Result<std::optional<net::ProxyTarget>>(std::optional<net::ProxyTarget>(t));
  };
  auto socks = Channel::create("127.0.0.1:1", options);
  status = (*socks)->unaryCall("/m/x", "", {}, &answer);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_NE(status.message.find("socks5 is not supported"), std::string::npos) << status.message;
}

}  // namespace
}  // namespace agent::grpc
