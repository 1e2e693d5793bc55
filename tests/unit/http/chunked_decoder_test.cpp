/*
 * Feeds chunked bodies to ChunkedDecoder in many fragmentations and checks the body, the error and
 * the bytes left over. The decode helper plays the connection's part: it adds each fragment to a
 * buffer, calls next until more input is needed, and removes what each step consumed. Table cases
 * are cut at every position, since the result must not depend on how the bytes arrive. A last test
 * feeds pseudo-random input straight to the decoder.
 */
#include "http/server/chunked_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace http::server {
namespace {

// What a whole decoding run produced, whether it ended well or not.
struct Decoded {
  std::string body;
  std::string error;  // empty when the body ended well
  size_t left = 0;    // bytes after the body's end
};

// Decodes `input` arriving in fragments cut at `cuts`, with the stream ending after it (or not).
Decoded decode(const std::string& input, std::vector<size_t> cuts, bool endStream = true,
               size_t maxData = SIZE_MAX) {
  ChunkedDecoder d;
  Decoded out;
  std::string buffer;
  size_t fed = 0;
  // The end of the input is always the last cut, so an empty list feeds everything at once. The
  // given cuts must be in ascending order, as each fragment runs from the previous cut to the
  // next.
  cuts.push_back(input.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    buffer.append(input, fed, cuts[i] - fed);
    fed = cuts[i];
    // The end of the stream is announced only with the last fragment.
    bool atEof = endStream && i + 1 == cuts.size();
    for (;;) {
      auto step = d.next(buffer, atEof, maxData);
      // Copied before the erase below, because data that points into the buffer would no longer be
      // valid after it.
      std::string data(step.data);
      buffer.erase(0, step.consumed);
      if (step.kind == ChunkedDecoder::Kind::kData) {
        out.body += data;
        continue;
      }
      if (step.kind == ChunkedDecoder::Kind::kNeedMore) {
        // At the end of the stream the decoder has to decide; asking for more is recorded as an
        // error that no table row expects.
        if (atEof) out.error = "need more at EOF";
        break;
      }
      if (step.kind == ChunkedDecoder::Kind::kError) out.error = std::string(step.error);
      // Counts both what is still in the buffer and what was never fed. With "GET" after an
      // 11-byte body and a cut at 12, that is 1 + 2 = 3.
      out.left = buffer.size() + (input.size() - fed);
      return out;
    }
  }
  // Reached when the input ran out without the decoder finishing or failing.
  if (out.error.empty()) out.error = "incomplete";
  return out;
}

TEST(ChunkedDecoder, BodiesAndErrorsAtEverySplitPoint) {
  // 4094 zeros, a digit and CR LF make 4097 bytes.
  const std::string tooLongLine = std::string(4094, '0') + "5\r\n";
  const struct {
    const char* name;
    std::string input;
    std::string body;
    std::string error;
    size_t left;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", "", 0},
      {"next request stays", "1\r\na\r\n0\r\n\r\nGET", "a", "", 3},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
       "01234567890123456789a", "", 0},
      {"extension and blanks", "3;name=v \t\r\nabc\r\n0;x\r\n\r\n", "abc", "", 0},
      {"blank before extension", "3 ;x\r\nabc\r\n0\r\n\r\n", "abc", "", 0},
      {"bare LF size line", "3\nabc\r\n0\n\r\n", "abc", "", 0},
      {"trailer", "1\r\na\r\n0\r\nX-T: v\r\nY: w\r\n\r\nZ", "a", "", 1},
      {"sixteen digits", "0000000000000001\r\na\r\n0\r\n\r\n", "a", "", 0},
      {"seventeen digits", "00000000000000001\r\na\r\n", "", "http chunk length too large", 0},
      {"non-hex byte", "g\r\n", "", "invalid byte in chunk length", 0},
      {"leading blank", " 1\r\na\r\n", "", "invalid byte in chunk length", 0},
      {"empty size line", "\r\n", "", "malformed chunked encoding", 0},
      {"data without CRLF", "3\r\nabcX\r\n", "abc", "malformed chunked encoding", 0},
      {"EOF in size line", "3", "", "unexpected EOF", 0},
      {"EOF in data", "5\r\nabc", "abc", "unexpected EOF", 0},
      {"EOF before data end", "3\r\nabc\r", "abc", "unexpected EOF", 0},
      {"EOF before trailer", "0\r\n", "", "http: unexpected EOF reading trailer", 0},
      {"EOF in trailer", "0\r\nX: y\r\n", "", "http: suspiciously long trailer after chunked body",
       0},
      {"bad trailer line", "0\r\nnocolon\r\n\r\n", "", "malformed trailer line", 0},
      {"size line of 4096 bytes", tooLongLine, "", "header line too long", 0},
  };
  for (const auto& c : cases) {
    // Both ends are included, so the first or the second fragment may be empty.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      Decoded got = decode(c.input, {cut});
      EXPECT_EQ(got.body, c.body) << c.name << " cut " << cut;
      EXPECT_EQ(got.error, c.error) << c.name << " cut " << cut;
      // After an error the number of bytes left is not compared, so that column has no effect in
      // those rows.
      if (c.error.empty()) {
        EXPECT_EQ(got.left, c.left) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(ChunkedDecoder, LineLengthEdge) {
  // 4093 zeros, a digit and CR LF: 4096 bytes with the line end, one too many.
  EXPECT_EQ(decode(std::string(4093, '0') + "1\r\na\r\n0\r\n\r\n", {}).error,
            "header line too long");
  // A line of 4095 bytes with its line end passes the length check (then has too many digits).
  EXPECT_EQ(decode(std::string(4092, '0') + "1\r\na\r\n0\r\n\r\n", {}).error,
            "http chunk length too large");
  // With no line end at all, the limit is seen without waiting for the end of the stream.
  EXPECT_EQ(decode(std::string(5000, '1'), {}, false).error, "header line too long");
}

TEST(ChunkedDecoder, TrailerMustFitTheReadBuffer) {
  std::string trailer = "0\r\nX: " + std::string(5000, 'v') + "\r\n\r\n";
  // The stream is left open, so the error must come from the trailer's length and not from an
  // early end.
  EXPECT_EQ(decode(trailer, {}, false).error, "http: suspiciously long trailer after chunked body");
}

TEST(ChunkedDecoder, SmallReadsAndOneByteAtATime) {
  std::string input = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::vector<size_t> every;
  for (size_t i = 1; i < input.size(); ++i) every.push_back(i);
  EXPECT_EQ(decode(input, every).body, "hello world");
  // With maxData at 1 the data comes out one byte per step, and the joined body must be the same.
  EXPECT_EQ(decode(input, {}, true, 1).body, "hello world");
}

}  // namespace
}  // namespace http::server

namespace http::server {
namespace {

// Random bytes after a few good chunks: the decoder always ends in data, done or an error text
// of its table, and never consumes more than it was given.
TEST(ChunkedDecoder, RandomInputsEndInAKnownOutcome) {
  const std::string_view texts[] = {
      kErrUnexpectedEof, kErrChunkLengthByte, kErrChunkLengthTooLarge, kErrMalformedChunked,
      kErrLineTooLong,   kErrTrailerEof,      kErrLongTrailer,         kErrMalformedTrailer};
  const char alphabet[] = "0123456789abcdefABCDEFxyz;= \t\r\n:";
  // A fixed seed makes each run repeat the same inputs. The shift drops the lowest bits, which
  // vary least in this kind of generator.
  uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string input = "3\r\nabc\r\n";
    // Adds 0 to 39 characters. The length is drawn once, and the alphabet's closing zero byte is
    // left out of the choice.
    for (int i = 0, n = int(next() % 40); i < n; ++i)
      input.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    ChunkedDecoder d;
    std::string_view rest = input;
    // The cap keeps the test from hanging if a step returns data but consumes nothing.
    for (int steps = 0; steps < 10000; ++steps) {
      // The data limit changes from step to step between 1 and 8, and is never 0.
      auto step = d.next(rest, true, 1 + next() % 8);
      ASSERT_LE(step.consumed, rest.size());
      rest.remove_prefix(step.consumed);
      if (step.kind == ChunkedDecoder::Kind::kData) continue;
      ASSERT_NE(step.kind, ChunkedDecoder::Kind::kNeedMore) << "need more at the end of the stream";
      if (step.kind == ChunkedDecoder::Kind::kError) {
        EXPECT_NE(std::find(std::begin(texts), std::end(texts), step.error), std::end(texts));
      }
      break;
    }
  }
}

}  // namespace
}  // namespace http::server
