/*
 * Makes one connection attempt at a time, as a coroutine on the event loop, and reports one
 * transport or one error text. An attempt resolves the target if needed, then takes each address
 * in turn through dialling, a proxy tunnel where one applies, and the HTTP/2 handshake, until one
 * succeeds. A single deadline covers all of it. The deadline and abandon() work from outside the
 * coroutine: they set a flag in the shared attempt and cut short the step in progress, and the
 * coroutine checks the flag when it resumes.
 */
#include "agent/grpc/connector.h"

#include <asio/experimental/as_tuple.hpp>
#include <cstdio>

#include "agent/grpc/proxy_connect.h"

namespace agent::grpc {
namespace {

using asio::experimental::as_tuple;

// Drops trailing zeros: 20000 ms gives "20s" and 1500 ms gives "1.5s".
std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(d.count()) / 1000.0);
  return text;
}

}  // namespace

// One attempt: its deadline, its outcome's receiver, and a way to wake it or cut its current
// step short.
struct Connector::Attempt {
  // Held by shared pointer from both the coroutine and the deadline's handler, so it outlives
  // whichever ends first.
  Attempt(asio::io_context& io, std::chrono::milliseconds timeout, Done done)
      : deadline(io), wake(io), timeout(timeout), done(std::move(done)) {}
  asio::steady_timer deadline;
  asio::steady_timer wake;
  std::chrono::milliseconds timeout;
  Done done;
  bool timedOut = false;
  bool abandoned = false;
  std::shared_ptr<Socket> socket;  // the socket being connected or tunnelled
  std::shared_ptr<asio::ip::tcp::resolver> resolver;
  std::shared_ptr<Transport> transport;  // the transport waiting for the server's SETTINGS
  bool stopped() const { return timedOut || abandoned; }
  // Ends whatever the coroutine is waiting on. The socket, resolver and transport are set only
  // during the step that uses them, and callers set their flag first so that the resumed coroutine
  // sees why it was woken.
  void interrupt(const Status& why) {
    std::error_code ignored;
    if (socket) socket->close(ignored);
    if (resolver) resolver->cancel();
    if (transport) transport->close(why);
    wake.cancel();
  }
};

Connector::Connector(asio::io_context& io, Target target, ProxyLookup proxyLookup,
                     TransportOwner* owner)
    : io_(io), target_(std::move(target)), proxyLookup_(std::move(proxyLookup)), owner_(owner) {}

void Connector::start(std::chrono::milliseconds timeout, Done done) {
  auto attempt = std::make_shared<Attempt>(io_, timeout, std::move(done));
  attempt_ = attempt;
  attempt->deadline.expires_after(timeout);
  attempt->deadline.async_wait([attempt](std::error_code ec) {
    // The deadline was cancelled because the attempt ended or was abandoned.
    if (ec) return;
    attempt->timedOut = true;
    attempt->interrupt(Status{StatusCode::kUnavailable, "connection attempt timed out"});
  });
  asio::co_spawn(io_, run(attempt), asio::detached);
}

// Drops the attempt without reporting: run() sees the flag and returns before calling the
// receiver. The coroutine keeps its own reference and winds down on the loop.
void Connector::abandon() {
  if (!attempt_) return;
  attempt_->abandoned = true;
  attempt_->deadline.cancel();
  attempt_->interrupt(Status{StatusCode::kCancelled, "the connection is shut down"});
  attempt_.reset();
}

void Connector::wake(Transport* transport) {
  // Transports that are already in use report here too; only the one in its handshake may wake the
  // attempt.
  if (attempt_ && attempt_->transport.get() == transport) attempt_->wake.cancel();
}

