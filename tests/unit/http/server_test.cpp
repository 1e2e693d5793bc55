/*
 * Drives the real server over loopback sockets and checks what a client sees, what handlers read
 * and what is logged. Each server test starts listenAndServe on a detached thread and talks to it
 * with plain blocking sockets. Those servers are not stopped, so their handlers are static and
 * outlive the test. BodyRecorder passes results from the server's thread to the test's thread
 * under a mutex. The last test covers the pause between failed accepts without any socket.
 */
#include "http/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server/accept_backoff.h"

namespace http {
namespace {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel pick a free one; getsockname then tells
  // which.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Serves `handler` on a free loopback port from a thread of its own; the server lives on.
int serveOnFreePort(Handler& handler) {
  int port = freePort();
  // The thread keeps a reference to the handler for the rest of the process, so a handler on a
  // test's stack would be left dangling.
  std::thread([port, &handler] {
    (void)listenAndServe("127.0.0.1:" + std::to_string(port), handler);
  }).detach();
  return port;
}

int connectTo(int port) {
  // The server thread may not be listening yet, so a refused connect is tried again with a new
  // socket, 200 times 10 ms or about 2 s in all.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Ends a connection the way a test leaves it: the client's side first, then it waits (up to 2 s)
// until the server has seen the end and closed its side, so that the server is not still at
// work on it while the test process exits.
void closeAfterServer(int fd) {
  // Closes just the sending side: the server sees the end of input while its last answer can still
  // be read below.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
}

// Everything the server sends until it closes (or 2 s pass).
std::string exchange(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test process.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return out + "<open>";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out + "<closed>";
    out.append(buf, size_t(n));
    // On a kept-alive connection no close comes, so a complete head plus the handlers' "ok" ends
    // the wait. The search is case-sensitive: "200 OK" in the status line does not count.
    if (out.find("\r\n\r\n") != std::string::npos && out.find("ok") != std::string::npos)
      return out;
  }
}

// Answers "ok", except on /throw, where it fails after it has already written something.
class Thrower : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.path == "/throw") {
      (void)w.write("partial answer");
      throw std::runtime_error("handler blew up");
    }
    (void)w.write("ok");
    co_return;
  }
};

