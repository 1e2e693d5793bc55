// Segment reporting of the real binary: invoke notifications sent over loopback, and what a real
// gRPC collector receives on its segment stream, byte for byte where the encoding matters, with
// the agent's stderr lines; also a collector that is down, that fails the stream, and segments
// that cannot be encoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/collected_segments.h"
#include "support/traced_extension.h"
#include "test_collector.h"

namespace {

using namespace std::chrono_literals;
using bb::nowMs;
using bb::Tags;
using bb::tagsOf;
using collector::kCollectMethod;
using collector::TestCollector;

// Field numbers of a serialized protobuf message, in wire order, with the bytes of the
// length-delimited ones; enough to see which fields went on the wire.
struct WireField {
  int number;
  std::string bytes;  // for length-delimited fields
};

bool readVarint(const std::string& in, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(in[at++]);
    value |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::vector<WireField> wireFields(const std::string& in) {
  std::vector<WireField> out;
  size_t at = 0;
  while (at < in.size()) {
    uint64_t key, value;
    if (!readVarint(in, at, key)) return {{-1, ""}};
    WireField field{static_cast<int>(key >> 3), ""};
    switch (key & 7) {
      case 0:
        if (!readVarint(in, at, value)) return {{-1, ""}};
        break;
      case 2:
        if (!readVarint(in, at, value) || value > in.size() - at) return {{-1, ""}};
        field.bytes = in.substr(at, value);
        at += value;
        break;
      default:
        return {{-1, ""}};
    }
    out.push_back(field);
  }
  return out;
}

std::vector<int> numbers(const std::vector<WireField>& fields) {
  std::vector<int> out;
  for (const auto& f : fields) out.push_back(f.number);
  return out;
}

// A loopback port on which nothing listens now (a collector took it and let it go).
int freePort() {
  auto probe = TestCollector::start();
  int port = probe ? probe->port() : 0;
  return port;
}

TEST(Reporting, OneNotificationGivesOneSegmentOfOneEntrySpan) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address());
  ASSERT_TRUE(ext);
  int64_t before = nowMs();
  bb::expectInvokeOk(ext->invoke());
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
  int64_t after = nowMs();

  auto calls = sink->calls(kCollectMethod);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].value("authentication"), "");
  for (const auto& [key, value] : calls[0].metadata) EXPECT_NE(key, "authentication");

  // On the wire: the segment's five fields, and a span without its zero-valued ones (span id 0,
  // span type Entry, no peer, no refs, no error flag, no logs, no skipAnalysis).
  const std::string& raw = calls[0].messages[0];
  auto segmentFields = wireFields(raw);
  EXPECT_EQ(numbers(segmentFields), (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(segmentFields.size(), 5u);
  EXPECT_EQ(numbers(wireFields(segmentFields[2].bytes)),
            (std::vector<int>{2, 3, 4, 6, 9, 10, 12, 12, 12}));

  skywalking::v3::SegmentObject segment;
  ASSERT_TRUE(segment.ParseFromString(raw));
  static const std::regex id("[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match(segment.traceid(), id)) << segment.traceid();
  EXPECT_TRUE(std::regex_match(segment.tracesegmentid(), id)) << segment.tracesegmentid();
  EXPECT_NE(segment.traceid(), segment.tracesegmentid());
  EXPECT_EQ(segment.service(), "testservice");
  static const std::regex instance(R"([0-9a-f]{32}@(\d+\.\d+\.\d+\.\d+|no-hostname))");
  EXPECT_TRUE(std::regex_match(segment.serviceinstance(), instance)) << segment.serviceinstance();
  ASSERT_EQ(segment.spans_size(), 1);
  const auto& span = segment.spans(0);
  EXPECT_EQ(span.spanid(), 0);
  EXPECT_EQ(span.parentspanid(), -1);
  EXPECT_EQ(span.operationname(), "/POST/extension/invoke");
  EXPECT_EQ(span.spantype(), skywalking::v3::Entry);
  EXPECT_EQ(span.spanlayer(), skywalking::v3::Http);
  EXPECT_EQ(span.componentid(), 5004);
  EXPECT_FALSE(span.iserror());
  EXPECT_EQ(span.refs_size(), 0);
  EXPECT_EQ(span.logs_size(), 0);
  EXPECT_EQ(tagsOf(span), (Tags{{"http.method", "POST"},
                                {"url", "127.0.0.1:8081/extension/invoke"},
                                {"status_code", "200"}}));
  // Milliseconds since the epoch, taken while the notification was on its way.
  EXPECT_GE(span.starttime(), before);
  EXPECT_LE(span.starttime(), span.endtime());
  EXPECT_LE(span.endtime(), after);

  EXPECT_EQ(ext->process().out(),
            " invoke request traceID --  t1\n invoke request URN --  urn:1\n");
  EXPECT_EQ(ext->process().err(), "");
}

TEST(Reporting, StreamCarriesTheAuthenticationMetadata) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address(), {{"SW_AGENT_AUTHENTICATION", "tok en"}});
  ASSERT_TRUE(ext);
  bb::expectInvokeOk(ext->invoke());
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
  auto calls = sink->calls(kCollectMethod);
  ASSERT_EQ(calls.size(), 1u);
  size_t seen = 0;
  for (const auto& [key, value] : calls[0].metadata) {
    if (key != "authentication") continue;
    ++seen;
    EXPECT_EQ(value, "tok en");
  }
  EXPECT_EQ(seen, 1u);
}

