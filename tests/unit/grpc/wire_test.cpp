// What our client puts on the wire, and how it meets a server that misbehaves; the server side
// is written by hand, frame by frame.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <regex>

#include <cstring>
#include <thread>

#include "agent/grpc/call.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/framing.h"
#include "raw_peer.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;
using rawpeer::Connection;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

// The decoder is a temporary that remembers nothing between calls. HPACK blocks can refer to
// entries set up by earlier blocks on the same connection, so pass only the first block of a
// connection.
Fields decodeHeaders(const std::string& block) {
  return rawpeer::HeaderDecoder().decode(block);
}

using rawpeer::u32;

// A client must send the 24-byte preface and then a SETTINGS frame. An empty one is just its
// 9-byte frame header: length 0, type 4, no flags, stream 0. The peer therefore reads 33 bytes and
// sends nothing back.
TEST(Wire, FirstBytesArePrefaceThenAnEmptySettingsFrame) {
  std::string first;
  // Guards first, which the peer's handler writes and the test body reads. Both are declared
  // before the peer and so are destroyed after it.
  std::mutex mu;
  rawpeer::Listener peer([&](Connection& c) {
    std::string bytes = c.read(24 + 9, 3s);
    std::lock_guard lock(mu);
    first = bytes;
  });
  auto channel = Channel::create(peer.address());
  ASSERT_TRUE(channel.ok());
  // Polls for up to 3 seconds, as long as the peer's own read may take. The lock is released
  // before each sleep so that the handler can store its bytes.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (!first.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  // The explicit length 9 is needed because the frame header starts with a zero byte, which would
  // end a plain C string at once.
  EXPECT_EQ(first, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                       std::string("\0\0\0\x04\0\0\0\0\0", 9));
}

// Captures the first HEADERS and DATA frames of a real call, answers the call properly, and then
// compares what was captured with the full expected list.
TEST(Wire, RequestHeadersAreExactlyOurs) {
  Fields fields;
  std::string firstMessage;
  std::mutex mu;
  rawpeer::Listener peer([&](Connection& c) {
    if (!rawpeer::handshake(c)) return;
    Connection::Frame frame;
    if (!c.readUntilFrame(kHeaders, &frame)) return;
    Fields decoded = decodeHeaders(frame.payload);
    Connection::Frame data;
    c.readUntilFrame(kData, &data);
    {
      // Stored before the answer is written, so that the values are in place once unaryCall has
      // returned successfully.
      std::lock_guard lock(mu);
      fields = decoded;
      firstMessage = data.payload;
    }
    // A complete gRPC answer in one write: response headers, one framed message, then trailers
    // with END_STREAM that carry the status.
    c.write(rawpeer::frame(
                kHeaders, kEndHeaders, frame.stream,
                rawpeer::headerBlock({{":status", "200"}, {"content-type", "application/grpc"}})) +
            rawpeer::frame(kData, 0, frame.stream, rawpeer::grpcMessage("answer")) +
            rawpeer::frame(kHeaders, kEndHeaders | kEndStream, frame.stream,
                           rawpeer::headerBlock({{"grpc-status", "0"}})));
    // Keeps the handler from returning at once, which would end the connection while the client
    // may still be reading the answer.
    c.read(1 << 20, 500ms);
  });
  // Uses the dns scheme to show that only the bare address reaches :authority.
  auto channel = Channel::create("dns:///" + peer.address());
  ASSERT_TRUE(channel.ok());
  std::string answer;
  Status status = (*channel)->unaryCall("/skywalking.v3.ManagementService/keepAlive", "ping",
                                        {{"authentication", "token"}, {"x-extra", "1"}}, &answer);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(answer, "answer");
  std::lock_guard lock(mu);
  // The order counts, since the vectors are compared element by element: pseudo-headers come
  // first, as HTTP/2 demands, then the fixed fields, then the caller's metadata in the order
  // given.
  Fields expected = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/skywalking.v3.ManagementService/keepAlive"},
      {":authority", peer.address()},
      {"content-type", "application/grpc"},
      {"user-agent", "tarnweave-grpc/1.0"},
      {"te", "trailers"},
      {"authentication", "token"},
      {"x-extra", "1"},
  };
  EXPECT_EQ(fields, expected);
  // Only the payload of the first DATA frame was kept, so the length prefix and the message must
  // arrive together in that one frame.
  EXPECT_EQ(firstMessage, rawpeer::grpcMessage("ping"));
}