TEST(Server, HandlerExceptionEndsOnlyItsConnection) {
  // Catch the standard log: the server's stderr lines are part of what it promises.
  std::FILE* capture = std::tmpfile();
  int savedErr = dup(2);
  // Redirects descriptor 2 for the whole process, so lines from the server's thread land in the
  // file too.
  dup2(fileno(capture), 2);

  static Thrower handler;
  int port = serveOnFreePort(handler);

  int keep = connectTo(port);
  ASSERT_GE(keep, 0);
  std::string first = exchange(keep, "GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);

  int bad = connectTo(port);
  // The reply is the bare marker: the partial answer was buffered and none of it may reach the
  // client once the handler throws. The semicolon in the query is there to provoke the warning
  // checked below.
  EXPECT_EQ(exchange(bad, "GET /throw?a;b HTTP/1.1\r\nHost: h\r\n\r\n"), "<closed>");
  close(bad);

  // The other connection and new ones are still served.
  EXPECT_NE(exchange(keep, "GET /again HTTP/1.1\r\nHost: h\r\n\r\n").find("200 OK"),
            std::string::npos);
  int again = connectTo(port);
  EXPECT_NE(exchange(again, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").find("200 OK"), std::string::npos);
  close(again);
  close(keep);

  // Seeing the connection close does not prove that the log lines are written, so they get a
  // moment before stderr is put back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dup2(savedErr, 2);
  close(savedErr);
  std::string log;
  // The duplicated descriptor shares its file position with capture, which now stands behind the
  // log text.
  std::rewind(capture);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) log.append(buf, n);
  std::fclose(capture);

  // Two lines in order: the semicolon warning after the handler, then the failure.
  size_t semicolon = log.find(
      " http: URL query contains semicolon, which is no longer a supported separator; parts of "
      "the query may be stripped when parsed; see ");
  size_t panic = log.find(" http: panic serving 127.0.0.1:");
  ASSERT_NE(semicolon, std::string::npos) << log;
  ASSERT_NE(panic, std::string::npos) << log;
  EXPECT_LT(semicolon, panic);
  EXPECT_NE(log.find(": handler blew up\n", panic), std::string::npos) << log;
  // Line starts: "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(log[4], '/');
  // Ten characters of date, a space and eight of time put the closing space at index 19.
  EXPECT_EQ(log[19], ' ');
}

// Reads the whole body and keeps what the read ended with, for the test to look at.
class BodyRecorder : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string body, outcome;
    char chunk[7];  // small reads cross chunk and buffer edges
    for (;;) {
      // Three results are possible: an error, 0 for the regular end of the body, or the number of
      // bytes placed in chunk.
      auto n = co_await r.body->read(std::span<char>(chunk, sizeof chunk));
      if (!n) {
        outcome = "error: " + n.error().text;
        break;
      }
      if (*n == 0) {
        outcome = "body: " + body;
        break;
      }
      body.append(chunk, *n);
    }
    r.body->close();
    {
      // The outcome is stored before the answer is written, and the lock is released first.
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(outcome);
    }
    (void)w.write("ok");
  }
  // Polls for up to about 2 s. The index is that of the request, so requests must be sent one
  // after the other for it to match.
  std::string waitForNext(size_t index) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (seen.size() > index) return seen[index];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<nothing>";
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// The client's own end of the connection, which is the peer address in the server's error texts.
std::string localAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(Server, BodyReadersGiveTheirTexts) {
  static BodyRecorder handler;
  int port = serveOnFreePort(handler);
  std::string serverAddress = "127.0.0.1:" + std::to_string(port);
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string length = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n";
  // With kKeepOpen the reader must reach its verdict from the bytes alone, as no end of input will
  // help it.
  enum End { kKeepOpen, kHalfClose, kReset };
  // Chunk sizes are hex, so "A" announces ten bytes. Seventeen digits are more than 64 bits can
  // hold and fail as too large, while 5000 digits without a line end fail earlier, as a line that
  // is too long.
  const struct {
    std::string send;
    End end;
    std::string outcome;  // "<peer>" stands for the client's address
  } cases[] = {
      {length + "0123456789abcdefghij", kKeepOpen, "body: 0123456789abcdefghij"},
      {chunked + "3\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n", kKeepOpen,
       "body: abc0123456789"},
      {length + "short", kHalfClose, "error: unexpected EOF"},
      {chunked + "3\r\nab", kHalfClose, "error: unexpected EOF"},
      {chunked + "x\r\n", kKeepOpen, "error: invalid byte in chunk length"},
      {chunked + "12345678901234567\r\n", kKeepOpen, "error: http chunk length too large"},
      {chunked + "1\r\naXX", kKeepOpen, "error: malformed chunked encoding"},
      {chunked + std::string(5000, '1'), kKeepOpen, "error: header line too long"},
      {chunked + "0\r\n", kHalfClose, "error: http: unexpected EOF reading trailer"},
      {chunked + "0\r\nA: b\r\n", kHalfClose,
       "error: http: suspiciously long trailer after chunked body"},
      {length + "short", kReset,
       "error: read tcp " + serverAddress + "-><peer>: connection reset by peer"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string peer = localAddress(fd);
    send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL);
    if (c.end == kHalfClose) shutdown(fd, SHUT_WR);
    if (c.end == kReset) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler is reading
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
      // Marks the socket as gone, so that closeAfterServer is skipped below.
      fd = -1;
    }
    std::string want = c.outcome;
    // The client's port is known only once connected, so it is filled in here; 6 is the length of
    // "<peer>".
    if (size_t at = want.find("<peer>"); at != std::string::npos) want.replace(at, 6, peer);
    EXPECT_EQ(handler.waitForNext(index++), want) << c.send.substr(0, 80);
    if (fd >= 0) closeAfterServer(fd);
  }
}

// Writes part of its answer before it reads the body.
class WritesFirst : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    (void)w.write("early ");
    char buf[16];
    // This read would normally prompt a "100 Continue", but the answer has begun by now.
    auto n = co_await r.body->read(std::span<char>(buf, sizeof buf));
    (void)w.write(n ? std::string(buf, *n) : n.error().text);
  }
};

TEST(Server, NoContinueOnceTheAnswerHasBegun) {
  static WritesFirst handler;
  int port = serveOnFreePort(handler);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  // Zero means 300 ms of silence: neither an interim response nor the buffered "early " may arrive
  // while the handler waits for the body.
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the server sent something before the body came";
  std::string answer = exchange(fd, "ok");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nearly ok"), std::string::npos) << answer;
  closeAfterServer(fd);
}

TEST(Server, BindFailureReturnsAtOnce) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  static Thrower handler;
  // Called on the test's own thread: if a failed bind did not return, the test would hang here.
  base::Status s = listenAndServe(address, handler);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "listen tcp " + address + ": bind: address already in use");
  close(fd);
  // An address without a port and one with an impossible octet are both refused with an error.
  EXPECT_FALSE(listenAndServe("127.0.0.1", handler).ok());
  EXPECT_FALSE(listenAndServe("256.0.0.1:1", handler).ok());
}

// Eight doublings lead from 5 ms to 640 ms; the next would be 1280 ms and is capped at 1 s, where
// it stays until reset.
TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  server::AcceptBackoff b;
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(server::durationText(b.next()));
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
  b.reset();
  EXPECT_EQ(server::durationText(b.next()), "5ms");
  // Running out of descriptors can pass once connections close, so accepting goes on; a bad
  // listening descriptor will not recover.
  EXPECT_TRUE(server::isTemporaryAcceptError(std::error_code(EMFILE, std::system_category())));
  EXPECT_FALSE(server::isTemporaryAcceptError(std::error_code(EBADF, std::system_category())));
}

}  // namespace
}  // namespace http
