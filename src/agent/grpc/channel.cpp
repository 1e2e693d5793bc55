// The channel: one connection at a time to the target, its connectivity states and backoff, and
// the blocking call interface that other threads use. Everything but the blocking waits runs on
// the channel's own event-loop thread.
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "agent/grpc/call.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/proxy_connect.h"
#include "agent/grpc/target.h"
#include "agent/grpc/transport.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Socket = Transport::Socket;

// Reconnection backoff: the first delay, its growth per retry, its ceiling and its jitter.
constexpr std::chrono::milliseconds kBackoffBase = 1s;
constexpr double kBackoffMultiplier = 1.6;
constexpr std::chrono::milliseconds kBackoffMax = 120s;
constexpr double kBackoffJitter = 0.2;

const char* const kShutdownText = "the connection is shut down";

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// One connection attempt: its deadline and a way to wake it or cut its current step short.
struct Attempt {
  explicit Attempt(asio::io_context& io) : deadline(io), wake(io) {}
  asio::steady_timer deadline;
  asio::steady_timer wake;
  std::chrono::milliseconds timeout{};
  bool timedOut = false;
  bool abandoned = false;
  std::shared_ptr<Socket> socket;  // the socket being connected or tunnelled
  std::shared_ptr<asio::ip::tcp::resolver> resolver;
  std::shared_ptr<Transport> transport;  // the transport waiting for the server's SETTINGS
  std::shared_ptr<Transport> ready;      // the transport that completed the handshake
  bool stopped() const { return timedOut || abandoned; }
  void interrupt() {
    std::error_code ignored;
    if (socket) socket->close(ignored);
    if (resolver) resolver->cancel();
    wake.cancel();
  }
};

class Core : public TransportOwner, public std::enable_shared_from_this<Core> {
 public:
  Core(Target target, ChannelOptions options)
      : target_(std::move(target)),
        options_(std::move(options)),
        work_(asio::make_work_guard(io_)),
        backoffTimer_(io_),
        random_(std::random_device()()) {}

  ~Core() override {
    shutdown();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void run() {
    // The first attempt starts at once, without a call asking for it.
    asio::post(io_, [this] {
      if (state_ == ConnectivityState::kIdle) beginAttempt();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  ConnectivityState state() const { return state_.load(); }
  bool isShutdown() const { return shutdown_.load(); }

  // Hands `call` to the loop and waits until it has started or is settled.
  void submit(const std::shared_ptr<Call>& call) {
    // Posted under the lock that shutdown takes, so that the loop runs it before it ends.
    std::lock_guard lock(postMu_);
    if (isShutdown()) {
      call->finish(Status{StatusCode::kCancelled, kShutdownText});
      return;
    }
    asio::post(io_, [this, call] { startCall(call); });
  }

  void resume(const std::shared_ptr<Call>& call) {
    if (call->resumePosted.exchange(true)) return;
    asio::post(io_, [call] {
      call->resumePosted = false;
      if (call->transport) call->transport->resume(call.get());
    });
  }

  void cancel(const std::shared_ptr<Call>& call) {
    asio::post(io_, [this, call] {
      if (call->transport) call->transport->cancel(call.get());
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), call), waiting_.end());
      call->finish(Status{StatusCode::kCancelled, "the call was given up"});
    });
  }

  // Ends everything for good; waits for the loop thread unless called on it.
  bool shutdown() {
    {
      std::lock_guard lock(postMu_);
      if (shutdown_.exchange(true)) return false;
    }
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
      shutdownOnLoop();
      if (!thread_.joinable()) io_.run();  // the loop never ran: let posted work finish
      return true;
    }
    asio::post(io_, [this] { shutdownOnLoop(); });
    thread_.join();
    return true;
  }

  // TransportOwner
  void onTransportSettings(Transport* transport) override {
    if (attempt_ && attempt_->transport.get() == transport) attempt_->wake.cancel();
  }

  void onTransportGoaway(Transport* transport) override { dropCurrent(transport); }

  void onTransportClosed(Transport* transport) override {
    if (attempt_ && attempt_->transport.get() == transport) attempt_->wake.cancel();
    dropCurrent(transport);
    for (auto it = transports_.begin(); it != transports_.end(); ++it) {
      if (it->get() == transport) {
        transports_.erase(it);
        break;
      }
    }
  }

 private:
  void setState(ConnectivityState state) {
    if (!isShutdown() || state == ConnectivityState::kShutdown) state_ = state;
  }

