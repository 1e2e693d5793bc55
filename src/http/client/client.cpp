/*
 * Runs an exchange as a coroutine on the shared transport's io context while the calling thread
 * blocks on a future. For each hop, exchange sends a copy of the current request through
 * roundTrip, which picks a route, acquires an idle or new connection, writes the head and reads
 * the answer head. One Deadline accompanies all hops: its expiry cancels the lookup or closes the
 * socket, so a suspended step sees an ordinary I/O error, and expired() has to be asked to tell a
 * timeout from a real failure. Connections travel in HeldConnection, so returning early with an
 * error closes them.
 */
#include "http/client/client.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <future>
#include <memory>
#include <optional>

#include "base/quote.h"
#include "http/client/deadline.h"
#include "http/client/error.h"
#include "http/client/held_connection.h"
#include "http/client/response.h"
#include "http/client/route.h"
#include "http/client/socks5.h"
#include "http/client/transport.h"
#include "net/keep_alive.h"
#include "net/proxy.h"

namespace http::client {
namespace {

// Delivers the error code as the first element of the awaited tuple instead of throwing it, which
// is what lets the steps below turn failures and cancellations into Results.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// 1xx answers skipped before the real one at most.
constexpr int kMaxInformationalAnswers = 5;
constexpr size_t kReadChunk = 16 * 1024;
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// A redirect answer's or the final answer's head, with the connection it came on.
struct Answer {
  ResponseHead head;
  BodyFraming framing;
  HeldConnection conn;
};

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

base::Error deadlineExceeded() {
  return base::Error::of(ClientError::DeadlineExceeded, std::string(kDeadlineExceeded));
}

std::string errorText(const std::error_code& ec) {
  // The end of a stream gets a fixed text, while other codes use the platform's message with its
  // first letter lowered to fit after a colon.
  if (ec == asio::error::eof) return "EOF";
  return lowerFirst(ec.message());
}

void setKeepAlive(asio::ip::tcp::socket& socket) {
  net::setTcpKeepAlive(socket.native_handle(), static_cast<int>(kTcpKeepAlivePeriod.count()));
}

// Dials `host`:`port` (host in ASCII, without brackets).
asio::awaitable<base::Result<HeldConnection>> dial(std::shared_ptr<Deadline> deadline,
                                                   std::string host, std::string port) {
  using Out = base::Result<HeldConnection>;
  // The resolver belongs to the deadline, so expiry can cancel this lookup. That is why expired()
  // is tested before the error code: otherwise the cancellation would be reported as a failed
  // lookup.
  auto [rec, endpoints] = co_await deadline->resolver().async_resolve(
      host, port, asio::ip::resolver_base::numeric_service, kAsTuple);
  if (deadline->expired()) co_return Out(deadlineExceeded());
  if (rec) {
    std::string cause = rec == asio::error::host_not_found ? "no such host" : errorText(rec);
    co_return Out(base::Error::of(ClientError::Lookup, "dial tcp: lookup " + host + ": " + cause));
  }
  // The holder is made before connecting because its constructor registers the connection with the
  // deadline, which can then close the socket in the middle of a connect attempt.
  HeldConnection conn(std::make_shared<Connection>(Transport::shared().io()), deadline);
  std::string lastError = "dial tcp " + url::joinHostPort(host, port) + ": no addresses";
  for (const auto& entry : endpoints) {
    // Expiry fires once and then forgets the connection, so an attempt begun after it could no
    // longer be cut short.
    if (deadline->expired()) break;
    auto endpoint = entry.endpoint();
    std::error_code ignored;
    // Connecting a closed socket opens it for the endpoint's own protocol, so closing first lets
    // an IPv4 address be tried after an IPv6 one failed.
    conn->socket.close(ignored);
    auto [cec] = co_await conn->socket.async_connect(endpoint, kAsTuple);
    if (!cec) {
      setKeepAlive(conn->socket);
      co_return Out(std::move(conn));
    }
    // Overwritten on each failure, so the caller reads about the last address tried; the text set
    // before the loop survives only when there was no address.
    lastError = "dial tcp " +
                url::joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port())) +
                ": connect: " + errorText(cec);
  }
  if (deadline->expired()) co_return Out(deadlineExceeded());
  co_return Out(base::Error::of(ClientError::Dial, lastError));
}

