// Reading the segments that the test collector received: a span's tags in order, and the "url"
// tag by which black-box tests tell notifications apart (each sends its own Host).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tracing.pb.h"

namespace bb {

using Tags = std::vector<std::pair<std::string, std::string>>;

inline Tags tagsOf(const skywalking::v3::SpanObject& span) {
  Tags out;
  for (const auto& t : span.tags()) out.emplace_back(t.key(), t.value());
  return out;
}

// The root span's "url" tag, or "" when there is none.
inline std::string urlOf(const skywalking::v3::SegmentObject& segment) {
  if (segment.spans_size() == 0) return "";
  for (const auto& [key, value] : tagsOf(segment.spans(segment.spans_size() - 1)))
    if (key == "url") return value;
  return "";
}

// Wall-clock milliseconds since the epoch, the unit of span times.
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace bb
