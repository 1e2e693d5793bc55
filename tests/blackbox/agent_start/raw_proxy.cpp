#include "raw_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bb {
namespace {

constexpr size_t kMaxHead = 65536;

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawProxy::RawProxy(Mode mode, int tunnelPort)
    : mode_(mode), tunnelPort_(tunnelPort), listener_([this](int fd) { serve(fd); }) {}

std::vector<std::string> RawProxy::heads() {
  std::lock_guard<std::mutex> g(mu_);
  return heads_;
}

bool RawProxy::waitForHeads(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return heads_.size() >= count; });
}

void RawProxy::serve(int fd) {
  std::string buf;
  char chunk[16384];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (listener_.stopping() || buf.size() > kMaxHead) return;
    if (!listener_.readable(fd)) continue;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    heads_.push_back(buf.substr(0, headEnd + 4));
    cv_.notify_all();
  }
  if (mode_ == Mode::kRefuse) {
    static const std::string refusal =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    sendAll(fd, refusal.data(), refusal.size());
    shutdown(fd, SHUT_RDWR);
    return;
  }
  if (mode_ == Mode::kSilent) {
    while (!listener_.stopping()) {
      if (listener_.readable(fd) && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
    return;
  }
  int upstream = connectLoopback(tunnelPort_);
  if (upstream < 0) return;
  static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string early = buf.substr(headEnd + 4);
  if (sendAll(fd, established.data(), established.size()) &&
      sendAll(upstream, early.data(), early.size())) {
    relay(fd, upstream);
  }
  close(upstream);
}

void RawProxy::relay(int client, int upstream) {
  char chunk[65536];
  while (!listener_.stopping()) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = p[i].fd;
      int to = i == 0 ? upstream : client;
      ssize_t n = recv(from, chunk, sizeof chunk, 0);
      if (n <= 0 || !sendAll(to, chunk, static_cast<size_t>(n))) {
        shutdown(client, SHUT_RDWR);
        shutdown(upstream, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace bb
