// The reporter: owns the collector connection's use, the send queue and the agent's three
// background threads — the send pipeline (one long-lived `collect` stream, one message per
// segment), the heartbeat (instance properties until accepted once, then keep-alives) and
// configuration discovery.
//
// Making a reporter is its boot: it is given everything it uses (names included) and starts its
// threads in its constructor, so nothing in it is written once they run.
//
// Handing a segment over never waits and never fails its caller: a full queue drops the segment
// with "reach max send buffer", a closed one with "reporter segment err send on closed channel".
// Closing only closes the queue; the pipeline writes what is queued, half-closes its stream and
// shuts the connection down, which ends the other two threads at their next cycle, after the pause
// they are in.
//
// Ownership: the tracer owns its reporter. The agent task's deferred close and the middleware
// borrow it through the tracer, which the process keeps for good once installed; the threads
// belong to the reporter. Destroying it raises one stop signal that ends every wait of its
// threads at once (pauses, the wait for a segment), shuts the connection down so that a call in
// flight ends, and joins the threads.
#pragma once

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
#include "agent/stop_signal.h"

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

class Reporter {
 public:
  // When the threads start: at once, or at the first `start` (the program's start binds its
  // endpoint in between; a segment handed over before waits in the queue).
  enum class Start { kNow, kLater };

  // Starts the send pipeline, then the heartbeat thread (when the period is zero or more), then
  // configuration discovery (only when the interval is above zero and a handler is given).
  Reporter(ReporterOptions options, std::string service, std::string serviceInstance,
           std::optional<ConfigurationHandler> configuration, Start when = Start::kNow);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The hand-over of one finished segment, its root last. Never waits; any thread.
  void send(const std::vector<FinishedSpan>& spans);

  // Starts the collector connection and the threads of a reporter made with Start::kLater;
  // nothing after the first call. Called by the thread that made the reporter.
  void start();

  // Closes the send queue and returns at once.
  void close();

 private:
  void sendPipeline();
  void heartbeat();
  void configurationDiscovery(const ConfigurationHandler& handler);
  grpc::Metadata metadata() const;
  // Pauses for `ns` unless the reporter is being destroyed; true when it is.
  bool pause(std::chrono::nanoseconds ns);

  // Fixed before the threads start; they only read these.
  const ReporterOptions options_;
  const std::string service_;
  const std::string serviceInstance_;
  std::optional<ConfigurationHandler> configuration_;  // moved to its thread at the start
  SendQueue queue_;
  StopSignal stop_;
  bool started_ = false;              // the making thread's alone
  std::vector<std::thread> threads_;  // last: started once everything above is made
};

}  // namespace agent
