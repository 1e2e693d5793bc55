/*
 * Accepts connections in one thread and hands each descriptor to a worker thread of its own.
 * Descriptors stay listed in openFds_ until stop(), which alone closes them. Both kinds of thread
 * poll in short waits, so that a stop is noticed without traffic.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bb {

namespace {
constexpr int kPollMs = 50;  // how soon a serving thread notices a stop
}

LoopbackListener::LoopbackListener(Serve serve, const std::string& bindAddress, int port)
    : serve_(std::move(serve)) {
  bool ipv6 = bindAddress.find(':') != std::string::npos;
  sockaddr_storage addr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  socklen_t len = ipv6 ? sizeof *v6 : sizeof *v4;
  addr.ss_family = ipv6 ? AF_INET6 : AF_INET;
  if (ipv6) {
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    v4->sin_port = htons(static_cast<uint16_t>(port));
  }
  inet_pton(addr.ss_family, bindAddress.c_str(),
            ipv6 ? (void*)&v6->sin6_addr : (void*)&v4->sin_addr);
  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listenFd_, 64);
  // With port 0 the kernel picks the port at bind, so the real number has to be read back.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(ipv6 ? v6->sin6_port : v4->sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      if (!readable(listenFd_)) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      ++accepted_;
      openFds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve_(fd); });
    }
  });
}

void LoopbackListener::stop() {
  if (stop_.exchange(true)) return;
  // The acceptor ends first: after that no descriptor or worker is added, and the loops below need
  // no lock.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Shutdown wakes workers blocked in recv. Closing waits until they are joined, so that no
    // descriptor number is reused under a running worker.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : openFds_) close(fd);
  close(listenFd_);
}

// A hang-up also counts as readable; the recv that follows then reports it.
bool LoopbackListener::readable(int fd) const {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPollMs) > 0;
}

int LoopbackListener::connections() {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

}  // namespace bb
