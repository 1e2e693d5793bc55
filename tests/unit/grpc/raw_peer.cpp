#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <nghttp2/nghttp2.h>

namespace rawpeer {

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Connection::read(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count && fill(deadline)) {
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, out.size());
  return out;
}

std::string Connection::readUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find(marker) == std::string::npos && fill(deadline)) {
  }
  size_t at = buffer_.find(marker);
  if (at == std::string::npos) return std::string();
  std::string out = buffer_.substr(0, at + marker.size());
  buffer_.erase(0, out.size());
  return out;
}

bool Connection::readFrame(Frame* frame, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < 9 && fill(deadline)) {
  }
  if (buffer_.size() < 9) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buffer_[i])); };
  size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
  while (buffer_.size() < 9 + length && fill(deadline)) {
  }
  if (buffer_.size() < 9 + length) return false;
  frame->type = static_cast<uint8_t>(byte(3));
  frame->flags = static_cast<uint8_t>(byte(4));
  frame->stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
  frame->payload = buffer_.substr(9, length);
  buffer_.erase(0, 9 + length);
  return true;
}

bool Connection::readUntilFrame(uint8_t type, Frame* frame, uint32_t stream,
                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!readFrame(frame, left)) return false;
    if (frame->type == type && (stream == 0 || frame->stream == stream)) return true;
  }
  return false;
}

bool Connection::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Listener::Listener(std::function<void(Connection&)> serve, bool listenOnly) {
  fd_ = listenLoopback(&port_);
  if (!listenOnly) acceptLoop(std::move(serve));
}

Listener::Listener(const std::string& path, std::function<void(Connection&)> serve) : path_(path) {
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  acceptLoop(std::move(serve));
}

void Listener::acceptLoop(std::function<void(Connection&)> serve) {
  acceptor_ = std::thread([this, serve] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([client, serve] {
        Connection connection(client);
        serve(connection);
      });
    }
  });
}

Listener::~Listener() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  std::lock_guard lock(mu_);
  for (auto& worker : workers_) worker.join();
}

int refusedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void relay(int a, int b) {
  char buf[65536];
  while (true) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  size_t length = payload.size();
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  return out + payload;
}

std::string settingsFrame() {
  return frame(4, 0, 0, "");
}
std::string settingsAckFrame() {
  return frame(4, 1, 0, "");
}

namespace {

// An HPACK string length: a 7-bit prefix, then 7 bits per byte (no Huffman coding).
void appendLength(std::string& out, size_t length) {
  if (length < 127) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(127);
  length -= 127;
  while (length >= 128) {
    out += static_cast<char>(0x80 | (length & 0x7f));
    length >>= 7;
  }
  out += static_cast<char>(length);
}

}  // namespace

std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Literal header field without indexing, new name.
    out += '\0';
    appendLength(out, name.size());
    out += name;
    appendLength(out, value.size());
    out += value;
  }
  return out;
}

std::string headerFrames(uint32_t stream, uint8_t flags, const std::string& block) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  for (size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
    bool last = at + kMaxFrame >= block.size();
    uint8_t type = at == 0 ? 1 : 9;  // HEADERS, then CONTINUATION
    uint8_t f = static_cast<uint8_t>((at == 0 ? flags : 0) | (last ? 4 : 0));
    out += frame(type, f, stream, block.substr(at, kMaxFrame));
  }
  return out;
}

std::string grpcMessage(const std::string& message) {
  std::string out(1, '\0');
  uint32_t length = static_cast<uint32_t>(message.size());
  out += static_cast<char>(length >> 24);
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  return out + message;
}

std::string u32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

HeaderDecoder::HeaderDecoder() {
  nghttp2_hd_inflate_new(&inflater_);
}

HeaderDecoder::~HeaderDecoder() {
  nghttp2_hd_inflate_del(inflater_);
}

HeaderDecoder::Fields HeaderDecoder::decode(const std::string& block) {
  Fields fields;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if (n == 0 && left == 0) break;
  }
  return fields;
}

bool handshake(Connection& connection) {
  std::string preface = connection.read(std::strlen(kPreface));
  if (preface != kPreface) return false;
  Connection::Frame settings;
  if (!connection.readFrame(&settings) || settings.type != 4) return false;
  return connection.write(settingsFrame() + settingsAckFrame());
}

}  // namespace rawpeer
