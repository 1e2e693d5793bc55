// The tracer: bound to one service, service instance, sampler and reporter. It opens entry spans
// that start a new trace or continue the caller's ("sw8"), and hands each finished segment to the
// reporter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/finished_span.h"
#include "agent/reporter.h"
#include "agent/sampler.h"
#include "base/result.h"

namespace agent {

// A span of this tracer. One that records nothing (the sampler declined, or the tracer is not
// initialised) takes every operation and reports nothing.
class Span {
 public:
  Span() = default;  // records nothing
  bool recording() const { return recording_; }

  void setComponent(int32_t id);
  void setLayer(SpanLayer layer);
  void tag(std::string key, std::string value);
  // Marks the span as failed and records one log entry from `texts`, taken two at a time as key
  // and value (a last text without a partner gets an empty value).
  void error(int64_t timeNs, const std::vector<std::string>& texts);
  // Ends the span; only the first end counts. Gives the segment to hand over (this span, the root
  // of its own segment), or nothing when the span records nothing or had ended before.
  std::vector<FinishedSpan> end();

 private:
  friend class Tracer;
  bool recording_ = false;
  bool ended_ = false;
  FinishedSpan data_;
};

// Gives the first value of a request header, names compared without regard to case; empty when
// the request has none.
using HeaderLookup = std::function<std::string_view(std::string_view name)>;

// Owns its reporter (none: not initialised); whoever else uses the reporter borrows it from here.
class Tracer {
 public:
  Tracer(std::string service, std::string serviceInstance, std::unique_ptr<Sampler> sampler,
         std::unique_ptr<Reporter> reporter);

  // Opens an entry span. Fails when "sw8" cannot be decoded or an identifier cannot be made; the
  // request is then served untraced.
  base::Result<Span> createEntrySpan(std::string operationName, const HeaderLookup& header);

  bool initialised() const { return reporter_ != nullptr; }
  Reporter* reporter() const { return reporter_.get(); }
  Sampler& sampler() { return *sampler_; }
  const std::string& service() const { return service_; }
  const std::string& serviceInstance() const { return serviceInstance_; }

 private:
  std::string service_;
  std::string serviceInstance_;
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<Reporter> reporter_;
};

int64_t wallClockNs();

}  // namespace agent