  // A ready connection that is lost or drained leaves the channel IDLE; the next call connects.
  void dropCurrent(Transport* transport) {
    if (current_.get() != transport) return;
    current_.reset();
    if (state_ == ConnectivityState::kReady) setState(ConnectivityState::kIdle);
  }

  void startCall(const std::shared_ptr<Call>& call) {
    if (isShutdown()) {
      call->finish(Status{StatusCode::kCancelled, kShutdownText});
      return;
    }
    switch (state_.load()) {
      case ConnectivityState::kReady:
        current_->startCall(call);
        return;
      case ConnectivityState::kTransientFailure:
        call->finish(Status{StatusCode::kUnavailable, lastError_});
        return;
      case ConnectivityState::kIdle:
        waiting_.push_back(call);
        beginAttempt();
        return;
      case ConnectivityState::kConnecting:
        waiting_.push_back(call);
        return;
      case ConnectivityState::kShutdown:
        call->finish(Status{StatusCode::kCancelled, kShutdownText});
        return;
    }
  }

  // The delay after the current attempt, should it fail: exactly the base the first time, then
  // growing by the multiplier with jitter, up to the ceiling.
  std::chrono::milliseconds nextBackoff() {
    if (retries_ == 0) return kBackoffBase;
    double delay =
        std::min(static_cast<double>(kBackoffBase.count()) * std::pow(kBackoffMultiplier, retries_),
                 static_cast<double>(kBackoffMax.count()));
    std::uniform_real_distribution<double> jitter(1 - kBackoffJitter, 1 + kBackoffJitter);
    return std::chrono::milliseconds(static_cast<int64_t>(delay * jitter(random_)));
  }

  void beginAttempt() {
    setState(ConnectivityState::kConnecting);
    backoff_ = nextBackoff();
    auto attempt = std::make_shared<Attempt>(io_);
    attempt->timeout = std::max(options_.minConnectTimeout, backoff_);
    attempt_ = attempt;
    attempt->deadline.expires_after(attempt->timeout);
    attempt->deadline.async_wait([attempt](std::error_code ec) {
      if (ec) return;
      attempt->timedOut = true;
      attempt->interrupt();
      if (attempt->transport)
        attempt->transport->close(Status{StatusCode::kUnavailable, "connection attempt timed out"});
    });
    asio::co_spawn(io_, connect(attempt), asio::detached);
  }

  asio::awaitable<void> connect(std::shared_ptr<Attempt> attempt) {
    std::vector<std::string> addresses;
    std::string error;
    if (target_.kind != Target::Kind::kTcp) {
      addresses.push_back(target_.endpoint);
    } else if (target_.scheme == "dns") {
      auto resolved = co_await resolve(attempt, target_.endpoint, "443");
      if (resolved.ok()) {
        addresses = std::move(resolved).value();
      } else {
        error = resolved.error().text;
      }
    } else {
      addresses.push_back(target_.endpoint);
    }
    for (const std::string& address : addresses) {
      if (attempt->stopped()) break;
      auto result = co_await connectTo(attempt, address);
      if (result.ok()) {
        attemptSucceeded(attempt);
        co_return;
      }
      error = result.error().text;
    }
    if (attempt->timedOut) {
      error = "connection error: the connection attempt timed out after " +
              seconds(attempt->timeout) + (error.empty() ? "" : " (" + error + ")");
    }
    attemptFailed(attempt, error.empty() ? "connection error: no address to connect to" : error);
  }

