/*
 * Checks how the client reads a response, in the order it needs the steps: parseResponseHead finds
 * and splits the head, bodyFraming decides from it how the body ends, and ChunkedDecoder unpacks a
 * chunked body. Heads and chunks are also fed in part, since bytes from a connection can be cut
 * anywhere. The byte counts returned matter as much as the text, because they tell where the next
 * bytes begin.
 */
#include "http/client/response.h"

#include <gtest/gtest.h>

namespace {

using http::client::BodyFraming;
using http::client::HeadParse;
using http::client::ResponseHead;

TEST(ResponseHead, ReadsStatusAndHeaders) {
  // Mixes a lower-case name, a folded value, a line ended by a bare LF and a repeated header,
  // followed by four bytes of body.
  const std::string raw =
      "HTTP/1.1 303 See Other\r\nlocation: /next\r\nX-Folded: a\r\n  b\r\nSet: 1\nSet: "
      "2\r\n\r\nbody";
  ResponseHead head;
  HeadParse p = http::client::parseResponseHead(raw, head);
  ASSERT_EQ(p.state, HeadParse::Done) << p.error;
  // The head ends after its empty line; the four bytes of "body" are left for the caller.
  EXPECT_EQ(p.consumed, raw.size() - 4);
  EXPECT_EQ(head.statusCode, 303);
  EXPECT_EQ(head.status, "303 See Other");
  EXPECT_EQ(head.header.get("Location"), "/next");
  EXPECT_EQ(head.header.fields()[0].name, "Location");
  // The line break and the blanks that start the folded line become a single space.
  EXPECT_EQ(head.header.get("X-Folded"), "a b");
  EXPECT_EQ(head.header.values("Set").size(), 2u);

  // Every cut before the end of the head asks for more bytes.
  for (size_t cut = 0; cut < p.consumed; ++cut) {
    ResponseHead partial;
    EXPECT_EQ(http::client::parseResponseHead(raw.substr(0, cut), partial).state,
              HeadParse::NeedMore)
        << cut;
  }
}

// The first row has no empty line and still fails rather than asking for more bytes: a start line
// is judged once it is complete. A folded line directly after the status line has no header to
// continue, so it gets an error of its own.
TEST(ResponseHead, MalformedHeads) {
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n", R"(malformed HTTP response "garbage")"},
      {"HTTP/1.1 20 OK\r\n\r\n", R"(malformed HTTP status code "20")"},
      {"HTTP/1.1 abc OK\r\n\r\n", R"(malformed HTTP status code "abc")"},
      {"HTTP/x 200 OK\r\n\r\n", R"(malformed HTTP version "HTTP/x")"},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", R"(malformed MIME header line: "No colon")"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", R"(malformed MIME header line: "Bad Name: x")"},
      {"HTTP/1.1 200 OK\r\n folded: first\r\n\r\n",
       R"(malformed MIME header initial line: " folded: first")"},
  };
  for (const auto& [raw, error] : cases) {
    ResponseHead head;
    HeadParse p = http::client::parseResponseHead(raw, head);
    ASSERT_EQ(p.state, HeadParse::Failed) << raw;
    EXPECT_EQ(p.error, error);
  }
}

