/*
 * Keeps one collector connection going and decides what becomes of a call in each connectivity
 * state. Calls come in from other threads and are posted to the event loop, which hands them to
 * the ready transport, parks them until the attempt under way ends, or fails them. The connector's
 * outcome moves the state and then starts or fails the parked calls; a transport reports its own
 * end through the owner callbacks. The waiting list, the transports and the backoff have no lock
 * and rely on being used from loop handlers.
 */
#include "agent/grpc/connection_core.h"

#include <algorithm>
#include <cmath>

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;

// Reconnection backoff: the first delay, its growth per retry, its ceiling and its jitter.
constexpr std::chrono::milliseconds kBackoffBase = 1s;
constexpr double kBackoffMultiplier = 1.6;
constexpr std::chrono::milliseconds kBackoffMax = 120s;
constexpr double kBackoffJitter = 0.2;

}  // namespace

// The work guard keeps io_.run() from returning while nothing is pending; shutdownOnLoop releases
// it.
ConnectionCore::ConnectionCore(Target target, ChannelOptions options)
    : options_(std::move(options)),
      work_(asio::make_work_guard(io_)),
      connector_(io_, std::move(target), options_.proxyLookup, this),
      backoffTimer_(io_),
      random_(std::random_device()()) {}

ConnectionCore::~ConnectionCore() {
  shutdown();
  // A shutdown called on the loop thread leaves the thread unjoined. A thread cannot join itself,
  // so it is detached in that case.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void ConnectionCore::run() {
  // The first attempt starts at once, without a call asking for it.
  asio::post(io_, [this] {
    // A call submitted before run() is posted ahead of this and has already begun an attempt; the
    // check keeps a second one from starting.
    if (state_ == ConnectivityState::kIdle) beginAttempt();
  });
  thread_ = std::thread([this] { io_.run(); });
}

void ConnectionCore::submit(const std::shared_ptr<Call>& call) {
  // Posted under the lock that shutdown takes, so that the loop runs it before it ends.
  std::lock_guard lock(postMu_);
  if (isShutdown()) {
    call->finish(Status{StatusCode::kCancelled, kShutdownText});
    return;
  }
  asio::post(io_, [this, call] { startCall(call); });
}

void ConnectionCore::resume(const std::shared_ptr<Call>& call) {
  // Several writes in a row share one posted handler: while the flag is set, a handler that has
  // yet to run will pick up their bytes too.
  if (call->resumePosted.exchange(true)) return;
  asio::post(io_, [call] {
    // Cleared before the transport looks at the queue, so that bytes added from here on post a new
    // handler instead of being left behind.
    call->resumePosted = false;
    if (call->transport) call->transport->resume(call.get());
  });
}

void ConnectionCore::cancel(const std::shared_ptr<Call>& call) {
  asio::post(io_, [this, call] {
    if (call->transport) call->transport->cancel(call.get());
    // The call may still be parked for an attempt, with no transport; left in the list, it would
    // be started later.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), call), waiting_.end());
    call->finish(Status{StatusCode::kCancelled, "the call was given up"});
  });
}

bool ConnectionCore::shutdown() {
  {
    std::lock_guard lock(postMu_);
    if (shutdown_.exchange(true)) return false;
  }
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
    // Joining from the loop thread would deadlock, and without a thread nothing would run a posted
    // handler, so the teardown runs inline.
    shutdownOnLoop();
    if (!thread_.joinable()) io_.run();  // the loop never ran: let posted work finish
    return true;
  }
  asio::post(io_, [this] { shutdownOnLoop(); });
  thread_.join();
  return true;
}

void ConnectionCore::onTransportSettings(Transport* transport) {
  connector_.wake(transport);
}

void ConnectionCore::onTransportGoaway(Transport* transport) {
  dropCurrent(transport);
}

