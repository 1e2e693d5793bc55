/*
 * Gives a held connection one way out: pool, closing or the deadline. All of them go through take,
 * which empties the holder, so a second release or close does nothing.
 */
#include "http/client/held_connection.h"

namespace http::client {

HeldConnection::HeldConnection(std::shared_ptr<Connection> conn, std::shared_ptr<Deadline> deadline)
    : conn_(std::move(conn)), deadline_(std::move(deadline)) {
  deadline_->watch(conn_);
}

HeldConnection& HeldConnection::operator=(HeldConnection&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::move(other.conn_);
    deadline_ = std::move(other.deadline_);
  }
  return *this;
}

std::shared_ptr<Connection> HeldConnection::take() {
  // Unwatching comes first, so that a later expiry cannot close a connection already back in the
  // pool.
  if (conn_) deadline_->unwatch(conn_.get());
  return std::move(conn_);
}

void HeldConnection::release(bool reusable) {
  auto conn = take();
  if (!conn) return;
  if (reusable && conn->socket.is_open())
    Transport::shared().putIdle(std::move(conn));
  else
    conn->close();
}

void HeldConnection::close() {
  if (auto conn = take()) conn->close();
}

void HeldConnection::leaveToDeadline() {
  if (auto conn = take()) deadline_->holdUntilExpiry(std::move(conn));
}

}  // namespace http::client
