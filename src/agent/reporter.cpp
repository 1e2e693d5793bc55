#include "agent/reporter.h"

#include <unistd.h>

#include <google/protobuf/message_lite.h>

#include <chrono>

#include "agent/collector_methods.h"
#include "agent/segment_encoding.h"
#include "base/log.h"
#include "common.pb.h"
#include "configuration_discovery.pb.h"
#include "management.pb.h"

namespace agent {
namespace {

// Segments the pipeline moves out of the queue at once; each is still written as one message of
// its own, and the stream coalesces them into few socket writes.
constexpr size_t kTakeBatch = 512;
// After waking from an empty queue, the pipeline lets a burst gather this long before taking it.
constexpr auto kGatherPause = std::chrono::microseconds(200);

// Every answer of the collector is a Commands message. One that does not decode fails its call
// as the RPC client's own failure, though the collector ended the call with OK.
grpc::Status decodeAnswer(grpc::Status status, const std::string& answer,
                          skywalking::v3::Commands* commands) {
  if (status.ok() && !commands->ParseFromString(answer))
    return {grpc::StatusCode::kInternal, std::string(kUndecodableAnswer)};
  return status;
}

// A unary call whose answer must decode, even where nothing of it is used.
grpc::Status callForCommands(grpc::Channel& channel, std::string_view method,
                             const google::protobuf::MessageLite& request,
                             const grpc::Metadata& metadata, skywalking::v3::Commands* commands) {
  std::string answer;
  grpc::Status status = channel.unaryCall(method, request.SerializeAsString(), metadata, &answer);
  return decodeAnswer(std::move(status), answer, commands);
}

// Half-closes the stream and awaits the collector's answer, which is not used. The plain end of
// the stream (no answer, no error) is no failure.
void closeStream(grpc::ClientStream& stream) {
  std::string answer;
  bool received = false;
  grpc::Status status = stream.closeAndReceive(&answer, &received);
  skywalking::v3::Commands commands;
  if (status.ok() && received) status = decodeAnswer(std::move(status), answer, &commands);
  if (!status.ok()) base::agentLog("send closing error " + status.text());
}

}  // namespace

Reporter::Reporter(ReporterOptions options, std::string service, std::string serviceInstance,
                   std::optional<ConfigurationHandler> configuration, Start when)
    : options_(std::move(options)),
      service_(std::move(service)),
      serviceInstance_(std::move(serviceInstance)),
      configuration_(std::move(configuration)),
      queue_(options_.sendQueueCapacity, kGatherPause) {
  if (when == Start::kNow) start();
}

void Reporter::start() {
  if (started_) return;
  started_ = true;
  options_.channel->connect();
  threads_.emplace_back(&Reporter::sendPipeline, this);
  if (options_.heartbeatPeriodNs >= 0) threads_.emplace_back(&Reporter::heartbeat, this);
  if (options_.discoveryIntervalNs > 0 && configuration_) {
    threads_.emplace_back(&Reporter::configurationDiscovery, this, std::move(*configuration_));
  }
}

Reporter::~Reporter() {
  stop_.raise();
  queue_.close();
  // Ends a call or a stream write in flight. When the pipeline has shut the connection down
  // already, this close only reports that, which is not wanted here.
  (void)options_.channel->close();
  for (std::thread& thread : threads_) thread.join();
}

bool Reporter::pause(std::chrono::nanoseconds ns) {
  return stop_.waitFor(ns);
}

grpc::Metadata Reporter::metadata() const {
  grpc::Metadata md;
  if (options_.authentication) md.emplace_back("authentication", *options_.authentication);
  return md;
}

void Reporter::send(const std::vector<FinishedSpan>& spans) {
  if (spans.empty()) return;
  switch (queue_.offer(encodeSegment(spans, service_, serviceInstance_))) {
    case SendQueue::Offer::kAccepted:
      return;
    case SendQueue::Offer::kFull:
      base::agentLog("reach max send buffer");
      return;
    case SendQueue::Offer::kClosed:
      base::agentLog("reporter segment err send on closed channel");
      return;
  }
}

void Reporter::close() {
  queue_.close();
}

void Reporter::sendPipeline() {
  const grpc::Metadata md = metadata();
  std::vector<EncodedSegment> taken;
  size_t next = 0;  // first segment of `taken` not yet written
  for (;;) {
    std::unique_ptr<grpc::ClientStream> stream;
    grpc::Status opened = options_.channel->openClientStream(kCollectMethod, md, &stream);
    if (!opened.ok()) {
      if (stop_.raised()) return;
      base::agentLog("open stream error " + opened.text());
      if (pause(options_.reopenPause)) return;
      continue;
    }
    for (;;) {
      if (stop_.raised()) return;
      if (next == taken.size()) {
        queue_.take(taken, kTakeBatch);
        next = 0;
        if (taken.empty()) {
          closeStream(*stream);
          base::Status closed = options_.channel->close();
          if (!closed.ok()) base::agentLog(closed.error().text);
          return;
        }
      }
      EncodedSegment& segment = taken[next++];
      if (!segment.writeError.empty()) {
        // A segment that cannot be encoded never reached the stream, which stays healthy: only
        // that segment is lost.
        base::agentLog("send segment error " + segment.writeError);
        continue;
      }
      grpc::Status written = stream->write(std::move(segment.bytes));
      if (!written.ok()) {
        // That segment is lost; the ones taken after it go first on the new stream.
        base::agentLog("send segment error " + written.text());
        closeStream(*stream);
        break;
      }
    }
  }
}

void Reporter::heartbeat() {
  bool propertiesAccepted = false;
  const grpc::Metadata md = metadata();
  for (;;) {
    if (options_.channel->state() == grpc::ConnectivityState::kShutdown) return;
    if (options_.processStatusStep) options_.processStatusStep(service_, serviceInstance_);
    if (!propertiesAccepted) {
      skywalking::v3::InstanceProperties properties;
      properties.set_service(service_);
      properties.set_serviceinstance(serviceInstance_);
      properties.set_layer(options_.layer);
      if (options_.instanceProperties) {
        for (auto& [key, value] : options_.instanceProperties()) {
          auto* pair = properties.add_properties();
          pair->set_key(std::move(key));
          pair->set_value(std::move(value));
        }
      }
      skywalking::v3::Commands ignored;
      grpc::Status reported = callForCommands(*options_.channel, kReportInstancePropertiesMethod,
                                              properties, md, &ignored);
      if (!reported.ok()) {
        base::agentLog("report serviceInstance properties error " + reported.text());
        if (pause(std::chrono::nanoseconds(options_.heartbeatPeriodNs))) return;
        continue;
      }
      propertiesAccepted = true;
    }
    skywalking::v3::InstancePingPkg ping;
    ping.set_service(service_);
    ping.set_serviceinstance(serviceInstance_);
    ping.set_layer(options_.layer);
    skywalking::v3::Commands ignored;
    grpc::Status alive = callForCommands(*options_.channel, kKeepAliveMethod, ping, md, &ignored);
    if (!alive.ok()) base::agentLog("send keep alive signal error " + alive.text());
    if (pause(std::chrono::nanoseconds(options_.heartbeatPeriodNs))) return;
  }
}

void Reporter::configurationDiscovery(const ConfigurationHandler& handler) {
  for (;;) {
    if (options_.channel->state() == grpc::ConnectivityState::kShutdown) return;
    skywalking::v3::ConfigurationSyncRequest request;
    request.set_service(service_);
    request.set_uuid(handler.lastAppliedId());
    skywalking::v3::Commands commands;
    // Never with the "authentication" metadata.
    grpc::Status fetched =
        callForCommands(*options_.channel, kFetchConfigurationsMethod, request, {}, &commands);
    if (!fetched.ok()) {
      base::agentLog("fetch dynamic configuration error " + fetched.text());
    } else {
      handler.handle(commands);
    }
    if (pause(std::chrono::nanoseconds(options_.discoveryIntervalNs))) return;
  }
}

}  // namespace agent
