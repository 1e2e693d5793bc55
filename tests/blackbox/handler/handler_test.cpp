// The invoke handler of the real binary: notification bodies sent in raw bytes over loopback,
// with the answer on the wire, the exact bytes printed on stdout, and the segment that reaches
// the collector for each notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/extension_env.h"
#include "support/fake_platform.h"
#include "support/invoke_endpoint.h"
#include "support/process.h"
#include "support/tcp.h"
#include "test_collector.h"

namespace {

using bb::Headers;
using bb::invoke;
using bb::isHttpDate;
using bb::kDate;
using bb::kPort;

using namespace std::chrono_literals;

// Has to equal the handler's own limit: 16,777,216 bytes, the number that BodyLimit expects in the
// refusal text.
constexpr size_t kBodyLimit = 16 * 1024 * 1024;

using Answer = bb::ExpectedAnswer;

const Answer kSucceeded = bb::succeededAnswer();
const Answer kUndecodable = bb::undecodableAnswer();
// A body that could not be read leaves the connection in an unknown place: it is closed.
const Answer kUnreadable = bb::unreadableBodyAnswer();

// With neither Content-Length nor Transfer-Encoding, an HTTP/1.1 request has no body, so the
// handler gets an empty one.
std::string withoutBody(const std::string& method) {
  return method + " /extension/invoke HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";
}

// The leading spaces and the two spaces after the dashes are compared byte for byte. Empty values
// still give both lines, which is what an empty object is expected to print.
std::string printed(const std::string& traceId, const std::string& urn) {
  return " invoke request traceID --  " + traceId + "\n invoke request URN --  " + urn + "\n";
}

std::string undecodable(const std::string& error) {
  return "failed to unmarshal the json, error: " + error;
}

// Headers have to match in number, order and spelling; a value of kDate in the wanted answer
// accepts any valid HTTP date. A failed ASSERT ends this function, not the calling test.
void expectAnswer(const bb::Response& got, const Answer& want, bool head = false) {
  EXPECT_EQ(got.statusLine, want.statusLine) << got.raw;
  ASSERT_EQ(got.headers.size(), want.headers.size()) << got.raw;
  for (size_t i = 0; i < want.headers.size(); ++i) {
    EXPECT_EQ(got.headers[i].first, want.headers[i].first) << got.raw;
    if (want.headers[i].second == kDate) {
      EXPECT_TRUE(isHttpDate(got.headers[i].second)) << got.raw;
    } else {
      EXPECT_EQ(got.headers[i].second, want.headers[i].second) << got.raw;
    }
  }
  EXPECT_EQ(got.body, head ? "" : want.body);
  // Nothing follows the head of a HEAD answer, and nothing but the declared body otherwise.
  std::string head_end = "\r\n\r\n";
  size_t bodyStart = got.raw.find(head_end) + head_end.size();
  EXPECT_EQ(got.raw.size() - bodyStart, head ? 0 : want.body.size());
}

// One extension with a platform that accepts the registration and a collector that takes the
// segments, so that nothing but the handler's output reaches stdout.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The collector's address is read below, so a failed start has to end the test here.
    ASSERT_TRUE(collector_);
    process_ = bb::Process::start(EXTENSION_BINARY,
                                  bb::extensionEnv(platform_.address(), collector_->address()));
    ASSERT_TRUE(process_);
    ASSERT_TRUE(bb::waitForPort(kPort)) << "endpoint never listened";
  }

  // Waits until stdout has grown by `expected`'s length past `from`, then gives what came.
  std::string outputSince(size_t from, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    std::string out = process_->out();
    while (out.size() < from + expected.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      out = process_->out();
    }
    // substr throws when the start is past the end, hence the min.
    return out.substr(std::min(from, out.size()));
  }

  bb::FakePlatform platform_{[](int, const std::string&) { return bb::FakePlatform::okAnswer(); }};
  std::unique_ptr<collector::TestCollector> collector_ = collector::TestCollector::start();
  // Declared after the two servers, so it is destroyed before them.
  std::unique_ptr<bb::Process> process_;
};

struct Case {
  std::string name;
  std::string request;
  Answer answer;
  std::string out;  // exactly what the notification prints
  // Has to repeat the request's method: the expected span name is built from it.
  std::string method = "POST";
  bool halfClose = false;  // the client ends its side after sending
};

