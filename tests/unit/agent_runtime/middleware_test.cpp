/*
 * Sends requests with scripted outcomes through agent::Middleware and checks the segment that
 * reaches the collector side. Fixture::serve() runs the handler as a coroutine to its end on a
 * private io_context; the finished span then passes from the tracer to the reporter, which writes
 * it to the fake channel. Fixture::segment() waits for that message and parses it, so a test calls
 * serve() first and reads afterwards. The last test needs none of this and checks the refusal of a
 * null tracer.
 */
#include "agent/middleware.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_channel.h"
#include "tracing.pb.h"

namespace {

using namespace std::chrono_literals;

// Follows the usual response rules: the first status wins, and a body written before a status
// makes it 200. A status of 0 therefore means that nothing was answered.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  base::Result<size_t> write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return data.size();
  }
  http::Header header_;
  int status = 0;
  std::string body;
};

// Answers with a fixed status (0: writes a body without a status), or throws.
class ScriptedHandler : public http::Handler {
 public:
  explicit ScriptedHandler(int status, bool fail = false) : status_(status), fail_(fail) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    sawContext = r.context != nullptr;
    // Thrown before a status or body is written, so the middleware sees a response that never
    // began.
    if (fail_) throw std::runtime_error("handler failed");
    if (status_ != 0) w.writeHeader(status_);
    (void)w.write("body");
    co_return;
  }
  bool sawContext = false;

 private:
  int status_;
  bool fail_;
};

struct Fixture {
  std::shared_ptr<agent::testing::FakeChannel> channel =
      std::make_shared<agent::testing::FakeChannel>();
  std::shared_ptr<agent::Reporter> reporter;
  std::unique_ptr<agent::Tracer> tracer;
  Fixture() {
    agent::ReporterOptions o;
    o.channel = channel;
    // With the heartbeat off and no discovery handler given to boot(), the tests are left with the
    // segment stream alone.
    o.heartbeatPeriodNs = -1;
    o.discoveryIntervalNs = 0;
    reporter = std::make_shared<agent::Reporter>(o);
    reporter->boot("svc", "inst", std::nullopt);
    tracer = std::make_unique<agent::Tracer>("svc", "inst", std::make_unique<agent::Sampler>(1.0),
                                             reporter);
  }

  // Runs one request through the middleware; returns whether the handler threw through it.
  bool serve(http::Handler& inner, http::Request& request, RecordingWriter& writer) {
    // The handler lives on the test's stack, so the shared_ptr gets a deleter that does nothing;
    // the default one would delete a local object.
    agent::Middleware middleware(*tracer, std::shared_ptr<http::Handler>(&inner, [](auto*) {}));
    asio::io_context io;
    bool threw = false;
    asio::co_spawn(io, middleware.ServeHTTP(writer, request),
                   [&](std::exception_ptr e) { threw = e != nullptr; });
    // Returns once the coroutine has ended and its completion callback has set threw, so the
    // references held by the coroutine and the callback stay valid throughout.
    io.run();
    return threw;
  }

  skywalking::v3::SegmentObject segment(size_t index) {
    // The segment arrives asynchronously, so its message must be awaited. waitFor() gives mu back
    // before it is locked again below, as the mutex is not recursive; messages are never removed,
    // so the index stays good.
    EXPECT_TRUE(channel->waitFor(
        [&] { return !channel->streams.empty() && channel->streams[0].messages.size() > index; }));
    std::lock_guard<std::mutex> g(channel->mu);
    skywalking::v3::SegmentObject seg;
    seg.ParseFromString(channel->streams[0].messages[index]);
    return seg;
  }
};

http::Request invokeRequest() {
  http::Request r;
  r.method = "POST";
  r.path = "/extension/invoke";
  // Set so that the url tag can show that the query is left out: the expected value ends at
  // /extension/invoke.
  r.rawQuery = "a=1";
  r.host = "127.0.0.1:8081";
  return r;
}

TEST(Middleware, EntrySpanNamedTaggedAndReported) {
  Fixture f;
  ScriptedHandler inner(200);
  auto request = invokeRequest();
  RecordingWriter writer;
  EXPECT_FALSE(f.serve(inner, request, writer));
  EXPECT_TRUE(inner.sawContext);
  EXPECT_EQ(writer.status, 200);
  auto seg = f.segment(0);
  ASSERT_EQ(seg.spans_size(), 1);
  const auto& span = seg.spans(0);
  EXPECT_EQ(span.operationname(), "/POST/extension/invoke");
  EXPECT_EQ(span.componentid(), 5004);
  EXPECT_EQ(span.spanlayer(), skywalking::v3::Http);
  EXPECT_FALSE(span.iserror());
  ASSERT_EQ(span.tags_size(), 3);
  EXPECT_EQ(span.tags(0).key(), "http.method");
  EXPECT_EQ(span.tags(0).value(), "POST");
  EXPECT_EQ(span.tags(1).key(), "url");
  EXPECT_EQ(span.tags(1).value(), "127.0.0.1:8081/extension/invoke");
  EXPECT_EQ(span.tags(2).key(), "status_code");
  EXPECT_EQ(span.tags(2).value(), "200");
  EXPECT_NE(seg.traceid(), seg.tracesegmentid());
}

TEST(Middleware, StatusOf400OrMoreMarksTheSpanAsAnError) {
  const struct {
    int status;
    bool error;
    const char* tag;
  } cases[] = {{500, true, "500"}, {400, true, "400"}, {399, false, "399"}, {0, false, "200"}};
  // 399 and 400 sit on both sides of the error limit. Status 0 makes the handler write a body with
  // no status, which must be reported as 200. A new Fixture for each case keeps segment(0) the
  // segment of that case.
  for (const auto& c : cases) {
    Fixture f;
    ScriptedHandler inner(c.status);
    auto request = invokeRequest();
    RecordingWriter writer;
    f.serve(inner, request, writer);
    auto span = f.segment(0).spans(0);
    EXPECT_EQ(span.iserror(), c.error) << c.status;
    EXPECT_EQ(span.tags(2).value(), c.tag);
    if (c.error) {
      ASSERT_EQ(span.logs_size(), 1);
      ASSERT_EQ(span.logs(0).data_size(), 1);
      EXPECT_EQ(span.logs(0).data(0).key(), "Error on handling request");
      EXPECT_EQ(span.logs(0).data(0).value(), "");
      EXPECT_GT(span.logs(0).time(), 0);
    } else {
      EXPECT_EQ(span.logs_size(), 0);
    }
  }
}

TEST(Middleware, AHandlerExceptionStillEndsTheSpanAndPassesOn) {
  Fixture f;
  ScriptedHandler inner(0, /*fail=*/true);
  auto request = invokeRequest();
  RecordingWriter writer;
  EXPECT_TRUE(f.serve(inner, request, writer));
  auto span = f.segment(0).spans(0);
  // No status was ever set, as the handler threw first, yet the span carries the default 200.
  EXPECT_EQ(span.tags(2).value(), "200");
}

TEST(Middleware, MissingTracerIsRefused) {
  auto made = agent::makeMiddleware(nullptr);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "invalid tracer");
}

}  // namespace
