/*
 * Checks the gRPC message framing in both directions, together with the texts for statuses and
 * connection states. Messages framed by appendFramedMessage are fed to a MessageReader in pieces,
 * which must count them, keep the first and tell whether one is unfinished.
 */
#include "agent/grpc/framing.h"

#include <gtest/gtest.h>

#include "agent/grpc/channel.h"

namespace agent::grpc {
namespace {

std::string framed(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) appendFramedMessage(out, m);
  return out;
}

// 258 is 0x0102, so the prefix is a zero flag byte followed by 0, 0, 1, 2. The explicit length of
// 5 keeps the zero bytes in the expected string.
TEST(Framing, PrefixIsFlagsAndBigEndianLength) {
  std::string out;
  appendFramedMessage(out, std::string(258, 'x'));
  ASSERT_EQ(out.size(), 5u + 258);
  EXPECT_EQ(out.substr(0, 5), std::string("\0\0\0\x01\x02", 5));
}

// The same bytes cut at every point give the same messages.
TEST(MessageReader, ReassemblesAtEverySplitPoint) {
  // The empty message in the middle is a bare five-byte prefix, so the reader must finish it
  // without waiting for a body. The first and last cuts also feed an empty piece.
  std::string wire = framed({"first", "", std::string(300, 'z')});
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    MessageReader reader;
    EXPECT_EQ(reader.feed(std::string_view(wire).substr(0, cut)), MessageReader::Result::kOk);
    EXPECT_EQ(reader.feed(std::string_view(wire).substr(cut)), MessageReader::Result::kOk);
    EXPECT_EQ(reader.messageCount(), 3u);
    EXPECT_EQ(reader.firstMessage(), "first");
    EXPECT_FALSE(reader.partial());
  }
}

TEST(MessageReader, TracksUnfinishedMessages) {
  std::string wire = framed({"abc"});
  MessageReader reader;
  // The framed "abc" takes 8 bytes; 6 of them are the prefix and one letter of the body.
  ASSERT_EQ(reader.feed(wire.substr(0, 6)), MessageReader::Result::kOk);
  EXPECT_TRUE(reader.partial());
  EXPECT_EQ(reader.messageCount(), 0u);
}

// The limit is 0x00400000, or 4194304 bytes, and is judged from the prefix alone, before any body
// arrives. A flag byte of 1 marks a compressed message, which is refused whatever its length.
TEST(MessageReader, RefusesOversizedAndCompressedMessages) {
  struct Case {
    std::string prefix;
    MessageReader::Result result;
  } cases[] = {
      // Exactly the limit is accepted (only its prefix is fed here).
      {std::string("\0\x00\x40\x00\x00", 5), MessageReader::Result::kOk},
      {std::string("\0\x00\x40\x00\x01", 5), MessageReader::Result::kTooLarge},
      {std::string("\0\xff\xff\xff\xff", 5), MessageReader::Result::kTooLarge},
      {std::string("\x01\0\0\0\x01", 5), MessageReader::Result::kCompressed},
  };
  for (const auto& c : cases) {
    MessageReader reader;
    EXPECT_EQ(reader.feed(c.prefix), c.result);
    if (c.result != MessageReader::Result::kOk) {
      // A failed reader stays failed.
      EXPECT_EQ(reader.feed(framed({"x"})), c.result);
    }
  }
  MessageReader reader;
  reader.feed(std::string("\0\x00\x40\x00\x01", 5));
  EXPECT_EQ(reader.refusedLength(), 4194305u);
}

TEST(StatusText, NamesCodesAsGrpcDoes) {
  EXPECT_EQ((Status{StatusCode::kUnavailable, "down"}).text(),
            "rpc error: code = Unavailable desc = down");
  EXPECT_EQ((Status{StatusCode::kResourceExhausted, ""}).text(),
            "rpc error: code = ResourceExhausted desc = ");
  // The text uses gRPC's spelling with one l, unlike the enumerator.
  EXPECT_EQ((Status{StatusCode::kCancelled, "x"}).text(), "rpc error: code = Canceled desc = x");
  EXPECT_EQ(Status{}.text(), "");
  EXPECT_EQ(stateName(ConnectivityState::kTransientFailure), "TRANSIENT_FAILURE");
  EXPECT_EQ(stateName(ConnectivityState::kIdle), "IDLE");
}

}  // namespace
}  // namespace agent::grpc
