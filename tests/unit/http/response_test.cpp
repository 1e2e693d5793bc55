/*
 * Runs small handlers against a BufferedResponse and compares the framed answer byte for byte. The
 * handler first fills the response with status, headers and body; frameAnswer then combines it
 * with what the AnswerContext says about the request and adds Date, length or chunking, a sniffed
 * type and the connection header. The body length, the HTTP minor version and the method decide
 * the framing together, and the framing in turn can decide that the connection must close.
 */
#include "http/server/response.h"

#include <gtest/gtest.h>

namespace http::server {
namespace {

// Passed in rather than read from a clock, so the expected bytes can be written out in full.
constexpr std::string_view kDate = "Mon, 21 Dec 2026 18:00:00 GMT";

struct Answer {
  std::function<void(BufferedResponse&)> handler;
  AnswerContext context;
  std::string bytes;
  bool closes;
};

// closeAfter is not derived from the minor version here: the row for a 1.0 client without
// keep-alive has to pass true itself.
AnswerContext ctx(std::string_view method, int minor, bool closeAfter = false,
                  bool keepAlive10 = false, bool tooBig = false) {
  AnswerContext c;
  c.method = method;
  c.protoMinor = minor;
  c.closeAfter = closeAfter;
  c.wants10KeepAlive = keepAlive10;
  c.bodyTooBig = tooBig;
  return c;
}

TEST(FrameAnswer, Table) {
  auto text = [](int code, std::string body) {
    // Captures by copy, because the handler runs long after the parameters of text are gone.
    return [=](BufferedResponse& w) {
      w.writeHeader(code);
      (void)w.write(body);
    };
  };
  // One byte past the longest body that still gets a Content-Length. In the chunked answer its
  // size appears in hex: 2049 is 801.
  const std::string big(2049, 'x');
  const std::string limit(2048, 'x');
  // Headers set by the handler come first, sorted by name, and the added ones follow from Date on.
  // A long body in HTTP/1.0 has neither length nor chunks, so its end is the end of the
  // connection, and closes is true although the client asked for keep-alive.
  const struct {
    const char* name;
    std::function<void(BufferedResponse&)> handler;
    AnswerContext context;
    std::string bytes;
    bool closes;
  } cases[] = {
      {"success", text(200, "succeed to get invoke request"), ctx("POST", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 29\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nsucceed to get invoke request",
       false},
      {"client asked to close", text(500, "failed to unmarshal the json"), ctx("POST", 1, true),
       "HTTP/1.1 500 Internal Server Error\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n"
       "Content-Length: 28\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "failed to unmarshal the json",
       true},
      {"nothing written", [](BufferedResponse&) {}, ctx("GET", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HEAD keeps the length, drops the body", text(500, "failed to unmarshal the json"),
       ctx("HEAD", 1),
       "HTTP/1.1 500 Internal Server Error\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n"
       "Content-Length: 28\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"HEAD with no body has no length", [](BufferedResponse&) {}, ctx("HEAD", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n\r\n", false},
      {"1.0 closes", text(200, "ok"), ctx("GET", 0, true),
       "HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nok",
       true},
      {"1.0 keep-alive", text(200, "ok"), ctx("GET", 0, false, true),
       "HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nok",
       false},
      {"2048 bytes still get a length", text(200, limit), ctx("GET", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 2048\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           limit,
       false},
      {"longer bodies are chunked", text(200, big), ctx("GET", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           big + "\r\n0\r\n\r\n",
       false},
      {"longer bodies in 1.0 end with the connection", text(200, big), ctx("GET", 0, false, true),
       "HTTP/1.0 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           big,
       true},
      {"sorted handler headers first",
       [](BufferedResponse& w) {
         w.header().set("X-B", "2");
         w.header().set("Content-Type", "text/plain; charset=utf-8");
         // CR and LF each turn into a space, which is why two spaces are expected: a value cannot
         // start a header line of its own.
         w.header().set("A", "1\r\nInjected: yes");
         w.writeHeader(404);
         (void)w.write("404 page not found\n");
       },
       ctx("GET", 1),
       "HTTP/1.1 404 Not Found\r\nA: 1  Injected: yes\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "X-B: 2\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n",
       false},
      {"headers set after the status do not count",
       [](BufferedResponse& w) {
         w.writeHeader(204);
         // writeHeader has already fixed the headers, so this one must not show up in the bytes.
         w.header().set("Late", "x");
         // A 204 has no body, so write reports an error and the framed answer gets no
         // Content-Length either.
         EXPECT_FALSE(w.write("no body allowed").ok());
       },
       ctx("GET", 1), "HTTP/1.1 204 No Content\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n\r\n",
       false},
      {"304 drops content headers",
       [](BufferedResponse& w) {
         w.header().set("Content-Type", "text/html");
         // Even a length the handler sets itself is removed from a 304.
         w.header().set("Content-Length", "5");
         w.writeHeader(304);
       },
       ctx("GET", 1), "HTTP/1.1 304 Not Modified\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n\r\n",
       false},
      {"handler's Connection: close",
       [](BufferedResponse& w) {
         // The handler alone can end the connection: closeAfter is false in this row, yet closes
         // is true, and the header is not added a second time.
         w.header().set("Connection", "close");
         w.writeHeader(400);
       },
       ctx("PRI", 1),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
      {"unread body too big", text(200, "ok"), ctx("POST", 1, false, false, true),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok",
       true},
      {"HTML is sniffed", text(200, "  <html><body>hi"), ctx("GET", 1),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: 16\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n  <html><body>hi",
       false},
      {"unknown code", text(599, ""), ctx("GET", 1),
       "HTTP/1.1 599 status code 599\r\nDate: Mon, 21 Dec 2026 18:00:00 GMT\r\nContent-Length: "
       "0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    BufferedResponse w;
    c.handler(w);
    FramedAnswer a = frameAnswer(w, c.context, kDate);
    EXPECT_EQ(a.bytes, c.bytes) << c.name;
    EXPECT_EQ(a.closeAfter, c.closes) << c.name;
    // answerCloses must reach the same verdict as frameAnswer from the response and context alone,
    // so a change to one needs the matching change in the other.
    EXPECT_EQ(answerCloses(w, c.context), c.closes) << c.name;
  }
}

}  // namespace
}  // namespace http::server