// A server that completes the handshake, waits for the first request and answers it with
// `reply` (the stream id is 1).
struct Script {
  std::string name;
  std::string reply;
  // When true, the handler returns right after the reply, which closes the connection. When false
  // it stays open, so the reply alone must end the call.
  bool closeAfter = false;
  StatusCode code;
  std::string message;  // a part of the call's error text
  // The state the channel must settle in once the call has ended.
  ConnectivityState after;
};

// Each row is a reply that goes wrong in its own way, with the status code, a piece of the message
// and the channel state it must lead to. Faults limited to one stream leave the channel kReady;
// those that cost the connection leave it kIdle.
TEST(Wire, MisbehavingServersEndTheCallWithAnError) {
  // Builds a HEADERS frame on stream 1 that is complete in itself. Pass kEndStream in flags to
  // make it the last frame of the answer.
  auto headers = [](uint8_t flags, const Fields& fields) {
    return rawpeer::frame(kHeaders, kEndHeaders | flags, 1, rawpeer::headerBlock(fields));
  };
  const Fields ok200 = {{":status", "200"}, {"content-type", "application/grpc"}};
  // 800 fields with values of 100 bytes come to 80,000 bytes before names are counted, which is
  // over the 65,536 limit that the header flood row expects to hit.
  Fields manyFields = ok200;
  for (int i = 0; i < 800; ++i)
    manyFields.emplace_back("x-" + std::to_string(i), std::string(100, 'v'));
  // Some rows depend on exact bytes. The first GOAWAY gives 0 as the last stream, so stream 1
  // counts as unprocessed. The compressed message has flag byte 1, then length 1 and one byte of
  // data. The oversized one sends only a prefix: length bytes 10 00 00 00 in hex are 268,435,456,
  // so the refusal has to come before any body arrives. The pushed stream uses frame type 5,
  // PUSH_PROMISE, and the call must still get its own answer afterwards.
  const Script scripts[] = {
      {"trailers-only answer",
       headers(kEndStream, {{":status", "200"},
                            {"content-type", "application/grpc"},
                            {"grpc-status", "5"},
                            {"grpc-message", "no%20such%20thing"}}),
       false, StatusCode::kNotFound, "no such thing", ConnectivityState::kReady},
      {"HTTP status 404", headers(kEndStream, {{":status", "404"}, {"content-type", "text/html"}}),
       false, StatusCode::kUnimplemented, "unexpected HTTP status code received from server: 404",
       ConnectivityState::kReady},
      {"HTTP status 503 with a body",
       headers(0, {{":status", "503"}}) + rawpeer::frame(kData, kEndStream, 1, "busy"), false,
       StatusCode::kUnavailable, "unexpected HTTP status code received from server: 503",
       ConnectivityState::kReady},
      {"no trailers",
       headers(0, ok200) + rawpeer::frame(kData, kEndStream, 1, rawpeer::grpcMessage("x")), false,
       StatusCode::kInternal, "without a gRPC status", ConnectivityState::kReady},
      {"malformed grpc-status", headers(kEndStream, {{":status", "200"}, {"grpc-status", "zero"}}),
       false, StatusCode::kUnknown, "malformed grpc-status \"zero\"", ConnectivityState::kReady},
      {"RST_STREAM REFUSED_STREAM", rawpeer::frame(kRstStream, 0, 1, u32(7)), false,
       StatusCode::kUnavailable, "stream terminated by RST_STREAM with error code: REFUSED_STREAM",
       ConnectivityState::kReady},
      {"RST_STREAM CANCEL", rawpeer::frame(kRstStream, 0, 1, u32(8)), false, StatusCode::kCancelled,
       "RST_STREAM with error code: CANCEL", ConnectivityState::kReady},
      {"RST_STREAM ENHANCE_YOUR_CALM", rawpeer::frame(kRstStream, 0, 1, u32(11)), false,
       StatusCode::kResourceExhausted, "ENHANCE_YOUR_CALM", ConnectivityState::kReady},
      {"GOAWAY before the stream", rawpeer::frame(kGoaway, 0, 0, u32(0) + u32(0) + "maintenance"),
       false, StatusCode::kUnavailable,
       "the server sent GOAWAY with error code NO_ERROR and debug data \"maintenance\"",
       ConnectivityState::kIdle},
      {"GOAWAY then the connection closes", rawpeer::frame(kGoaway, 0, 0, u32(1) + u32(2)), true,
       StatusCode::kUnavailable, "GOAWAY with error code INTERNAL_ERROR", ConnectivityState::kIdle},
      {"connection closed mid-call", headers(0, ok200), true, StatusCode::kUnavailable,
       "the server closed the connection", ConnectivityState::kIdle},
      {"DATA on stream 0", rawpeer::frame(kData, 0, 0, "garbage"), false, StatusCode::kUnavailable,
       "broke the HTTP/2 protocol", ConnectivityState::kIdle},
      {"random bytes", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), false,
       StatusCode::kUnavailable, "connection error", ConnectivityState::kIdle},
      {"compressed message",
       headers(0, ok200) + rawpeer::frame(kData, 0, 1, std::string("\x01\0\0\0\x01x", 6)), false,
       StatusCode::kInternal, "compressed", ConnectivityState::kReady},
      {"two answers to a unary call",
       headers(0, ok200) + rawpeer::frame(kData, 0, 1, rawpeer::grpcMessage("a")) +
           rawpeer::frame(kData, 0, 1, rawpeer::grpcMessage("b")) +
           headers(kEndStream, {{"grpc-status", "0"}}),
       false, StatusCode::kInternal, "the server sent 2 answers where one was expected",
       ConnectivityState::kReady},
      {"a pushed stream",
       rawpeer::frame(5, kEndHeaders, 1,
                      u32(2) + rawpeer::headerBlock({{":method", "GET"},
                                                     {":scheme", "http"},
                                                     {":authority", "collector"},
                                                     {":path", "/pushed"}})) +
           headers(kEndStream,
                   {{":status", "200"}, {"grpc-status", "3"}, {"grpc-message", "after the push"}}),
       false, StatusCode::kInvalidArgument, "after the push", ConnectivityState::kReady},
      {"one huge header field",
       rawpeer::headerFrames(
           1, 0, rawpeer::headerBlock({{":status", "200"}, {"x-flood", std::string(200000, 'f')}})),
       false, StatusCode::kUnavailable, "COMPRESSION_ERROR", ConnectivityState::kIdle},
      {"header flood", rawpeer::headerFrames(1, 0, rawpeer::headerBlock(manyFields)), false,
       StatusCode::kInternal, "the server sent more than 65536 bytes of headers",
       ConnectivityState::kReady},
      {"oversized message",
       headers(0, ok200) + rawpeer::frame(kData, 0, 1, std::string("\0\x10\0\0\0", 5)), false,
       StatusCode::kResourceExhausted, "received message larger than max (268435456 vs. 4194304)",
       ConnectivityState::kReady},
  };
  // Every script gets its own peer and channel. The replies are written for stream 1, the first
  // stream a client opens, so a shared connection would not match them.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    rawpeer::Listener peer([&](Connection& c) {
      if (!rawpeer::handshake(c)) return;
      Connection::Frame frame;
      // Waits for the request's HEADERS, because a reply on stream 1 before the client has opened
      // it would itself be a protocol error.
      if (!c.readUntilFrame(kHeaders, &frame)) return;
      c.write(script.reply);
      if (script.closeAfter) return;
      c.read(1 << 20, 5s);  // until the channel goes away
    });
    auto channel = Channel::create(peer.address());
    ASSERT_TRUE(channel.ok());
    std::string answer;
    Status status = (*channel)->unaryCall("/m/x", "", {}, &answer);
    EXPECT_EQ(status.code, script.code) << status.text();
    // Looks for a part of the text only, so wording around it may vary between rows.
    EXPECT_NE(status.message.find(script.message), std::string::npos) << status.message;
    // The call may return before the channel has changed state, so the test allows about half a
    // second for it to settle.
    for (int i = 0; i < 100 && (*channel)->state() != script.after; ++i)
      std::this_thread::sleep_for(5ms);
    // Compares names instead of enum values so that a failure prints something readable.
    EXPECT_EQ(stateName((*channel)->state()), stateName(script.after));
  }
}

