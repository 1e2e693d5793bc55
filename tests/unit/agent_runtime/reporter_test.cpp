/*
 * Drives agent::Reporter against the fake channel and checks what reaches the connection, in what
 * order, and what is logged when something fails. Segments go through send() into a queue and from
 * there to a client stream, while heartbeat and discovery make unary calls on their own timers.
 * The work happens on the reporter's threads, so a test scripts the failures before making the
 * reporter, waits with waitFor(), then locks the channel's mutex to read the records. Tests about
 * the segment stream keep both timers off, so that calls and writes do not mix.
 */
#include "agent/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/collector_methods.h"
#include "configuration_discovery.pb.h"
#include "fake_channel.h"
#include "management.pb.h"
#include "stderr_capture.h"
#include "tracing.pb.h"

namespace {

using namespace std::chrono_literals;
using agent::testing::FakeChannel;

agent::FinishedSpan span(std::string name) {
  agent::FinishedSpan s;
  s.traceId = "t";
  s.segmentId = "s";
  s.operationName = std::move(name);
  return s;
}

// Reads the first span, so the message must hold at least one.
std::string operationOf(const std::string& bytes) {
  skywalking::v3::SegmentObject seg;
  seg.ParseFromString(bytes);
  return seg.spans(0).operationname();
}

struct Fixture {
  // Shared with the reporter, so the records can still be read after the reporter is destroyed.
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  agent::ReporterOptions options() {
    agent::ReporterOptions o;
    o.channel = channel;
    o.heartbeatPeriodNs = -1;  // heartbeat off unless a test wants it
    o.discoveryIntervalNs = 0;
    // Keeps retries short: two refused opens cost about 40 ms, far below the 5 s limit of
    // waitFor().
    o.reopenPause = 20ms;
    return o;
  }
};

TEST(Reporter, OneMessagePerSegmentOnOneStreamWithTheMetadata) {
  Fixture f;
  auto o = f.options();
  o.authentication = "secret";
  agent::Reporter reporter(o, "svc", "inst", std::nullopt);
  for (int i = 0; i < 3; ++i) reporter.send({span("op" + std::to_string(i))});
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->writes == 3; }));
  // waitFor() has released the mutex by now; it is taken again because the reporter's threads are
  // still running while the records are read.
  std::lock_guard<std::mutex> g(f.channel->mu);
  ASSERT_EQ(f.channel->streams.size(), 1u);
  const auto& s = f.channel->streams[0];
  ASSERT_EQ(s.metadata.size(), 1u);
  EXPECT_EQ(s.metadata[0], (std::pair<std::string, std::string>("authentication", "secret")));
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(operationOf(s.messages[2]), "op2");
  skywalking::v3::SegmentObject seg;
  seg.ParseFromString(s.messages[0]);
  EXPECT_EQ(seg.service(), "svc");
  EXPECT_EQ(seg.serviceinstance(), "inst");
}