  // Resolves "host:port" into "ip:port" texts, in the resolver's order.
  asio::awaitable<base::Result<std::vector<std::string>>> resolve(std::shared_ptr<Attempt> attempt,
                                                                  std::string address,
                                                                  std::string defaultPort) {
    std::string host, port;
    auto split = splitHostPort(address);
    if (split.ok()) {
      host = split->host;
      port = split->port;
    } else if (!defaultPort.empty()) {
      host = address;
      port = defaultPort;
    } else {
      co_return base::Error{"connection error: dial tcp: " + split.error().text};
    }
    if (host.empty()) host = "localhost";
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_);
    attempt->resolver = resolver;
    auto [ec, results] =
        co_await resolver->async_resolve(host, port, as_tuple(asio::use_awaitable));
    attempt->resolver.reset();
    if (ec) co_return base::Error{"connection error: lookup " + host + ": " + ec.message()};
    std::vector<std::string> out;
    for (const auto& entry : results) {
      auto ip = entry.endpoint().address();
      std::string text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
      out.push_back(text + ":" + std::to_string(entry.endpoint().port()));
    }
    co_return out;
  }

  // One address: the socket (through a proxy tunnel when one applies), then the HTTP/2
  // handshake up to the server's first SETTINGS frame.
  asio::awaitable<base::Status> connectTo(std::shared_ptr<Attempt> attempt, std::string address) {
    auto socket = std::make_shared<Socket>(io_);
    attempt->socket = socket;
    std::string received;
    if (target_.kind == Target::Kind::kTcp) {
      auto proxy = options_.proxyLookup("https", address);
      if (!proxy.ok()) co_return base::Error{"connection error: " + proxy.error().text};
      std::string dialled = *proxy ? (*proxy)->hostPort : address;
      if (*proxy && (*proxy)->scheme != "http") {
        co_return base::Error{"connection error: proxy " + (*proxy)->text + ": the scheme " +
                              (*proxy)->scheme + " is not supported for the collector connection"};
      }
      auto dialledStatus = co_await dialTcp(attempt, socket, dialled);
      if (!dialledStatus.ok()) co_return dialledStatus;
      if (*proxy) {
        auto tunnel = co_await openTunnel(attempt, socket, address, **proxy);
        if (!tunnel.ok()) co_return std::move(tunnel).error();
        received = std::move(tunnel).value();
      }
    } else {
      std::string path = target_.endpoint;
      if (target_.kind == Target::Kind::kUnixAbstract) path.insert(path.begin(), '\0');
      asio::local::stream_protocol::endpoint local(path);
      auto [ec] = co_await socket->async_connect(Socket::endpoint_type(local),
                                                 as_tuple(asio::use_awaitable));
      if (ec) {
        co_return base::Error{"connection error: dial unix " + target_.endpoint + ": " +
                              ec.message()};
      }
    }
    if (attempt->stopped()) co_return base::Error{"connection error: the attempt was stopped"};
    attempt->socket.reset();
    auto transport = std::make_shared<Transport>(std::move(*socket), this, target_.authority);
    transports_.insert(transport);
    attempt->transport = transport;
    transport->start(received);
    while (!transport->settingsReceived() && !transport->closed() && !attempt->stopped()) {
      attempt->wake.expires_at(asio::steady_timer::time_point::max());
      co_await attempt->wake.async_wait(as_tuple(asio::use_awaitable));
    }
    attempt->transport.reset();
    if (transport->settingsReceived() && !transport->closed() && !transport->goawayReceived() &&
        !attempt->stopped()) {
      attempt->ready = transport;
      co_return base::okStatus();
    }
    std::string reason = transport->endReason();
    transport->close(Status{StatusCode::kUnavailable, reason});
    if (attempt->timedOut) co_return base::Error{"no SETTINGS frame from the server at " + address};
    co_return base::Error{reason};
  }

  asio::awaitable<base::Status> dialTcp(std::shared_ptr<Attempt> attempt,
                                        std::shared_ptr<Socket> socket, std::string hostPort) {
    auto resolved = co_await resolve(attempt, hostPort, "");
    if (!resolved.ok()) co_return std::move(resolved).error();
    std::string error = "connection error: dial tcp " + hostPort + ": no address";
    for (const std::string& address : *resolved) {
      if (attempt->stopped()) break;
      auto split = splitHostPort(address);
      std::string host = split->host;
      asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host),
                                       static_cast<uint16_t>(std::stoi(split->port)));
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
  asio::awaitable<base::Result<std::string>> openTunnel(std::shared_ptr<Attempt> attempt,
                                                        std::shared_ptr<Socket> socket,
                                                        std::string hostPort,
                                                        net::ProxyTarget proxy) {
    std::string request = connectRequest(hostPort, proxy);
    auto [writeError, written] =
        co_await asio::async_write(*socket, asio::buffer(request), as_tuple(asio::use_awaitable));
    if (writeError)
      co_return base::Error{"connection error: proxy " + proxy.text + ": " + writeError.message()};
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
      if (*head > 0) co_return answer.substr(*head);
    }
  }

  void attemptSucceeded(const std::shared_ptr<Attempt>& attempt) {
    attempt->deadline.cancel();
    if (attempt_ == attempt) attempt_.reset();
    if (isShutdown()) return;
    current_ = std::move(attempt->ready);
    retries_ = 0;
    setState(ConnectivityState::kReady);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& call : waiting) current_->startCall(call);
  }

  void attemptFailed(const std::shared_ptr<Attempt>& attempt, std::string error) {
    attempt->deadline.cancel();
    if (attempt_ == attempt) attempt_.reset();
    if (isShutdown()) return;
    lastError_ = std::move(error);
    ++retries_;
    setState(ConnectivityState::kTransientFailure);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& call : waiting) call->finish(Status{StatusCode::kUnavailable, lastError_});
    backoffTimer_.expires_after(backoff_);
    backoffTimer_.async_wait([this](std::error_code ec) {
      if (!ec && state_ == ConnectivityState::kTransientFailure) setState(ConnectivityState::kIdle);
    });
  }

  void shutdownOnLoop() {
    state_ = ConnectivityState::kShutdown;
    backoffTimer_.cancel();
    if (attempt_) {
      attempt_->abandoned = true;
      attempt_->deadline.cancel();
      attempt_->interrupt();
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& call : waiting) call->finish(Status{StatusCode::kCancelled, kShutdownText});
    auto transports = transports_;
    for (const auto& transport : transports)
      transport->close(Status{StatusCode::kCancelled, kShutdownText});
    transports_.clear();
    current_.reset();
    work_.reset();
  }

  Target target_;
  ChannelOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<ConnectivityState> state_{ConnectivityState::kIdle};
  std::atomic<bool> shutdown_{false};
  std::mutex postMu_;

  // Loop thread only.
  asio::steady_timer backoffTimer_;
  std::mt19937 random_;
  int retries_ = 0;
  std::chrono::milliseconds backoff_{};
  std::string lastError_;
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<Transport> current_;
  std::set<std::shared_ptr<Transport>> transports_;
  std::vector<std::shared_ptr<Call>> waiting_;
};

