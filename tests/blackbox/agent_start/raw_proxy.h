// A raw HTTP proxy on a free loopback port for the collector connection's tunnel: it records the
// head of every request it receives, then refuses it, answers nothing, or answers 200 and relays
// the tunnel to a local port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace bb {

class RawProxy {
 public:
  enum class Mode {
    kRefuse,  // answers 407 and closes
    kSilent,  // keeps the connection open and never answers
    kTunnel,  // answers 200 and relays every byte to 127.0.0.1:tunnelPort
  };
  explicit RawProxy(Mode mode, int tunnelPort = 0);
  ~RawProxy() { listener_.stop(); }
  RawProxy(const RawProxy&) = delete;
  RawProxy& operator=(const RawProxy&) = delete;

  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int connections() { return listener_.connections(); }
  // The head of each request (up to and with its empty line), in the order they came.
  std::vector<std::string> heads();
  bool waitForHeads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void serve(int fd);
  void relay(int client, int upstream);

  Mode mode_;
  int tunnelPort_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heads_;
  LoopbackListener listener_;  // last: its threads use everything above
};

}  // namespace bb
