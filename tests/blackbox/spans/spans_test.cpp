// Entry spans of the real binary, as a real gRPC collector receives them: new and continued
// traces, malformed "sw8" headers that leave a notification untraced, error answers, and the
// sampling rate from the environment.
#include <gtest/gtest.h>

#include <chrono>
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

const std::string kPrinted = " invoke request traceID --  t1\n invoke request URN --  urn:1\n";

Tags okTags(const std::string& host) {
  return {{"http.method", "POST"}, {"url", host + "/extension/invoke"}, {"status_code", "200"}};
}

// The segment whose "url" tag names `host`; fails the test when there is not exactly one.
skywalking::v3::SegmentObject segmentFrom(TestCollector& sink, const std::string& host) {
  std::vector<skywalking::v3::SegmentObject> found;
  for (const auto& segment : sink.segments()) {
    if (bb::urlOf(segment) == host + "/extension/invoke") found.push_back(segment);
  }
  EXPECT_EQ(found.size(), 1u) << host;
  return found.empty() ? skywalking::v3::SegmentObject() : found[0];
}

// The span continues `sw8`: the header's trace id, and one reference with its other fields.
void expectContinued(const skywalking::v3::SegmentObject& segment, const bb::Sw8& sw8) {
  EXPECT_EQ(segment.traceid(), sw8.traceId);
  ASSERT_EQ(segment.spans_size(), 1);
  const auto& span = segment.spans(0);
  EXPECT_EQ(span.operationname(), "/POST/extension/invoke");
  ASSERT_EQ(span.refs_size(), 1);
  const auto& ref = span.refs(0);
  EXPECT_EQ(ref.reftype(), skywalking::v3::CrossProcess);
  EXPECT_EQ(ref.traceid(), sw8.traceId);
  EXPECT_EQ(ref.parenttracesegmentid(), sw8.parentSegment);
  EXPECT_EQ(std::to_string(ref.parentspanid()), sw8.parentSpan);
  EXPECT_EQ(ref.parentservice(), sw8.parentService);
  EXPECT_EQ(ref.parentserviceinstance(), sw8.parentInstance);
  EXPECT_EQ(ref.parentendpoint(), sw8.parentEndpoint);
  EXPECT_EQ(ref.networkaddressusedatpeer(), sw8.address);
  EXPECT_NE(segment.tracesegmentid(), sw8.parentSegment);
}

// A caller whose fields are all distinct, so that a field in the wrong place shows.
bb::Sw8 caller() {
  bb::Sw8 sw8;
  sw8.sample = "0";
  sw8.traceId = "trace-from-caller";
  sw8.parentSegment = "segment-of-caller";
  sw8.parentSpan = "7";
  sw8.parentService = "caller-svc";
  sw8.parentInstance = "caller-svc-instance";
  sw8.parentEndpoint = "/caller/path";
  sw8.address = "10.9.8.7:8081";
  return sw8;
}

class Spans : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_);
    ext_ = bb::TracedExtension::start(sink_->address());
    ASSERT_TRUE(ext_);
  }
  std::unique_ptr<TestCollector> sink_ = TestCollector::start();
  std::unique_ptr<bb::TracedExtension> ext_;
};

