/*
 * Starts an entry span for a request, lets the caller fill it, and hands it out as a finished
 * segment. `createEntrySpan` reads the propagation headers, decides on recording, then sets
 * `recording_` and fills `data_`; the span's setters do nothing while that flag is false. `end`
 * moves the data out as a segment of one span, which is therefore also its root.
 */
#include "agent/tracer.h"

#include <time.h>

#include "agent/identifier.h"
#include "agent/propagation.h"

namespace agent {
namespace {

// The tags the middleware gives every entry span ("http.method", "url", "status_code"), made
// room for at once.
constexpr size_t kUsualEntryTags = 3;

}  // namespace

int64_t wallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Span::setComponent(int32_t id) {
  if (recording_) data_.componentId = id;
}

void Span::setLayer(SpanLayer layer) {
  if (recording_) data_.spanLayer = layer;
}

void Span::tag(std::string key, std::string value) {
  if (recording_) data_.tags.emplace_back(std::move(key), std::move(value));
}

// `texts` alternates keys and values. An odd last key gets an empty value, so {"a", "b", "c"} logs
// ("a", "b") and ("c", ""). An empty list still marks the span and adds an entry without data.
void Span::error(int64_t timeNs, const std::vector<std::string>& texts) {
  if (!recording_) return;
  data_.isError = true;
  LogEntry entry;
  entry.timeNs = timeNs;
  for (size_t i = 0; i < texts.size(); i += 2)
    entry.data.emplace_back(texts[i], i + 1 < texts.size() ? texts[i + 1] : std::string());
  data_.logs.push_back(std::move(entry));
}

std::vector<FinishedSpan> Span::end() {
  if (!recording_ || ended_) return {};
  // Set before `data_` is moved out, so a second call returns an empty segment instead of a
  // moved-from span.
  ended_ = true;
  data_.endTimeNs = wallClockNs();
  std::vector<FinishedSpan> segment;
  segment.push_back(std::move(data_));
  return segment;
}

Tracer::Tracer(std::string service, std::string serviceInstance, std::unique_ptr<Sampler> sampler,
               std::unique_ptr<Reporter> reporter)
    : service_(std::move(service)),
      serviceInstance_(std::move(serviceInstance)),
      sampler_(std::move(sampler)),
      reporter_(std::move(reporter)) {}

base::Result<Span> Tracer::createEntrySpan(std::string operationName, const HeaderLookup& header) {
  if (!initialised()) return Span();
  // Read before the sampler is asked, so a header error is returned even for a request that would
  // not be recorded.
  auto context = readPropagationHeaders(header("sw8"), header("sw8-correlation"));
  if (!context.ok()) return std::move(context).error();
  int64_t start = wallClockNs();
  // A continued trace is recorded whatever the sampler would say.
  if (!context->valid && !sampler_->decide()) return Span();

  Span span;
  span.recording_ = true;
  FinishedSpan& d = span.data_;
  if (context->valid) {
    // Copied, not moved, because the reference built below still takes `c.traceId`.
    d.traceId = context->traceId;
  } else {
    auto traceId = newIdentifier();
    if (!traceId.ok()) return std::move(traceId).error();
    d.traceId = std::move(*traceId);
  }
  auto segmentId = newIdentifier();
  if (!segmentId.ok()) return std::move(segmentId).error();
  d.segmentId = std::move(*segmentId);
  d.spanId = 0;
  // -1 means no parent within this segment; the parent of a continued trace goes into `refs`
  // instead.
  d.parentSpanId = -1;
  d.startTimeNs = start;
  d.operationName = std::move(operationName);
  d.spanType = SpanType::kEntry;
  d.tags.reserve(kUsualEntryTags);
  if (context->valid) {
    PropagationContext& c = *context;
    d.refs.push_back(SpanReference{std::move(c.traceId), std::move(c.parentSegmentId),
                                   c.parentSpanId, std::move(c.parentService),
                                   std::move(c.parentServiceInstance), std::move(c.parentEndpoint),
                                   std::move(c.addressUsedAtClient)});
  }
  return span;
}

}  // namespace agent
