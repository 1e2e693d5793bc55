// One connection attempt after another to the channel's target: resolve the name, dial each
// address (through a CONNECT tunnel when a proxy applies, or on a local socket), and speak HTTP/2
// up to the server's first SETTINGS frame. Gives a ready transport or the attempt's error text.
// Runs on the channel's event loop only.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/grpc/channel.h"
#include "agent/grpc/target.h"
#include "agent/grpc/transport.h"
#include "base/result.h"

namespace agent::grpc {

class Connector {
 public:
  using Outcome = base::Result<std::shared_ptr<Transport>>;
  using Done = std::function<void(Outcome)>;

  // Transports it makes report to `owner`, which passes their handshake news on through `wake`.
  Connector(asio::io_context& io, Target target, ProxyLookup proxyLookup, TransportOwner* owner);

  const Target& target() const { return target_; }

  // Starts an attempt that gives up after `timeout`. `done` runs once with its outcome, unless the
  // attempt is abandoned first.
  void start(std::chrono::milliseconds timeout, Done done);
  // Stops the current attempt for good (the channel shuts down); its `done` does not run.
  void abandon();
  // `transport` got its first SETTINGS frame or ended: the handshake waiting on it looks again.
  void wake(Transport* transport);

 private:
  struct Attempt;
  using Socket = Transport::Socket;

  asio::awaitable<void> run(std::shared_ptr<Attempt> attempt);
  asio::awaitable<base::Result<std::vector<std::string>>> resolve(std::shared_ptr<Attempt> attempt,
                                                                  std::string address,
                                                                  std::string defaultPort);
  asio::awaitable<base::Result<std::shared_ptr<Transport>>> connectTo(
      std::shared_ptr<Attempt> attempt, std::string address);
  asio::awaitable<base::Result<std::string>> dial(std::shared_ptr<Attempt> attempt,
                                                  std::shared_ptr<Socket> socket,
                                                  std::string address);
  asio::awaitable<base::Status> dialTcp(std::shared_ptr<Attempt> attempt,
                                        std::shared_ptr<Socket> socket, std::string hostPort);
  asio::awaitable<base::Result<std::string>> openTunnel(std::shared_ptr<Socket> socket,
                                                        std::string hostPort,
                                                        net::ProxyTarget proxy);
  asio::awaitable<base::Result<std::shared_ptr<Transport>>> handshake(
      std::shared_ptr<Attempt> attempt, std::shared_ptr<Socket> socket, std::string received,
      std::string address);

  asio::io_context& io_;
  const Target target_;
  const ProxyLookup proxyLookup_;
  TransportOwner* const owner_;
  std::shared_ptr<Attempt> attempt_;  // the current one
};

}  // namespace agent::grpc
