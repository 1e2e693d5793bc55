/*
 * Cuts each connection's byte stream into HTTP requests, records them and sends back what the
 * answerer scripts for them. The listener runs serve() in one thread per connection, so several
 * may be at work at once. They share the request list and the count of closed connections with the
 * test's own thread, and mu_ guards both; cv_ wakes a test that waits for requests.
 */
#include "support/fake_platform.h"

#include <sys/socket.h>

#include <strings.h>
#include <cstdlib>

namespace bb {

FakePlatform::FakePlatform(Answerer answer) : FakePlatform(std::move(answer), "127.0.0.1") {}

FakePlatform::FakePlatform(Answerer answer, const std::string& bindAddress, int port)
    : answer_(answer ? std::move(answer) : [](int, const std::string&) { return okAnswer(); }),
      bindAddress_(bindAddress),
      ipv6_(bindAddress.find(':') != std::string::npos),
      listener_([this](int fd) { serve(fd); }, bindAddress, port) {}

FakePlatform::~FakePlatform() {
  listener_.stop();
}

// buf outlives the single request: bytes of a following request that arrive in the same read stay
// in it for the next round.
void FakePlatform::serve(int fd) {
  std::string buf;
  char chunk[65536];
  while (!listener_.stopping()) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!listener_.readable(fd)) {
        if (listener_.stopping()) return;
        continue;
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return noteClosedByPeer();
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    // Skips the request line, so that only header lines are searched.
    size_t pos = buf.find("\r\n") + 2;
    while (pos < headEnd) {
      size_t e = buf.find("\r\n", pos);
      std::string line = buf.substr(pos, e - pos);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      pos = e + 2;
    }
    // The 4 is the blank line's CR LF CR LF: a head ending at offset 60 with Content-Length 5
    // makes 69 bytes.
    size_t total = headEnd + 4 + length;
    while (buf.size() < total) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return noteClosedByPeer();
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string request = buf.substr(0, total);
    buf.erase(0, total);
    int index;
    {
      // Index and entry are taken under one lock, so an index is the request's position in
      // requests_ across all connections.
      std::lock_guard<std::mutex> g(mu_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
      cv_.notify_all();
    }
    // Called without the lock, so a slow answerer does not hold up other connections or
    // requests().
    std::string answer = answer_(index, request);
    if (answer == hangUp()) {
      shutdown(fd, SHUT_RDWR);  // the listener closes the descriptor only when it stops
      return;
    }
    if (answer.empty()) {
      // Reading on and discarding the bytes is how the client's close gets noticed.
      while (!listener_.stopping()) {
        if (listener_.readable(fd) && recv(fd, chunk, sizeof chunk, 0) <= 0)
          return noteClosedByPeer();
      }
      return;
    }
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

void FakePlatform::noteClosedByPeer() {
  std::lock_guard<std::mutex> g(mu_);
  ++closedByPeer_;
}

int FakePlatform::closedByPeer() {
  std::lock_guard<std::mutex> g(mu_);
  return closedByPeer_;
}

int FakePlatform::connections() {
  return listener_.connections();
}

std::vector<std::string> FakePlatform::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

bool FakePlatform::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace bb