// The program's start binds its endpoint between making the reporter and starting it: until then
// nothing reaches the connection, and a segment handed over waits in the queue.
TEST(Reporter, MadeToStartLaterReachesNothingUntilStarted) {
  Fixture f;
  auto o = f.options();
  // 5 ms, so a heartbeat that had wrongly begun would have had about six periods in the 30 ms
  // sleep below.
  o.heartbeatPeriodNs = 5'000'000;
  agent::Reporter reporter(o, "svc", "inst", std::nullopt, agent::Reporter::Start::kLater);
  reporter.send({span("early")});
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> g(f.channel->mu);
    EXPECT_EQ(f.channel->connects, 0);
    EXPECT_EQ(f.channel->opens, 0);
    EXPECT_TRUE(f.channel->calls.empty());
  }
  reporter.start();
  reporter.start();  // only the first counts
  // Both conditions are needed: the write comes from the segment stream and the call from the
  // heartbeat, and either may arrive first.
  ASSERT_TRUE(
      f.channel->waitFor([&] { return f.channel->writes == 1 && !f.channel->calls.empty(); }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  EXPECT_EQ(f.channel->connects, 1);
  EXPECT_EQ(f.channel->opens, 1);
  EXPECT_EQ(operationOf(f.channel->streams[0].messages[0]), "early");
}

TEST(Reporter, SegmentsWaitWhileNoStreamOpensThenGoInOrder) {
  // Declared before the reporter, so it is destroyed after it and still captures what the
  // reporter's threads log while they end.
  agent::testing::StderrCapture err;
  Fixture f;
  // Opens 1 and 2 are refused and the third succeeds. The five segments must survive both pauses
  // and leave in the order they were sent.
  f.channel->failOpens = 2;
  agent::Reporter reporter(f.options(), "svc", "inst", std::nullopt);
  for (int i = 0; i < 5; ++i) reporter.send({span("op" + std::to_string(i))});
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->writes == 5; }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  ASSERT_EQ(f.channel->streams.size(), 1u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(operationOf(f.channel->streams[0].messages[i]), "op" + std::to_string(i));
  std::string log = err.text();
  size_t first =
      log.find("open stream error rpc error: code = Unavailable desc = scripted open failure\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds a second line, which shows that the second refusal was logged
  // as well.
  EXPECT_NE(log.find("open stream error", first + 1), std::string::npos);
  // rfind with position 0 can match at the very start alone, so this checks the prefix of the log.
  EXPECT_EQ(log.rfind("tarnagent-gRPC", 0), 0u);
}

TEST(Reporter, AFailedWriteLosesThatSegmentOnlyAndReopensAtOnce) {
  agent::testing::StderrCapture err;
  Fixture f;
  // Write 0 carries op0 and succeeds, write 1 carries op1 and fails, and write 2 carries op2 on a
  // new stream. An hour's pause in between would run past the 5 s limit of waitFor().
  f.channel->failWriteAt = 1;
  auto o = f.options();
  o.reopenPause = 1h;  // a failed write must not pause
  agent::Reporter reporter(o, "svc", "inst", std::nullopt);
  // Let the first stream open before the segments arrive.
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->opens == 1; }));
  for (int i = 0; i < 3; ++i) reporter.send({span("op" + std::to_string(i))});
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->writes == 3; }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  ASSERT_EQ(f.channel->streams.size(), 2u);
  EXPECT_TRUE(f.channel->streams[0].halfClosed);
  ASSERT_EQ(f.channel->streams[0].messages.size(), 1u);
  EXPECT_EQ(operationOf(f.channel->streams[0].messages[0]), "op0");
  ASSERT_EQ(f.channel->streams[1].messages.size(), 1u);
  EXPECT_EQ(operationOf(f.channel->streams[1].messages[0]), "op2");
  EXPECT_NE(
      err.text().find(
          " send segment error rpc error: code = Unavailable desc = scripted write failure\n"),
      std::string::npos);
}

TEST(Reporter, InvalidUtf8SegmentIsLostAloneAndTheStreamStays) {
  agent::testing::StderrCapture err;
  Fixture f;
  agent::Reporter reporter(f.options(), "svc", "inst", std::nullopt);
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->opens == 1; }));
  auto bad = span("bad");
  // The bytes ff and fe never occur in valid UTF-8, so encoding this segment must fail.
  bad.refs.push_back({"t", "\xff\xfe", 0, "", "", "", ""});
  reporter.send({bad});
  reporter.send({span("good")});
  // The fake counts failed writes too, so a total of 1 once "good" has arrived shows that the bad
  // segment was stopped before it reached the stream.
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->writes == 1; }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  ASSERT_EQ(f.channel->streams.size(), 1u);
  EXPECT_FALSE(f.channel->streams[0].halfClosed);
  ASSERT_EQ(f.channel->streams[0].messages.size(), 1u);
  EXPECT_EQ(operationOf(f.channel->streams[0].messages[0]), "good");
  EXPECT_NE(err.text().find("send segment error rpc error: code = Internal"), std::string::npos);
}

