/*
 * Reads one request head per connection without looking at its target, dials the fixed upstream
 * port, answers 200 and then copies bytes both ways in one loop. The loop ends when a side closes,
 * a send falls short or stop_ is set. Its 50 ms poll limit lets it notice stop_ and stalled_ on an
 * idle tunnel.
 */
#include "stalling_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bb {

StallingProxy::StallingProxy(int upstreamPort)
    : upstreamPort_(upstreamPort),
      listener_([this](rawpeer::Connection& client) { serve(client); }) {}

StallingProxy::~StallingProxy() {
  stop_ = true;
}

void StallingProxy::serve(rawpeer::Connection& client) {
  if (client.readUntil("\r\n\r\n").empty()) return;
  int upstream = rawpeer::connectTo(upstreamPort_);
  if (upstream < 0) return;
  client.write("HTTP/1.1 200 Connection established\r\n\r\n");
  // Tunnel bytes that came with the request head.
  std::string early = std::move(client.buffered());
  bool relaying = early.empty() || ::send(upstream, early.data(), early.size(), MSG_NOSIGNAL) > 0;
  char buffer[65536];
  while (relaying && !stop_) {
    // While stalled, the client is polled for no input, so its bytes stay in the kernel; the
    // upstream's bytes still flow to it.
    pollfd fds[2] = {{upstream, POLLIN, 0}, {client.fd(), stalled_ ? short(0) : short(POLLIN), 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && relaying; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? upstream : client.fd(), to = i == 0 ? client.fd() : upstream;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      relaying = n > 0 && ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  ::close(upstream);
}

}  // namespace bb
