// A collector scripted at the HTTP/2 frame level, for the faults that a real server does not
// play on demand: a flow-control window that is never given back, reading at a fixed rate,
// reading that stops, and a GOAWAY on a connection that stays open. It answers every call that
// its client ends and records each complete `collect` message. Only the first connection
// misbehaves; later ones are served well, so that the client's next connection drains its queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raw_peer.h"

namespace bb {

struct CollectorScript {
  enum class Fault {
    kNone,
    kNoWindow,       // reads everything, but returns no window beyond the first 65,535 bytes
    kSlowReader,     // returns window as it reads, at `bytesPerSecond`
    kStopsReading,   // after `afterMessages`, stops reading the socket until told to close
    kGoawayAndKeep,  // after `afterMessages`, sends GOAWAY and goes on serving the connection
  };
  Fault fault = Fault::kNone;
  size_t bytesPerSecond = 64 * 1024;
  size_t afterMessages = 0;
};

class ScriptedCollector {
 public:
  explicit ScriptedCollector(CollectorScript script);
  ~ScriptedCollector();
  ScriptedCollector(const ScriptedCollector&) = delete;
  ScriptedCollector& operator=(const ScriptedCollector&) = delete;

  std::string address() const { return listener_->address(); }

  // The misbehaving connection reads what its socket still holds (granting no window), records
  // it, and closes.
  void closeFaultyConnection();

  size_t messages();                // complete `collect` messages, over all connections
  std::vector<std::string> urls();  // the root span's "url" tag of each, in order of arrival
  int connections() const { return listener_->accepted(); }
  bool faultBegan();         // kStopsReading, kGoawayAndKeep: the fault has started
  int streamsAfterGoaway();  // streams the client opened on a connection after its GOAWAY
  // The `collect` streams begun on each connection, in order of the connections.
  std::vector<int> collectStreamsPerConnection();

  // Waits until `messages()` has not changed for `quiet`; gives the count.
  size_t waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
  bool waitForMessages(size_t count, std::chrono::milliseconds timeout);
  bool waitForFault(std::chrono::milliseconds timeout);
  // Waits until the client has half-closed `count` `collect` streams.
  bool waitForEndedCollectStreams(int count, std::chrono::milliseconds timeout);

 private:
  class Session;
  void serve(rawpeer::Connection& connection);

  const CollectorScript script_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeFaulty_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::vector<int> collectStreams_;
  int servedConnections_ = 0;
  int streamsAfterGoaway_ = 0;
  int collectStreamsEnded_ = 0;
  bool faultBegan_ = false;
  std::unique_ptr<rawpeer::Listener> listener_;  // last: its threads use everything above
};

}  // namespace bb