TEST(Reporter, CloseDrainsHalfClosesThenShutsTheConnection) {
  agent::testing::StderrCapture err;
  Fixture f;
  // Makes the final answer of the stream an error, to show that it is logged and that the
  // connection is closed all the same.
  f.channel->closeStatus = {agent::grpc::StatusCode::kInternal, "answer lost"};
  agent::Reporter reporter(f.options(), "svc", "inst", std::nullopt);
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->opens == 1; }));
  for (int i = 0; i < 100; ++i) reporter.send({span("op")});
  // The 100 segments may still be queued here. close() must let them go out before the half-close,
  // while the send after it is dropped with a log line.
  reporter.close();
  reporter.send({span("late")});
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->closes == 1; }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  EXPECT_EQ(f.channel->streams[0].messages.size(), 100u);
  EXPECT_TRUE(f.channel->streams[0].halfClosed);
  std::string log = err.text();
  EXPECT_NE(log.find(" reporter segment err send on closed channel\n"), std::string::npos);
  EXPECT_NE(log.find(" send closing error rpc error: code = Internal desc = answer lost\n"),
            std::string::npos);
}

TEST(Reporter, FullQueueDropsWithALogLine) {
  agent::testing::StderrCapture err;
  Fixture f;
  // Far more refusals than the test can use up, so no stream opens and nothing leaves the queue:
  // with room for 2, the third segment has to be dropped.
  f.channel->failOpens = 1000000;
  auto o = f.options();
  o.sendQueueCapacity = 2;
  agent::Reporter reporter(o, "svc", "inst", std::nullopt);
  for (int i = 0; i < 3; ++i) reporter.send({span("op")});
  // Checked without waiting, so the drop must be logged before send() returns.
  EXPECT_NE(err.text().find(" reach max send buffer\n"), std::string::npos);
  reporter.send({});  // an empty segment queues and logs nothing
}

TEST(Reporter, HeartbeatReportsPropertiesUntilAcceptedThenKeepsAlive) {
  Fixture f;
  // The first two property reports are refused and the third is accepted; the keep-alive calls may
  // start after that one.
  f.channel->failCalls[std::string(agent::kReportInstancePropertiesMethod)] = 2;
  auto o = f.options();
  o.heartbeatPeriodNs = 5'000'000;
  o.authentication = "secret";
  o.layer = "FAAS";
  o.instanceProperties = [] { return agent::KeyValues{{"hostname", "h"}, {"OS Name", "linux"}}; };
  agent::Reporter reporter(o, "svc", "inst", std::nullopt);
  ASSERT_TRUE(f.channel->waitFor([&] {
    int n = 0;
    for (auto& c : f.channel->calls) n += c.method == agent::kKeepAliveMethod;
    return n >= 3;
  }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  std::vector<std::string> order;
  for (auto& c : f.channel->calls)
    order.push_back(c.method == agent::kKeepAliveMethod ? "ping" : "props");
  // Three property reports and the three keep-alives waited for make at least six calls. Comparing
  // the first five is enough to show where the one kind gives way to the other.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"props", "props", "props", "ping", "ping"}));
  skywalking::v3::InstanceProperties props;
  props.ParseFromString(f.channel->calls[0].request);
  EXPECT_EQ(props.service(), "svc");
  EXPECT_EQ(props.serviceinstance(), "inst");
  EXPECT_EQ(props.layer(), "FAAS");
  ASSERT_EQ(props.properties_size(), 2);
  EXPECT_EQ(props.properties(1).key(), "OS Name");
  for (auto& c : f.channel->calls) {
    ASSERT_EQ(c.metadata.size(), 1u);
    EXPECT_EQ(c.metadata[0].first, "authentication");
  }
}

TEST(Reporter, DiscoveryAsksWithTheLastIdAndNeverCarriesAuthentication) {
  Fixture f;
  skywalking::v3::Commands answer;
  auto* cmd = answer.add_commands();
  cmd->set_command("ConfigurationDiscoveryCommand");
  f.channel->answers[std::string(agent::kFetchConfigurationsMethod)] = answer.SerializeAsString();
  auto o = f.options();
  o.discoveryIntervalNs = 2'000'000;
  o.authentication = "secret";
  // Atomic because the handler runs on a thread of the reporter while the test reads the count.
  std::atomic<int> handled{0};
  agent::ConfigurationHandler handler{[] { return std::string("id-7"); },
                                      [&](const skywalking::v3::Commands& c) {
                                        if (c.commands_size() == 1) ++handled;
                                      }};
  agent::Reporter reporter(o, "svc", "inst", handler);
  // A call is recorded before its answer reaches the handler, so after one call handled could
  // still be 0. The second call shows that the first round is over.
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->calls.size() >= 2; }));
  std::lock_guard<std::mutex> g(f.channel->mu);
  // Authentication is set in the options above, but this request has to go out without it.
  EXPECT_TRUE(f.channel->calls[0].metadata.empty());
  skywalking::v3::ConfigurationSyncRequest req;
  req.ParseFromString(f.channel->calls[0].request);
  EXPECT_EQ(req.service(), "svc");
  EXPECT_EQ(req.uuid(), "id-7");
  EXPECT_GE(handled.load(), 1);
}

