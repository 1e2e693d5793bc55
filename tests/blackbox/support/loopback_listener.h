// A TCP listener on a loopback port for test peers: it accepts in a thread of its own and serves
// each connection in a thread of its own, and on stop shuts every connection down and joins them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bb {

class LoopbackListener {
 public:
  // `serve` runs once per accepted connection with its descriptor; the listener closes it after.
  using Serve = std::function<void(int fd)>;
  // Listens on `bindAddress` ("127.0.0.1" or "::1") at `port` (0: a free one).
  explicit LoopbackListener(Serve serve, const std::string& bindAddress = "127.0.0.1",
                            int port = 0);
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Stops accepting and ends every connection's thread. The owner calls it before anything that
  // `serve` uses goes away. Calling it again does nothing.
  void stop();
  bool stopping() const { return stop_; }
  // Waits a short while for `fd` to become readable, so that serving threads notice a stop.
  bool readable(int fd) const;

  int port() const { return port_; }
  int connections();  // accepted so far

 private:
  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> openFds_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace bb
