// The cross-process propagation headers: "sw8" (where the caller's trace stands) and
// "sw8-correlation" (key/value items that travel with the trace).
//
// "sw8" is eight fields joined by "-": sample flag, trace id, parent segment id, parent span id,
// parent service, parent service instance, parent endpoint, and the address the client used.
// The four text fields after the second are Base64 (standard alphabet, padded), as are the
// trace id and parent segment id; decoded bytes are kept exactly as they are.
//
// The reader does no I/O and never throws, so it can be fed any bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

struct PropagationContext {
  int8_t sample = 0;
  std::string traceId, parentSegmentId;
  int32_t parentSpanId = 0;
  std::string parentService, parentServiceInstance, parentEndpoint, addressUsedAtClient;
  // Set only when all eight "sw8" fields have been read.
  bool valid = false;
  std::map<std::string, std::string> correlation;
};

// Reads the "sw8" and "sw8-correlation" header values (empty = absent). An empty sw8 gives a
// context that is not valid, with no error; the correlation items are then dropped. A malformed
// sw8 gives the error of the first field that fails, and the correlation header is not read.
// The correlation header never fails: items that cannot be read are skipped.
base::Result<PropagationContext> readPropagationHeaders(std::string_view sw8,
                                                        std::string_view correlation);

}  // namespace agent