asio::awaitable<void> Connector::run(std::shared_ptr<Attempt> attempt) {
  std::vector<std::string> addresses;
  std::string error;
  // A "dns" target is resolved here, so each of its addresses gets its own dial and handshake, and
  // the proxy lookup sees "ip:port". Other targets pass on their endpoint as written, and dialTcp
  // resolves it if it is on TCP.
  if (target_.kind == Target::Kind::kTcp && target_.scheme == "dns") {
    auto resolved = co_await resolve(attempt, target_.endpoint, "443");
    if (resolved.ok()) {
      addresses = std::move(resolved).value();
    } else {
      error = resolved.error().text;
    }
  } else {
    addresses.push_back(target_.endpoint);
  }
  // An empty error stands until an address is tried, so an empty address list also ends as a
  // failure.
  Outcome outcome = base::Error{""};
  for (const std::string& address : addresses) {
    if (attempt->stopped()) break;
    outcome = co_await connectTo(attempt, address);
    if (outcome.ok()) break;
    // Only the last address's error survives to be reported.
    error = outcome.error().text;
  }
  attempt->deadline.cancel();
  if (attempt->abandoned) co_return;
  // Cleared before the receiver is called, so that it finds no attempt in progress.
  if (attempt_ == attempt) attempt_.reset();
  if (!outcome.ok()) {
    // The step's own error goes in brackets: a silent server gives "connection error: the
    // connection attempt timed out after 20s (no SETTINGS frame from the server at ...)".
    if (attempt->timedOut) {
      error = "connection error: the connection attempt timed out after " +
              seconds(attempt->timeout) + (error.empty() ? "" : " (" + error + ")");
    }
    outcome = base::Error{error.empty() ? "connection error: no address to connect to" : error};
  }
  attempt->done(std::move(outcome));
}

// Resolves "host:port" into "ip:port" texts, in the resolver's order.
asio::awaitable<base::Result<std::vector<std::string>>> Connector::resolve(
    std::shared_ptr<Attempt> attempt, std::string address, std::string defaultPort) {
  std::string host, port;
  auto split = splitHostPort(address);
  if (split.ok()) {
    host = split->host;
    // An address that does not split is taken whole as the host, with the default port. dialTcp
    // passes no default, so there the same address is an error.
    port = split->port;
  } else if (!defaultPort.empty()) {
    host = address;
    port = defaultPort;
  } else {
    co_return base::Error{"connection error: dial tcp: " + split.error().text};
  }
  if (host.empty()) host = "localhost";
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_);
  // Published so that interrupt() can cancel the lookup, and withdrawn once it has ended.
  attempt->resolver = resolver;
  auto [ec, results] = co_await resolver->async_resolve(host, port, as_tuple(asio::use_awaitable));
  attempt->resolver.reset();
  if (ec) co_return base::Error{"connection error: lookup " + host + ": " + ec.message()};
  std::vector<std::string> out;
  for (const auto& entry : results) {
    auto ip = entry.endpoint().address();
    // IPv6 addresses get brackets, as in "[::1]:443", so that dialTcp can split the port off
    // again.
    std::string text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    out.push_back(text + ":" + std::to_string(entry.endpoint().port()));
  }
  co_return out;
}

// One address: the socket, then the HTTP/2 handshake.
asio::awaitable<base::Result<std::shared_ptr<Transport>>> Connector::connectTo(
    std::shared_ptr<Attempt> attempt, std::string address) {
  // Each address starts with a new socket, because a handshake moves the previous one into its
  // transport.
  auto socket = std::make_shared<Socket>(io_);
  attempt->socket = socket;
  auto received = co_await dial(attempt, socket, address);
  if (!received.ok()) co_return std::move(received).error();
  // The dial may have succeeded just as the attempt was stopped.
  if (attempt->stopped()) co_return base::Error{"connection error: the attempt was stopped"};
  // From here the transport takes over the socket, and interrupt() closes the transport instead.
  attempt->socket.reset();
  co_return co_await handshake(attempt, socket, std::move(received).value(), address);
}

// Connects the socket to `address`, through a proxy tunnel when one applies; gives the bytes
// that came after the proxy's answer.
asio::awaitable<base::Result<std::string>> Connector::dial(std::shared_ptr<Attempt> attempt,
                                                           std::shared_ptr<Socket> socket,
                                                           std::string address) {
  if (target_.kind != Target::Kind::kTcp) {
    std::string path = target_.endpoint;
    // Linux marks a socket name in the abstract namespace by a leading NUL byte.
    if (target_.kind == Target::Kind::kUnixAbstract) path.insert(path.begin(), '\0');
    asio::local::stream_protocol::endpoint local(path);
    auto [ec] =
        co_await socket->async_connect(Socket::endpoint_type(local), as_tuple(asio::use_awaitable));
    if (ec)
      co_return base::Error{"connection error: dial unix " + target_.endpoint + ": " +
                            ec.message()};
    co_return std::string();
  }
  // The proxy is chosen as for an "https" request, although the connection itself carries
  // plaintext HTTP/2; the proxy only has to open a tunnel.
  auto proxy = proxyLookup_("https", address);
  if (!proxy.ok()) co_return base::Error{"connection error: " + proxy.error().text};
  if (*proxy && (*proxy)->scheme != "http") {
    co_return base::Error{"connection error: proxy " + (*proxy)->text + ": the scheme " +
                          (*proxy)->scheme + " is not supported for the collector connection"};
  }
  // With a proxy, the TCP connection goes to the proxy, and the collector's address is named only
  // in the tunnel request.
  auto dialled = co_await dialTcp(attempt, socket, *proxy ? (*proxy)->hostPort : address);
  if (!dialled.ok()) co_return std::move(dialled).error();
  if (!*proxy) co_return std::string();
  co_return co_await openTunnel(socket, address, **proxy);
}

