// A raw TCP client for speaking bytes to the server under test, and a reader of one HTTP/1.x
// answer that keeps the answer's bytes exactly as they arrived.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bb {

using namespace std::chrono_literals;

struct Response {
  std::string raw;         // every byte of this answer as received
  std::string statusLine;  // without CR LF
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;                                          // decoded (chunked bodies joined)
  std::string header(const std::string& name) const;         // first value, case-insensitive
  std::vector<std::string> headerNames() const;
};

class TcpClient {
 public:
  // Connects to 127.0.0.1:`port`, from `bindAddress` when given (such as "127.0.0.2").
  static std::optional<TcpClient> connect(int port, const std::string& bindAddress = "");
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  ~TcpClient();

  bool send(const std::string& bytes);
  void shutdownWrite();
  // Reads what arrives within `timeout` (stops early after the peer closes).
  std::string readFor(std::chrono::milliseconds timeout);
  // Reads one answer. For a HEAD request pass `headRequest` so no body is expected. An answer
  // with neither a length nor chunking runs until the peer closes.
  std::optional<Response> readResponse(std::chrono::milliseconds timeout = 5s,
                                       bool headRequest = false);
  // True when the peer has closed the connection (EOF or reset) within `timeout`, with no
  // further bytes arriving before it.
  bool closedByPeer(std::chrono::milliseconds timeout = 2s);
  int fd() const { return fd_; }

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Parses one HTTP answer from the front of `data`; returns the bytes used, or 0 when incomplete.
size_t parseResponse(const std::string& data, bool headRequest, bool atEof, Response* out);

}  // namespace bb
