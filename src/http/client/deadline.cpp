/*
 * Turns the time limit into cancelled lookups and closed sockets, which suspended steps then see
 * as errors.
 */
#include "http/client/deadline.h"

namespace http::client {

void Deadline::start(std::chrono::milliseconds limit) {
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    // Cancelling the timer also runs this handler, with an error that must not count as expiry.
    if (!ec) self->expire();
  });
}

void Deadline::unwatch(const Connection* conn) {
  if (watched_.lock().get() == conn) watched_.reset();
}

void Deadline::finish() {
  if (!unreadBody_) timer_.cancel();
}

void Deadline::expire() {
  expired_ = true;
  resolver_.cancel();
  if (auto conn = watched_.lock()) conn->close();
  watched_.reset();
  if (unreadBody_) unreadBody_->close();
  unreadBody_.reset();
}

}  // namespace http::client
