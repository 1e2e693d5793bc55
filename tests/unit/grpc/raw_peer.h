// Hand-made peers for the collector connection's tests: a loopback listener whose connections a
// test script serves with raw bytes, and helpers that build HTTP/2 frames by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;

namespace rawpeer {

using namespace std::chrono_literals;

// One accepted connection, blocking I/O with timeouts.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  // Reads until `count` bytes are buffered (or timeout/EOF); gives and removes them.
  std::string read(size_t count, std::chrono::milliseconds timeout = 3s);
  // Reads until `marker` is buffered; gives everything up to and including it.
  std::string readUntil(const std::string& marker, std::chrono::milliseconds timeout = 3s);
  // Reads one HTTP/2 frame: type, flags, stream and payload. False on timeout or EOF.
  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  bool readFrame(Frame* frame, std::chrono::milliseconds timeout = 3s);
  // Reads frames until one of `type` arrives (for stream `stream` when not 0).
  bool readUntilFrame(uint8_t type, Frame* frame, uint32_t stream = 0,
                      std::chrono::milliseconds timeout = 3s);
  bool write(const std::string& bytes);
  void close();
  int fd() const { return fd_; }
  std::string& buffered() { return buffer_; }
  // True once the peer has closed its side (or the connection broke).
  bool ended() const { return ended_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  bool ended_ = false;
  std::string buffer_;
};

// Listens on a free loopback port and hands each accepted connection to `serve` on a thread
// of its own. `listenOnly` never accepts: connections wait in the backlog (a black hole).
class Listener {
 public:
  explicit Listener(std::function<void(Connection&)> serve, bool listenOnly = false);
  // The same on a unix socket at `path`.
  Listener(const std::string& path, std::function<void(Connection&)> serve);
  ~Listener();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop(std::function<void(Connection&)> serve);
  int fd_ = -1;
  int port_ = 0;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A loopback port on which nothing listens.
int refusedPort();

// Copies bytes both ways between two sockets until either side ends.
void relay(int a, int b);
// Connects to 127.0.0.1:`port`; -1 on failure.
int connectTo(int port);

// HTTP/2 by hand.
inline constexpr const char* kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
std::string settingsFrame();  // empty SETTINGS
std::string settingsAckFrame();
// A header block of literal fields without indexing (":status" included as a literal).
std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields);
// HEADERS and as many CONTINUATION frames as `block` needs; END_HEADERS on the last.
std::string headerFrames(uint32_t stream, uint8_t flags, const std::string& block);
std::string grpcMessage(const std::string& message);  // 5-byte prefix + message
std::string u32(uint32_t value);                      // four bytes in network order

// Decodes the header blocks of one direction of one connection, in the order they came.
class HeaderDecoder {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  HeaderDecoder();
  ~HeaderDecoder();
  HeaderDecoder(const HeaderDecoder&) = delete;
  HeaderDecoder& operator=(const HeaderDecoder&) = delete;
  Fields decode(const std::string& block);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// Accepts the client's preface and SETTINGS, answers with SETTINGS; true when all went well.
bool handshake(Connection& connection);

}  // namespace rawpeer
