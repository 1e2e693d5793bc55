#include "agent/segment_encoding.h"

#include <google/protobuf/arena.h>

#include "base/quote.h"
#include "tracing.pb.h"

namespace agent {

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    char32_t rune;
    bool valid;
    size_t n = base::decodeUtf8(text, rune, valid);
    if (!valid) return false;
    text.remove_prefix(n);
  }
  return true;
}

namespace {

void setPairs(const KeyValues& from,
              google::protobuf::RepeatedPtrField<skywalking::v3::KeyStringValuePair>* to,
              bool& utf8) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& [key, value] : from) {
    auto* pair = to->Add();
    pair->set_key(key);
    pair->set_value(value);
    utf8 = utf8 && isValidUtf8(key) && isValidUtf8(value);
  }
}

}  // namespace

EncodedSegment encodeSegment(const std::vector<FinishedSpan>& spans, std::string_view service,
                             std::string_view serviceInstance) {
  const FinishedSpan& root = spans.back();
  bool utf8 = isValidUtf8(root.traceId) && isValidUtf8(root.segmentId) && isValidUtf8(service) &&
              isValidUtf8(serviceInstance);
  // The message tree lives in an arena whose first block is on the stack: encoding a typical
  // segment allocates nothing but the output.
  alignas(16) char block[8192];
  google::protobuf::ArenaOptions arenaOptions;
  arenaOptions.initial_block = block;
  arenaOptions.initial_block_size = sizeof block;
  google::protobuf::Arena arena(arenaOptions);
  auto& segment = *google::protobuf::Arena::CreateMessage<skywalking::v3::SegmentObject>(&arena);
  segment.set_traceid(root.traceId);
  segment.set_tracesegmentid(root.segmentId);
  segment.set_service(service.data(), service.size());
  segment.set_serviceinstance(serviceInstance.data(), serviceInstance.size());
  segment.mutable_spans()->Reserve(static_cast<int>(spans.size()));
  for (const FinishedSpan& s : spans) {
    auto* span = segment.add_spans();
    span->set_spanid(s.spanId);
    span->set_parentspanid(s.parentSpanId);
    span->set_starttime(toMillis(s.startTimeNs));
    span->set_endtime(toMillis(s.endTimeNs));
    for (const SpanReference& r : s.refs) {
      auto* ref = span->add_refs();
      ref->set_reftype(skywalking::v3::CrossProcess);
      ref->set_traceid(s.traceId);
      ref->set_parenttracesegmentid(r.parentSegmentId);
      ref->set_parentspanid(r.parentSpanId);
      ref->set_parentservice(r.parentService);
      ref->set_parentserviceinstance(r.parentServiceInstance);
      ref->set_parentendpoint(r.parentEndpoint);
      ref->set_networkaddressusedatpeer(r.addressUsedAtClient);
      utf8 = utf8 && isValidUtf8(r.parentSegmentId) && isValidUtf8(r.parentService) &&
             isValidUtf8(r.parentServiceInstance) && isValidUtf8(r.parentEndpoint) &&
             isValidUtf8(r.addressUsedAtClient);
    }
    span->set_operationname(s.operationName);
    span->set_peer(s.peer);
    span->set_spantype(static_cast<skywalking::v3::SpanType>(s.spanType));
    span->set_spanlayer(static_cast<skywalking::v3::SpanLayer>(s.spanLayer));
    span->set_componentid(s.componentId);
    span->set_iserror(s.isError);
    setPairs(s.tags, span->mutable_tags(), utf8);
    for (const LogEntry& l : s.logs) {
      auto* log = span->add_logs();
      log->set_time(toMillis(l.timeNs));
      setPairs(l.data, log->mutable_data(), utf8);
    }
    utf8 = utf8 && isValidUtf8(s.traceId) && isValidUtf8(s.operationName) && isValidUtf8(s.peer);
  }
  EncodedSegment out;
  if (!utf8) {
    out.writeError = std::string(kInvalidUtf8Error);
    return out;
  }
  segment.SerializeToString(&out.bytes);
  return out;
}

}  // namespace agent