// Segments wait in the queue while no stream can be opened, and arrive in order once one can.
TEST(Reporting, CollectorDownAtFirstThenUp) {
  int port = freePort();
  ASSERT_NE(port, 0);
  auto ext = bb::TracedExtension::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ext);
  ASSERT_TRUE(bb::waitForMessages(ext->process(), "open stream error ", 1));
  for (int i = 0; i < 5; ++i)
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom("h" + std::to_string(i))));

  auto sink = TestCollector::start(port);
  ASSERT_TRUE(sink);
  // The next open comes after the 5-second pause.
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 5, 10s)) << ext->process().err();
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("after")));
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 6));

  auto calls = sink->calls(kCollectMethod);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> urls;
  for (const auto& segment : sink->segments()) urls.push_back(bb::urlOf(segment));
  EXPECT_EQ(urls, (std::vector<std::string>{"h0/extension/invoke", "h1/extension/invoke",
                                            "h2/extension/invoke", "h3/extension/invoke",
                                            "h4/extension/invoke", "after/extension/invoke"}));
  // Every line is the agent's, and the open failures come with the RPC client's error text.
  static const std::regex openError("open stream error rpc error: code = Unavailable desc = .+");
  size_t opens = 0;
  for (const std::string& message : bb::agentMessages(ext->process().err())) {
    EXPECT_EQ(message.rfind("UNEXPECTED", 0), std::string::npos) << message;
    if (message.rfind("open stream error ", 0) == 0) {
      ++opens;
      EXPECT_TRUE(std::regex_match(message, openError)) << message;
    }
  }
  EXPECT_EQ(opens, 1u);
}

TEST(Reporting, NoQueueRoomWhileNoStreamIsOpen) {
  int port = freePort();
  ASSERT_NE(port, 0);
  auto ext = bb::TracedExtension::start("127.0.0.1:" + std::to_string(port),
                                        {{"SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE", "0"}});
  ASSERT_TRUE(ext);
  ASSERT_TRUE(bb::waitForMessages(ext->process(), "open stream error ", 1));
  for (int i = 0; i < 3; ++i) {
    bb::expectInvokeOk(ext->invoke());
    ASSERT_TRUE(bb::waitForMessages(ext->process(), "reach max send buffer", i + 1))
        << ext->process().err();
  }
  std::this_thread::sleep_for(200ms);
  std::string err = ext->process().err();
  EXPECT_EQ(bb::countMessages(err, "reach max send buffer"), 3u) << err;
  for (const std::string& message : bb::agentMessages(err)) {
    if (message.rfind("reach max send buffer", 0) == 0) {
      EXPECT_EQ(message, "reach max send buffer");
    }
  }
  EXPECT_EQ(ext->process().out(), std::string(" invoke request traceID --  t1\n"
                                              " invoke request URN --  urn:1\n") +
                                      " invoke request traceID --  t1\n"
                                      " invoke request URN --  urn:1\n"
                                      " invoke request traceID --  t1\n"
                                      " invoke request URN --  urn:1\n");
}

// Segments built from large request heads, with the collector down: the queue's byte budget
// (64 MiB) refuses them long before its count capacity would, each with the queue's own line, and
// the process's memory stays near the budget instead of growing with every segment.
TEST(Reporting, QueuedBytesStayWithinTheBudget) {
  int port = freePort();
  ASSERT_NE(port, 0);
  auto ext = bb::TracedExtension::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(ext);
  constexpr size_t kBudget = 64u << 20;
  constexpr size_t kHostBytes = 1u << 20;  // the "url" tag carries it: about 1 MiB a segment
  constexpr int kNotifications = 200;
  const std::string host(kHostBytes, 'h');
  for (int i = 0; i < kNotifications; ++i)
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom(host)));
  const size_t mostAccepted = kBudget / kHostBytes;
  ASSERT_TRUE(
      bb::waitForMessages(ext->process(), "reach max send buffer", kNotifications - mostAccepted))
      << bb::countMessages(ext->process().err(), "reach max send buffer");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The budget, what the binary and one connection take, and the allocator's slack. (Under
  // AddressSanitizer freed memory waits in its quarantine, and ThreadSanitizer adds shadow memory
  // for every byte touched, so only the drops count there.)
  size_t resident = bb::residentBytes(ext->pid());
  EXPECT_GT(resident, 0u);
  EXPECT_LT(resident, kBudget + (64u << 20)) << resident;
