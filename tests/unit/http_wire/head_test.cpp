/*
 * Checks the shared grammar of HTTP heads: HeadScanner finds where a head ends, and the line
 * parsers and LineReader take it apart. The scanner is called again with the buffer from its first
 * byte each time more has arrived, and keeps the same object across those calls. Most scanner
 * tests therefore run an input through expectSameAtEveryCut, which compares the outcome for many
 * ways of arrival.
 */
#include "http/wire/head.h"

#include <gtest/gtest.h>

#include <string>

namespace http::wire {
namespace {

using State = HeadScanner::State;
// The first value is the largest head in bytes; the second tells whether empty lines before the
// start line are skipped.
constexpr HeadScanner::Rules kStrict{1024, false};
constexpr HeadScanner::Rules kLenient{1024, true};

// The scan of `input` fed whole, in two pieces at every cut, and one byte at a time: the outcome
// must not depend on how the bytes arrive.
void expectSameAtEveryCut(const std::string& name, const std::string& input,
                          const HeadScanner::Rules& rules, const HeadScanner::Result& want) {
  // Positions and counts are compared only for a finished head; for the other states the expected
  // results give just the state.
  auto check = [&](const HeadScanner::Result& got, const std::string& how) {
    EXPECT_EQ(got.state, want.state) << name << " " << how;
    if (want.state == State::kDone) {
      EXPECT_EQ(got.start, want.start) << name << " " << how;
      EXPECT_EQ(got.end, want.end) << name << " " << how;
      EXPECT_EQ(got.lines, want.lines) << name << " " << how;
      EXPECT_EQ(got.startLineSize, want.startLineSize) << name << " " << how;
    }
  };
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    HeadScanner scanner;
    HeadScanner::Result got = scanner.scan(std::string_view(input).substr(0, cut), rules);
    if (got.state == State::kDone) {
      // A head reported as complete must end within the bytes seen so far.
      EXPECT_LE(got.end, cut) << name;
    }
    // Passes the whole input, not just the rest, to the same scanner. A verdict reached on the
    // first piece stands and is checked as it is.
    if (got.state == State::kNeedMore) got = scanner.scan(input, rules);
    check(got, "cut at " + std::to_string(cut));
  }
  HeadScanner scanner;
  HeadScanner::Result got{State::kNeedMore};
  // Starts with an empty buffer and stops at the first verdict, so a refusal on a prefix must also
  // be the refusal of the whole.
  for (size_t n = 0; n <= input.size() && got.state == State::kNeedMore; ++n)
    got = scanner.scan(std::string_view(input).substr(0, n), rules);
  check(got, "byte by byte");
}

TEST(HeadScanner, OutcomesAtEveryCut) {
  const struct {
    const char* name;
    std::string input;
    HeadScanner::Rules rules;
    HeadScanner::Result want;
  } cases[] = {
      {"CR LF",
       "GET / HTTP/1.1\r\nA: b\r\nC: d\r\n\r\nrest",
       kStrict,
       {State::kDone, 0, 30, 2, 14}},
      {"bare LF", "HTTP/1.1 200 OK\nA: b\n\n", kStrict, {State::kDone, 0, 22, 1, 15}},
      {"no header lines", "GET / HTTP/1.0\r\n\r\n", kStrict, {State::kDone, 0, 18, 0, 14}},
      {"empty lines skipped",
       "\r\n\nGET / HTTP/1.0\r\n\r\n",
       kLenient,
       {State::kDone, 3, 21, 0, 14}},
      {"empty start line", "\r\nGET / HTTP/1.0\r\n\r\n", kStrict, {State::kEmptyStartLine}},
      {"bare LF start line", "\nGET / HTTP/1.0\r\n\r\n", kStrict, {State::kEmptyStartLine}},
      {"no end", "GET / HTTP/1.1\r\nA: b\r\n", kStrict, {State::kNeedMore}},
      {"a lone CR is no line end", "GET / HTTP/1.1\r\nA: b\r\r\r", kStrict, {State::kNeedMore}},
      {"no end within the limit",
       "GET / HTTP/1.1\r\nA: " + std::string(1024, 'a'),
       kStrict,
       {State::kTooLarge}},
      {"end past the limit",
       "GET / HTTP/1.1\r\nA: " + std::string(1010, 'a') + "\r\n\r\n",
       kStrict,
       {State::kTooLarge}},
  };
  for (const auto& c : cases) expectSameAtEveryCut(c.name, c.input, c.rules, c.want);
}

TEST(HeadScanner, LimitIsInclusive) {
  std::string head = "GET / HTTP/1.1\r\nA: ";
  // The start is 19 bytes and the end 4, so 1001 letters bring the head to exactly 1024.
  std::string fits = head + std::string(1024 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(HeadScanner().scan(fits, kStrict).state, State::kDone);
  EXPECT_EQ(HeadScanner().scan(fits.substr(0, 1023), kStrict).state, State::kNeedMore);
  // Again 1024 bytes, but without the empty line: once the limit is reached with no end in sight,
  // waiting for more cannot help. One byte less, as above, still asks for more.
  EXPECT_EQ(HeadScanner().scan(fits.substr(0, 1022) + "aa", kStrict).state, State::kTooLarge);
}

TEST(HeadScanner, StartLineIsKnownBeforeTheHeadEnds) {
  HeadScanner scanner;
  // npos means that the end of the start line has not been seen yet.
  EXPECT_EQ(scanner.scan("HTTP/1.1 2", kStrict).startLineSize, std::string_view::npos);
  EXPECT_EQ(scanner.scan("HTTP/1.1 200 OK\r\nA", kStrict).startLineSize, 15u);
}

// Every single-byte change of a good head: the scan at every cut still agrees with the whole.
TEST(HeadScanner, MutatedHeadsAgreeAtEveryCut) {
  const std::string good = "POST /x HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\n";
  for (size_t at = 0; at < good.size(); ++at) {
    // Bytes with a role in the grammar, plus NUL and a plain letter. A line feed at position 0,
    // for one, turns the head into an empty start line.
    for (char c : {'\0', '\r', '\n', ' ', ':', 'x'}) {
      std::string input = good;
      input[at] = c;
      // The reference is the scanner's own answer for the whole input, so this shows agreement
      // between cuts, not that the answer is right.
      HeadScanner::Result whole = HeadScanner().scan(input, kStrict);
      expectSameAtEveryCut("byte " + std::to_string(at), input, kStrict, whole);
    }
  }
}

TEST(StartLines, RequestLine) {
  RequestLine r;
  ASSERT_TRUE(parseRequestLine("GET /a?b HTTP/1.0", r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a?b");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 0);
  // The version needs one digit on each side of the dot and upper-case HTTP, the method must be a
  // non-empty token, and nothing may follow the version.
  for (const char* bad : {"GET /", "GET / HTTP/1.x", "GET / http/1.1", "GET / HTTP/10.1",
                          "GE/T / HTTP/1.1", " / HTTP/1.1", "GET / HTTP/1.1 x"})
    EXPECT_FALSE(parseRequestLine(bad, r)) << bad;
}

TEST(StartLines, StatusLine) {
  using F = StatusLine::Fault;
  StatusLine s;
  // Extra blanks before the code are dropped from status, which keeps the code and the reason
  // together.
  ASSERT_EQ(parseStatusLine("HTTP/1.1  302 Found here", s), F::kNone);
  EXPECT_EQ(s.proto, "HTTP/1.1");
  EXPECT_EQ(s.status, "302 Found here");
  EXPECT_EQ(s.statusCode, 302);
  // The reason, and the space before it, may be missing.
  EXPECT_EQ(parseStatusLine("HTTP/1.0 200", s), F::kNone);
  const std::pair<const char*, F> bad[] = {
      {"HTTP/1.1", F::kNoSpace},         {"HTTP/1.1 20 OK", F::kBadCode},
      {"HTTP/1.1 2000", F::kBadCode},    {"HTTP/1.1 2x0 OK", F::kBadCode},
      {"HTTP/x 200 OK", F::kBadVersion}, {"", F::kNoSpace},
  };
  for (const auto& [line, fault] : bad) EXPECT_EQ(parseStatusLine(line, s), fault) << line;
}

// A name with a space is still a field here; refusing it is left to the caller. A continuation has
// no name, and a line without a colon is returned whole as the name.
TEST(FieldLines, Kinds) {
  using K = FieldLine::Kind;
  const struct {
    const char* line;
    K kind;
    const char* name;
    const char* value;
  } cases[] = {
      {"A:  one \t", K::kField, "A", "one"},         {"b-c:", K::kField, "b-c", ""},
      {"Bad Name: v", K::kField, "Bad Name", "v"},   {" folded", K::kContinuation, "", "folded"},
      {"\tfolded ", K::kContinuation, "", "folded"}, {"no colon", K::kNoColon, "no colon", ""},
  };
  for (const auto& c : cases) {
    FieldLine f = parseFieldLine(c.line);
    EXPECT_EQ(f.kind, c.kind) << c.line;
    EXPECT_EQ(f.name, c.name) << c.line;
    EXPECT_EQ(f.value, c.value) << c.line;
  }
}

TEST(LineReader, StopsAtTheEmptyLine) {
  LineReader lines("A: 1\r\nB: 2\n\r\nC: 3\r\n");
  std::string_view line;
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "A: 1");
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "B: 2");
  // The empty line ends the reading for good, so "C: 3" after it is not returned.
  EXPECT_FALSE(lines.next(line));
}

}  // namespace
}  // namespace http::wire