base::Error headTooLarge() {
  return base::Error::of(ClientError::HeadTooLarge, "server response headers exceeded " +
                                                        std::to_string(kMaxResponseHeadBytes) +
                                                        " bytes; aborted");
}

// Reads one answer head (after any 1xx answers) from `conn`.
asio::awaitable<base::Result<ResponseHead>> readHead(std::shared_ptr<Connection> conn) {
  using Out = base::Result<ResponseHead>;
  int informational = 0;
  size_t scanned = 0;  // bytes already known to hold no complete head
  while (true) {
    // Parse only when a head can be complete (or its first line is yet to be checked), so a head
    // that trickles in byte by byte costs one scan, not one per byte.
    std::string_view buffered = conn->buffered;
    // The view is taken anew on each pass because appending to the buffer may move its storage.
    size_t firstLine = buffered.find('\n');
    bool headEnds = buffered.find("\n\n", scanned) != std::string_view::npos ||
                    buffered.find("\n\r\n", scanned) != std::string_view::npos;
    bool checkFirstLine = firstLine != std::string_view::npos && firstLine >= scanned;
    ResponseHead head;
    HeadParse parse;
    if (headEnds || checkFirstLine) parse = parseResponseHead(conn->buffered, head);
    // Stepping back two bytes keeps a terminator findable when it is split across reads. With 10
    // bytes buffered and "\n\r" at the end, the next search starts at 8 and matches once "\n"
    // arrives.
    scanned = buffered.size() < 2 ? 0 : buffered.size() - 2;
    if (parse.state == HeadParse::Failed)
      co_return Out(base::Error::of(ClientError::MalformedAnswer, parse.error));
    // Catches an oversized head that became complete with the last read; the size check further
    // down bounds one that has not ended yet.
    if (parse.state == HeadParse::Done && parse.consumed > kMaxResponseHeadBytes)
      co_return Out(headTooLarge());
    if (parse.state == HeadParse::Done) {
      // The offset counted bytes that are now erased, so it starts over. Whatever followed the
      // head stays buffered, as the next head or the start of the body.
      scanned = 0;
      conn->buffered.erase(0, parse.consumed);
      // 101 is handed back as a final answer, since after it the connection no longer continues
      // with an ordinary HTTP answer. Of the other 1xx answers five are skipped and the sixth
      // fails.
      if (head.statusCode >= 100 && head.statusCode < 200 && head.statusCode != 101) {
        if (++informational > kMaxInformationalAnswers)
          co_return Out(base::Error::of(ClientError::TooManyInformational,
                                        "too many 1xx informational responses"));
        continue;
      }
      co_return Out(std::move(head));
    }
    if (conn->buffered.size() > kMaxResponseHeadBytes) co_return Out(headTooLarge());
    char chunk[kReadChunk];
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec) {
      // The split matters to roundTrip: an end with nothing buffered becomes PeerClosed, which may
      // be retried on a fresh connection, while an end inside a partial head is final.
      if (ec == asio::error::eof && !conn->buffered.empty())
        co_return Out(base::Error::of(ClientError::UnexpectedEof, "unexpected EOF"));
      auto code = ec == asio::error::eof ? ClientError::PeerClosed : ClientError::Read;
      co_return Out(base::Error::of(code, errorText(ec)));
    }
    conn->buffered.append(chunk, n);
  }
}

struct Acquired {
  HeldConnection conn;
  bool reused = false;
};

