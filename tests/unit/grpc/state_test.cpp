// The connection's states, its backoff and its fail-fast calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "agent/grpc/channel.h"
#include "raw_peer.h"
#include "test_collector.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls the channel until it is in `state`; gives how long that took, or nullopt on timeout.
std::optional<std::chrono::milliseconds> waitForState(Channel& channel, ConnectivityState state,
                                                      std::chrono::milliseconds timeout = 5s) {
  auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    if (channel.state() == state)
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(ChannelState, ConnectsAtOnceWithoutACall) {
  // The peer accepts but never speaks HTTP/2: the attempt stays CONNECTING.
  rawpeer::Listener silent([](rawpeer::Connection& c) { c.read(1 << 20, 1500ms); });
  auto channel = Channel::create(silent.address());
  ASSERT_TRUE(channel.ok());
  auto state = (*channel)->state();
  EXPECT_TRUE(state == ConnectivityState::kIdle || state == ConnectivityState::kConnecting)
      << stateName(state);
  EXPECT_TRUE(waitForState(**channel, ConnectivityState::kConnecting));
  for (int i = 0; i < 100 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.accepted(), 1);

  auto collector = collector::TestCollector::start();
  auto ready = Channel::create(collector->address());
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(waitForState(**ready, ConnectivityState::kReady));
  EXPECT_EQ(collector->calls().size(), 0u);  // no call was needed to connect
}

TEST(ChannelState, RefusedPortFailsFastThenBacksOff) {
  int port = rawpeer::refusedPort();
  auto created = Channel::create("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(created.ok());
  Channel& channel = **created;
  ASSERT_TRUE(waitForState(channel, ConnectivityState::kTransientFailure));
  auto failedAt = Clock::now();

  // In TRANSIENT_FAILURE a call fails at once with the last connection error.
  std::string answer;
  auto callStart = Clock::now();
  Status status = channel.unaryCall("/m/x", "", {}, &answer);
  EXPECT_LT(Clock::now() - callStart, 200ms);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "connection error: dial tcp 127.0.0.1:" + std::to_string(port) +
                                ": Connection refused");
  std::unique_ptr<ClientStream> stream;
  EXPECT_EQ(channel.openClientStream("/m/s", {}, &stream).code, StatusCode::kUnavailable);

  // The first backoff is one second; then IDLE, and no new attempt without a call.
  auto idleAfter = waitForState(channel, ConnectivityState::kIdle, 3s);
  ASSERT_TRUE(idleAfter);
  auto firstDelay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failedAt);
  EXPECT_GT(firstDelay, 800ms);
  EXPECT_LT(firstDelay, 1500ms);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(channel.state(), ConnectivityState::kIdle);

  // A call in IDLE starts the next attempt and waits for its outcome.
  status = channel.unaryCall("/m/x", "", {}, &answer);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(channel.state(), ConnectivityState::kTransientFailure);
  failedAt = Clock::now();
  ASSERT_TRUE(waitForState(channel, ConnectivityState::kIdle, 4s));
  auto secondDelay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failedAt);
  // 1.6 s with a jitter of ±20%, loosely.
  EXPECT_GT(secondDelay, 1100ms);
  EXPECT_LT(secondDelay, 2500ms);
}

TEST(ChannelState, SuccessResetsTheBackoffAndALostConnectionGoesIdle) {
  auto collector = collector::TestCollector::start();
  int port = collector->port();
  auto created = Channel::create(collector->address());
  Channel& channel = **created;
  ASSERT_TRUE(waitForState(channel, ConnectivityState::kReady));
  collector->stop();
  ASSERT_TRUE(waitForState(channel, ConnectivityState::kIdle));
  collector = collector::TestCollector::start(port);
  ASSERT_TRUE(collector);
  std::string answer;
  Status status = channel.unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(channel.state(), ConnectivityState::kReady);
}

