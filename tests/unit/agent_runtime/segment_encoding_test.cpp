/*
 * Checks that agent::encodeSegment turns finished spans into the bytes a collector expects. The
 * first tests parse the output with the protobuf library and compare the fields with literal
 * values. The last builds the same segment through the library in libraryBytes() and compares the
 * bytes, which also catches differences that parsing would hide, such as a default value written
 * out. Input that is not valid UTF-8 must come back as a writeError.
 */
#include "agent/segment_encoding.h"

#include <gtest/gtest.h>

#include "tracing.pb.h"

namespace {

// Leaves the span id, parent id and span type at their defaults, which the first test reads back
// as 0, -1 and Entry: a root span.
agent::FinishedSpan entrySpan() {
  agent::FinishedSpan s;
  s.traceId = "t1";
  s.segmentId = "s1";
  s.startTimeNs = 1'700'000'000'123'900'000;  // 0.9 ms past a whole millisecond
  // One nanosecond past a whole millisecond, which has to disappear in the encoded time.
  s.endTimeNs = 1'700'000'000'125'000'001;
  s.operationName = "/POST/extension/invoke";
  s.spanLayer = agent::SpanLayer::kHttp;
  s.componentId = 5004;
  s.tags = {
      {"http.method", "POST"}, {"url", "127.0.0.1:8081/extension/invoke"}, {"status_code", "200"}};
  return s;
}

TEST(SegmentEncoding, RootSpanFieldsAsTheCollectorReadsThem) {
  auto encoded = agent::encodeSegment({entrySpan()}, "testservice", "id@10.0.0.1");
  ASSERT_TRUE(encoded.writeError.empty());
  skywalking::v3::SegmentObject seg;
  ASSERT_TRUE(seg.ParseFromString(encoded.bytes));
  EXPECT_EQ(seg.traceid(), "t1");
  EXPECT_EQ(seg.tracesegmentid(), "s1");
  EXPECT_EQ(seg.service(), "testservice");
  EXPECT_EQ(seg.serviceinstance(), "id@10.0.0.1");
  EXPECT_FALSE(seg.issizelimited());
  ASSERT_EQ(seg.spans_size(), 1);
  const auto& span = seg.spans(0);
  EXPECT_EQ(span.spanid(), 0);
  EXPECT_EQ(span.parentspanid(), -1);
  EXPECT_EQ(span.starttime(), 1'700'000'000'123);  // cut, not rounded
  EXPECT_EQ(span.endtime(), 1'700'000'000'125);
  EXPECT_EQ(span.operationname(), "/POST/extension/invoke");
  EXPECT_EQ(span.spantype(), skywalking::v3::Entry);
  EXPECT_EQ(span.spanlayer(), skywalking::v3::Http);
  EXPECT_EQ(span.componentid(), 5004);
  ASSERT_EQ(span.tags_size(), 3);
  EXPECT_EQ(span.tags(2).key(), "status_code");
  EXPECT_EQ(span.refs_size(), 0);
  // Defaults are not written: the span's first field on the wire is parentSpanId (2), not spanId.
  std::string spanBytes = span.SerializeAsString();
  // A field key is the field number shifted left by 3, plus the wire type: (2 << 3) | 0 = 16,
  // field 2 as a varint. The parent id of -1 is not a default and is written, while span id 0 is
  // skipped.
  EXPECT_EQ(static_cast<unsigned char>(spanBytes[0]), (2 << 3) | 0);
}

TEST(SegmentEncoding, ContinuedTraceCarriesOneCrossProcessReference) {
  auto span = entrySpan();
  span.traceId = "callertrace";
  span.refs.push_back({"callertrace", "parentseg", 3, "svc", "inst", "/ep", "10.1.1.1:80"});
  auto encoded = agent::encodeSegment({span}, "testservice", "i");
  skywalking::v3::SegmentObject seg;
  ASSERT_TRUE(seg.ParseFromString(encoded.bytes));
  ASSERT_EQ(seg.spans(0).refs_size(), 1);
  const auto& ref = seg.spans(0).refs(0);
  EXPECT_EQ(ref.reftype(), skywalking::v3::CrossProcess);
  EXPECT_EQ(ref.traceid(), "callertrace");
  EXPECT_EQ(ref.parenttracesegmentid(), "parentseg");
  EXPECT_EQ(ref.parentspanid(), 3);
  EXPECT_EQ(ref.parentservice(), "svc");
  EXPECT_EQ(ref.parentserviceinstance(), "inst");
  EXPECT_EQ(ref.parentendpoint(), "/ep");
  EXPECT_EQ(ref.networkaddressusedatpeer(), "10.1.1.1:80");
}

TEST(SegmentEncoding, SpansKeepTheirOrderAndTheRootGivesTheIds) {
  auto child = entrySpan();
  child.traceId = "t1";
  child.segmentId = "s1";
  child.spanId = 1;
  child.parentSpanId = 0;
  child.operationName = "child";
  // The root goes last, the place from which libraryBytes() takes the segment's ids. The child in
  // front of it must not be moved.
  auto encoded = agent::encodeSegment({child, entrySpan()}, "svc", "i");
  skywalking::v3::SegmentObject seg;
  ASSERT_TRUE(seg.ParseFromString(encoded.bytes));
  ASSERT_EQ(seg.spans_size(), 2);
  EXPECT_EQ(seg.spans(0).operationname(), "child");
  EXPECT_EQ(seg.spans(1).spanid(), 0);
}

TEST(SegmentEncoding, InvalidUtf8AnywhereFailsTheWrite) {
  // Three ways to be invalid, in three places: ff never occurs in UTF-8, c3 opens a two-byte
  // sequence that the string cuts short, and ed a0 80 would encode the surrogate U+D800. They sit
  // in a reference, a tag value and the trace id.
  for (int where = 0; where < 3; ++where) {
    auto span = entrySpan();
    if (where == 0) span.refs.push_back({"t", "\xff", 0, "", "", "", ""});
    if (where == 1) span.tags.push_back({"k", "bad\xc3"});
    if (where == 2) span.traceId = "\xed\xa0\x80";
    auto encoded = agent::encodeSegment({span}, "svc", "i");
    EXPECT_EQ(encoded.writeError, agent::kInvalidUtf8Error) << where;
  }
}

// The message library's own encoding of the same segment, field by field: the oracle for ours.
std::string libraryBytes(const std::vector<agent::FinishedSpan>& spans, const std::string& service,
                         const std::string& instance) {
  skywalking::v3::SegmentObject seg;
  // The segment's ids come from the last span, so spans must not be empty.
  seg.set_traceid(spans.back().traceId);
  seg.set_tracesegmentid(spans.back().segmentId);
  seg.set_service(service);
  seg.set_serviceinstance(instance);
  for (const auto& s : spans) {
    auto* span = seg.add_spans();
    span->set_spanid(s.spanId);
    span->set_parentspanid(s.parentSpanId);
    // Uses the agent's own toMillis, so an error in that function would not show in this
    // comparison; the literal milliseconds in the first test cover it.
    span->set_starttime(agent::toMillis(s.startTimeNs));
    span->set_endtime(agent::toMillis(s.endTimeNs));
    for (const auto& r : s.refs) {
      auto* ref = span->add_refs();
      // The trace id written is that of the span, not the first value of the reference, so the
      // test data keeps the two equal.
      ref->set_traceid(s.traceId);
      ref->set_parenttracesegmentid(r.parentSegmentId);
      ref->set_parentspanid(r.parentSpanId);
      ref->set_parentservice(r.parentService);
      ref->set_parentserviceinstance(r.parentServiceInstance);
      ref->set_parentendpoint(r.parentEndpoint);
      ref->set_networkaddressusedatpeer(r.addressUsedAtClient);
    }
    span->set_operationname(s.operationName);
    span->set_peer(s.peer);
    // The casts carry the number over unchanged, so the agent's enums must use the same values as
    // the protocol's.
    span->set_spantype(static_cast<skywalking::v3::SpanType>(s.spanType));
    span->set_spanlayer(static_cast<skywalking::v3::SpanLayer>(s.spanLayer));
    span->set_componentid(s.componentId);
    span->set_iserror(s.isError);
    for (const auto& [k, v] : s.tags) {
      auto* tag = span->add_tags();
      tag->set_key(k);
      tag->set_value(v);
    }
    for (const auto& l : s.logs) {
      auto* log = span->add_logs();
      log->set_time(agent::toMillis(l.timeNs));
      for (const auto& [k, v] : l.data) {
        auto* pair = log->add_data();
        pair->set_key(k);
        pair->set_value(v);
      }
    }
  }
  return seg.SerializeAsString();
}

// Byte for byte what the message library writes, defaults left out, negative numbers
// sign-extended, nested lengths of several bytes.
TEST(SegmentEncoding, BytesAreThoseOfTheMessageLibrary) {
  auto plain = entrySpan();
  auto failed = entrySpan();
  failed.isError = true;
  failed.spanType = agent::SpanType::kExit;
  failed.peer = "10.0.0.1:80";
  failed.logs.push_back({1'700'000'000'999'000'000, {{"error", "Error on handling request"}}});
  // A log with time 0 and no data has no fields to write, but as an element of a repeated field it
  // must still appear, with length 0.
  failed.logs.push_back({0, {}});
  auto continued = entrySpan();
  // A negative int32 is sign-extended to 64 bits before it becomes a varint, so -7 takes ten
  // bytes.
  continued.refs.push_back({"t1", "parentseg", -7, "svc", "inst", "/ep", "10.1.1.1:80"});
  continued.refs.push_back({"t1", "", 0, "", "", "", ""});
  auto large = entrySpan();
  // A varint length holds 7 bits per byte: 70000 needs three bytes and so do the tag and span
  // around it, while the 300 of the name below needs two.
  large.tags.push_back({"url", std::string(70000, 'u')});
  large.operationName = std::string(300, 'o');
  auto empty = agent::FinishedSpan();
  // Replaces the default of -1, so the parent id is 0 and is left out as well.
  empty.parentSpanId = 0;
  auto child = entrySpan();
  child.spanId = 1;
  child.parentSpanId = 0;
  // Exactly -5 ms, so no cutting is involved and the case tests a negative 64-bit time alone.
  child.startTimeNs = -5'000'000;
  const std::vector<std::vector<agent::FinishedSpan>> cases = {
      {plain}, {failed}, {continued}, {large}, {empty}, {child, failed, plain}};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto encoded = agent::encodeSegment(cases[i], "testservice", "id@10.0.0.1");
    ASSERT_TRUE(encoded.writeError.empty()) << i;
    EXPECT_EQ(encoded.bytes, libraryBytes(cases[i], "testservice", "id@10.0.0.1")) << i;
  }
  // With empty service names too, the segment's own string fields must all be left out.
  EXPECT_EQ(agent::encodeSegment({empty}, "", "").bytes, libraryBytes({empty}, "", ""));
}

}  // namespace