// A connection along `route`: an idle one from the pool when `allowIdle`, else a new one (through
// the SOCKS5 tunnel when the route says so).
asio::awaitable<base::Result<Acquired>> acquire(std::shared_ptr<Deadline> deadline, Route route,
                                                bool allowIdle) {
  using Out = base::Result<Acquired>;
  // Idle connections that fail readyForUse are closed and the next one is tried, until the pool
  // has none left for this key and a new one is dialed.
  while (allowIdle) {
    auto idle = Transport::shared().takeIdle(route.poolKey);
    if (!idle) break;
    bool ready = co_await readyForUse(idle);
    if (ready) co_return Out(Acquired{HeldConnection(std::move(idle), deadline), true});
    idle->close();
  }
  auto dialed = co_await dial(deadline, route.dialHost, route.dialPort);
  if (!dialed) {
    // Wrapping keeps the text but replaces the code, so callers see ProxyConnect or Socks instead
    // of Lookup or Dial. A timeout hidden this way is restored in exchange, which asks the
    // deadline again.
    base::Error error = std::move(dialed).error();
    if (route.viaHttpProxy)
      error = base::Error::of(ClientError::ProxyConnect, "proxyconnect tcp: " + error.text);
    if (route.viaSocks)
      error = base::Error::of(ClientError::Socks, "socks connect tcp " + route.proxy->hostPort +
                                                      "->" + route.target + ": " + error.text);
    co_return Out(std::move(error));
  }
  HeldConnection conn = std::move(dialed).value();
  // The pool is handed the connection alone, so the key for its later reuse has to travel on it.
  conn->key = route.poolKey;
  if (route.viaSocks) {
    // The handshake runs while the holder watches the socket, so the time limit covers it too, and
    // a failed tunnel closes the connection when the holder is dropped.
    auto tunnel = co_await socks5Connect(conn->socket, *route.proxy, route.host, route.port);
    if (!tunnel) co_return Out(std::move(tunnel).error());
  }
  co_return Out(Acquired{std::move(conn), false});
}

// One request on `conn` and its answer head. Any failure closes the connection.
asio::awaitable<base::Result<Answer>> exchangeOnce(HeldConnection conn, std::string head,
                                                   std::string method, std::string target) {
  using Out = base::Result<Answer>;
  // The head was passed by value and lives in the coroutine frame, so the buffer over it stays
  // valid while the write is suspended.
  auto [wec, written] = co_await asio::async_write(conn->socket, asio::buffer(head), kAsTuple);
  (void)written;
  if (wec)
    co_return Out(
        base::Error::of(ClientError::Write, "write tcp " + target + ": " + errorText(wec)));
  auto answerHead = co_await readHead(conn.shared());
  if (!answerHead) co_return Out(std::move(answerHead).error());
  // The method is needed besides the head because an answer to HEAD has no body whatever its
  // headers say.
  auto framing = bodyFraming(*answerHead, method);
  if (!framing) co_return Out(std::move(framing).error());
  co_return Out(Answer{std::move(*answerHead), *framing, std::move(conn)});
}

// A kept connection that failed before any answer (the peer closed it meanwhile) is tried once
// more on a fresh one.
bool worthAFreshConnection(const base::Error& error) {
  return error.is(ClientError::Write) || error.is(ClientError::PeerClosed);
}

// Sends one request and reads its answer head.
asio::awaitable<base::Result<Answer>> roundTrip(std::shared_ptr<Deadline> deadline, Request req) {
  using Out = base::Result<Answer>;
  bool allowIdle = true;
  while (true) {
    // Nothing new starts once the time is up (a redirect's drain may have run into the limit).
    if (deadline->expired()) co_return Out(deadlineExceeded());
    auto route = chooseRoute(req, kUserAgent);
    if (!route) co_return Out(std::move(route).error());
    auto acquired = co_await acquire(deadline, *route, allowIdle);
    if (!acquired) co_return Out(std::move(acquired).error());
    bool reused = acquired->reused;
    auto answer =
        co_await exchangeOnce(std::move(acquired->conn), route->head, req.method, route->target);
    // A retry needs a reused connection. The second pass forbids idle ones, so its connection is
    // new, its outcome is returned whatever it is, and the loop runs at most twice.
    if (answer || !reused || deadline->expired() || !worthAFreshConnection(answer.error()))
      co_return answer;
    allowIdle = false;
  }
}

