/*
 * Pins down how HeadParser turns the growing bytes of a connection into a RequestHead. The parser
 * keeps its place between calls, so a test hands the same parser longer and longer prefixes of one
 * input until it answers something other than kNeedMore. After kDone the same parser takes the
 * next request, from a buffer that starts with that request, and is then more lenient about empty
 * lines in front of it. The Host header check at the end stands apart from the parser.
 */
#include "http/server/request_head.h"

#include <gtest/gtest.h>

namespace http::server {
namespace {

// One input with its expected outcome. The error is compared just for kError and the consumed
// count just for kDone, so the values in the other rows are fillers.
struct HeadCase {
  const char* name;
  std::string input;
  HeadParser::State state;
  RequestError error;
  size_t consumed;  // kDone
};

// Feeds `input` whole, and in two fragments at every split point: the outcome must not depend on
// how the bytes arrive.
void expectSameAtEverySplit(const HeadCase& c) {
  // Both ends count: cut 0 is a first call with no bytes at all, and cut == size is a single call
  // with everything.
  for (size_t cut = 0; cut <= c.input.size(); ++cut) {
    // A new parser for each cut, because it remembers how far it has scanned and whether a request
    // came before.
    HeadParser parser;
    RequestHead head;
    auto first = parser.parse(std::string_view(c.input).substr(0, cut), head);
    HeadParser::Outcome outcome = first;
    // The second call gets the input from its first byte again, not just the missing rest: parse
    // takes the whole buffer so far.
    if (first.state == HeadParser::State::kNeedMore) outcome = parser.parse(c.input, head);
    // A complete head may only be seen once all its bytes are there.
    if (first.state == HeadParser::State::kDone) {
      EXPECT_LE(first.consumed, cut) << c.name;
    }
    EXPECT_EQ(outcome.state, c.state) << c.name << " cut at " << cut;
    if (c.state == HeadParser::State::kError) {
      EXPECT_EQ(outcome.error, c.error) << c.name;
    }
    if (c.state == HeadParser::State::kDone) {
      EXPECT_EQ(outcome.consumed, c.consumed) << c.name;
    }
  }
}

TEST(HeadParser, OutcomesAtEverySplitPoint) {
  using S = HeadParser::State;
  using E = RequestError;
  // 19 bytes of request line, 9 of Host and 2 of empty line: 30 in all, which is also what must be
  // consumed when another request follows.
  const std::string get = "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n";
  const HeadCase cases[] = {
      {"simple", get, S::kDone, E::kNone, get.size()},
      {"pipelined rest is not consumed", get + "GET / HTTP/1.1\r\n", S::kDone, E::kNone,
       get.size()},
      {"bare LF line ends", "GET / HTTP/1.0\nA: b\n\n", S::kDone, E::kNone, 21},
      {"empty line before the first request line", "\r\nGET / HTTP/1.0\r\n\r\n", S::kError,
       E::kBadRequest, 0},
      {"bare LF before the first request line", "\nGET / HTTP/1.0\r\n\r\n", S::kError,
       E::kBadRequest, 0},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", S::kNeedMore, E::kNone, 0},
      {"two fields only", "GET /\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"bad version", "GET / HTTP/1.x\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"lower-case version", "GET / http/1.1\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"two-digit version", "GET / HTTP/10.1\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"method with a slash", "GE/T / HTTP/1.1\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"empty method", " / HTTP/1.1\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", S::kError, E::kBadRequest, 0},
      {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", S::kError, E::kBadRequest, 0},
  };
  for (const auto& c : cases) expectSameAtEverySplit(c);
}

// The target keeps its %20 undecoded, values lose spaces and tabs on both sides, and a field with
// nothing after the colon is kept with an empty value.
TEST(HeadParser, FieldsAndRequestLine) {
  HeadParser parser;
  RequestHead head;
  auto o =
      parser.parse("POST /x%20y?q=1 HTTP/1.0\r\nA:  one \t\r\nb-c:\r\nBad Name: v\r\n\r\n", head);
  ASSERT_EQ(o.state, HeadParser::State::kDone);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/x%20y?q=1");
  EXPECT_EQ(head.protoMajor, 1);
  EXPECT_EQ(head.protoMinor, 0);
  ASSERT_EQ(head.header.size(), 3u);
  EXPECT_EQ(head.header.fields()[0].name, "A");
  EXPECT_EQ(head.header.fields()[0].value, "one");
  EXPECT_EQ(head.header.fields()[1].name, "b-c");
  EXPECT_EQ(head.header.fields()[1].value, "");
  // Names are checked later, so that the answer can name the fault.
  EXPECT_EQ(head.header.fields()[2].name, "Bad Name");
  // Lookup ignores letter case; the stored name keeps the case it came in.
  EXPECT_EQ(head.header.get("bad name"), "v");
}

TEST(HeadParser, SizeLimit) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The 4 leaves room for the final CR LF CR LF, so the end of the head is the very last byte
  // allowed.
  std::string justFits = head + std::string(kMaxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(justFits.size(), kMaxHeadBytes);
  HeadParser parser;
  RequestHead out;
  EXPECT_EQ(parser.parse(justFits, out).state, HeadParser::State::kDone);

  // No line end at all: the parser must give up on size alone instead of asking for more.
  std::string tooLong = head + std::string(kMaxHeadBytes, 'a');
  auto o = HeadParser().parse(tooLong, out);
  EXPECT_EQ(o.state, HeadParser::State::kError);
  EXPECT_EQ(o.error, RequestError::kHeadTooLarge);

  // Here the end of the head is present, but 32 bytes past the limit (28 of prefix and 4 of line
  // ends), so finding it must not rescue the head.
  std::string endsTooLate = head + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  EXPECT_EQ(HeadParser().parse(endsTooLate, out).error, RequestError::kHeadTooLarge);
}

TEST(HeadParser, EmptyLinesBeforeALaterRequestAreSkipped) {
  HeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.parse("GET / HTTP/1.1\r\n\r\n", head).state, HeadParser::State::kDone);
  // The same parser is used again on purpose: a fresh one answers kBadRequest to leading empty
  // lines.
  auto o = parser.parse("\r\n\nGET /b HTTP/1.1\r\n\r\n", head);
  ASSERT_EQ(o.state, HeadParser::State::kDone);
  // The skipped lines count as consumed: 2 + 1 bytes of line ends, 15 of request line and 4 to end
  // the head.
  EXPECT_EQ(o.consumed, 22u);
  EXPECT_EQ(head.target, "/b");
}

TEST(HeadParser, ByteByByte) {
  // One byte at a time, the way a slow client sends: the scan must resume, not restart wrong.
  std::string input = "\r\nPUT /p HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\nrest";
  HeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.parse("GET / HTTP/1.1\r\n\r\n", head).state, HeadParser::State::kDone);
  HeadParser::Outcome o{HeadParser::State::kNeedMore};
  size_t n = 0;
  // Each call sees the whole prefix, one byte longer than before.
  while (o.state == HeadParser::State::kNeedMore && n < input.size())
    o = parser.parse(std::string_view(input).substr(0, ++n), head);
  ASSERT_EQ(o.state, HeadParser::State::kDone);
  // The last four bytes, "rest", belong to whatever follows the head.
  EXPECT_EQ(o.consumed, input.size() - 4);
  EXPECT_EQ(head.method, "PUT");
  ASSERT_EQ(head.header.size(), 2u);
  EXPECT_EQ(head.header.get("a"), "1");
}

TEST(HeadParser, OneLongLineDribbledByteByByteIsScannedOnce) {
  // A client that sends one endless header line a byte at a time: each call looks only at the new
  // byte, so the whole limit costs about a million steps (a rescan of the line per byte would
  // cost half a million million).
  std::string input = "GET / HTTP/1.1\r\nX-Long: ";
  // Exactly the limit, with the line still open.
  input.resize(kMaxHeadBytes, 'x');
  HeadParser parser;
  RequestHead head;
  HeadParser::Outcome o{HeadParser::State::kNeedMore};
  size_t n = 0;
  while (o.state == HeadParser::State::kNeedMore && n < input.size())
    o = parser.parse(std::string_view(input).substr(0, ++n), head);
  // The error may come with the last byte and no sooner: one byte less is still kNeedMore.
  EXPECT_EQ(n, input.size());
  EXPECT_EQ(o.state, HeadParser::State::kError);
  EXPECT_EQ(o.error, RequestError::kHeadTooLarge);
}

// The check looks at which characters occur, not at whether they form a real host: an empty value
// passes, as does a percent escape, while a space, a slash, an @ or a non-ASCII byte fails.
TEST(HeaderChecks, Hosts) {
  for (const char* ok : {"", "example.com", "127.0.0.1:8081", "[::1]:80", "a_b-c~d", "x%41"})
    EXPECT_TRUE(validHostHeader(ok)) << ok;
  for (const char* bad : {"a b", "a/b", "a@b", "a\"b", "a?b", "a#b", "\xc3\xa9"})
    EXPECT_FALSE(validHostHeader(bad)) << bad;
}

}  // namespace
}  // namespace http::server
