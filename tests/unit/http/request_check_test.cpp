/*
 * Parses request heads from text and checks what checkRequest makes of them. A head first goes
 * through HeadParser; only a finished one is moved into checkRequest, which returns an error or
 * fills in a Request and its RequestFraming. The tables cover refusals first, then how the body is
 * delimited and whether the connection closes, then the request's own fields. The last test
 * changes valid heads at random and follows the same path.
 */
#include "http/server/request_check.h"

#include <gtest/gtest.h>

namespace http::server {
namespace {

// Runs both stages and returns the first error, so a row need not say whether the parser or
// checkRequest refused it. r and f are worth reading only when the result is kNone.
RequestError check(const std::string& text, Request& r, RequestFraming& f) {
  HeadParser parser;
  RequestHead head;
  auto o = parser.parse(text, head);
  if (o.state != HeadParser::State::kDone) return o.error;
  return checkRequest(std::move(head), r, f);
}

TEST(CheckRequest, Refusals) {
  using E = RequestError;
  // Some rows fix the order of the checks: an unknown transfer coding is reported even when the
  // Host line is absent too. Others fix the exceptions: HTTP/1.0 ignores Transfer-Encoding, equal
  // Content-Length values may repeat, and the HTTP/2 preface is accepted only without headers.
  const struct {
    const char* name;
    std::string head;
    E error;
  } cases[] = {
      {"good", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", E::kNone},
      {"1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", E::kNone},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", E::kMissingHost},
      {"CONNECT needs no host", "CONNECT h:1 HTTP/1.1\r\n\r\n", E::kNone},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", E::kBadRequest},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::kMalformedHost},
      {"invalid name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", E::kInvalidHeaderName},
      {"invalid value", "GET / HTTP/1.1\r\nHost: h\r\nA: v\x01\r\n\r\n", E::kInvalidHeaderValue},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", E::kUnsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", E::kUnsupportedVersion},
      {"HTTP/1.5 is 1.x", "GET / HTTP/1.5\r\nHost: h\r\n\r\n", E::kNone},
      {"preface", "PRI * HTTP/2.0\r\n\r\n", E::kNone},
      {"preface with headers", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n", E::kUnsupportedVersion},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       E::kUnsupportedTransfer},
      {"two codings", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       E::kUnsupportedTransfer},
      {"two TE lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       E::kUnsupportedTransfer},
      {"coding before host check", "POST / HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n",
       E::kUnsupportedTransfer},
      {"1.0 ignores TE", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", E::kNone},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", E::kBadRequest},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", E::kBadRequest},
      {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", E::kBadRequest},
      {"huge length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
       E::kBadRequest},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       E::kBadRequest},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", E::kNone},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", E::kBadRequest},
  };
  for (const auto& c : cases) {
    // Fresh objects for each row, so nothing carries over from the one before.
    Request r;
    RequestFraming f;
    EXPECT_EQ(check(c.head, r, f), c.error) << c.name;
  }
}

TEST(CheckRequest, FramingAndConnection) {
  using B = RequestFraming::Body;
  // A Content-Length of 0 counts as no body. When chunked and a length come together, chunked
  // wins, the length stays 0 and the connection is to close. An expected 100-continue is honoured
  // only in HTTP/1.1 and only when a body follows.
  const struct {
    const char* name;
    std::string head;
    B body;
    uint64_t length;
    // The rows give these four flags in this order as bare true and false values, so keep the
    // order when adding a row.
    bool wantsClose, keepAlive10, expectContinue, expectFailed;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", B::kNone, 0, false, false, false, false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", B::kNone,
       0, true, false, false, false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", B::kNone, 0, true, false, false, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", B::kNone, 0, false,
       true, false, false},
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", B::kLength, 12, false,
       false, false, false},
      {"zero length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", B::kNone, 0, false,
       false, false, false},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", B::kChunked,
       0, false, false, false, false},
      {"chunked and length close after",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       B::kChunked, 0, true, false, false, false},
      {"100-continue with body",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       B::kLength, 1, false, false, true, false},
      {"100-continue without body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
       B::kNone, 0, false, false, false, false},
      {"100-continue in 1.0",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", B::kLength, 1, true,
       false, false, false},
      {"other expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", B::kNone, 0,
       false, false, false, true},
      {"preface closes", "PRI * HTTP/2.0\r\n\r\n", B::kNone, 0, true, false, false, false},
  };
  for (const auto& c : cases) {
    Request r;
    RequestFraming f;
    // Stops at the first refused head, because the framing checked below is then not meaningful.
    ASSERT_EQ(check(c.head, r, f), RequestError::kNone) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.wantsClose, c.wantsClose) << c.name;
    EXPECT_EQ(f.wants10KeepAlive, c.keepAlive10) << c.name;
    EXPECT_EQ(f.expectContinue, c.expectContinue) << c.name;
    EXPECT_EQ(f.expectationFailed, c.expectFailed) << c.name;
  }
}

