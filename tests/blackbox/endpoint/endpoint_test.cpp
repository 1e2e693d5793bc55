// The invoke endpoint of the real binary, spoken to in raw bytes over loopback: each case sends
// request bytes and checks every answer's status line, header names in order, header values
// (the Date only for its form), body, and whether the server closed the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/extension_env.h"
#include "support/fake_platform.h"
#include "support/invoke_endpoint.h"
#include "support/process.h"
#include "support/tcp.h"
#include "test_collector.h"

namespace {

using bb::Headers;
using bb::isHttpDate;
using bb::kDate;
using bb::kPort;

using namespace std::chrono_literals;

// The path of the binary under test comes in as a build-time macro, so the tests run whatever
// executable the build names.
constexpr const char* kBinary = EXTENSION_BINARY;
// Its 45 characters are what kJsonLength declares in the requests written by hand, so body and
// length change together. kJsonLength must stay below it: namespace-scope objects in one source
// file are initialized in the order they are defined.
const std::string kJson = R"({"traceId":"t1","invokedFunctionUrn":"urn:1"})";
const std::string kJsonLength = std::to_string(kJson.size());
// The 29 bytes of this text are also written out as Content-Length in kOkCloseHeaders and in the
// keep-alive cases, so a change here needs those numbers changed too.
const std::string kOk = "succeed to get invoke request";

using Answer = bb::ExpectedAnswer;

// One write by the client and the answers read back before the next step begins. Several requests
// may share one send: the pipelining case sends three at once and lists three answers. A request
// may also be split, as in the 100-continue case, where the body goes out only after the interim
// answer has been read.
struct Step {
  std::string send;
  std::vector<Answer> answers;
};

// A conversation on one connection of its own. The steps run in order, so a second step also
// proves that the first one left the connection usable and read exactly its own bytes.
struct Case {
  std::string name;
  std::vector<Step> steps;
  bool closed;             // the server closes the connection after the last answer
  // Needed where the declared body is longer than the bytes sent: with the sending side ended, the
  // server sees the body stop short, while the client can still read the answer.
  bool halfClose = false;  // the client ends its side after sending
  std::string bindAddress = "";
};

const Headers kOkHeaders = bb::succeededAnswer().headers;
// The order matters in all these lists, since expectAnswer compares header names position by
// position. An HTTP/1.0 answer without keep-alive closes too, yet is expected with kOkHeaders,
// which means without this Connection line.
const Headers kOkCloseHeaders = {{"Date", kDate},
                                 {"Content-Length", "29"},
                                 {"Content-Type", "text/plain; charset=utf-8"},
                                 {"Connection", "close"}};
// The length 19 is "404 page not found" with its line feed: 18 characters and one more. A HEAD
// answer declares the same 19 though no body follows.
const Headers k404Headers = {{"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Date", kDate},
                             {"Content-Length", "19"}};
// These answers carry neither Date nor Content-Length: their body ends where the connection does.
// expectAnswer therefore has no length to compare and relies on the body text alone.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Connection", "close"}};

// `extra` is spliced in as whole header lines, so each line passed must bring its own CR LF, as
// "Connection: close\r\n" does. The body is kJson in each request built here.
std::string post(const std::string& target, const std::string& extra = "",
                 const std::string& version = "HTTP/1.1") {
  return bb::request("POST", target, extra, kJson, version);
}

Answer ok() {
  return bb::succeededAnswer();
}
Answer errorAnswer(const std::string& status, const std::string& body) {
  return {"HTTP/1.1 " + status, kErrorHeaders, body};
}
// The reason appears twice on the wire: badRequest("malformed Host header") expects it after
// "HTTP/1.1 " in the status line and again as the whole body.
Answer badRequest(const std::string& text) {
  return errorAnswer("400 Bad Request: " + text, "400 Bad Request: " + text);
}
// With `head` set, the expected body is empty and the flag travels on in the answer, so that
// readResponse is told that no body follows and expectAnswer skips the comparison of body size
// with Content-Length.
Answer notFound(bool head = false) {
  return {"HTTP/1.1 404 Not Found", k404Headers, head ? "" : "404 page not found\n", head};
}

// The handler's answer to a body that cannot be read; the connection closes after it.
Answer unreadableBody() {
  return bb::unreadableBodyAnswer();
}

// The 404 of a request whose connection closes after it.
Answer notFoundClosing() {
  Answer a = notFound();
  // Connection goes last because names are compared in order; the server is expected to add it
  // after the headers that the 404 has anyway.
  a.headers.push_back({"Connection", "close"});
  return a;
}

// The order of the cases carries no meaning for the protocol, but they share one server process,
// so a case that harmed the process would show up in those after it.
std::vector<Case> cases() {
  // Ends after the blank line, so each case appends its own chunks. For example
  // "1\r\n{\r\n1;ext=1\r\n}\r\n0\r\n\r\n" is two chunks of one byte, the second with an extension,
  // and decodes to "{}".
  const std::string chunkedHead =
      "POST /extension/invoke HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The single header value is 1 MiB plus 4096 bytes, 1052672 in all, so the head passes 1 MiB by
  // a clear margin however the server counts the other lines or its buffer.
  const std::string hugeHead =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n";
  // Fields follow the order of Case: name, steps, closed, then optionally halfClose and
  // bindAddress. Sizes are picked at the edges: the unread body of 262145 bytes is one more than
  // 256 KiB, and the short body sends 7 of 100 declared bytes. A "*" stands for a value or body
  // that is not compared, used for the debug pages, whose content varies.
  return {
      {"good POST and a second one on the connection",
       {{post("/extension/invoke"), {ok()}}, {post("/extension/invoke"), {ok()}}},
       false},
      {"pipelined requests are answered in order",
       {{post("/extension/invoke") + "GET / HTTP/1.1\r\nHost: h\r\n\r\n" +
             post("/extension/invoke"),
         {ok(), notFound(), ok()}}},
       false},
      {"Connection: close",
       {{post("/extension/invoke", "Connection: close\r\n"),
         {{"HTTP/1.1 200 OK", kOkCloseHeaders, kOk}}}},
       true},
      {"HTTP/1.0 without keep-alive",
       {{post("/extension/invoke", "", "HTTP/1.0"), {{"HTTP/1.0 200 OK", kOkHeaders, kOk}}}},
       true},
      {"HTTP/1.0 with keep-alive",
       {{post("/extension/invoke", "Connection: keep-alive\r\n", "HTTP/1.0"),
         {{"HTTP/1.0 200 OK",
           {{"Date", kDate},
            {"Content-Length", "29"},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Connection", "keep-alive"}},
           kOk}}},
        {post("/extension/invoke", "Connection: keep-alive\r\n", "HTTP/1.0"),
         {{"HTTP/1.0 200 OK",
           {{"Date", kDate},
            {"Content-Length", "29"},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Connection", "keep-alive"}},
           kOk}}}},
       false},
      {"query string reaches the handler", {{post("/extension/invoke?a=1&b=2"), {ok()}}}, false},
      {"any method",
       {{"PUT /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: " + kJsonLength +
             "\r\n\r\n" + kJson,
         {ok()}}},
       false},
      {"trailing slash", {{post("/extension/invoke/"), {notFound()}}}, false},
      {"wrong letter case", {{post("/Extension/invoke"), {notFound()}}}, false},
      {"doubled slash",
       {{post("//extension/invoke"),
         {{"HTTP/1.1 301 Moved Permanently",
           {{"Location", "/extension/invoke"}, {"Date", kDate}, {"Content-Length", "0"}},
           ""}}},
        {post("/extension/invoke"), {ok()}}},
       false},
      {"dot segment",
       {{post("/extension/./invoke"),
         {{"HTTP/1.1 301 Moved Permanently",
           {{"Location", "/extension/invoke"}, {"Date", kDate}, {"Content-Length", "0"}},
           ""}}}},
       false},
      {"GET redirect keeps the query and links it",
       {{"GET /a/../extension/invoke?x=1&y=<2> HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"HTTP/1.1 301 Moved Permanently",
           {{"Content-Type", "text/html; charset=utf-8"},
            {"Location", "/extension/invoke?x=1&y=<2>"},
            {"Date", kDate},
            {"Content-Length", "72"}},
           "<a href=\"/extension/invoke?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n"}}}},
       false},
      {"root", {{"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {notFound()}}}, false},
      {"HEAD", {{"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", {notFound(true)}}}, false},
      {"100-continue",
       {{"POST /extension/invoke HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
             kJsonLength + "\r\n\r\n",
         {{"HTTP/1.1 100 Continue", {}, ""}}},
        {kJson, {ok()}},
        {post("/extension/invoke"), {ok()}}},
       false},
      {"unread body is discarded and the connection kept",
       {{post("/nowhere"), {notFound()}}, {post("/extension/invoke"), {ok()}}},
       false},
      {"unread body too large to discard closes",
       {{"POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n" +
             std::string(262145, 'x'),
         {notFoundClosing()}}},
       true},
      {"100-continue body never read closes",
       {{"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         {notFoundClosing()}}},
       true},
      {"other expectation",
       {{"POST /extension/invoke HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: " +
             kJsonLength + "\r\n\r\n" + kJson,
         {{"HTTP/1.1 417 Expectation Failed",
           {{"Connection", "close"}, {"Date", kDate}, {"Content-Length", "0"}},
           ""}}}},
       true},
      {"missing Host",
       {{"POST /extension/invoke HTTP/1.1\r\n\r\n", {badRequest("missing required Host header")}}},
       true},
      {"malformed Host",
       {{"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {badRequest("malformed Host header")}}},
       true},
      {"invalid header name",
       {{"GET / HTTP/1.1\r\nHost: h\r\nBad(Name): v\r\n\r\n", {badRequest("invalid header name")}}},
       true},
      {"invalid header value",
       {{std::string("GET / HTTP/1.1\r\nHost: h\r\nA: v\x01w\r\n\r\n"),
         {badRequest("invalid header value")}}},
       true},
      {"malformed header line",
       {{"GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n",
         {errorAnswer("400 Bad Request", "400 Bad Request")}}},
       true},
      {"malformed request line",
       {{"GARBAGE\r\n\r\n", {errorAnswer("400 Bad Request", "400 Bad Request")}}},
       true},
      {"unsupported version",
       {{"GET / HTTP/3.0\r\nHost: h\r\n\r\n",
         {errorAnswer("505 HTTP Version Not Supported: unsupported protocol version",
                      "505 HTTP Version Not Supported: unsupported protocol version")}}},
       true},
      {"unsupported transfer encoding",
       {{"POST /extension/invoke HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         {{"HTTP/1.1 501 Not Implemented", kErrorHeaders, "Unsupported transfer encoding"}}}},
       true},
      {"chunked body", {{chunkedHead + "1\r\n{\r\n1;ext=1\r\n}\r\n0\r\n\r\n", {ok()}}}, false},
      {"chunked body with trailer, then another request",
       {{chunkedHead + "2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", {ok()}},
        {post("/extension/invoke"), {ok()}}},
       false},
      {"bad chunk length", {{chunkedHead + "zz\r\n{}\r\n0\r\n\r\n", {unreadableBody()}}}, true},
      {"chunk data without its line end",
       {{chunkedHead + "2\r\n{}XX0\r\n\r\n", {unreadableBody()}}},
       true},
      {"Content-Length longer than what is sent",
       {{"POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"a\":1}",
         {unreadableBody()}}},
       true,
       true},
      {"request head too large",
       {{hugeHead,
         {errorAnswer("431 Request Header Fields Too Large",
                      "431 Request Header Fields Too Large")}}},
       true},
      {"HTTP/2 preface",
       {{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         {{"HTTP/1.1 400 Bad Request",
           {{"Connection", "close"}, {"Date", kDate}, {"Content-Length", "0"}},
           ""}}}},
       true},
      {"OPTIONS *",
       {{"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"HTTP/1.1 200 OK", {{"Content-Length", "0"}, {"Date", kDate}}, ""}}},
        {post("/extension/invoke"), {ok()}}},
       false},
      {"debug page from 127.0.0.1",
       {{"GET /debug/requests HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"HTTP/1.1 200 OK",
           {{"Content-Type", "text/html; charset=utf-8"}, {"Date", kDate}, {"Content-Length", "*"}},
           "*"}}},
        {"POST /debug/events HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
         {{"HTTP/1.1 200 OK",
           {{"Content-Type", "text/html; charset=utf-8"}, {"Date", kDate}, {"Content-Length", "*"}},
           "*"}}}},
       false},
      {"debug page from 127.0.0.2",
       {{"GET /debug/events HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"HTTP/1.1 401 Unauthorized",
           {{"Content-Type", "text/plain; charset=utf-8"},
            {"X-Content-Type-Options", "nosniff"},
            {"Date", kDate},
            {"Content-Length", "12"}},
           "not allowed\n"}}}},
       false,
       false,
       "127.0.0.2"},
  };
}

// Uses only non-fatal checks, so one wrong answer reports all its differences at once; `where`
// names the case, step and answer in each message.
void expectAnswer(const std::string& where, const bb::Response& got, const Answer& want) {
  EXPECT_EQ(got.statusLine, want.statusLine) << where;
  std::vector<std::string> wantNames;
  for (const auto& h : want.headers) wantNames.push_back(h.first);
  // Comparing the whole list of names catches a missing, additional or reordered header in one
  // check, and prints the raw answer to show which.
  EXPECT_EQ(got.headerNames(), wantNames) << where << "\n" << got.raw;
  // The loop stops at the shorter list: the name check above does not end the function, so the
  // counts may still differ here.
  for (size_t i = 0; i < want.headers.size() && i < got.headers.size(); ++i) {
    const auto& [name, value] = want.headers[i];
    // kDate in an expected list is a marker, not a value: the time of the answer cannot be known
    // beforehand, so only its form is checked.
    if (value == kDate) {
      EXPECT_TRUE(isHttpDate(got.headers[i].second)) << where << " Date";
    } else if (value != "*") {
      EXPECT_EQ(got.headers[i].second, value) << where << " " << name;
    }
  }
  if (want.body != "*") {
    EXPECT_EQ(got.body, want.body) << where;
  }
  // The body is all there is: nothing but the declared bytes.
  std::string cl = got.header("Content-Length");
  // For a body expected as "*" this is the one check that the body gets. HEAD is left out because
  // its Content-Length describes a body that is not sent.
  if (!cl.empty() && !want.head) {
    EXPECT_EQ(std::to_string(got.body.size()), cl) << where;
  }
}

// Each test gets a new process with its own platform and collector. The endpoint port is fixed, so
// one process has to be gone before the next test can start its own.
class Endpoint : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The fakes are members and already exist
  // at this point, since their addresses go into the environment of the process.
  void SetUp() override {
    ASSERT_TRUE(collector_);
    process_ =
        bb::Process::start(kBinary, bb::extensionEnv(platform_.address(), collector_->address()));
    ASSERT_TRUE(process_);
    // Without this wait the first connect could come before the process listens and be refused.
    ASSERT_TRUE(bb::waitForPort(kPort)) << "endpoint never listened";
  }
  // Ends the test's hold on the process while the platform and the collector it was given are
  // still alive; they are destroyed only with the fixture.
  void TearDown() override { process_.reset(); }

  bb::FakePlatform platform_{[](int, const std::string&) { return bb::FakePlatform::okAnswer(); }};
  std::unique_ptr<collector::TestCollector> collector_ = collector::TestCollector::start();
  std::unique_ptr<bb::Process> process_;
};

// Plays each case on its own connection, all against one process. A failed ASSERT ends the whole
// run, since later answers on that connection could no longer be matched, while a wrong value only
// marks the failure and goes on.
TEST_F(Endpoint, AnswersOnTheWire) {
  std::vector<Case> all = cases();
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    auto client = bb::TcpClient::connect(kPort, c.bindAddress);
    ASSERT_TRUE(client) << c.name;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      ASSERT_TRUE(client->send(step.send)) << c.name;
      // Only after the last send, because nothing can be written once the sending side is shut,
      // and before the reads, because the server may answer only when it sees the end.
      if (c.halfClose && s + 1 == c.steps.size()) client->shutdownWrite();
      for (size_t a = 0; a < step.answers.size(); ++a) {
        std::string where = c.name + " step " + std::to_string(s) + " answer " + std::to_string(a);
        // The flag is passed on so that a HEAD answer's Content-Length of 19 does not make the
        // client wait for bytes that never come.
        auto got = client->readResponse(5s, step.answers[a].head);
        ASSERT_TRUE(got) << where;
        expectAnswer(where, *got, step.answers[a]);
      }
    }
    if (c.closed) {
      EXPECT_TRUE(client->closedByPeer(2s)) << c.name;
    } else {
      // An open connection can only be shown by watching it for a while: 100 ms here, short
      // because most of the cases end this way, against the 2 s allowed for an expected close.
      EXPECT_FALSE(client->closedByPeer(100ms)) << c.name;
    }
  }
  EXPECT_TRUE(process_->running());
  // None of the malformed, oversized or cut-off requests above may leave a line on standard error.
  EXPECT_EQ(process_->err(), "");
}

// The answer to a malformed request line, byte for byte; the connection closes after it.
const std::string kMalformedLineAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

// Pins where an empty line is tolerated: not before the first request of a connection, but between
// a body and the next request.
TEST_F(Endpoint, EmptyLineInPlaceOfTheFirstRequestLineIsMalformed) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The first row is the reference: the other three must give exactly the same bytes. The last one
  // sends nothing after its empty line, so the server has to answer on that line alone without
  // waiting for a request.
  const struct {
    const char* name;
    std::string send;
  } malformed[] = {
      {"a request line that is no request line", "GARBAGE\r\n\r\n"},
      {"CR LF before the first request", "\r\n" + get},
      {"a bare LF before the first request", "\n" + get},
      {"only an empty line", "\r\n"},
  };
  for (const auto& c : malformed) {
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->send(c.send)) << c.name;
    // Reads raw bytes for a time instead of parsing one response, so anything sent after the
    // expected answer would fail the comparison too.
    EXPECT_EQ(client->readFor(2s), kMalformedLineAnswer) << c.name;
    EXPECT_TRUE(client->closedByPeer(2s)) << c.name;
  }
  // After a request, a line end that an old client adds after its body is passed over.
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  // The additional CR LF lies past the declared Content-Length, so the server meets it where the
  // second request line should start. Were it taken as that line, the second answer would be a
  // 400.
  ASSERT_TRUE(client->send(post("/extension/invoke") + "\r\n" + post("/extension/invoke")));
  for (int i = 0; i < 2; ++i) {
    auto got = client->readResponse();
    ASSERT_TRUE(got) << i;
    expectAnswer("after a body", *got, ok());
  }
  EXPECT_TRUE(process_->running());
  EXPECT_EQ(process_->err(), "");
}

TEST_F(Endpoint, SemicolonInQueryIsServedAndLogged) {
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client->send(post("/extension/invoke?a=1;b=2")));
  auto got = client->readResponse();
  ASSERT_TRUE(got);
  expectAnswer("semicolon", *got, ok());
  // The log line and the answer arrive by different channels, so having the answer does not mean
  // that the line has been written yet.
  ASSERT_TRUE(process_->waitForErr("\n"));
  std::string err = process_->err();
  // regex_match has to cover all of standard error, so exactly one such line is accepted and
  // nothing beside it. The time stamp and the trailing reference are matched by form only.
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be stripped when parsed; see \S+\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// The connection opened first stays idle while two others break off, one inside a body and one
// inside a header name. It must then still be served, and neither break may be logged.
TEST_F(Endpoint, ClientThatVanishesMidRequestEndsOnlyItsConnection) {
  auto other = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(other);
  {
    auto gone = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(
        gone->send("POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{"));
    // Reset instead of a clean end: the body read fails with the network's error.
    linger l{1, 0};
    // Linger switched on with a time of zero makes the close at the end of this block send a
    // reset. It has to be set before the client is destroyed, as that is what closes the socket.
    setsockopt(gone->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  auto half = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(half->send("GET / HTTP/1.1\r\nHo"));
  // This one closes in the ordinary way, after "Ho", so the server meets a plain end of input in
  // the middle of a head.
  half.reset();
  ASSERT_TRUE(other->send(post("/extension/invoke")));
  auto got = other->readResponse();
  ASSERT_TRUE(got);
  expectAnswer("other", *got, ok());
  EXPECT_TRUE(process_->running());
  EXPECT_EQ(process_->err(), "");
}

// Request heads of many tiny header lines, held open before their blank line: each costs a small
// multiple of its own size (its bytes and a few offsets per field), not a pair of strings and
// more per field.
TEST_F(Endpoint, HeldLargeHeadsCostASmallMultipleOfTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the process's";
#endif
  constexpr int kConnections = 16;
  // That is 1024000 bytes against a limit of 1048576. A head over the limit would be refused and
  // released, and there would be nothing held to measure.
  constexpr size_t kHeadBytes = 1000 * 1024;  // under the head-size limit of 1 MiB
  // 8192000 bytes for a head of about 204800 lines leaves some 40 bytes a line. Two std::string
  // objects take more than that on the usual 64-bit libraries, even before anything else is stored
  // per field.
  constexpr size_t kMostPerConnection = 8 * kHeadBytes;
  std::string head = "GET /extension/invoke HTTP/1.1\r\nHost: h\r\n";
  while (head.size() + 5 < kHeadBytes) head += "a:b\r\n";
  // Taken once the process is listening but before the first connection, so that the difference
  // holds the cost of the heads and not that of starting up.
  size_t before = bb::residentBytes(process_->pid());
  ASSERT_GT(before, 0u);
  // Keeps the sockets open until the end of the test; a client destroyed inside the loop would let
  // the server free its head before the measurement.
  std::vector<bb::TcpClient> held;
  for (int i = 0; i < kConnections; ++i) {
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(head));
    held.push_back(std::move(*client));
  }
  // The server reads the heads at its own pace: take the size once it has stopped growing.
  size_t resident = bb::residentBytes(process_->pid());
  // Done after five equal readings in a row, 50 ms apart; a change sets the count back to zero.
  // With 100 rounds at most, a size that never settles is used as it stands after about 5 s.
  for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t now = bb::residentBytes(process_->pid());
    still = now == resident ? still + 1 : 0;
    resident = now;
  }
  // The bound is for all 16 connections together, 131072000 bytes, so a single costlier connection
  // can be balanced by the others.
  EXPECT_LT(resident - before, kConnections * kMostPerConnection)
      << (resident - before) / kConnections << " bytes per held head";
  // The held connections cost only memory: the endpoint still answers.
  auto other = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(post("/extension/invoke")));
  auto got = other->readResponse();
  ASSERT_TRUE(got);
  expectAnswer("other", *got, ok());
  EXPECT_TRUE(process_->running());
}

// Does not use the fixture, because the process has to be started through prlimit. Its steps
// depend on their order: let the start-up finish, use up the descriptors, see two failed accepts
// logged, then free descriptors and expect service again.
TEST(EndpointAcceptErrors, OutOfDescriptorsPausesAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's own type checks misreport in a process that has no descriptor left, so this case
  // runs only in builds without sanitizers.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  bb::FakePlatform platform([](int, const std::string&) { return bb::FakePlatform::okAnswer(); });
  auto sink = collector::TestCollector::start();
  ASSERT_TRUE(sink);
  // A low descriptor limit makes accepting fail with "too many open files" soon.
  auto process =
      bb::Process::start("/usr/bin/prlimit", bb::extensionEnv(platform.address(), sink->address()),
                         {"--nofile=48:48", kBinary});
  // prlimit sets both the soft and the hard limit to 48 and then replaces itself with the binary,
  // so the handle refers to the server itself.
  ASSERT_TRUE(process);
  ASSERT_TRUE(bb::waitForPort(kPort));
  // Registration and the collector connection need descriptors too: let them finish first.
  ASSERT_TRUE(platform.waitForRequests(1));
  ASSERT_TRUE(sink->waitForCalls("/skywalking.v3.TraceSegmentReportService/collect", 1));
  // A little slack after the two waits, for whatever the start-up still opens or closes.
  std::this_thread::sleep_for(50ms);
  std::vector<bb::TcpClient> clients;
  // 60 connections are more than the 48 descriptors allowed, whatever the process has open
  // already. The kernel completes a connection while it is still queued, so clients can connect
  // although the server cannot accept them.
  for (int i = 0; i < 60; ++i) {
    auto c = bb::TcpClient::connect(kPort);
    if (c) clients.push_back(std::move(*c));
  }
  // The 10 ms pause belongs to the second failure in a row, so once this text is there, both lines
  // that the pattern below wants have been written.
  ASSERT_TRUE(process->waitForErr("retrying in 10ms\n", 5s)) << process->err();
  std::string err = process->err();
  // The first failure must pause for 5 ms and the next for twice that. The closing [^]* admits
  // whatever follows, line feeds included, since failures go on until descriptors are free. The
  // address is spelled out here, so it has to follow a change of kPort.
  static const std::regex first(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:8081: too many open files; retrying in 5ms\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:8081: too many open files; retrying in 10ms\n[^]*)");
  EXPECT_TRUE(std::regex_match(err, first)) << err;

  // Once descriptors are free again, waiting connections are taken and served.
  clients.erase(clients.begin() + 5, clients.end());
  auto late = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->send(post("/extension/invoke")));
  // The wait covers a retry pause still running and the older queued connections that are accepted
  // before this one.
  auto got = late->readResponse(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(process->running());
}

// Occupies the port before the process starts, so that its bind must fail, and checks that this
// neither ends the process nor shows in its output.
TEST(EndpointPortTaken, ProcessKeepsRunningAndPrintsNothing) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Earlier tests used the same port, and connections of theirs may linger in TIME_WAIT, which
  // would otherwise make this bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters, not just binding: on Linux two sockets that both set SO_REUSEADDR may share
  // an address as long as neither listens.
  ASSERT_EQ(listen(fd, 16), 0);
  bb::FakePlatform platform([](int, const std::string&) { return bb::FakePlatform::okAnswer(); });
  auto sink = collector::TestCollector::start();
  ASSERT_TRUE(sink);
  // There is no wait for the port here: a connect would reach this test's own listener and say
  // nothing about the process.
  auto process = bb::Process::start(kBinary, bb::extensionEnv(platform.address(), sink->address()));
  ASSERT_TRUE(process);
  // Serving fails at once; the reporter is closed, so the collector sees its segment stream end.
  EXPECT_TRUE(sink->waitForEndedCalls("/skywalking.v3.TraceSegmentReportService/collect", 1, 5s));
  // Time for a late exit or a late line to show, as the checks below prove an absence.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process->running());
  EXPECT_EQ(process->out(), "");
  // Nothing about the failed bind. The agent may log a call that met the closing connection.
  std::istringstream err(process->err());
  // rfind with position 0 tests only the start of the line. With empty output the loop does not
  // run and the check holds.
  for (std::string line; std::getline(err, line);)
    EXPECT_EQ(line.rfind("tarnagent-gRPC", 0), 0u) << line;
  close(fd);
}

}  // namespace
