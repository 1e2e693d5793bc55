#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstdlib>

namespace bb {

FakePlatform::FakePlatform(Answerer answer) : FakePlatform(std::move(answer), "127.0.0.1") {}

FakePlatform::FakePlatform(Answerer answer, const std::string& bindAddress, int port)
    : answer_(std::move(answer)), ipv6_(bindAddress.find(':') != std::string::npos) {
  if (!answer_) answer_ = [](int, const std::string&) { return okAnswer(); };
  sockaddr_storage addr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  socklen_t len = ipv6_ ? sizeof *v6 : sizeof *v4;
  addr.ss_family = ipv6_ ? AF_INET6 : AF_INET;
  if (ipv6_) {
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    v4->sin_port = htons(static_cast<uint16_t>(port));
  }
  inet_pton(addr.ss_family, bindAddress.c_str(),
            ipv6_ ? (void*)&v6->sin6_addr : (void*)&v4->sin_addr);
  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listenFd_, 64);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(ipv6_ ? v6->sin6_port : v4->sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      ++accepted_;
      openFds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakePlatform::~FakePlatform() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : openFds_) close(fd);
  close(listenFd_);
}

void FakePlatform::serve(int fd) {
  std::string buf;
  char chunk[65536];
  while (!stop_) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 0) {
        if (stop_) return;
        continue;
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return noteClosedByPeer();
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    size_t pos = buf.find("\r\n") + 2;
    while (pos < headEnd) {
      size_t e = buf.find("\r\n", pos);
      std::string line = buf.substr(pos, e - pos);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      pos = e + 2;
    }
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
      std::lock_guard<std::mutex> g(mu_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
      cv_.notify_all();
    }
    std::string answer = answer_(index, request);
    if (answer.empty()) {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(fd, chunk, sizeof chunk, 0) <= 0) return noteClosedByPeer();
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
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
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