TEST(ChannelState, AttemptDeadlineCoversABlackHoleAndAMuteServer) {
  rawpeer::Listener blackHole([](rawpeer::Connection&) {}, /*listenOnly=*/true);
  rawpeer::Listener mute([](rawpeer::Connection& c) { c.read(1 << 20, 2s); });
  for (const rawpeer::Listener* peer : {&blackHole, &mute}) {
    ChannelOptions options;
    options.minConnectTimeout = 300ms;
    auto created = Channel::create(peer->address(), options);
    ASSERT_TRUE(created.ok());
    std::string answer;
    auto start = Clock::now();
    Status status = (*created)->unaryCall("/m/x", "", {}, &answer);
    auto took = Clock::now() - start;
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    // The attempt's deadline is the longer of the minimum and the backoff delay (1 s).
    EXPECT_NE(status.message.find("timed out after 1s"), std::string::npos) << status.message;
    EXPECT_LT(took, 3s);
    EXPECT_EQ((*created)->state(), ConnectivityState::kTransientFailure);
  }
}

TEST(ChannelState, ShutdownIsForGood) {
  auto collector = collector::TestCollector::start();
  auto created = Channel::create(collector->address());
  Channel& channel = **created;
  ASSERT_TRUE(waitForState(channel, ConnectivityState::kReady));
  EXPECT_TRUE(channel.close().ok());
  EXPECT_EQ(channel.state(), ConnectivityState::kShutdown);
  std::string answer;
  Status status = channel.unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(channel.state(), ConnectivityState::kShutdown);
  EXPECT_FALSE(channel.close().ok());

  // Closing while an attempt is under way, and while backing off.
  rawpeer::Listener blackHole([](rawpeer::Connection&) {}, true);
  auto connecting = Channel::create(blackHole.address());
  ASSERT_TRUE(waitForState(**connecting, ConnectivityState::kConnecting));
  EXPECT_TRUE((*connecting)->close().ok());
  EXPECT_EQ((*connecting)->state(), ConnectivityState::kShutdown);
  auto refused = Channel::create("127.0.0.1:" + std::to_string(rawpeer::refusedPort()));
  ASSERT_TRUE(waitForState(**refused, ConnectivityState::kTransientFailure));
  EXPECT_TRUE((*refused)->close().ok());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ((*refused)->state(), ConnectivityState::kShutdown);
}

TEST(ChannelState, UnreadableTargetFailsAtCreation) {
  auto created = Channel::create("collector:11800%zz");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text,
            "failed to parse target \"collector:11800%zz\": invalid URL escape \"%zz\"");
  // A list of addresses is one target that never connects; so is an address without a port.
  const std::pair<std::string, std::string> unreachable[] = {
      {"127.0.0.1:1,127.0.0.1:2",
       "connection error: dial tcp: address 127.0.0.1:1,127.0.0.1:2: too many colons in address"},
      {"127.0.0.1", "connection error: dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& [target, error] : unreachable) {
    auto channel = Channel::create(target);
    ASSERT_TRUE(channel.ok());
    std::string answer;
    Status status = (*channel)->unaryCall("/m/x", "", {}, &answer);
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_EQ(status.message.substr(0, error.size()), error) << status.message;
  }
}

TEST(ChannelState, ConnectsOverAUnixSocket) {
  // A unix socket in front of the collector, relayed by hand.
  auto collector = collector::TestCollector::start();
  std::string path = ::testing::TempDir() + "/grpc-test-" + std::to_string(::getpid()) + ".sock";
  int port = collector->port();
  rawpeer::Listener unixSocket(path, [port](rawpeer::Connection& c) {
    int upstream = rawpeer::connectTo(port);
    rawpeer::relay(c.fd(), upstream);
    ::close(upstream);
  });
  auto created = Channel::create("unix://" + path);
  ASSERT_TRUE(created.ok());
  std::string answer;
  Status status = (*created)->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  EXPECT_TRUE(status.ok()) << status.text();
  ASSERT_EQ(collector->calls().size(), 1u);
  (*created)->close().ok();
}

}  // namespace
}  // namespace agent::grpc