// The server must open with a SETTINGS frame. The rows send HTTP/1.1 text, a HEADERS frame in its
// place, and a SETTINGS frame of 3 bytes, although its payload must be a multiple of 6.
TEST(Wire, AServerThatBreaksTheHandshakeFailsTheAttempt) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n", "connection error"},
      {rawpeer::frame(kHeaders, kEndHeaders, 1, ""), "expected SETTINGS"},
      {rawpeer::frame(kSettings, 0, 0, "abc"), "connection error"},
  };
  for (const auto& [bytes, message] : cases) {
    rawpeer::Listener peer([&](Connection& c) {
      // Takes just the 24 bytes of the preface before sending the bad bytes.
      c.read(24);
      c.write(bytes);
      c.read(1 << 20, 500ms);
    });
    auto channel = Channel::create(peer.address());
    std::string answer;
    Status status = (*channel)->unaryCall("/m/x", "", {}, &answer);
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_NE(status.message.find(message), std::string::npos) << status.message;
    // Read without polling, so the state must already be set when the call returns. A connection
    // that never got through its handshake leaves kTransientFailure, where the lost connections in
    // the test above leave kIdle.
    EXPECT_EQ((*channel)->state(), ConnectivityState::kTransientFailure);
  }
}

TEST(Wire, ResetStreamEndsOnlyItsCall) {
  // The server refuses the stream after some messages; the next stream works.
  std::atomic<int> streams{0};
  // The handler stays in its loop after the reset, ready to serve further streams. The counter
  // lives outside it, so only the first stream of the whole test is reset.
  rawpeer::Listener peer([&](Connection& c) {
    if (!rawpeer::handshake(c)) return;
    Connection::Frame frame;
    while (c.readFrame(&frame, 3s)) {
      // Other frames, such as the DATA of the stream's messages, are skipped.
      if (frame.type != kHeaders) continue;
      if (++streams == 1) {
        c.write(rawpeer::frame(kRstStream, 0, frame.stream, u32(2)));
      } else {
        // An OK status with no message at all, sent as a single HEADERS frame that ends the
        // stream.
        c.write(rawpeer::frame(kHeaders, kEndHeaders | kEndStream, frame.stream,
                               rawpeer::headerBlock({{":status", "200"}, {"grpc-status", "0"}})));
      }
    }
  });
  auto channel = Channel::create(peer.address());
  std::unique_ptr<ClientStream> stream;
  Status opened = (*channel)->openClientStream("/m/s", {}, &stream);
  ASSERT_TRUE(opened.ok()) << opened.text();
  Status write;
  // Writes succeed until the reset has reached the client, so the loop goes on until one fails,
  // for at least a second at 500 rounds of 2 ms.
  for (int i = 0; i < 500 && write.ok(); ++i) {
    write = stream->write("segment");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(write.code, StatusCode::kUnavailable);
  // A message accepted just before the reset may not have gone out; the failure counts it.
  static const std::regex text(
      "stream terminated by RST_STREAM with error code: INTERNAL_ERROR"
      "( \\(1 accepted message was not sent\\))?");
  EXPECT_TRUE(std::regex_match(write.message, text)) << write.message;
  // Starts as true so that the last check of the test can pass only if a call has set it to false.
  bool received = true;
  // Closing a stream that has already failed reports the failure again instead of hiding it.
  EXPECT_EQ(stream->closeAndReceive(nullptr, &received).code, StatusCode::kUnavailable);

  // The reset must not have spoiled the channel: a second stream opened on it ends with OK.
  std::unique_ptr<ClientStream> next;
  opened = (*channel)->openClientStream("/m/s", {}, &next);
  ASSERT_TRUE(opened.ok()) << opened.text();
  Status end = next->closeAndReceive(nullptr, &received);
  EXPECT_TRUE(end.ok()) << end.text();
  EXPECT_FALSE(received);
}

TEST(Wire, AStalledServerHoldsTheWriterUpBeyondTheStreamBuffer) {
  // The server never opens its flow-control window: the stream's small buffer fills, then write
  // waits; the failure names the accepted messages that never left.
  std::atomic<bool> release{false};
  // Reads whatever arrives but sends no WINDOW_UPDATE, so the client may never send more than the
  // initial window.
  rawpeer::Listener peer([&](Connection& c) {
    if (!rawpeer::handshake(c)) return;
    while (!release) c.read(1 << 20, 50ms);
    c.close();
  });
  auto channel = Channel::create(peer.address());
  std::unique_ptr<ClientStream> stream;
  ASSERT_TRUE((*channel)->openClientStream("/m/s", {}, &stream).ok());
  const std::string message(1024, 'm');
  // What one message takes up in the stream: 1024 bytes plus the gRPC prefix of 5, so 1029.
  const size_t framed = message.size() + kMessagePrefixLength;
  std::atomic<size_t> written{0};
  Status failed;
  // Writes on its own thread because the write that finds the buffer full blocks. The loop ends
  // only on an error, and failed is a plain variable that the main thread may read only after the
  // join.
  std::thread writer([&] {
    for (;;) {
      failed = stream->write(message);
      if (!failed.ok()) return;
      ++written;
    }
  });
  std::this_thread::sleep_for(500ms);
  size_t stalledAt = written.load();
  // The initial window of 65,535 bytes goes out; the buffer takes the rest.
  size_t passed = 65535 / framed, buffered = kStreamBufferBytes / framed;
  // One message of slack either way, because both divisions drop a remainder. EXPECT is used
  // rather than ASSERT, since returning early would destroy a thread that has not been joined and
  // end the program.
  EXPECT_GE(stalledAt, passed + buffered - 1);
  EXPECT_LE(stalledAt, passed + buffered + 1);
  // No progress for another 200 ms shows that the writer is blocked and not just slow.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(written.load(), stalledAt);
  // Must come before the join: until the peer closes the connection, the writer has no error to
  // stop on.
  release = true;
  writer.join();  // the closed connection releases the writer with an error
  EXPECT_EQ(failed.code, StatusCode::kUnavailable);
  std::smatch notSent;
  static const std::regex count(R"(.* \((\d+) accepted messages were not sent\)$)");
  // The match refers to positions inside failed.message, so failed must stay unchanged until the
  // number has been read out of it.
  ASSERT_TRUE(std::regex_match(failed.message, notSent, count)) << failed.message;
  // Every accepted message that did not fit the window, but none of those that went out.
  EXPECT_EQ(std::stoul(notSent[1]), stalledAt - passed) << failed.message;
  // The count is given once.
  bool received = false;
  Status closed = stream->closeAndReceive(nullptr, &received);
  EXPECT_EQ(closed.code, StatusCode::kUnavailable);
  EXPECT_EQ(closed.message.find("not sent"), std::string::npos) << closed.message;
}

}  // namespace
}  // namespace agent::grpc