TEST(Reporter, BackgroundThreadsEndOnceTheConnectionIsShutDown) {
  Fixture f;
  auto o = f.options();
  o.heartbeatPeriodNs = 1'000'000;
  o.discoveryIntervalNs = 1'000'000;
  agent::Reporter reporter(o, "svc", "inst",
                           agent::ConfigurationHandler{[] { return std::string(); }, [](auto&) {}});
  ASSERT_TRUE(
      f.channel->waitFor([&] { return f.channel->opens == 1 && f.channel->calls.size() > 4; }));
  reporter.close();
  ASSERT_TRUE(f.channel->waitFor([&] { return f.channel->shutdown; }));
  // Gives a call already under way at the shutdown time to be recorded before the count is taken.
  std::this_thread::sleep_for(20ms);
  size_t calls;
  {
    std::lock_guard<std::mutex> g(f.channel->mu);
    calls = f.channel->calls.size();
  }
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> g(f.channel->mu);
  // The fake goes on recording calls after close(), so a steady count over 50 ms, some fifty
  // periods of 1 ms, means that the threads stopped by themselves.
  EXPECT_EQ(f.channel->calls.size(), calls);
}

// Destroying the reporter ends every wait of its threads at once, the hour-long ones included,
// and joins them: a test that hung here would show a thread left behind.
TEST(Reporter, DestructionEndsEveryWaitAndJoinsTheThreads) {
  Fixture f;
  f.channel->failOpens = 1000000;
  auto o = f.options();
  o.reopenPause = 1h;
  // One hour in nanoseconds, as is the discovery interval below.
  o.heartbeatPeriodNs = 3'600'000'000'000;
  o.discoveryIntervalNs = 3'600'000'000'000;
  {
    agent::Reporter reporter(
        o, "svc", "inst", agent::ConfigurationHandler{[] { return std::string(); }, [](auto&) {}});
    // Waits in the queue because no stream opens; destruction gives it up, hence the 0 writes at
    // the end.
    reporter.send({span("queued")});
    ASSERT_TRUE(
        f.channel->waitFor([&] { return f.channel->opens == 1 && f.channel->calls.size() == 3; }));
  }
  // Reached once the reporter's destructor has returned. Three calls came before the first
  // hour-long waits, and the same number now shows that ending those waits caused no further call.
  std::lock_guard<std::mutex> g(f.channel->mu);
  EXPECT_TRUE(f.channel->shutdown);
  EXPECT_EQ(f.channel->calls.size(), 3u);
  EXPECT_EQ(f.channel->writes, 0);
}

}  // namespace
