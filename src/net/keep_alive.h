// TCP keep-alive probes on a connected socket.
#pragma once

namespace net {

// Probes after `seconds` of idleness, then every `seconds`. Failures are ignored: a socket without
// probes still works.
void setTcpKeepAlive(int fd, int seconds);

}  // namespace net
