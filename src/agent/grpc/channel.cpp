// The blocking call interface that the agent's threads use: unary calls and client streams, each
// a `Call` handed to the connection core and waited on.
#include "agent/grpc/channel.h"

#include <atomic>
#include <optional>

#include "agent/grpc/call.h"
#include "agent/grpc/connection_core.h"
#include "agent/grpc/framing.h"

namespace agent::grpc {
namespace {

// A message over the send limit fails its call before anything is sent.
std::optional<Status> oversized(size_t length) {
  if (length <= kMaxSendMessageLength) return std::nullopt;
  return Status{StatusCode::kResourceExhausted, "trying to send message larger than max (" +
                                                    std::to_string(length) + " vs. " +
                                                    std::to_string(kMaxSendMessageLength) + ")"};
}

// A call that ended well has exactly one answer, which goes to `response`. Takes `mu`.
Status takeSingleAnswer(Call& call, std::string* response) {
  if (call.responseCount != 1) {
    return Status{StatusCode::kInternal, "the server sent " + std::to_string(call.responseCount) +
                                             " answers where one was expected"};
  }
  if (response != nullptr) *response = std::move(call.response);
  return Status{};
}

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
  ClientStreamImpl(std::shared_ptr<ConnectionCore> core, std::shared_ptr<Call> call)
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
    if (auto tooLarge = oversized(message.size())) return *tooLarge;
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
    if (call_->responseCount == 0) return call_->outcome;  // the plain end of the stream
    Status taken = takeSingleAnswer(*call_, response);
    *receivedMessage = taken.ok();
    return taken;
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

  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<Call> call_;
};

class ChannelImpl : public Channel {
 public:
  explicit ChannelImpl(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~ChannelImpl() override { core_->shutdown(); }

  void connect() override {
    if (!connected_.exchange(true)) core_->run();
  }

  ConnectivityState state() override { return core_->state(); }

  Status unaryCall(std::string_view method, std::string_view request, const Metadata& metadata,
                   std::string* response) override {
    if (auto tooLarge = oversized(request.size())) return *tooLarge;
    auto call = makeCall(method, metadata);
    appendFramedMessage(call->out, request);
    call->halfClosed = true;
    core_->submit(call);
    Status status = awaitOutcome(*call);
    if (!status.ok()) return status;
    std::lock_guard lock(call->mu);
    return takeSingleAnswer(*call, response);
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
  std::shared_ptr<ConnectionCore> core_;
  std::atomic<bool> connected_{false};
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
  bool connectNow = options.connectAtCreation;
  auto core = std::make_shared<ConnectionCore>(std::move(parsed).value(), std::move(options));
  auto channel = std::make_shared<ChannelImpl>(std::move(core));
  if (connectNow) channel->connect();
  return std::shared_ptr<Channel>(std::move(channel));
}

}  // namespace agent::grpc