// Reads at most kMaxBodyDrainBytes of a redirect answer's body and lets its connection go: back
// to the idle pool when the body ended within that, else closed.
asio::awaitable<void> drainAndRelease(Answer answer) {
  HeldConnection& conn = answer.conn;
  const BodyFraming& framing = answer.framing;
  bool complete = framing.kind == BodyFraming::None;
  // A body declared longer than the limit is not read at all: a length of 2048 is drained, 2049
  // closes the connection at once. Chunked and until-close bodies have no length to judge
  // beforehand, so they are read until the budget is used up.
  bool drain = framing.kind == BodyFraming::Chunked || framing.kind == BodyFraming::UntilClose ||
               (framing.kind == BodyFraming::Length && framing.length <= kMaxBodyDrainBytes);
  if (!complete && drain) {
    size_t budget = kMaxBodyDrainBytes;
    uint64_t left = framing.length;
    ChunkedDecoder chunked;
    std::string scratch;
    while (!complete && budget > 0 && conn->socket.is_open()) {
      if (conn->buffered.empty()) {
        char chunk[kReadChunk];
        auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec) break;
        conn->buffered.append(chunk, n);
      }
      if (framing.kind == BodyFraming::Length) {
        // Taking no more than what is left of the body leaves later bytes in the buffer.
        size_t take = std::min<uint64_t>(left, conn->buffered.size());
        conn->buffered.erase(0, take);
        left -= take;
        budget -= std::min(budget, take);
        complete = left == 0;
      } else if (framing.kind == BodyFraming::Chunked) {
        scratch.clear();
        auto used = chunked.feed(conn->buffered, &scratch);
        if (!used) break;
        conn->buffered.erase(0, *used);
        // The budget counts decoded bytes, not chunk framing. The minimum keeps the unsigned value
        // from wrapping when one read brings more than remains, such as 5000 bytes against 2048.
        budget -= std::min(budget, scratch.size());
        complete = chunked.done();
      } else {
        // This branch never sets complete: such a body ends with the connection, so there is
        // nothing to keep.
        budget -= std::min(budget, conn->buffered.size());
        conn->buffered.clear();
      }
    }
  }
  conn.release(complete && framing.keepAlive);
}

struct RedirectRule {
  bool follow = false;
  std::string method;
};

// A POST answered by 302 is followed as GET, but one answered by 307 as POST again. For 301 to 303
// the rule says follow even without "Location", which exchange then reports as an error.
RedirectRule redirectRule(std::string_view method, const ResponseHead& head) {
  switch (head.statusCode) {
    case 301:
    case 302:
    case 303:
      return {true, (method == "GET" || method == "HEAD") ? std::string(method) : "GET"};
    case 307:
    case 308:
      // Without "Location" such an answer is the answer, not an error.
      return {!head.header.get("Location").empty(), std::string(method)};
    default:
      return {};
  }
}

std::string refererFor(const url::URL& last, const url::URL& next) {
  // A page fetched over https is not named to a plain http target.
  if (last.scheme == "https" && next.scheme == "http") return {};
  std::string referer = last.string();
  if (last.user) {
    std::string auth = last.user->string() + "@";
    size_t at = referer.find(auth);
    if (at != std::string::npos) referer.erase(at, auth.size());
  }
  return referer;
}

// The prefix changes the text alone; the cause's code is carried over so that callers can still
// test it with `is`.
base::Error urlError(std::string_view method, std::string_view urlText, base::Error cause) {
  return base::Error{methodForError(method) + " " + base::quote(urlText) + ": " + cause.text,
                     cause.code};
}