void ConnectionCore::onTransportClosed(Transport* transport) {
  connector_.wake(transport);
  dropCurrent(transport);
  auto it = std::find_if(transports_.begin(), transports_.end(),
                         [&](const auto& held) { return held.get() == transport; });
  // A transport that fails during its handshake is not in the set yet, so finding nothing is
  // normal.
  if (it != transports_.end()) transports_.erase(it);
}

void ConnectionCore::setState(ConnectivityState state) {
  // Once shutdown has begun, a late handler cannot bring the state back to life.
  if (!isShutdown() || state == ConnectivityState::kShutdown) state_ = state;
}

// A ready connection that is lost or drained leaves the channel IDLE; the next call connects.
void ConnectionCore::dropCurrent(Transport* transport) {
  if (current_.get() != transport) return;
  current_.reset();
  if (state_ == ConnectivityState::kReady) setState(ConnectivityState::kIdle);
}

void ConnectionCore::startCall(const std::shared_ptr<Call>& call) {
  // The shutdown flag is set before the loop gets to change the state, so the flag is asked first.
  ConnectivityState state = isShutdown() ? ConnectivityState::kShutdown : state_.load();
  switch (state) {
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
std::chrono::milliseconds ConnectionCore::nextBackoff() {
  if (retries_ == 0) return kBackoffBase;
  // With one failure behind it the delay is 1.6 s, jittered to between 1.28 and 1.92 s. The
  // ceiling takes effect from the eleventh failure and is applied before the jitter, so a delay
  // can reach about 144 s.
  double delay =
      std::min(static_cast<double>(kBackoffBase.count()) * std::pow(kBackoffMultiplier, retries_),
               static_cast<double>(kBackoffMax.count()));
  std::uniform_real_distribution<double> jitter(1 - kBackoffJitter, 1 + kBackoffJitter);
  return std::chrono::milliseconds(static_cast<int64_t>(delay * jitter(random_)));
}

void ConnectionCore::beginAttempt() {
  setState(ConnectivityState::kConnecting);
  backoff_ = nextBackoff();
  // With the default minimum of 20 s, the backoff sets the time limit from the seventh failure at
  // the latest (26.8 s, at least 21.5 s after jitter).
  connector_.start(std::max(options_.minConnectTimeout, backoff_), [this](Connector::Outcome o) {
    if (o.ok()) {
      attemptSucceeded(std::move(o).value());
    } else {
      attemptFailed(o.error().text);
    }
  });
}

void ConnectionCore::attemptSucceeded(std::shared_ptr<Transport> transport) {
  transports_.insert(transport);  // a shutdown under way closes it
  if (isShutdown()) return;
  current_ = std::move(transport);
  retries_ = 0;
  setState(ConnectivityState::kReady);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) current_->startCall(call);
}

void ConnectionCore::attemptFailed(std::string error) {
  if (isShutdown()) return;
  lastError_ = std::move(error);
  ++retries_;
  setState(ConnectivityState::kTransientFailure);
  failWaiting(Status{StatusCode::kUnavailable, lastError_});
  // The delay counts from the failure, not from the attempt's start. When it ends the channel only
  // turns IDLE; the next call makes the new attempt.
  backoffTimer_.expires_after(backoff_);
  backoffTimer_.async_wait([this](std::error_code ec) {
    if (!ec && state_ == ConnectivityState::kTransientFailure) setState(ConnectivityState::kIdle);
  });
}

void ConnectionCore::failWaiting(const Status& status) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) call->finish(status);
}

void ConnectionCore::shutdownOnLoop() {
  state_ = ConnectivityState::kShutdown;
  backoffTimer_.cancel();
  connector_.abandon();
  failWaiting(Status{StatusCode::kCancelled, kShutdownText});
  // onTransportClosed erases from the set, so the loop walks a copy, which also keeps each
  // transport alive through its close.
  auto transports = transports_;
  for (const auto& transport : transports)
    transport->close(Status{StatusCode::kCancelled, kShutdownText});
  transports_.clear();
  current_.reset();
  // With the guard gone, io_.run() returns once the remaining handlers have finished.
  work_.reset();
}

}  // namespace agent::grpc
