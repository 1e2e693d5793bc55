// The reporter: owns the collector connection and the send queue, and runs the agent's three
// background threads once booted — the send pipeline (one long-lived `collect` stream, one message
// per segment), the heartbeat (instance properties until accepted once, then keep-alives) and
// configuration discovery.
//
// Handing a segment over never waits and never fails its caller: a full queue drops the segment
// with "reach max send buffer", a closed one with "reporter segment err send on closed channel".
// Closing only closes the queue; the pipeline writes what is queued, half-closes its stream and
// shuts the connection down, which ends the other two threads at their next cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/finished_span.h"
#include "agent/grpc/channel.h"
#include "agent/send_queue.h"

namespace skywalking::v3 {
class Commands;
}

namespace agent {

// The failure of a call whose answer is not a valid message (code Internal).
inline constexpr std::string_view kUndecodableAnswer =
    "cannot decode the answer: not a valid Commands message";

struct ReporterOptions {
  std::shared_ptr<grpc::Channel> channel;
  size_t sendQueueCapacity = 30000;
  int64_t heartbeatPeriodNs = 20'000'000'000;    // below zero: no heartbeat thread
  int64_t discoveryIntervalNs = 20'000'000'000;  // zero or below: no configuration discovery
  std::optional<std::string> authentication;     // the "authentication" metadata
  std::string layer;
  // The instance properties, built anew for every report.
  std::function<KeyValues()> instanceProperties;
  // The process-status step, run at the start of every heartbeat cycle; empty when the hook is off.
  std::function<void(const std::string& service, const std::string& instance)> processStatusStep;
  // The pause after a failed stream open (shorter only in tests).
  std::chrono::nanoseconds reopenPause = std::chrono::seconds(5);
};

// Configuration discovery's side of a fetch: the id to ask with, and what to do with the answer.
struct ConfigurationHandler {
  std::function<std::string()> lastAppliedId;
  std::function<void(const skywalking::v3::Commands&)> handle;
};

// Always held by a shared_ptr: its detached threads keep it alive for as long as they run.
class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  explicit Reporter(ReporterOptions options);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the send pipeline, then the heartbeat thread, then configuration discovery (only when
  // the interval is above zero and a handler is given).
  void boot(std::string service, std::string serviceInstance,
            std::optional<ConfigurationHandler> configuration);
  bool booted() const { return booted_; }

  // The hand-over of one finished segment, its root last. Never waits.
  void send(const std::vector<FinishedSpan>& spans);

  // Closes the send queue and returns at once.
  void close();

  const ReporterOptions& options() const { return options_; }

 private:
  void sendPipeline();
  void heartbeat();
  void configurationDiscovery(const ConfigurationHandler& handler);
  grpc::Metadata metadata() const;

  ReporterOptions options_;
  SendQueue queue_;
  std::string service_;
  std::string serviceInstance_;
  std::atomic<bool> booted_{false};
};

}  // namespace agent