// The first request and every redirect it meets.
asio::awaitable<base::Result<Response>> exchange(std::shared_ptr<Deadline> deadline,
                                                 Request first) {
  using Out = base::Result<Response>;
  const std::string firstMethod = first.method;
  int sent = 0;
  Request req = std::move(first);
  // Follow-ups copy their fields from this snapshot instead of the previous hop, so a Referer
  // added for one hop is not inherited by the next.
  const Header originalHeader = req.header;
  const std::string originalHost = req.url.hostname();
  while (true) {
    // Authorization derived from the URL goes into this copy, leaving req unchanged for error
    // texts, for resolving "Location" and for the Referer.
    Request wire = req;
    if (wire.url.user && !wire.header.has("Authorization"))
      wire.setHeader("Authorization",
                     basicAuthorization(wire.url.user->username, wire.url.user->password));
    ++sent;
    auto answer = co_await roundTrip(deadline, std::move(wire));
    if (!answer) {
      base::Error cause = std::move(answer).error();
      // Once the time is up the cause is whatever the closed socket or cancelled lookup produced,
      // so it is replaced by the timeout.
      if (deadline->expired())
        cause = base::Error::of(ClientError::DeadlineExceeded,
                                std::string(kDeadlineExceeded) + std::string(kTimeoutSuffix));
      co_return Out(urlError(firstMethod, req.url.redacted(), cause));
    }
    RedirectRule rule = redirectRule(req.method, answer->head);
    if (!rule.follow) {
      Response response{answer->head.proto, answer->head.statusCode, answer->head.status,
                        answer->head.header};
      // Without a body the connection can be pooled right away. With one it must not be, as the
      // unread bytes would be taken for the next answer, so the deadline keeps it until expiry.
      if (answer->framing.kind == BodyFraming::None)
        answer->conn.release(answer->framing.keepAlive);
      else
        answer->conn.leaveToDeadline();
      co_return Out(std::move(response));
    }

    // Copied because the text is still needed for the redirect limit's error, after the answer has
    // been moved into drainAndRelease.
    std::string location(answer->head.header.get("Location"));
    if (location.empty()) {
      co_return Out(urlError(
          firstMethod, req.url.redacted(),
          base::Error::of(ClientError::MissingLocation, std::to_string(answer->head.statusCode) +
                                                            " response missing Location header")));
    }
    // A relative reference is resolved against the URL of the current hop, not the first one.
    auto next = req.url.parseReference(location);
    if (!next) {
      co_return Out(
          urlError(firstMethod, req.url.redacted(),
                   base::Error::of(ClientError::BadLocation, "failed to parse Location header " +
                                                                 base::quote(location) + ": " +
                                                                 next.error().text)));
    }
    Request follow = requestFor(rule.method, std::move(*next));
    for (const auto& field : originalHeader.fields()) {
      // Credentials set by the caller go only to the host they were meant for.
      bool sensitive = equalFold(field.name, "Authorization") ||
                       equalFold(field.name, "Www-Authenticate") ||
                       equalFold(field.name, "Cookie") || equalFold(field.name, "Cookie2");
      if (sensitive && follow.url.hostname() != originalHost) continue;
      follow.header.add(field.name, field.value);
    }
    std::string referer = refererFor(req.url, follow.url);
    if (!referer.empty()) follow.setHeader("Referer", referer);

    co_await drainAndRelease(std::move(*answer));
    // Counts requests sent, the first included: with a limit of 10 the tenth request still goes
    // out, but a redirect in its answer ends the exchange. Draining comes first, so that answer's
    // connection can be reused as well.
    if (sent >= kMaxRedirects) {
      co_return Out(urlError(
          firstMethod, url::redactText(location),
          base::Error::of(ClientError::TooManyRedirects,
                          "stopped after " + std::to_string(kMaxRedirects) + " redirects")));
    }
    req = std::move(follow);
  }
}

asio::awaitable<void> runExchange(std::shared_ptr<Deadline> deadline, Request request,
                                  std::chrono::milliseconds timeout,
                                  std::shared_ptr<std::promise<base::Result<Response>>> done) {
  deadline->start(timeout);
  base::Result<Response> result = base::Error::of(ClientError::Internal, "http: internal error");
  // send keeps its own reference to the promise, so a coroutine that ended without setting a value
  // would leave the caller blocked forever instead of breaking the promise.
  try {
    result = co_await exchange(deadline, std::move(request));
  } catch (const std::exception& e) {
    // Nothing here should throw; if something does, the caller still gets an answer.
    result = base::Error::of(ClientError::Internal, std::string("http: ") + e.what());
  }
  deadline->finish();
  done->set_value(std::move(result));
}

}  // namespace

std::string methodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] += 'a' - 'A';
  return out;
}

// Blocks until the exchange ends, so it must not be called on the transport's own thread: the
// coroutine it waits for needs that thread to run.
base::Result<Response> Client::send(Request request) const {
  Transport& transport = Transport::shared();
  auto deadline = std::make_shared<Deadline>(transport.io());
  auto done = std::make_shared<std::promise<base::Result<Response>>>();
  auto result = done->get_future();
  asio::co_spawn(transport.io(), runExchange(deadline, std::move(request), timeout_, done),
                 asio::detached);
  return result.get();
}

}  // namespace http::client