std::vector<Case> cases() {
  // Unicode case folding maps this sign to a plain k, so a key spelled with it is expected to fill
  // invokedFunctionUrn.
  const std::string kelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
  // Some literals need care. The zero-byte case passes a length of 3, as the string would
  // otherwise end after the braces. The invalid UTF-8 case splits its literal after the FF byte,
  // because a hex escape would take the following b as one more digit; each bad byte is expected
  // back as U+FFFD, the bytes EF BF BD. The last case declares 100 bytes and sends 11, so it is
  // the half-close that tells the server the other 89 will not come.
  return {
      {"empty object", invoke("{}"), kSucceeded, printed("", "")},
      {"null", invoke("null"), kSucceeded, printed("", "")},
      {"whitespace around the value", invoke(" \t\r\n{\"traceId\":\"w\"}\r\n "), kSucceeded,
       printed("w", "")},
      {"both fields", invoke(R"({"traceId":"t-1","invokedFunctionUrn":"urn:fn:1"})"), kSucceeded,
       printed("t-1", "urn:fn:1")},
      {"POST without a body", withoutBody("POST"), kUndecodable,
       undecodable("unexpected end of JSON input")},
      {"GET without a body", withoutBody("GET"), kUndecodable,
       undecodable("unexpected end of JSON input"), "GET"},
      {"DELETE without a body", withoutBody("DELETE"), kUndecodable,
       undecodable("unexpected end of JSON input"), "DELETE"},
      {"a made-up method without a body", withoutBody("FROB"), kUndecodable,
       undecodable("unexpected end of JSON input"), "FROB"},
      {"PUT with Content-Length 0", invoke("", "PUT"), kUndecodable,
       undecodable("unexpected end of JSON input"), "PUT"},
      {"whitespace only", invoke(" \n\t "), kUndecodable,
       undecodable("unexpected end of JSON input")},
      {"a second object after the first", invoke(R"({"traceId":"a"}{"traceId":"b"})"), kUndecodable,
       undecodable("invalid character '{' after top-level value")},
      // The offending byte as itself when it prints, the single quote alone escaped among those.
      {"a backslash", invoke("\\"), kUndecodable,
       undecodable(R"(invalid character '\' looking for beginning of value)")},
      {"a single quote", invoke("{'traceId':1}"), kUndecodable,
       undecodable(R"(invalid character '\'' looking for beginning of object key string)")},
      {"a double quote", invoke(R"({"traceId":"t" "x"})"), kUndecodable,
       undecodable(R"(invalid character '"' after object key:value pair)")},
      {"a raw line feed in a string", invoke("{\"traceId\":\"a\nb\"}"), kUndecodable,
       undecodable(R"(invalid character '\n' in string literal)")},
      {"a zero byte", invoke(std::string("{}\0", 3)), kUndecodable,
       undecodable(R"(invalid character '\x00' after top-level value)")},
      {"a line feed in a value", invoke(R"({"traceId":"line1\nline2","invokedFunctionUrn":"u"})"),
       kSucceeded, printed("line1\nline2", "u")},
      {"keys in capitals", invoke(R"({"TRACEID":"T","INVOKEDFUNCTIONURN":"U"})"), kSucceeded,
       printed("T", "U")},
      {"KELVIN SIGN for the k", invoke("{\"invo" + kelvin + "edFunctionUrn\":\"kelvin\"}"),
       kSucceeded, printed("", "kelvin")},
      {"an escaped key", invoke(R"({"\u0074race\u0049d":"escaped"})"), kSucceeded,
       printed("escaped", "")},
      {"a number under traceId", invoke(R"({"traceId":12,"invokedFunctionUrn":"urn:ok"})"),
       kUndecodable,
       undecodable("cannot decode number into field ExtensionRequest.traceId of type string")},
      {"a number under a traceId in capitals", invoke(R"({"TRACEID":12})"), kUndecodable,
       undecodable("cannot decode number into field ExtensionRequest.traceId of type string")},
      {"the first of two mismatches", invoke(R"({"invokedFunctionUrn":true,"traceId":[]})"),
       kUndecodable,
       undecodable(
           "cannot decode bool into field ExtensionRequest.invokedFunctionUrn of type string")},
      {"a top-level array", invoke(R"(["traceId"])"), kUndecodable,
       undecodable("cannot decode array into value of type ExtensionRequest")},
      {"traceId twice, then null", invoke(R"({"traceId":"first","traceId":null})"), kSucceeded,
       printed("first", "")},
      {"traceId twice as text", invoke(R"({"traceId":"first","traceId":"second"})"), kSucceeded,
       printed("second", "")},
      {"other keys with nested values", invoke(R"({"x":{"y":[1,{"z":null}]},"traceId":"n"})"),
       kSucceeded, printed("n", "")},
      {"an invalid UTF-8 byte",
       invoke("{\"traceId\":\"a\xFF"
              "b\",\"invokedFunctionUrn\":\"\xC3\"}"),
       kSucceeded,
       printed("a\xEF\xBF\xBD"
               "b",
               "\xEF\xBF\xBD")},
      {"nesting past the depth limit",
       invoke("{\"x\":" + std::string(10001, '[') + std::string(10001, ']') + "}"), kUndecodable,
       undecodable("invalid character '[' exceeded max depth")},
      {"Content-Length longer than what is sent before the half-close",
       "POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"traceId\":",
       kUnreadable, "failed to parse invoke request body with error: unexpected EOF", "POST", true},
  };
}

// The span that the collector shows for one notification.
using SpanSeen = std::tuple<std::string, std::string, bool>;  // operation, status_code, isError

SpanSeen spanOf(const skywalking::v3::SegmentObject& segment) {
  // Takes the last span, so the segment must have at least one. A missing status_code tag gives an
  // empty status, which matches no expected span.
  const auto& span = segment.spans(segment.spans_size() - 1);
  std::string status;
  for (const auto& tag : span.tags())
    if (tag.key() == "status_code") status = tag.value();
  return {span.operationname(), status, span.iserror()};
}

TEST_F(Handler, BodiesPrintsAndAnswers) {
  std::vector<Case> all = cases();
  std::string allOut;
  std::vector<SpanSeen> wantSpans;
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // Read before the send, so that text from this case cannot be counted as old.
    size_t before = process_->out().size();
    // Each case gets a new connection, as some answers close theirs.
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.request));
    if (c.halfClose) client->shutdownWrite();
    auto got = client->readResponse(5s);
    ASSERT_TRUE(got);
    expectAnswer(*got, c.answer);
    EXPECT_EQ(outputSince(before, c.out), c.out);
    // Relies on Connection being the last header of an answer that closes.
    bool closes = c.answer.headers.back().first == "Connection";
    // A close is given 2 s to show. That a connection stays open can only be told by waiting, so
    // that wait is kept to 20 ms.
    EXPECT_EQ(client->closedByPeer(closes ? 2s : 20ms), closes);
    allOut += c.out;
    // A GET gives the span name /GET/extension/invoke, and a status from 400 up is expected to set
    // the error flag.
    wantSpans.emplace_back("/" + c.method + "/extension/invoke", std::to_string(c.answer.status()),
                           c.answer.status() >= 400);
  }
  // A failure message has no line end: the next notification's text continues on its line.
  EXPECT_EQ(process_->out(), allOut);
  EXPECT_EQ(process_->err(), "");
  EXPECT_TRUE(process_->running());

  // Each notification, whatever its body, became one entry span; a 500 marks it as an error.
  ASSERT_TRUE(collector_->waitForMessages(collector::kCollectMethod, all.size()));
  std::vector<SpanSeen> gotSpans;
  for (const auto& segment : collector_->segments()) gotSpans.push_back(spanOf(segment));
  // Segments may arrive in another order than the requests. Sorting both sides removes the order
  // but keeps duplicates, so the number of equal spans is still compared.
  std::sort(gotSpans.begin(), gotSpans.end());
  std::sort(wantSpans.begin(), wantSpans.end());
  EXPECT_EQ(gotSpans, wantSpans);
}

