// The collector connection's state and backoff: one ready transport at a time, the connectivity
// states, the reconnection backoff, the calls that wait for a connection, and the event-loop
// thread that runs all of it. The blocking call interface (channel.cpp) hands calls in from any
// thread; everything else runs on the loop.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/grpc/call.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/connector.h"
#include "agent/grpc/target.h"
#include "agent/grpc/transport.h"

namespace agent::grpc {

inline constexpr const char* kShutdownText = "the connection is shut down";

class ConnectionCore : public TransportOwner {
 public:
  ConnectionCore(Target target, ChannelOptions options);
  ~ConnectionCore() override;  // shuts down
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Starts the loop thread and, at once, the first connection attempt.
  void run();

  ConnectivityState state() const { return state_.load(); }

  // Any thread. Hands `call` to the loop, which starts it on the ready connection, makes it wait
  // for the attempt under way, or fails it fast.
  void submit(const std::shared_ptr<Call>& call);
  // Any thread. The caller queued bytes or half-closed `call`.
  void resume(const std::shared_ptr<Call>& call);
  // Any thread. Gives `call` up: its stream is reset and it is settled as cancelled.
  void cancel(const std::shared_ptr<Call>& call);
  // Any thread. Ends everything for good; waits for the loop thread unless called on it. False
  // when already shut down.
  bool shutdown();

  // TransportOwner
  void onTransportSettings(Transport* transport) override;
  void onTransportGoaway(Transport* transport) override;
  void onTransportClosed(Transport* transport) override;

 private:
  bool isShutdown() const { return shutdown_.load(); }
  void setState(ConnectivityState state);
  void dropCurrent(Transport* transport);
  void startCall(const std::shared_ptr<Call>& call);
  std::chrono::milliseconds nextBackoff();
  void beginAttempt();
  void attemptSucceeded(std::shared_ptr<Transport> transport);
  void attemptFailed(std::string error);
  // Settles every waiting call with `status`.
  void failWaiting(const Status& status);
  void shutdownOnLoop();

  const ChannelOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<ConnectivityState> state_{ConnectivityState::kIdle};
  std::atomic<bool> shutdown_{false};
  std::mutex postMu_;  // orders posts against the shutdown

  // Loop thread only.
  Connector connector_;
  asio::steady_timer backoffTimer_;
  std::mt19937 random_;
  int retries_ = 0;
  std::chrono::milliseconds backoff_{};
  std::string lastError_;
  std::shared_ptr<Transport> current_;               // the ready connection
  std::set<std::shared_ptr<Transport>> transports_;  // ready ones, and those draining
  std::vector<std::shared_ptr<Call>> waiting_;       // for the attempt under way
};

}  // namespace agent::grpc
