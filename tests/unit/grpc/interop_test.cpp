// Our client against the gRPC C++ test collector.
#include <gtest/gtest.h>

#include <regex>

#include <thread>

#include "agent/grpc/channel.h"
#include "test_collector.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;
using collector::Answer;
using collector::TestCollector;

// The index goes into both ids and the start time, so tests can check order and loss by trace id.
// The parent id of -1 marks a root span; the span id is left at its default of 0.
skywalking::v3::SegmentObject segment(int i) {
  skywalking::v3::SegmentObject s;
  s.set_traceid("trace-" + std::to_string(i));
  s.set_tracesegmentid("segment-" + std::to_string(i));
  s.set_service("testservice");
  s.set_serviceinstance("instance@10.0.0.1");
  auto* span = s.add_spans();
  span->set_parentspanid(-1);
  span->set_operationname("/POST/extension/invoke");
  span->set_starttime(1700000000000 + i);
  return s;
}

// Each test gets its own collector and channel, so recorded calls and configured answers do not
// leak between tests. A failed assertion here makes gtest skip the test body, which may therefore
// use both pointers unchecked. The channel is declared last so that the fixture lets go of it
// before the collector is destroyed.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_ = TestCollector::start();
    ASSERT_TRUE(collector_);
    auto channel = Channel::create(collector_->address());
    ASSERT_TRUE(channel.ok());
    channel_ = *channel;
  }
  std::unique_ptr<TestCollector> collector_;
  std::shared_ptr<Channel> channel_;
};

TEST_F(Interop, UnaryCallsCarryTheirMetadataAndOurHeaders) {
  skywalking::v3::InstanceProperties properties;
  properties.set_service("testservice");
  properties.set_serviceinstance("instance");
  // The old text proves that a successful call overwrites the answer even when the reply
  // serializes to zero bytes.
  std::string answer = "stale";
  Status status =
      channel_->unaryCall(collector::kReportPropertiesMethod, properties.SerializeAsString(),
                          {{"authentication", "secret token"}}, &answer);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(answer, "");  // an empty Commands

  skywalking::v3::Commands commands;
  auto* command = commands.add_commands();
  command->set_command("ConfigurationDiscoveryCommand");
  auto* arg = command->add_args();
  arg->set_key("agent.sample_rate");
  arg->set_value("5000");
  // The reply has to be configured before the call that is to receive it.
  collector_->setCommands(collector::kFetchConfigurationsMethod, commands);
  skywalking::v3::ConfigurationSyncRequest request;
  request.set_service("testservice");
  status = channel_->unaryCall(collector::kFetchConfigurationsMethod, request.SerializeAsString(),
                               {}, &answer);
  ASSERT_TRUE(status.ok()) << status.text();
  skywalking::v3::Commands received;
  ASSERT_TRUE(received.ParseFromString(answer));
  ASSERT_EQ(received.commands_size(), 1);
  EXPECT_EQ(received.commands(0).command(), "ConfigurationDiscoveryCommand");
  EXPECT_EQ(received.commands(0).args(0).value(), "5000");

  auto calls = collector_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The calls ran one after the other, so the order is known. The second passed no metadata, and
  // its empty value shows that the first call's token was not kept on the channel.
  EXPECT_EQ(calls[0].value("authentication"), "secret token");
  EXPECT_EQ(calls[1].value("authentication"), "");
  for (const auto& call : calls) {
    EXPECT_EQ(call.value("user-agent"), "tarnweave-grpc/1.0");
    EXPECT_EQ(call.value("grpc-encoding"), "");
    EXPECT_EQ(call.value(":authority"), "");  // pseudo-headers are not metadata
  }
  ASSERT_EQ(collector_->instanceProperties().size(), 1u);
  EXPECT_EQ(collector_->instanceProperties()[0].serviceinstance(), "instance");
  EXPECT_EQ(collector_->configurationRequests()[0].service(), "testservice");
}

// Sends 5000 segments through a single stream, then half-closes it and reads the one reply. The
// collector must have seen one call only, with the segments in the order they were written.
TEST_F(Interop, OneStreamCarriesManyMessagesThenTheAnswer) {
  std::unique_ptr<ClientStream> stream;
  Status status =
      channel_->openClientStream(collector::kCollectMethod, {{"authentication", "a"}}, &stream);
  ASSERT_TRUE(status.ok()) << status.text();
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(stream->write(segment(i).SerializeAsString()).ok());
  skywalking::v3::Commands commands;
  commands.add_commands()->set_command("Noop");
  // The reply is set while the stream is still open, before closeAndReceive ends the request side
  // and waits for it.
  collector_->setCommands(collector::kCollectMethod, commands);
  std::string answer;
  bool received = false;
  status = stream->closeAndReceive(&answer, &received);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_TRUE(received);
  skywalking::v3::Commands parsed;
  ASSERT_TRUE(parsed.ParseFromString(answer));
  EXPECT_EQ(parsed.commands(0).command(), "Noop");

  auto calls = collector_->calls(collector::kCollectMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].halfClosed);
  EXPECT_EQ(calls[0].value("authentication"), "a");
  auto segments = collector_->segments();
  ASSERT_EQ(segments.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(segments[i].traceid(), "trace-" + std::to_string(i));
}

