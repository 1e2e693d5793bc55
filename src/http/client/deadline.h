// The one time limit of an exchange, on the transport's thread. While the exchange runs it can cut
// short the one step in progress: the name lookup (its resolver is the deadline's) or an operation
// on the connection it watches, which a HeldConnection names while it holds one. Once the exchange
// has returned, it owns the connection whose unread answer body holds it, and closes that when the
// time runs out.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>

#include "http/client/transport.h"

namespace http::client {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  explicit Deadline(asio::io_context& io) : timer_(io), resolver_(io) {}

  // Starts the clock; the timer's handler keeps the deadline alive until it runs.
  void start(std::chrono::milliseconds limit);
  bool expired() const { return expired_; }
  asio::ip::tcp::resolver& resolver() { return resolver_; }

  // The connection that expiry closes, while a HeldConnection holds it.
  void watch(const std::shared_ptr<Connection>& conn) { watched_ = conn; }
  void unwatch(const Connection* conn);

  // Takes the connection of an answer whose body nobody reads, to close it at expiry.
  void holdUntilExpiry(std::shared_ptr<Connection> unreadBody) {
    unreadBody_ = std::move(unreadBody);
  }
  // The exchange has returned: the clock stops, unless it holds an unread body.
  void finish();

 private:
  void expire();

  asio::steady_timer timer_;
  asio::ip::tcp::resolver resolver_;
  bool expired_ = false;
  std::weak_ptr<Connection> watched_;
  std::shared_ptr<Connection> unreadBody_;
};

}  // namespace http::client
