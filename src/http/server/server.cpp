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
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/output.h"
#include "http/server/accept_backoff.h"
#include "http/server/connection.h"
#include "http/server/system_error_text.h"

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
  int on = 1, seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

unsigned serveThreads() {
  cpu_set_t set;
  unsigned cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = unsigned(CPU_COUNT(&set));
  return std::clamp(cpus, 1u, kMaxServeThreads);
}

// The serving threads, one event loop each: a connection lives on one loop for its whole life,
// so its work never passes between threads and the loops share no lock.
struct ServeLoops {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<WorkGuard> keepRunning;  // a loop runs on while it has no connection yet
  size_t next = 0;
  asio::io_context& pick() {
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    return loop;
  }
};

asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor, ServeLoops* serving, std::string address,
                                 Handler* handler, std::promise<base::Status>* done) {
  AcceptBackoff backoff;
  for (;;) {
    asio::io_context& loop = serving->pick();
    asio::any_io_executor target = loop.get_executor();
    auto [ec, socket] = co_await acceptor->async_accept(target, kAsTuple);
    if (ec) {
      std::string text = "accept tcp " + address + ": " + systemErrorText(ec);
      if (isTemporaryAcceptError(ec)) {
        auto pause = backoff.next();
        base::standardLog(
            base::format("http: Accept error: %v; retrying in %v", {text, durationText(pause)}));
        asio::steady_timer timer(acceptor->get_executor(), pause);
        co_await timer.async_wait(kAsTuple);
        continue;
      }
      asio::error_code ignored;
      acceptor->close(ignored);
      done->set_value(base::Error{text});
      co_return;
    }
    backoff.reset();
    setUpConnection(socket);
    asio::co_spawn(loop, serveConnection(std::move(socket), handler), asio::detached);
  }
}

}  // namespace
}  // namespace server

base::Status listenAndServe(std::string_view address, Handler& handler) {
  using asio::ip::tcp;
  std::string addressText(address);
  std::string listenPrefix = "listen tcp " + addressText + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error{listenPrefix + "missing port in address"};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) return base::Error{listenPrefix + "invalid address"};
  unsigned long port = 0;
  try {
    port = std::stoul(std::string(address.substr(colon + 1)));
  } catch (...) {
    return base::Error{listenPrefix + "invalid port"};
  }
  if (port > 65535) return base::Error{listenPrefix + "invalid port"};

  ::mallopt(M_MMAP_THRESHOLD, server::kOwnMappingBytes);

  // The event loops live as long as the process: connections in service when accepting fails
  // are served to their end by their threads after this function has returned. The acceptor
  // runs on the first loop.
  auto* serving = new server::ServeLoops();
  for (unsigned i = 0; i < server::serveThreads(); ++i)
    serving->loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context* context = serving->loops.front().get();
  auto* acceptor = new tcp::acceptor(*context);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto fail = [&](const char* step) {
    std::string text = listenPrefix + step + ": " + server::systemErrorText(ec);
    delete acceptor;
    delete serving;
    return base::Status(base::Error{text});
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");

  auto* done = new std::promise<base::Status>();
  std::future<base::Status> result = done->get_future();
  asio::co_spawn(*context, server::acceptLoop(acceptor, serving, addressText, &handler, done),
                 asio::detached);
  for (auto& loop : serving->loops) {
    serving->keepRunning.emplace_back(loop->get_executor());
    std::thread([l = loop.get()] { l->run(); }).detach();
  }
  return result.get();
}

}  // namespace http
