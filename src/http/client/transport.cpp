/*
 * Runs the client's I/O thread and keeps idle connections for reuse. putIdle stores a connection
 * with a timer and a one-byte read that notices a close or stray data; takeIdle removes it and
 * cancels both. The cancelled read ends later, so readyForUse has to be awaited before the socket
 * is used again.
 */
#include "http/client/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/experimental/as_tuple.hpp>

namespace http::client {

void Connection::close() {
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

Transport& Transport::shared() {
  static Transport* transport = new Transport();  // never destroyed: its thread outlives main
  return *transport;
}

// The work guard keeps run() from returning while there is nothing to do, which would end the
// thread.
Transport::Transport() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
  thread_.detach();
}

std::shared_ptr<Connection> Transport::takeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto conn = it->second;
  idle_.erase(it);
  conn->idle = false;
  conn->idleTimer.cancel();
  if (conn->idleReadRunning) {
    std::error_code ignored;
    conn->socket.cancel(ignored);
  }
  return conn;
}

void Transport::putIdle(std::shared_ptr<Connection> conn) {
  if (!conn->buffered.empty() || !conn->socket.is_open()) {
    conn->close();  // unasked bytes: nothing on this connection can be trusted
    return;
  }
  conn->idle = true;
  idle_.emplace(conn->key, conn);
  conn->idleTimer.expires_after(kIdleConnectionTimeout);
  conn->idleTimer.async_wait([this, conn](std::error_code ec) {
    // A wait that expired just before takeIdle cancelled it still arrives without an error; the
    // flag shows that the connection is in use.
    if (ec || !conn->idle) return;
    drop(conn);
  });
  startIdleRead(conn);
}

void Transport::startIdleRead(std::shared_ptr<Connection> conn) {
  conn->idleReadRunning = true;
  // This timer serves as a signal: it is set never to expire, and cancelling it wakes readyForUse.
  conn->idleReadDone.expires_at(asio::steady_timer::time_point::max());
  conn->socket.async_read_some(asio::buffer(conn->idleByte),
                               [this, conn](std::error_code ec, size_t n) {
                                 conn->idleReadRunning = false;
                                 conn->idleReadDone.cancel();
                                 if (ec == asio::error::operation_aborted && !conn->idle)
                                   return;  // taken for use
                                 // The peer closed the connection, failed, or sent bytes nobody
                                 // asked for.
                                 conn->broken = true;
                                 if (conn->idle) drop(conn);
                               });
}

void Transport::drop(const std::shared_ptr<Connection>& conn) {
  // Found by pointer, since several idle connections can share a key.
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second == conn) {
      idle_.erase(it);
      break;
    }
  }
  conn->idle = false;
  conn->idleTimer.cancel();
  conn->close();
}

asio::awaitable<bool> readyForUse(std::shared_ptr<Connection> conn) {
  // The read's handler runs on this same thread, so it can't finish between this test and the
  // wait, which would then never be woken.
  if (conn->idleReadRunning) {
    auto [ec] =
        co_await conn->idleReadDone.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return !conn->broken && conn->socket.is_open();
}

}  // namespace http::client
