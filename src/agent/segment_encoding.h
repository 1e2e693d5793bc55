// Turns a finished segment (its spans, the root last) into the collector's SegmentObject.
#pragma once

#include <string_view>
#include <vector>

#include "agent/finished_span.h"
#include "agent/send_queue.h"

namespace agent {

// The text a write of a segment fails with when one of its texts is not valid UTF-8: proto3 text
// fields must hold valid UTF-8, so such a segment cannot be put on the wire.
inline constexpr std::string_view kInvalidUtf8Error =
    "rpc error: code = Internal desc = cannot encode message: a text field holds invalid UTF-8";

// The spans must not be empty. The segment's trace id and segment id come from the root.
EncodedSegment encodeSegment(const std::vector<FinishedSpan>& spans, std::string_view service,
                             std::string_view serviceInstance);

// Milliseconds since the epoch, the remainder dropped.
inline int64_t toMillis(int64_t ns) {
  return ns / 1'000'000;
}

bool isValidUtf8(std::string_view text);

}  // namespace agent