// One connection carries both requests, the second sent only after the first is answered, so the
// two texts have a fixed order.
TEST_F(Handler, TextAfterAFailureMessageContinuesOnItsLine) {
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(withoutBody("POST")));
  auto failed = client->readResponse();
  ASSERT_TRUE(failed);
  expectAnswer(*failed, kUndecodable);
  ASSERT_TRUE(client->send(invoke(R"({"traceId":"t1","invokedFunctionUrn":"urn:1"})")));
  auto succeeded = client->readResponse();
  ASSERT_TRUE(succeeded);
  expectAnswer(*succeeded, kSucceeded);
  std::string want =
      "failed to unmarshal the json, error: unexpected end of JSON input invoke request traceID "
      "--  t1\n invoke request URN --  urn:1\n";
  EXPECT_EQ(outputSince(0, want), want);
}

TEST_F(Handler, HeadGetsTheHeadersOfTheDecodeFailure) {
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(withoutBody("HEAD")));
  // The headers declare a body that a HEAD answer does not carry; the flag tells the client's
  // reader so.
  auto got = client->readResponse(5s, /*headRequest=*/true);
  ASSERT_TRUE(got);
  expectAnswer(*got, kUndecodable, /*head=*/true);
  // The connection stays usable: no stray body bytes come before the next answer.
  ASSERT_TRUE(client->send(invoke("{}")));
  auto next = client->readResponse();
  ASSERT_TRUE(next);
  expectAnswer(*next, kSucceeded);
  // The failure text is expected on stdout for HEAD too, though the answer leaves the body out.
  std::string want = undecodable("unexpected end of JSON input") + printed("", "");
  EXPECT_EQ(outputSince(0, want), want);
}

