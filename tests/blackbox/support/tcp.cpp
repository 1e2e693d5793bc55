/*
 * Drives one loopback TCP connection and cuts complete HTTP/1.x answers out of the bytes it
 * delivers. fill() does the socket reads: it appends to pending_ and sets eof_ once the stream has
 * ended or failed. The other readers loop on it until a deadline. readResponse() offers pending_
 * to parseResponse() before each read and removes just the bytes that one answer used, so the
 * start of a following answer stays buffered for the next call.
 */
#include "support/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace bb {

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::vector<std::string> Response::headerNames() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

std::optional<TcpClient> TcpClient::connect(int port, const std::string& bindAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The local port stays 0, so the kernel picks a free one and just the source address is fixed.
  if (!bindAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return std::nullopt;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  return TcpClient(fd);
}

TcpClient::TcpClient(TcpClient&& o) noexcept
    : fd_(o.fd_), eof_(o.eof_), pending_(std::move(o.pending_)) {
  // The moved-from client gives up the descriptor; otherwise its destructor would close the socket
  // the new owner uses.
  o.fd_ = -1;
}
TcpClient& TcpClient::operator=(TcpClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    eof_ = o.eof_;
    pending_ = std::move(o.pending_);
    o.fd_ = -1;
  }
  return *this;
}
TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

bool TcpClient::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take fewer bytes than offered, so the loop resumes at off. MSG_NOSIGNAL makes
    // a write to a closed connection return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TcpClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Does at most one poll and one recv. False means nothing was added; eof_ then tells the end of
// the stream from a timeout.
bool TcpClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = poll(&p, 1, static_cast<int>(left.count()));
  if (rc <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is an orderly close, a negative result a failure such as a reset; both end the stream for
  // good.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TcpClient::readFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(deadline);
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

std::optional<Response> TcpClient::readResponse(std::chrono::milliseconds timeout,
                                                bool headRequest) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try needs a new Response, because parseResponse() may add headers before it finds the
    // body incomplete.
    Response r;
    size_t used = parseResponse(pending_, headRequest, eof_, &r);
    if (used > 0) {
      pending_.erase(0, used);
      return r;
    }
    if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    fill(deadline);
  }
}

bool TcpClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    if (fill(deadline)) return false;  // bytes arrived instead
  }
  return eof_ && pending_.empty();
}

namespace {
size_t findCrlf(const std::string& s, size_t from) {
  return s.find("\r\n", from);
}
}  // namespace

size_t parseResponse(const std::string& data, bool headRequest, bool atEof, Response* out) {
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  size_t lineEnd = findCrlf(data, 0);
  out->statusLine = data.substr(0, lineEnd);
  size_t pos = lineEnd + 2;
  // headEnd + 2 is just past the last header line's CR LF. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"
  // headEnd is 21; the one header moves pos from 17 to 23, which ends the loop.
  while (pos < headEnd + 2) {
    size_t e = findCrlf(data, pos);
    std::string line = data.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out->headers.emplace_back(name, value);
    pos = e + 2;
  }
  size_t bodyStart = headEnd + 4;
  int code = 0;
  // The code starts at offset 9, after "HTTP/1.1 ", and has three digits, hence the minimum of 12.
  if (out->statusLine.size() >= 12) code = std::atoi(out->statusLine.c_str() + 9);
  // These answers end at the blank line even when they carry a Content-Length, as an answer to
  // HEAD may.
  bool noBody = headRequest || (code >= 100 && code < 200) || code == 204 || code == 304;
  if (noBody) {
    out->raw = data.substr(0, bodyStart);
    return bodyStart;
  }
  std::string te = out->header("Transfer-Encoding");
  std::string cl = out->header("Content-Length");
  if (strcasecmp(te.c_str(), "chunked") == 0) {
    size_t p = bodyStart;
    std::string body;
    for (;;) {
      size_t e = findCrlf(data, p);
      if (e == std::string::npos) return 0;
      size_t size = std::strtoul(data.substr(p, e - p).c_str(), nullptr, 16);
      p = e + 2;
      if (size == 0) {
        size_t end = data.find("\r\n", p);  // no trailers are expected
        if (end == std::string::npos) return 0;
        p = end + 2;
        break;
      }
      // The 2 is the CR LF after the chunk data: "5\r\nhello\r\n" needs 7 bytes from p, which then
      // moves past them to the next size line.
      if (data.size() < p + size + 2) return 0;
      body.append(data, p, size);
      p += size + 2;
    }
    out->body = body;
    out->raw = data.substr(0, p);
    return p;
  }
  if (!cl.empty()) {
    size_t len = std::strtoul(cl.c_str(), nullptr, 10);
    if (data.size() < bodyStart + len) return 0;
    out->body = data.substr(bodyStart, len);
    out->raw = data.substr(0, bodyStart + len);
    return bodyStart + len;
  }
  // Delimited by the end of the connection.
  if (!atEof) return 0;
  out->body = data.substr(bodyStart);
  out->raw = data;
  return data.size();
}

}  // namespace bb
