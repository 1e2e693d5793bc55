// A stand-in for the platform's extension interface: an HTTP/1.1 listener on a free loopback
// port that records every request's raw bytes and answers each with a scripted answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace bb {

class FakePlatform {
 public:
  // `answer` gives the raw answer bytes for the n-th request (0-based) and its raw bytes; an empty
  // answer means: keep the connection open and never answer; hangUp(): close it unanswered.
  using Answerer = std::function<std::string(int index, const std::string& request)>;
  explicit FakePlatform(Answerer answer = nullptr);
  // Listens on `bindAddress` ("127.0.0.1" or "::1") instead of 127.0.0.1, on `port` (0: a free
  // one).
  FakePlatform(Answerer answer, const std::string& bindAddress, int port = 0);
  ~FakePlatform();

  int port() const { return listener_.port(); }
  // host:port as a client names it ("[::1]:port" for IPv6).
  std::string address() const {
    return (ipv6_ ? "[" + bindAddress_ + "]:" : bindAddress_ + ":") + std::to_string(port());
  }
  // Connections accepted so far, and those of them that the client has closed.
  int connections();
  int closedByPeer();
  std::vector<std::string> requests();
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  static std::string hangUp() { return "<hang up>"; }
  static std::string okAnswer() { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; }

 private:
  void serve(int fd);
  void noteClosedByPeer();
  Answerer answer_;
  std::string bindAddress_;
  bool ipv6_ = false;
  int closedByPeer_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  LoopbackListener listener_;  // last: its threads use everything above
};

}  // namespace bb