std::shared_ptr<Call> makeCall(std::string_view method, const Metadata& metadata) {
  auto call = std::make_shared<Call>();
  call->method = std::string(method);
  call->metadata = metadata;
  return call;
}

// Waits until the call has left the pending phase; gives its outcome when it was settled
// without ever getting a stream. A stream that started and ended at once reports its end later.
std::optional<Status> awaitStart(Call& call) {
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.phase != Call::Phase::kPending; });
  if (call.phase == Call::Phase::kDone && !call.started) return call.outcome;
  return std::nullopt;
}

Status awaitOutcome(Call& call) {
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.phase == Call::Phase::kDone; });
  return call.outcome;
}

class ClientStreamImpl : public ClientStream {
 public:
  ClientStreamImpl(std::shared_ptr<Core> core, std::shared_ptr<Call> call)
      : core_(std::move(core)), call_(std::move(call)) {}

  ~ClientStreamImpl() override {
    bool open;
    {
      std::lock_guard lock(call_->mu);
      open = call_->phase != Call::Phase::kDone;
    }
    if (open) core_->cancel(call_);
  }

  // Waits until what the stream holds unsent fits its buffer, so the server's flow control (or a
  // socket that it stops draining) holds the caller up; the message is then accepted.
  Status write(std::string message) override {
    if (message.size() > kMaxSendMessageLength) {
      return Status{StatusCode::kResourceExhausted,
                    "trying to send message larger than max (" + std::to_string(message.size()) +
                        " vs. " + std::to_string(kMaxSendMessageLength) + ")"};
    }
    if (Status moved = moveIfDraining(); !moved.ok()) return moved;
    std::unique_lock lock(call_->mu);
    if (call_->phase == Call::Phase::kDone) return endedStatus();
    if (call_->halfClosed)
      return Status{StatusCode::kInternal, "the stream is already half-closed"};
    appendFramedMessage(call_->out, message);
    call_->appended += kMessagePrefixLength + message.size();
    const uint64_t end = call_->appended;
    call_->unwritten.push_back(end);
    lock.unlock();
    core_->resume(call_);
    lock.lock();
    ++call_->writersWaiting;
    call_->cv.wait(lock, [&] {
      return call_->phase == Call::Phase::kDone || call_->queuedBytes() <= kStreamBufferBytes;
    });
    --call_->writersWaiting;
    if (call_->phase != Call::Phase::kDone) return Status{};
    // Ended while this message waited: it is this write's failure unless it went out whole.
    if (call_->written >= end) return Status{};
    --call_->lost;
    return endedStatus();
  }