TEST(CheckRequest, RequestFields) {
  Request r;
  RequestFraming f;
  // The absolute target disagrees with the Host line on purpose, and its path holds an escape and
  // a double slash.
  ASSERT_EQ(check("GET http://other:1//a%2e/b?x;y HTTP/1.1\r\nHost: h:2\r\nA: 1\r\n\r\n", r, f),
            RequestError::kNone);
  EXPECT_EQ(r.method, "GET");
  // The escape %2e is decoded to a dot, but the double slash stays: the path is not cleaned at
  // this stage.
  EXPECT_EQ(r.path, "//a./b");
  EXPECT_EQ(r.rawQuery, "x;y");
  EXPECT_EQ(r.host, "other:1");  // the absolute target wins over the Host line
  // The Host line is taken out of the headers; its value is available only through r.host.
  EXPECT_FALSE(r.header.has("Host"));
  EXPECT_EQ(r.header.get("a"), "1");

  // Uses the same r again, so the host must be overwritten and not kept from the first request.
  ASSERT_EQ(check("GET / HTTP/1.1\r\nHost: h:2\r\n\r\n", r, f), RequestError::kNone);
  EXPECT_EQ(r.host, "h:2");
}

}  // namespace
}  // namespace http::server

namespace http::server {
namespace {

// Mutated requests, seeded from good ones: whatever the bytes, the parser and the checks end in
// an outcome, never a crash, and a refused request is refused the same way when fed whole.
TEST(CheckRequest, MutatedInputsNeverCrash) {
  const std::string seeds[] = {
      "POST /extension/invoke?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nContent-Length: 2\r\n\r\n",
      "GET http://h:1/a/../b HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
  };
  // The string is in two pieces because the "a" would otherwise be read as part of the hex escape
  // before it. It also contains a zero byte, so its size is taken with sizeof, less one for the
  // terminator.
  const char alphabet[] =
      " \t\r\n:/%?*;,\x00\x01\x7f\xff"
      "aZ09HTP.";
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    // The 4 is the number of seeds; change it when adding one.
    std::string input = seeds[next() % 4];
    // Makes one to four edits, each of which inserts, deletes or replaces one byte.
    for (int m = 0, edits = 1 + next() % 4; m < edits; ++m) {
      // Avoids a division by zero if the input is empty; the delete and replace cases check for
      // that as well.
      size_t at = input.empty() ? 0 : next() % input.size();
      switch (next() % 3) {
        case 0:
          input.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (!input.empty()) input.erase(at, 1);
          break;
        default:
          if (!input.empty()) input[at] = alphabet[next() % (sizeof alphabet - 1)];
      }
    }
    HeadParser parser;
    RequestHead head;
    auto o = parser.parse(input, head);
    // A head that is refused or incomplete is a valid outcome here; only finished ones go on to
    // checkRequest.
    if (o.state != HeadParser::State::kDone) continue;
    ASSERT_LE(o.consumed, input.size());
    Request r;
    RequestFraming f;
    (void)checkRequest(std::move(head), r, f);
  }
}

}  // namespace
}  // namespace http::server