#endif
  size_t exact = 0;
  for (const std::string& message : bb::agentMessages(ext->process().err())) {
    EXPECT_EQ(message.rfind("UNEXPECTED", 0), std::string::npos) << message;
    exact += message == "reach max send buffer";
  }
  EXPECT_GE(exact, kNotifications - mostAccepted);
}

// The collector ends the stream with an error after two segments: the pipeline opens a new one at
// once (no 5-second pause), and at most the first segment after the failure is lost.
TEST(Reporting, StreamFailedByTheCollector) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  collector::Answer fail = collector::Answer::error(13, "stream broke");
  fail.afterMessages = 2;
  sink->setAnswer(kCollectMethod, fail);
  auto ext = bb::TracedExtension::start(sink->address());
  ASSERT_TRUE(ext);
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("a1")));
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("a2")));
  ASSERT_TRUE(sink->waitForEndedCalls(kCollectMethod, 1));
  sink->setAnswer(kCollectMethod, collector::Answer::commands());
  // The collector's end must reach the extension first: a write that goes out before it does is
  // accepted by the transport and lost unseen, which would make two losses.
  std::this_thread::sleep_for(200ms);

  for (int i = 3; i <= 6; ++i) {
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom("a" + std::to_string(i))));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sink->waitForCalls(kCollectMethod, 2, 3s)) << ext->process().err();
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 5, 3s)) << ext->process().err();
  std::this_thread::sleep_for(200ms);

  auto calls = sink->calls(kCollectMethod);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages.size(), 2u);
  std::vector<std::string> second;
  for (const auto& bytes : calls[1].messages) {
    skywalking::v3::SegmentObject segment;
    ASSERT_TRUE(segment.ParseFromString(bytes));
    second.push_back(bb::urlOf(segment));
  }
  std::string err = ext->process().err();
  const std::vector<std::string> all = {"a3/extension/invoke", "a4/extension/invoke",
                                        "a5/extension/invoke", "a6/extension/invoke"};
  if (second.size() == 4) {
    // The failure was seen before the next write: nothing lost.
    EXPECT_EQ(second, all);
  } else {
    EXPECT_EQ(second, std::vector<std::string>(all.begin() + 1, all.end()));
    EXPECT_EQ(bb::countMessages(err, "send segment error "), 1u) << err;
  }
  // The collector's error text reaches the lines; closing the broken stream may add its own.
  for (const std::string& message : bb::agentMessages(err)) {
    EXPECT_TRUE(message == "send segment error rpc error: code = Internal desc = stream broke" ||
                message == "send closing error rpc error: code = Internal desc = stream broke")
        << message;
  }
}

// An "sw8" whose fields decode to bytes that are not UTF-8 is continued, but its segment cannot be
// encoded: that segment alone is lost with its line, and the stream, which is healthy, carries
// every clean segment sent before and after it.
TEST(Reporting, SegmentThatCannotBeEncodedIsLostAlone) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address());
  ASSERT_TRUE(ext);

  bb::Sw8 poisoned;
  poisoned.parentService = "\xff\xfe";
  constexpr int kRounds = 40;
  std::vector<std::string> clean;
  for (int i = 0; i < kRounds; ++i) {
    std::string host = "c" + std::to_string(i);
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom(host)));
    clean.push_back(host + "/extension/invoke");
    // Every other clean notification is followed by a poisoned one.
    if (i % 2 == 0)
      bb::expectInvokeOk(ext->invoke(bb::notificationFrom("bad", poisoned.headerLine())));
  }
  const size_t poisonedCount = kRounds / 2;
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, clean.size())) << ext->process().err();
  ASSERT_TRUE(bb::waitForMessages(ext->process(), "send segment error ", poisonedCount));
  std::this_thread::sleep_for(200ms);

  auto calls = sink->calls(kCollectMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].halfClosed);
  std::vector<std::string> urls;
  for (const auto& segment : sink->segments()) urls.push_back(bb::urlOf(segment));
  EXPECT_EQ(urls, clean);
  std::string err = ext->process().err();
  EXPECT_EQ(bb::agentMessages(err).size(), poisonedCount) << err;
  EXPECT_EQ(bb::countMessages(err, "send segment error rpc error: code = Internal desc = "),
            poisonedCount)
      << err;
}

}  // namespace
