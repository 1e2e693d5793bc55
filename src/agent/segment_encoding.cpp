#include "agent/segment_encoding.h"

#include "base/quote.h"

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

// The proto3 wire form of a SegmentObject, written by hand: fields in the order of their numbers,
// none at its default value, so the bytes are those the message library writes, without building
// a message tree. One description of each message serves two passes: `Sizer` counts what
// `Writer` writes, which gives each nested message its length prefix.

enum WireType : uint32_t { kVarint = 0, kLengthDelimited = 2 };

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

class Sizer {
 public:
  void varint(uint32_t field, uint64_t v) {
    if (v != 0) size += varintSize(field << 3 | kVarint) + varintSize(v);
  }
  void text(uint32_t field, std::string_view t) {
    if (!t.empty())
      size += varintSize(field << 3 | kLengthDelimited) + varintSize(t.size()) + t.size();
  }
  template <typename Describe>
  void message(uint32_t field, const Describe& describe) {
    Sizer inner;
    describe(inner);
    size += varintSize(field << 3 | kLengthDelimited) + varintSize(inner.size) + inner.size;
  }
  size_t size = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void varint(uint32_t field, uint64_t v) {
    if (v == 0) return;
    raw(field << 3 | kVarint);
    raw(v);
  }
  void text(uint32_t field, std::string_view t) {
    utf8 = utf8 && isValidUtf8(t);
    if (t.empty()) return;
    raw(field << 3 | kLengthDelimited);
    raw(t.size());
    out_.append(t);
  }
  template <typename Describe>
  void message(uint32_t field, const Describe& describe) {
    Sizer inner;
    describe(inner);
    raw(field << 3 | kLengthDelimited);
    raw(inner.size);
    describe(*this);
  }
  bool utf8 = true;

 private:
  void raw(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string& out_;
};

// Negative int32 and int64 values go on the wire sign-extended to 64 bits.
uint64_t signedVarint(int64_t v) {
  return static_cast<uint64_t>(v);
}

template <typename Out>
void describePairs(Out& out, uint32_t field, const KeyValues& pairs) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  for (const auto& keyValue : pairs) {
    out.message(field, [&](auto& pair) {
      pair.text(1, keyValue.first);
      pair.text(2, keyValue.second);
    });
  }
}

template <typename Out>
void describeSpan(Out& out, const FinishedSpan& s) {
  out.varint(1, signedVarint(s.spanId));
  out.varint(2, signedVarint(s.parentSpanId));
  out.varint(3, signedVarint(toMillis(s.startTimeNs)));
  out.varint(4, signedVarint(toMillis(s.endTimeNs)));
  for (const SpanReference& r : s.refs) {
    out.message(5, [&](auto& ref) {
      // refType (1) is CrossProcess, the first value of its enumeration: never written.
      ref.text(2, s.traceId);
      ref.text(3, r.parentSegmentId);
      ref.varint(4, signedVarint(r.parentSpanId));
      ref.text(5, r.parentService);
      ref.text(6, r.parentServiceInstance);
      ref.text(7, r.parentEndpoint);
      ref.text(8, r.addressUsedAtClient);
    });
  }
  out.text(6, s.operationName);
  out.text(7, s.peer);
  out.varint(8, signedVarint(static_cast<int>(s.spanType)));
  out.varint(9, signedVarint(static_cast<int>(s.spanLayer)));
  out.varint(10, signedVarint(s.componentId));
  out.varint(11, s.isError ? 1 : 0);
  describePairs(out, 12, s.tags);
  for (const LogEntry& l : s.logs) {
    out.message(13, [&](auto& log) {
      log.varint(1, signedVarint(toMillis(l.timeNs)));
      describePairs(log, 2, l.data);
    });
  }
  // skipAnalysis is always false.
}

template <typename Out>
void describeSegment(Out& out, const std::vector<FinishedSpan>& spans, std::string_view service,
                     std::string_view serviceInstance) {
  const FinishedSpan& root = spans.back();
  out.text(1, root.traceId);
  out.text(2, root.segmentId);
  for (const FinishedSpan& s : spans) out.message(3, [&](auto& span) { describeSpan(span, s); });
  out.text(4, service);
  out.text(5, serviceInstance);
  // isSizeLimited is always false.
}

}  // namespace

EncodedSegment encodeSegment(const std::vector<FinishedSpan>& spans, std::string_view service,
                             std::string_view serviceInstance) {
  Sizer sizer;
  describeSegment(sizer, spans, service, serviceInstance);
  EncodedSegment out;
  out.bytes.reserve(sizer.size);
  Writer writer(out.bytes);
  describeSegment(writer, spans, service, serviceInstance);
  if (!writer.utf8) {
    out.bytes.clear();
    out.bytes.shrink_to_fit();
    out.writeError = std::string(kInvalidUtf8Error);
  }
  return out;
}

}  // namespace agent
