// A real gRPC collector for tests, built on gRPC C++: it serves the four collector methods on a
// loopback port, records every message with its call's metadata, and answers as scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "configuration_discovery.pb.h"
#include "management.pb.h"
#include "tracing.pb.h"

namespace grpc {
class Server;
}

namespace collector {

using namespace std::chrono_literals;

inline constexpr const char* kCollectMethod = "/skywalking.v3.TraceSegmentReportService/collect";
inline constexpr const char* kReportPropertiesMethod =
    "/skywalking.v3.ManagementService/reportInstanceProperties";
inline constexpr const char* kKeepAliveMethod = "/skywalking.v3.ManagementService/keepAlive";
inline constexpr const char* kFetchConfigurationsMethod =
    "/skywalking.v3.ConfigurationDiscoveryService/fetchConfigurations";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// One call as the collector saw it.
struct CallRecord {
  std::string method;
  Metadata metadata;                                 // the client's metadata, in the order received
  std::vector<std::string> messages;                 // each request message, serialized
  bool halfClosed = false;                           // the client ended its side
  std::string value(const std::string& name) const;  // first metadata value, or ""
};

// How a call ends once the client has half-closed (or, with `afterMessages`, earlier).
struct Answer {
  enum class Kind { kCommands, kEmptyEnd, kError, kRawMessage };
  Kind kind = Kind::kCommands;
  int code = 0;                         // for kError: the gRPC status code
  std::string message;                  // for kError; for kRawMessage the answer's bytes
  std::optional<size_t> afterMessages;  // end the call once this many messages came
  std::chrono::milliseconds delay{0};   // wait this long before answering

  static Answer commands(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Answer a;
    a.delay = delay;
    return a;
  }
  static Answer emptyEnd() {
    Answer a;
    a.kind = Kind::kEmptyEnd;
    return a;
  }
  // One answer message of exactly these bytes, whether or not they decode.
  static Answer rawMessage(std::string bytes) {
    Answer a;
    a.kind = Kind::kRawMessage;
    a.message = std::move(bytes);
    return a;
  }
  static Answer error(int code, std::string message) {
    Answer a;
    a.kind = Kind::kError;
    a.code = code;
    a.message = std::move(message);
    return a;
  }
};

class TestCollector {
 public:
  // Serves on 127.0.0.1:`port`, or on a free port for 0. Null when the port cannot be bound.
  static std::unique_ptr<TestCollector> start(int port = 0);
  ~TestCollector();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops serving; calls in progress are cancelled.
  void stop();

  // Every call of `method` (all calls for an empty method), in the order they began.
  std::vector<CallRecord> calls(const std::string& method = "");
  std::vector<skywalking::v3::SegmentObject> segments();
  std::vector<skywalking::v3::InstanceProperties> instanceProperties();
  std::vector<skywalking::v3::InstancePingPkg> keepAlives();
  std::vector<skywalking::v3::ConfigurationSyncRequest> configurationRequests();

  // Wait until at least `count` messages of `method` (or `count` calls, for waitForCalls) came.
  bool waitForMessages(const std::string& method, size_t count,
                       std::chrono::milliseconds timeout = 5s);
  bool waitForCalls(const std::string& method, size_t count,
                    std::chrono::milliseconds timeout = 5s);
  // Waits until `count` calls of `method` have ended (answered, failed or cancelled).
  bool waitForEndedCalls(const std::string& method, size_t count,
                         std::chrono::milliseconds timeout = 5s);

  // Scripting: how calls of `method` end from now on, and the commands that answers carry.
  void setAnswer(const std::string& method, Answer answer);
  void setCommands(const std::string& method, skywalking::v3::Commands commands);

  // As a load sink: count segments but keep no message (the accessors above then see none).
  void setKeepMessages(bool keep);
  uint64_t segmentsReceived() const;

  // Called with one line for each message received (method and key fields).
  void setPrinter(std::function<void(const std::string&)> printer);

  // Implementation details shared with the call handler.
  struct State;

 private:
  TestCollector() = default;
  // Waits, holding the state's lock, until `counted` holds.
  template <typename Predicate>
  bool waitUntil(std::chrono::milliseconds timeout, Predicate counted);
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// One line that describes a received message, as the test-collector program prints it.
std::string describeMessage(const std::string& method, const std::string& bytes);

}  // namespace collector
