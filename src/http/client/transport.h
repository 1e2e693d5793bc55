// The process-wide transport of the HTTP client: one I/O thread that owns every client
// connection, and the pool of idle connections (closed after 90 seconds without use, or as soon as
// the peer closes them or sends unasked bytes). Everything here runs on the transport's thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace http::client {

inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};
inline constexpr std::chrono::seconds kTcpKeepAlivePeriod{30};

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io), idleTimer(io), idleReadDone(io) {}
  asio::ip::tcp::socket socket;
  std::string key;       // what the connection reaches: the proxy and the target
  std::string buffered;  // bytes read beyond what has been used so far
  asio::steady_timer idleTimer;
  asio::steady_timer idleReadDone;  // cancelled when the idle read has ended
  char idleByte[1];
  bool idle = false;
  bool idleReadRunning = false;
  bool broken = false;

  void close();
};

class Transport {
 public:
  // Started at the first use and never destroyed: its thread runs until the process ends.
  static Transport& shared();

  asio::io_context& io() { return io_; }

  // An idle connection for `key`, or null. The caller then awaits readyForUse on it.
  std::shared_ptr<Connection> takeIdle(const std::string& key);
  void putIdle(std::shared_ptr<Connection> conn);

 private:
  Transport();
  void startIdleRead(std::shared_ptr<Connection> conn);
  void drop(const std::shared_ptr<Connection>& conn);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::multimap<std::string, std::shared_ptr<Connection>> idle_;
  std::thread thread_;
};

// Waits until an idle read on `conn` taken from the pool has ended; false when the connection
// turned out to be closed or broken meanwhile.
asio::awaitable<bool> readyForUse(std::shared_ptr<Connection> conn);

}  // namespace http::client