// Each status is returned once to a client stream and once to a unary call, and both must report
// the same code and message. gRPC percent-encodes the message on the wire, so the percent sign and
// the line end check that it is decoded correctly.
TEST_F(Interop, ServerStatusesReachTheCaller) {
  struct Case {
    Answer answer;
    StatusCode code;
    std::string message;
  } cases[] = {
      {Answer::error(7, "not allowed here"), StatusCode::kPermissionDenied, "not allowed here"},
      {Answer::error(14, "collector busy: 100% full"), StatusCode::kUnavailable,
       "collector busy: 100% full"},
      {Answer::error(3, "bad\nsegment"), StatusCode::kInvalidArgument, "bad\nsegment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    collector_->setAnswer(collector::kCollectMethod, c.answer);
    collector_->setAnswer(collector::kKeepAliveMethod, c.answer);
    std::unique_ptr<ClientStream> stream;
    ASSERT_TRUE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
    ASSERT_TRUE(stream->write(segment(1).SerializeAsString()).ok());
    std::string answer;
    // Starting from true shows that closeAndReceive clears the flag when no message came.
    bool received = true;
    Status status = stream->closeAndReceive(&answer, &received);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_FALSE(received);

    Status unary = channel_->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
    EXPECT_EQ(unary.code, c.code);
    EXPECT_EQ(unary.message, c.message);
  }
  // An error status ends its call, not the connection that carried it.
  EXPECT_EQ(channel_->state(), ConnectivityState::kReady);
}

// The collector ends the call after the third message, while the client still has its side open.
// Later writes must then fail with the server's status rather than with a general stream error.
TEST_F(Interop, StreamEndedMidwayFailsLaterWritesAndReportsTheStatus) {
  Answer answer = Answer::error(8, "quota exceeded");
  answer.afterMessages = 3;
  collector_->setAnswer(collector::kCollectMethod, answer);
  std::unique_ptr<ClientStream> stream;
  ASSERT_TRUE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->write(segment(i).SerializeAsString()).ok());
  // This only proves that the collector has ended the call. The client may not have read the
  // status yet, so the loop below keeps writing for up to about 2 seconds, 200 tries of 10 ms,
  // until a write fails.
  ASSERT_TRUE(collector_->waitForEndedCalls(collector::kCollectMethod, 1));
  Status write;
  for (int i = 0; i < 200 && write.ok(); ++i) {
    write = stream->write(segment(i).SerializeAsString());
    if (write.ok()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(write.code, StatusCode::kResourceExhausted);
  // A message accepted before the end was seen did not go out; the failure counts it.
  static const std::regex text("quota exceeded( \\(1 accepted message was not sent\\))?");
  EXPECT_TRUE(std::regex_match(write.message, text)) << write.message;
  bool received = true;
  // The final status is the server's own, without the count of unsent messages that a failed write
  // may add. A null answer pointer is allowed when the caller does not want the reply.
  Status status = stream->closeAndReceive(nullptr, &received);
  EXPECT_EQ(status.text(), "rpc error: code = ResourceExhausted desc = quota exceeded");
}

// With an OK status and no reply message, the stream succeeds, reports nothing received and leaves
// the caller's answer as it was.
TEST_F(Interop, CleanEndWithoutAnAnswerIsNotAnError) {
  collector_->setAnswer(collector::kCollectMethod, Answer::emptyEnd());
  std::unique_ptr<ClientStream> stream;
  ASSERT_TRUE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
  ASSERT_TRUE(stream->write(segment(1).SerializeAsString()).ok());
  bool received = true;
  std::string answer = "untouched";
  Status status = stream->closeAndReceive(&answer, &received);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_FALSE(received);
  EXPECT_EQ(answer, "untouched");

  // For a unary call a missing answer is an error.
  collector_->setAnswer(collector::kKeepAliveMethod, Answer::emptyEnd());
  Status unary = channel_->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  EXPECT_EQ(unary.code, StatusCode::kInternal);
}

// The value alone is 4194304 bytes, so the tags and lengths around it push the whole message over
// the receive limit. The failure must stay with this call and leave the connection ready.
TEST_F(Interop, AnswerAboveTheReceiveLimitFailsOnlyItsCall) {
  skywalking::v3::Commands big;
  auto* arg = big.add_commands()->add_args();
  arg->set_value(std::string(4194304, 'x'));
  collector_->setCommands(collector::kFetchConfigurationsMethod, big);
  std::string answer;
  Status status = channel_->unaryCall(collector::kFetchConfigurationsMethod, "", {}, &answer);
  EXPECT_EQ(status.code, StatusCode::kResourceExhausted);
  EXPECT_NE(status.message.find("vs. 4194304"), std::string::npos) << status.message;

  // Just below the limit passes, and the connection is still fine.
  arg->set_value(std::string(4194304 - 16, 'x'));
  collector_->setCommands(collector::kFetchConfigurationsMethod, big);
  // The value is now 4194288 bytes, and the 16 bytes saved have to hold the tags and lengths of
  // the three nested fields. This assertion confirms that they do, so the next call really tests a
  // message within the limit.
  ASSERT_GE(4194304u, big.ByteSizeLong());
  status = channel_->unaryCall(collector::kFetchConfigurationsMethod, "", {}, &answer);
  EXPECT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(answer.size(), big.ByteSizeLong());
  EXPECT_EQ(channel_->state(), ConnectivityState::kReady);
}

// Four threads make 50 unary calls each while this thread writes 2000 segments to an open stream
// on the same channel. Nothing may fail, and the collector must end up with exactly 200 pings and
// 2000 segments.
TEST_F(Interop, ConcurrentCallersShareTheConnection) {
  std::unique_ptr<ClientStream> stream;
  ASSERT_TRUE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string answer;
        // Failures are counted and checked after the join, because a fatal gtest assertion here
        // would only leave the lambda, not the test.
        if (!channel_->unaryCall(collector::kKeepAliveMethod, "", {}, &answer).ok()) ++failures;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(stream->write(segment(i).SerializeAsString()).ok());
  for (auto& caller : callers) caller.join();
  bool received = false;
  EXPECT_TRUE(stream->closeAndReceive(nullptr, &received).ok());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(collector_->segments().size(), 2000u);
  EXPECT_EQ(collector_->keepAlives().size(), 200u);
}

// An unknown method is refused by the server, while a line break in a metadata value is refused
// before the call reaches the collector, as the empty call list at the end shows.
TEST_F(Interop, UnknownMethodAndInvalidMetadataFailTheCall) {
  std::string answer;
  Status status = channel_->unaryCall("/skywalking.v3.Nope/nothing", "", {}, &answer);
  EXPECT_EQ(status.code, StatusCode::kUnimplemented);
  status =
      channel_->unaryCall(collector::kKeepAliveMethod, "", {{"authentication", "a\r\nb"}}, &answer);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(collector_->calls(collector::kKeepAliveMethod).size(), 0u);
}

// Closing the channel must fail a call that is still waiting, and afterwards new calls, new
// streams and a second close must fail as well.
TEST_F(Interop, CloseFailsCallsInFlightAndEndsForGood) {
  // The two-second delay keeps the call unanswered long enough for close to find it in flight.
  collector_->setAnswer(collector::kKeepAliveMethod, Answer::commands(2s));
  Status inFlight;
  std::thread caller([&] {
    std::string answer;
    inFlight = channel_->unaryCall(collector::kKeepAliveMethod, "", {}, &answer);
  });
  // Closing before the collector has seen the call would test a call that never started, not one
  // in flight.
  ASSERT_TRUE(collector_->waitForCalls(collector::kKeepAliveMethod, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(channel_->close().ok());
  // The plain Status is written by the other thread, so it may be read only after the join.
  caller.join();
  EXPECT_FALSE(inFlight.ok());
  EXPECT_EQ(channel_->state(), ConnectivityState::kShutdown);
  std::string answer;
  EXPECT_FALSE(channel_->unaryCall(collector::kKeepAliveMethod, "", {}, &answer).ok());
  std::unique_ptr<ClientStream> stream;
  EXPECT_FALSE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
  EXPECT_FALSE(stream);
  EXPECT_FALSE(channel_->close().ok());
  // Shutdown is final: more than a second later the state must not have changed, as it would if a
  // reconnect were still pending.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(channel_->state(), ConnectivityState::kShutdown);
}

}  // namespace
}  // namespace agent::grpc

namespace agent::grpc {
namespace {

// Checks the exact line the collector prints for a segment and for a ping.
TEST_F(Interop, CollectorPrintsOneLinePerMessage) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The printer is called from outside the test's own code, so the mutex guards the lines both
  // here and where they are read below.
  collector_->setPrinter([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  std::unique_ptr<ClientStream> stream;
  ASSERT_TRUE(channel_->openClientStream(collector::kCollectMethod, {}, &stream).ok());
  ASSERT_TRUE(stream->write(segment(7).SerializeAsString()).ok());
  bool received = false;
  ASSERT_TRUE(stream->closeAndReceive(nullptr, &received).ok());
  skywalking::v3::InstancePingPkg ping;
  ping.set_service("testservice");
  ping.set_serviceinstance("instance");
  std::string answer;
  ASSERT_TRUE(
      channel_->unaryCall(collector::kKeepAliveMethod, ping.SerializeAsString(), {}, &answer).ok());
  std::lock_guard lock(mu);
  // The stream finished before the ping was sent, so the segment's line comes first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "collect: segment traceId=trace-7 traceSegmentId=segment-7 service=testservice "
      "serviceInstance=instance@10.0.0.1 spans=1 [spanId=0 operationName=/POST/extension/invoke "
      "isError=false refs=0 tags={}]");
  // The ping sets no layer, so the line ends right after the equals sign.
  EXPECT_EQ(lines[1], "keepAlive: service=testservice serviceInstance=instance layer=");
}

}  // namespace
}  // namespace agent::grpc