TEST_F(Spans, NewTraceForEachNotificationWithoutSw8) {
  bb::expectInvokeOk(ext_->invoke(bb::notificationFrom("one")));
  bb::expectInvokeOk(ext_->invoke(bb::notificationFrom("two")));
  ASSERT_TRUE(sink_->waitForMessages(kCollectMethod, 2));
  auto one = segmentFrom(*sink_, "one");
  auto two = segmentFrom(*sink_, "two");
  static const std::regex id("[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> ids;
  for (const auto* segment : {&one, &two}) {
    EXPECT_TRUE(std::regex_match(segment->traceid(), id)) << segment->traceid();
    EXPECT_TRUE(std::regex_match(segment->tracesegmentid(), id)) << segment->tracesegmentid();
    ids.insert(segment->traceid());
    ids.insert(segment->tracesegmentid());
    ASSERT_EQ(segment->spans_size(), 1);
    EXPECT_EQ(segment->spans(0).refs_size(), 0);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(tagsOf(one.spans(0)), okTags("one"));
  EXPECT_EQ(tagsOf(two.spans(0)), okTags("two"));
}

TEST_F(Spans, ContinuedFromAValidSw8) {
  const bb::Sw8 sw8 = caller();
  // Empty Base64 fields are valid: the continued trace id is then empty text.
  bb::Sw8 empty;
  empty.traceId = empty.parentSegment = empty.parentService = empty.parentInstance =
      empty.parentEndpoint = empty.address = "";
  empty.parentSpan = "0";
  struct Case {
    std::string host;
    std::string headers;
    bb::Sw8 expected;
  };
  const std::vector<Case> cases = {
      {"lower", "sw8: " + sw8.value() + "\r\n", sw8},
      {"capitals", "SW8: " + sw8.value() + "\r\n", sw8},
      {"ninepieces", "sw8: " + sw8.value() + "-extra\r\n", sw8},
      // Only the first of two headers is read.
      {"twoheaders", "sw8: " + sw8.value() + "\r\nsw8: 1-x-y\r\n", sw8},
      {"emptyfields", "sw8: 1---0----\r\n", empty},
  };
  for (const Case& c : cases)
    bb::expectInvokeOk(ext_->invoke(bb::notificationFrom(c.host, c.headers)));
  ASSERT_TRUE(sink_->waitForMessages(kCollectMethod, cases.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto segment = segmentFrom(*sink_, c.host);
    expectContinued(segment, c.expected);
    EXPECT_EQ(tagsOf(segment.spans(0)), okTags(c.host));
  }
  EXPECT_EQ(ext_->process().err(), "");
}

// A malformed header leaves the notification untraced, silently: the answer is as usual, nothing
// reaches the collector, nothing is logged.
TEST_F(Spans, MalformedSw8IsServedUntraced) {
  bb::Sw8 sw8 = caller();
  std::string valid = sw8.value();
  bb::Sw8 flag128 = sw8;
  flag128.sample = "128";
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"seven pieces", valid.substr(0, valid.rfind('-'))},
      {"sample flag 128", flag128.value()},
      // "MQ" is "1" without its closing "=" characters.
      {"trace id without padding", "1-MQ" + valid.substr(valid.find('-', 2))},
      {"endpoint not Base64", "1-" + bb::base64("t") + "-" + bb::base64("s") + "-0-" +
                                  bb::base64("a") + "-" + bb::base64("b") + "-*-" +
                                  bb::base64("d")},
      {"parent span id 1__0", "1-" + bb::base64("t") + "-" + bb::base64("s") + "-1__0-" +
                                  bb::base64("a") + "-" + bb::base64("b") + "-" + bb::base64("c") +
                                  "-" + bb::base64("d")},
  };
  std::string printed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bb::expectInvokeOk(ext_->invoke(bb::notificationFrom("malformed", "sw8: " + c.value + "\r\n")));
    printed += kPrinted;
  }
  // A traced notification after them: its segment is the only one.
  bb::expectInvokeOk(ext_->invoke(bb::notificationFrom("marker")));
  printed += kPrinted;
  ASSERT_TRUE(sink_->waitForMessages(kCollectMethod, 1));
  std::this_thread::sleep_for(200ms);
  auto segments = sink_->segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(tagsOf(segments[0].spans(0)), okTags("marker"));
  EXPECT_EQ(ext_->process().err(), "");
  EXPECT_EQ(ext_->process().out(), printed);
}

