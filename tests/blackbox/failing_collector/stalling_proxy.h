// A CONNECT proxy on loopback that tunnels to a local port and can stall: while stalled it stops
// reading from the client, so the client's socket fills as behind a congested path.
#pragma once

#include <atomic>
#include <string>

#include "raw_peer.h"

namespace bb {

class StallingProxy {
 public:
  explicit StallingProxy(int upstreamPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  std::string url() const { return "http://" + listener_.address(); }
  void stall(bool on) { stalled_ = on; }

 private:
  void serve(rawpeer::Connection& client);

  const int upstreamPort_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  rawpeer::Listener listener_;  // last: its threads use everything above
};

}  // namespace bb