asio::awaitable<base::Status> Connector::dialTcp(std::shared_ptr<Attempt> attempt,
                                                 std::shared_ptr<Socket> socket,
                                                 std::string hostPort) {
  auto resolved = co_await resolve(attempt, hostPort, "");
  if (!resolved.ok()) co_return std::move(resolved).error();
  std::string error = "connection error: dial tcp " + hostPort + ": no address";
  for (const std::string& address : *resolved) {
    if (attempt->stopped()) break;
    auto split = splitHostPort(address);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(split->host),
                                     static_cast<uint16_t>(std::stoi(split->port)));
    // A failed connect leaves the socket open for that address's family. Closing it lets
    // async_connect reopen it for the next one, which may be IPv6 after IPv4.
    std::error_code ignored;
    socket->close(ignored);
    auto [ec] = co_await socket->async_connect(Socket::endpoint_type(endpoint),
                                               as_tuple(asio::use_awaitable));
    if (!ec && !attempt->stopped()) co_return base::okStatus();
    error = "connection error: dial tcp " + address + ": " + ec.message();
  }
  co_return base::Error{error};
}

// Sends "CONNECT" and reads the proxy's answer; gives the bytes that followed the answer.
asio::awaitable<base::Result<std::string>> Connector::openTunnel(std::shared_ptr<Socket> socket,
                                                                 std::string hostPort,
                                                                 net::ProxyTarget proxy) {
  std::string request = connectRequest(hostPort, proxy);
  auto [writeError, written] =
      co_await asio::async_write(*socket, asio::buffer(request), as_tuple(asio::use_awaitable));
  if (writeError)
    co_return base::Error{"connection error: proxy " + proxy.text + ": " + writeError.message()};
  // The answer can arrive in pieces, so it is gathered and parsed again after each read; a head
  // length of 0 means to read on.
  std::string answer;
  std::array<char, 4096> buffer;
  while (true) {
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (ec) {
      co_return base::Error{"connection error: proxy " + proxy.text +
                            " ended the tunnel request: " + ec.message()};
    }
    answer.append(buffer.data(), n);
    auto head = parseConnectAnswer(answer, proxy);
    if (!head.ok()) co_return base::Error{"connection error: " + head.error().text};
    // A read can run past the answer's head. If the head is 39 bytes and 48 have arrived, the last
    // 9 already belong to the server's HTTP/2 stream and must reach the transport, or its framing
    // would be lost.
    if (*head > 0) co_return answer.substr(*head);
  }
}

// Speaks HTTP/2 on the connected socket until the server's first SETTINGS frame.
asio::awaitable<base::Result<std::shared_ptr<Transport>>> Connector::handshake(
    std::shared_ptr<Attempt> attempt, std::shared_ptr<Socket> socket, std::string received,
    std::string address) {
  auto transport = std::make_shared<Transport>(std::move(*socket), owner_, target_.authority);
  attempt->transport = transport;
  // Bytes read along with the proxy's answer go in first, ahead of what the socket still holds.
  transport->start(received);
  while (!transport->settingsReceived() && !transport->closed() && !attempt->stopped()) {
    // The timer never expires by itself and serves as a signal: cancelling it resumes the wait.
    // Nothing else runs on the loop between the checks and the wait, so no wake is missed, and a
    // wake for another cause just repeats the checks.
    attempt->wake.expires_at(asio::steady_timer::time_point::max());
    co_await attempt->wake.async_wait(as_tuple(asio::use_awaitable));
  }
  attempt->transport.reset();
  // SETTINGS alone are not enough: a server that has also sent GOAWAY takes no new streams, so the
  // attempt counts as failed.
  if (transport->settingsReceived() && !transport->closed() && !transport->goawayReceived() &&
      !attempt->stopped()) {
    co_return transport;
  }
  std::string reason = transport->endReason();
  transport->close(Status{StatusCode::kUnavailable, reason});
  if (attempt->timedOut) co_return base::Error{"no SETTINGS frame from the server at " + address};
  co_return base::Error{reason};
}

}  // namespace agent::grpc