TEST_F(Handler, ExpectContinueThenTheNotification) {
  const std::string body = R"({"traceId":"c1","invokedFunctionUrn":"urn:c"})";
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  // The head goes out alone: the body is held back until the interim answer has come.
  ASSERT_TRUE(client->send(
      "POST /extension/invoke HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = client->readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  // Nothing may be printed while the body is still missing.
  EXPECT_EQ(process_->out(), "");
  ASSERT_TRUE(client->send(body));
  auto got = client->readResponse();
  ASSERT_TRUE(got);
  expectAnswer(*got, kSucceeded);
  EXPECT_EQ(outputSince(0, printed("c1", "urn:c")), printed("c1", "urn:c"));
}

// Bodies at and past the limit on what the handler holds in memory, sent in large writes.
TEST_F(Handler, BodyLimit) {
  const std::string json = R"({"traceId":"big"})";
  // The JSON is 17 bytes, so 16,777,199 spaces fill the body up to the limit. Trailing whitespace
  // is valid JSON, so this body still decodes, and one more space makes the smallest body that is
  // refused.
  std::string atLimit = json + std::string(kBodyLimit - json.size(), ' ');
  std::string pastLimit = atLimit + " ";
  const std::string tooLarge =
      "failed to parse invoke request body with error: request body too large: more than "
      "16777216 bytes";
  std::string chunked =
      "POST /extension/invoke HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Chunk sizes are in hex: 16,777,217 gives 1000001. The whole body is one chunk, and the
  // zero-size chunk ends it.
  snprintf(size, sizeof size, "%zx\r\n", pastLimit.size());
  chunked += size + pastLimit + "\r\n0\r\n\r\n";

  struct LimitCase {
    std::string name;
    std::string request;
    Answer answer;
    std::string out;
  };
  // The whole body has come in, or the little that is left is read away, so the connection
  // goes on.
  Answer refused = kUnreadable;
  // Takes off the last header, Connection, so that the expected answer is one that keeps the
  // connection open.
  refused.headers.pop_back();
  const LimitCase limitCases[] = {
      {"exactly the limit", invoke(atLimit), kSucceeded, printed("big", "")},
      {"one byte past it, by length", invoke(pastLimit), refused, tooLarge},
      {"one byte past it, chunked", chunked, refused, tooLarge},
  };
  for (const LimitCase& c : limitCases) {
    SCOPED_TRACE(c.name);
    size_t before = process_->out().size();
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    // The next request follows in the same write. Body bytes left unread would be taken as its
    // start, and the second answer would not be the expected one.
    ASSERT_TRUE(client->send(c.request + invoke("{}")));
    auto got = client->readResponse(10s);
    ASSERT_TRUE(got);
    expectAnswer(*got, c.answer);
    auto next = client->readResponse(5s);
    ASSERT_TRUE(next);
    expectAnswer(*next, kSucceeded);
    // Both texts are awaited together, since the second request may already be handled when the
    // first answer is read.
    std::string want = c.out + printed("", "");
    EXPECT_EQ(outputSince(before, want), want);
  }
  EXPECT_TRUE(process_->running());
}

}  // namespace