  Status closeAndReceive(std::string* response, bool* receivedMessage) override {
    {
      std::lock_guard lock(call_->mu);
      call_->halfClosed = true;
    }
    core_->resume(call_);
    awaitOutcome(*call_);
    *receivedMessage = false;
    std::lock_guard lock(call_->mu);
    if (!call_->outcome.ok()) return endedStatus();
    if (call_->lost > 0) {
      return withLoss(Status{StatusCode::kInternal,
                             "the server ended the stream before every message was sent"});
    }
    if (call_->responseCount > 1) {
      return Status{StatusCode::kInternal, "the server sent " +
                                               std::to_string(call_->responseCount) +
                                               " answers where one was expected"};
    }
    if (call_->responseCount == 1) {
      *receivedMessage = true;
      if (response != nullptr) *response = std::move(call_->response);
    }
    return call_->outcome;
  }

 private:
  // The server sent GOAWAY on the stream's connection, which half-closed the stream there: once
  // the server has answered it, the stream goes on as a new call, on a new connection.
  Status moveIfDraining() {
    {
      std::lock_guard lock(call_->mu);
      if (!call_->draining) return Status{};
    }
    bool received = false;
    if (Status closed = closeAndReceive(nullptr, &received); !closed.ok()) return closed;
    auto next = makeCall(call_->method, call_->metadata);
    core_->submit(next);
    if (auto failed = awaitStart(*next)) return *failed;
    call_ = std::move(next);
    return Status{};
  }

  // The failure of a stream that has ended, called with `mu` held.
  Status endedStatus() {
    Status status = call_->outcome;
    if (status.ok()) status = Status{StatusCode::kUnavailable, "the server has ended the stream"};
    return withLoss(std::move(status));
  }

  // Names, once, the accepted messages that the end of the stream kept from being written.
  Status withLoss(Status status) {
    if (call_->lost == 0 || call_->lossReported) return status;
    call_->lossReported = true;
    status.message += " (" + std::to_string(call_->lost) +
                      (call_->lost == 1 ? " accepted message was" : " accepted messages were") +
                      " not sent)";
    return status;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Call> call_;
};

class ChannelImpl : public Channel {
 public:
  explicit ChannelImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ChannelImpl() override { core_->shutdown(); }

  ConnectivityState state() override { return core_->state(); }

  Status unaryCall(std::string_view method, std::string_view request, const Metadata& metadata,
                   std::string* response) override {
    if (request.size() > kMaxSendMessageLength) {
      return Status{StatusCode::kResourceExhausted,
                    "trying to send message larger than max (" + std::to_string(request.size()) +
                        " vs. " + std::to_string(kMaxSendMessageLength) + ")"};
    }
    auto call = makeCall(method, metadata);
    appendFramedMessage(call->out, request);
    call->halfClosed = true;
    core_->submit(call);
    Status status = awaitOutcome(*call);
    if (!status.ok()) return status;
    std::lock_guard lock(call->mu);
    if (call->responseCount != 1) {
      return Status{StatusCode::kInternal, "the server sent " +
                                               std::to_string(call->responseCount) +
                                               " answers where one was expected"};
    }
    if (response != nullptr) *response = std::move(call->response);
    return status;
  }

  Status openClientStream(std::string_view method, const Metadata& metadata,
                          std::unique_ptr<ClientStream>* stream) override {
    auto call = makeCall(method, metadata);
    core_->submit(call);
    if (auto failed = awaitStart(*call)) return *failed;
    *stream = std::make_unique<ClientStreamImpl>(core_, call);
    return Status{};
  }

  base::Status close() override {
    if (!core_->shutdown()) return base::Error{"the connection is already shut down"};
    return base::okStatus();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<std::shared_ptr<Channel>> Channel::create(const std::string& target) {
  return create(target, ChannelOptions{});
}

base::Result<std::shared_ptr<Channel>> Channel::create(const std::string& target,
                                                       ChannelOptions options) {
  auto parsed = parseTarget(target);
  if (!parsed.ok()) return std::move(parsed).error();
  if (!options.proxyLookup) options.proxyLookup = net::proxyFor;
  auto core = std::make_shared<Core>(std::move(parsed).value(), std::move(options));
  core->run();
  return std::shared_ptr<Channel>(std::make_shared<ChannelImpl>(std::move(core)));
}

}  // namespace agent::grpc
