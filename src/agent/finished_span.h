// A span as the tracer hands it to the reporter once it has ended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

// Values of the collector protocol's enumerations that this agent uses.
enum class SpanType : int { kEntry = 0, kExit = 1, kLocal = 2 };
enum class SpanLayer : int { kUnknown = 0, kDatabase = 1, kRPCFramework = 2, kHttp = 3 };

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct LogEntry {
  int64_t timeNs = 0;  // wall clock, nanoseconds since the Unix epoch
  KeyValues data;
};

// The propagation context a span continues (from a valid "sw8" header).
struct SpanReference {
  std::string traceId;
  std::string parentSegmentId;
  int32_t parentSpanId = 0;
  std::string parentService;
  std::string parentServiceInstance;
  std::string parentEndpoint;
  std::string addressUsedAtClient;
};

struct FinishedSpan {
  std::string traceId;
  std::string segmentId;
  int32_t spanId = 0;
  int32_t parentSpanId = -1;
  int64_t startTimeNs = 0;
  int64_t endTimeNs = 0;
  std::string operationName;
  std::string peer;
  SpanType spanType = SpanType::kEntry;
  SpanLayer spanLayer = SpanLayer::kUnknown;
  int32_t componentId = 0;
  bool isError = false;
  KeyValues tags;
  std::vector<LogEntry> logs;
  std::vector<SpanReference> refs;
};

}  // namespace agent
