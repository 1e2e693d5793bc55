// The connection an exchange holds, with one owner: it goes back to the idle pool (release), is
// closed (close, or when the holder is dropped), or is left to the deadline with its unread body.
// While held, the exchange's deadline may close it to cut a step short.
#pragma once

#include <memory>

#include "http/client/deadline.h"
#include "http/client/transport.h"

namespace http::client {

class HeldConnection {
 public:
  HeldConnection() = default;
  HeldConnection(std::shared_ptr<Connection> conn, std::shared_ptr<Deadline> deadline);
  HeldConnection(HeldConnection&& other) noexcept = default;
  HeldConnection& operator=(HeldConnection&& other) noexcept;
  ~HeldConnection() { close(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // For steps that share the connection while this holder keeps it.
  std::shared_ptr<Connection> shared() const { return conn_; }

  // To the idle pool when `reusable` and the socket is still open; closed otherwise.
  void release(bool reusable);
  void close();
  // Nobody reads the answer body: the connection stays open until the time runs out.
  void leaveToDeadline();

 private:
  std::shared_ptr<Connection> take();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace http::client