TEST_F(Spans, ErrorAnswerMarksTheSpan) {
  bb::Notification n = bb::notificationFrom("broken");
  n.body = "{";
  int64_t before = nowMs();
  auto answer = ext_->invoke(n);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(sink_->waitForMessages(kCollectMethod, 1));
  int64_t after = nowMs();
  auto segment = segmentFrom(*sink_, "broken");
  ASSERT_EQ(segment.spans_size(), 1);
  const auto& span = segment.spans(0);
  EXPECT_TRUE(span.iserror());
  EXPECT_EQ(
      tagsOf(span),
      (Tags{{"http.method", "POST"}, {"url", "broken/extension/invoke"}, {"status_code", "500"}}));
  ASSERT_EQ(span.logs_size(), 1);
  const auto& log = span.logs(0);
  EXPECT_GE(log.time(), before);
  EXPECT_LE(log.time(), after);
  EXPECT_GE(log.time(), span.starttime());
  EXPECT_LE(log.time(), span.endtime());
  ASSERT_EQ(log.data_size(), 1);
  EXPECT_EQ(log.data(0).key(), "Error on handling request");
  EXPECT_EQ(log.data(0).value(), "");
}

// The operation name is "/", the method and the decoded path; the "url" tag the host that the
// request names and the path. Neither holds the query.
TEST_F(Spans, OperationNameAndUrlTag) {
  struct Case {
    std::string method, target, host;
    std::string operationName, url;
  };
  const std::vector<Case> cases = {
      {"POST", "/extension/invoke?a=1&b=/x", "query", "/POST/extension/invoke",
       "query/extension/invoke"},
      {"PUT", "/extension/invoke?", "put", "/PUT/extension/invoke", "put/extension/invoke"},
      {"POST", "/extension/%69nvoke", "pct", "/POST/extension/invoke", "pct/extension/invoke"},
      {"POST", "http://abs.example:9/extension/invoke?x=1", "ignored", "/POST/extension/invoke",
       "abs.example:9/extension/invoke"},
  };
  for (const Case& c : cases) {
    bb::Notification n = bb::notificationFrom(c.host);
    n.method = c.method;
    n.target = c.target;
    bb::expectInvokeOk(ext_->invoke(n));
  }
  ASSERT_TRUE(sink_->waitForMessages(kCollectMethod, cases.size()));
  auto segments = sink_->segments();
  ASSERT_EQ(segments.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    ASSERT_EQ(segments[i].spans_size(), 1);
    EXPECT_EQ(segments[i].spans(0).operationname(), cases[i].operationName);
    EXPECT_EQ(
        tagsOf(segments[i].spans(0)),
        (Tags{{"http.method", cases[i].method}, {"url", cases[i].url}, {"status_code", "200"}}));
  }
}

// At rate 0 no new trace is recorded, while a caller's trace is still continued whatever its
// sample flag says.
TEST(SpansSampling, RateZeroStillContinuesSw8) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address(), {{"SW_AGENT_SAMPLE", "0"}});
  ASSERT_TRUE(ext);
  for (int i = 0; i < 3; ++i) bb::expectInvokeOk(ext->invoke(bb::notificationFrom("new")));
  const bb::Sw8 sw8 = caller();
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("continued", sw8.headerLine())));
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
  std::this_thread::sleep_for(200ms);
  auto segments = sink->segments();
  ASSERT_EQ(segments.size(), 1u);
  expectContinued(segments[0], sw8);
  EXPECT_EQ(tagsOf(segments[0].spans(0)), okTags("continued"));
  EXPECT_EQ(ext->process().err(), "");
}

TEST(SpansSampling, RateHalfRecordsAboutHalf) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address(), {{"SW_AGENT_SAMPLE", "0.5"}});
  ASSERT_TRUE(ext);
  constexpr int kNotifications = 400;
  for (int i = 0; i < kNotifications; ++i)
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom("sampled")));
  // A continued trace is always recorded; once it is in, every earlier segment is.
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("marker", caller().headerLine())));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool marked = false;
  size_t sampled = 0;
  while (!marked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    sampled = 0;
    for (const auto& segment : sink->segments()) {
      if (bb::urlOf(segment) == "marker/extension/invoke") {
        marked = true;
      } else {
        ++sampled;
      }
    }
  }
  ASSERT_TRUE(marked);
  // Binomial(400, 0.5) has a standard deviation of 10: the bounds are ten of them away.
  EXPECT_GT(sampled, 100u);
  EXPECT_LT(sampled, 300u);
}

}  // namespace