TEST(BodyFraming, FromStatusAndHeaders) {
  struct Case {
    std::string head;
    BodyFraming::Kind kind;
    uint64_t length;
    bool keepAlive;
    std::string error;
  };
  // A 304 has no body even with Content-Length: 5, and chunked wins over a length. With neither,
  // the body runs until the connection closes, which rules out reuse. HTTP/1.1 keeps the
  // connection unless told to close, HTTP/1.0 only when told to keep it.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", BodyFraming::None, 0, true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", BodyFraming::Length, 12, true, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", BodyFraming::None, 0, true, ""},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", BodyFraming::None, 0, true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       BodyFraming::Chunked, 0, true, ""},
      {"HTTP/1.1 200 OK\r\n\r\n", BodyFraming::UntilClose, 0, false, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", BodyFraming::None, 0,
       false, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", BodyFraming::None, 0, false, ""},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", BodyFraming::None,
       0, true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", BodyFraming::None, 0, true,
       R"(bad Content-Length "-1")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", BodyFraming::None, 0,
       true, R"(http: message cannot contain multiple Content-Length headers; got "2")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", BodyFraming::None, 0, true,
       R"(unsupported transfer encoding: "gzip")"},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    ASSERT_EQ(http::client::parseResponseHead(c.head, head).state, HeadParse::Done) << c.head;
    auto framing = http::client::bodyFraming(head, "POST");
    if (!c.error.empty()) {
      ASSERT_FALSE(framing.ok()) << c.head;
      EXPECT_EQ(framing.error().text, c.error);
      // Rows with an error hold filler in kind, length and keepAlive, so those are not compared.
      continue;
    }
    ASSERT_TRUE(framing.ok()) << c.head << framing.error().text;
    EXPECT_EQ(framing->kind, c.kind) << c.head;
    EXPECT_EQ(framing->length, c.length) << c.head;
    EXPECT_EQ(framing->keepAlive, c.keepAlive) << c.head;
  }
}

TEST(ChunkedDecoder, SameBodyAtEverySplitPoint) {
  // The chunked message is 44 bytes of these 48; NEXT stands for whatever follows on the same
  // connection.
  const std::string wire = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    http::client::ChunkedDecoder decoder;
    std::string body;
    auto first = decoder.feed(std::string_view(wire).substr(0, cut), &body);
    ASSERT_TRUE(first.ok());
    // The decoder takes all it is given up to the end of the message: a cut at 10 consumes 10, a
    // cut at 46 only 44.
    ASSERT_EQ(*first, std::min(cut, wire.size() - 4)) << cut;
    // Resumes at the first byte not consumed. When the first feed already finished the message,
    // this one sees NEXT and must take nothing.
    auto second = decoder.feed(std::string_view(wire).substr(*first), &body);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(decoder.done()) << cut;
    EXPECT_EQ(body, "hello world") << cut;
    EXPECT_EQ(*first + *second, wire.size() - 4) << cut;
  }
}

TEST(ChunkedDecoder, RefusesBadFraming) {
  // In turn: a size that is not hex, data not followed by CR LF, an empty size line, and a size
  // too large for 64 bits.
  for (std::string bad : {"x\r\n", "5\r\nhelloXX", "\r\n", "ffffffffffffffffff\r\n"}) {
    http::client::ChunkedDecoder decoder;
    std::string body;
    EXPECT_FALSE(decoder.feed(bad, &body).ok()) << bad;
  }
}

TEST(ChunkedDecoder, ByteByByteAndTheAnswerLimits) {
  const std::string wire = "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  http::client::ChunkedDecoder decoder;
  std::string body;
  size_t used = 0;
  // Stops as soon as the decoder is done, so NEXT is not fed and the sum counts the message alone.
  for (size_t i = 0; i < wire.size() && !decoder.done(); ++i) {
    auto n = decoder.feed(std::string_view(wire).substr(i, 1), &body);
    ASSERT_TRUE(n.ok()) << i;
    used += *n;
  }
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(used, wire.size() - 4);

  // Neither input ever ends its long line, so the decoder has to refuse on length alone instead of
  // buffering until a line end comes.
  const std::pair<std::string, std::string> refused[] = {
      {"1;" + std::string(http::wire::responses::kMaxChunkLineBytes, 'e'), "header line too long"},
      {"0\r\nA: " + std::string(http::wire::responses::kMaxTrailerBytes, 'v'),
       "http: trailer too long"},
  };
  for (const auto& [input, error] : refused) {
    http::client::ChunkedDecoder d;
    // Starts as a success so that the loop condition holds on the first pass.
    base::Result<size_t> n = size_t{0};
    // Pieces of 100 bytes make the decoder add up the length across calls. No body string is
    // needed, as neither input reaches any chunk data.
    for (size_t i = 0; i < input.size() && n.ok(); i += 100)
      n = d.feed(std::string_view(input).substr(i, 100), nullptr);
    ASSERT_FALSE(n.ok()) << error;
    EXPECT_EQ(n.error().text, error);
  }
}

}  // namespace
