// The TarnWeave tracing extension: registers with the platform, serves invoke notifications on
// 127.0.0.1:8081, prints each notification's trace id and function URN, and reports every
// notification as an entry span to a SkyWalking collector.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/output.h"
#include "base/result.h"
#include "http/client/client.h"
#include "http/handler.h"
#include "http/router/router.h"
#include "http/server/server.h"

namespace {

constexpr const char* kExtensionName = "extension_1.sh";
constexpr const char* kExtensionAddress = "127.0.0.1:8081";

// ---- Registration with the platform's extension interface ----

// The limit on the whole registration exchange, redirects included.
constexpr std::chrono::seconds kRegistrationTimeout{5};

// A new client for each registration, on the process-wide transport.
http::client::Client getHTTPClient() {
  return http::client::Client(kRegistrationTimeout);
}

// Announces the extension's name and invoke address to the platform. Any answer counts; the
// answer itself is not looked at.
base::Status registerExtension(const std::string& name, const std::string& address) {
  std::string apiAddress = base::getEnv("EXTENSION_API_ADDR");
  if (apiAddress.empty()) return base::Error{"failed to get extension api addr"};
  auto request = http::client::newRequest("POST", "http://" + apiAddress + "/extension/register");
  if (!request) {
    base::writeStdout(
        base::format("failed to build register request, error: %s\n", {request.error().text}));
    return std::move(request).error();
  }
  request->setHeader("Content-Type", "application/json");
  request->setHeader("TarnWeave-Extension-Name", name);
  request->setHeader("TarnWeave-Extension-Address", address);
  auto response = getHTTPClient().send(std::move(*request));
  if (!response) {
    base::writeStdout(
        base::format("failed to send register request, error: %s\n", {response.error().text}));
    return std::move(response).error();
  }
  return base::okStatus();
}

// ---- end of registration ----

// Signals that would otherwise end the process although nothing here uses them. SIGINT, SIGTERM
// and SIGHUP keep their dispositions as inherited; SIGPIPE keeps its default, so a write on a
// closed stdout or stderr pipe ends the process while sockets write with MSG_NOSIGNAL.
void ignoreUnusedSignals() {
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ})
    ::signal(sig, SIG_IGN);
}

// Answers with `statusCode` and `message` as the whole body, in one write; the server adds the
// headers. Returns the write's result.
base::Result<size_t> writeHeaders(http::ResponseWriter& w, int statusCode,
                                  std::string_view message) {
  w.writeHeader(statusCode);
  return w.write(message);
}

// PROVISIONAL invoke handler, until the real RequestHandler lands: reads the whole body and
// answers through writeHeaders, with 500 when the body cannot be read.
class ProvisionalInvokeHandler : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string body;
    body.reserve(512);
    char chunk[4096];
    for (;;) {
      auto n = co_await r.body->read(std::span<char>(chunk, sizeof chunk));
      if (!n) {
        r.body->close();
        (void)writeHeaders(w, 500, "failed to parse invoke request body");
        co_return;
      }
      if (*n == 0) break;
      body.append(chunk, *n);
    }
    (void)writeHeaders(w, 200, "succeed to get invoke request");
    r.body->close();
  }
};

constexpr const char* kListenAddress = "127.0.0.1:8081";
constexpr const char* kInvokePath = "/extension/invoke";

// The agent task: makes the tracing agent, then serves the invoke endpoint until serving stops.
void startSkywalkingAgent() {
  static ProvisionalInvokeHandler invokeHandler;
  (void)http::processRouter().handle(kInvokePath, invokeHandler);
  // Serving returns only with an error, which is dropped: the process goes on without endpoint.
  (void)http::listenAndServe(kListenAddress, http::processRouter());
}

}  // namespace

int main() {
  ignoreUnusedSignals();
  // Nothing ever sets this promise: waiting on it holds the main task for good without spinning.
  std::promise<void> signalling;
  std::thread(startSkywalkingAgent).detach();
  if (auto registered = registerExtension(kExtensionName, kExtensionAddress); !registered) {
    base::writeStdout(
        base::format(" failed to register extension, error: %s \n", {registered.error().text}));
    // Other threads still run: end at once, without static destructors or waiting for them.
    _exit(0);
  }
  signalling.get_future().wait();
  return 0;
}
