#include "http/server/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"
#include "base/output.h"
#include "http/server/accept_backoff.h"
#include "http/server/connection.h"
#include "http/server/system_error_text.h"
#include "net/keep_alive.h"

namespace http {
namespace server {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() > 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool isTemporaryAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return ec.category() == asio::system_category() || ec.category() == std::system_category();
    default:
      return false;
  }
}

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// TCP keep-alive probes on accepted connections: after 15 s idle, then every 15 s.
constexpr int kKeepAliveSeconds = 15;
constexpr unsigned kMaxServeThreads = 4;
// Blocks this large (request bodies, large heads) are mapped on their own and unmapped when
// freed, so memory that large requests used returns to the system once they are done. A fixed
// threshold also keeps the allocator from raising it after the first such block.
constexpr int kOwnMappingBytes = 256 * 1024;

// Keep-alive probes, and no Nagle delay: every answer is written whole, so waiting to
// coalesce small writes (an interim "100 Continue", then the answer) only adds latency.
void setUpConnection(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  net::setTcpKeepAlive(fd, kKeepAliveSeconds);
}

unsigned serveThreads() {
  cpu_set_t set;
  unsigned cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = unsigned(CPU_COUNT(&set));
  return std::clamp(cpus, 1u, kMaxServeThreads);
}

// The server of one address: its serving threads, one event loop each, and the acceptor, which
// runs on the first loop. A connection lives on one loop for its whole life, so its work never
// passes between threads and the loops share no lock. Destroying the server stops the loops and
// joins their threads.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> listen(std::string_view address, Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Starts the serving threads and accepts until accepting fails for a reason that is not
  // temporary; returns that error. The loops go on serving the connections they have.
  base::Status serve();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  Server(std::string address, Handler& handler);
  asio::io_context& pick();
  static asio::awaitable<void> acceptLoop(Server* server);

  std::string address_;
  Handler& handler_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<WorkGuard> keepRunning_;  // a loop runs on while it has no connection yet
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::promise<base::Status> stopped_;
  size_t next_ = 0;
};

Server::Server(std::string address, Handler& handler)
    : address_(std::move(address)), handler_(handler) {
  for (unsigned i = 0; i < serveThreads(); ++i)
    loops_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
}

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler& handler) {
  std::string listenPrefix = "listen tcp " + std::string(address) + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error{listenPrefix + "missing port in address"};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) return base::Error{listenPrefix + "invalid address"};
  base::Result<int64_t> port = base::parseInt(address.substr(colon + 1), 10, 32);
  if (!port.ok() || *port < 0 || *port > 65535) return base::Error{listenPrefix + "invalid port"};

  std::unique_ptr<Server> server(new Server(std::string(address), handler));
  tcp::acceptor& acceptor = server->acceptor_.emplace(*server->loops_.front());
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(*port));
  auto fail = [&](const char* step) {
    return base::Error{listenPrefix + step + ": " + systemErrorText(ec)};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return server;
}

asio::io_context& Server::pick() {
  asio::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

base::Status Server::serve() {
  std::future<base::Status> stopped = stopped_.get_future();
  asio::co_spawn(*loops_.front(), acceptLoop(this), asio::detached);
  for (auto& loop : loops_) {
    keepRunning_.emplace_back(loop->get_executor());
    threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  return stopped.get();
}

asio::awaitable<void> Server::acceptLoop(Server* server) {
  tcp::acceptor& acceptor = *server->acceptor_;
  AcceptBackoff backoff;
  for (;;) {
    asio::io_context& loop = server->pick();
    asio::any_io_executor target = loop.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(target, kAsTuple);
    if (ec) {
      std::string text = "accept tcp " + server->address_ + ": " + systemErrorText(ec);
      if (isTemporaryAcceptError(ec)) {
        auto pause = backoff.next();
        base::standardLog(
            base::format("http: Accept error: %v; retrying in %v", {text, durationText(pause)}));
        asio::steady_timer timer(acceptor.get_executor(), pause);
        co_await timer.async_wait(kAsTuple);
        continue;
      }
      asio::error_code ignored;
      acceptor.close(ignored);
      server->stopped_.set_value(base::Error{text});
      co_return;
    }
    backoff.reset();
    setUpConnection(socket);
    asio::co_spawn(loop, serveConnection(std::move(socket), &server->handler_), asio::detached);
  }
}

// The servers whose accepting has ended: they live with the process, so that the connections in
// service are served to their end.
void keepForTheProcess(std::unique_ptr<Server> server) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<Server>> kept;
  std::lock_guard<std::mutex> lock(mu);
  kept.push_back(std::move(server));
}

}  // namespace
}  // namespace server

base::Status listenAndServe(std::string_view address, Handler& handler,
                            const std::function<void()>& onListening) {
  ::mallopt(M_MMAP_THRESHOLD, server::kOwnMappingBytes);
  auto server = server::Server::listen(address, handler);
  if (!server.ok()) return std::move(server).error();
  if (onListening) onListening();
  base::Status stopped = (*server)->serve();
  server::keepForTheProcess(std::move(*server));
  return stopped;
}

}  // namespace http
