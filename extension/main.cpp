// The TarnWeave tracing extension: registers with the platform, serves invoke notifications on
// 127.0.0.1:8081, prints each notification's trace id and function URN, and reports every
// notification as an entry span to a SkyWalking collector.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "agent/agent_start.h"
#include "agent/middleware.h"
#include "base/awaited_output.h"
#include "base/env.h"
#include "base/log.h"
#include "base/output.h"
#include "base/result.h"
#include "http/client/client.h"
#include "http/handler.h"
#include "http/router/router.h"
#include "http/server/server.h"
#include "json/decode.h"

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

// The signal dispositions the process runs with, set before any other thread starts so that
// every thread inherits the mask. Nothing here catches a signal:
// - SIGTERM and SIGPIPE take their default whatever was inherited, so SIGTERM always ends the
//   process and a write on a closed stdout or stderr pipe ends it by SIGPIPE. Sockets write with
//   MSG_NOSIGNAL (Asio adds it to every send), so a peer that has gone only fails its write.
// - SIGINT and SIGHUP keep an inherited ignore, and otherwise their default.
// - None of the four stays blocked, or its default could never act.
// - The others below are ignored: they would end the process although nothing here uses them.
void setSignalDispositions() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ})
    ::signal(sig, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGPIPE, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

// ---- Invoke notifications ----

// An invoke notification as the platform sends it. Both fields are optional: a missing key or a
// null leaves its field empty.
struct ExtensionRequest {
  std::string TraceID;  // JSON key "traceId"; printed only, tracing follows "sw8"
  std::string URN;      // JSON key "invokedFunctionUrn"
};

// Answers with `statusCode` and `message` as the whole body, in one write; the server adds the
// headers. Returns the write's result.
base::Result<size_t> writeHeaders(http::ResponseWriter& w, int statusCode,
                                  std::string_view message) {
  w.writeHeader(statusCode);
  return w.write(message);
}

// No real notification comes near this; a longer body is refused as unreadable rather than held
// in memory.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr size_t kInitialBodyBuffer = 512;

// Reads the whole body into `out`.
asio::awaitable<base::Status> readWholeBody(http::Body& body, std::string& out) {
  size_t used = 0;
  out.resize(kInitialBodyBuffer);
  for (;;) {
    if (used == out.size()) {
      if (out.size() > kMaxBodyBytes) {
        co_return base::Error{"request body too large: more than " + std::to_string(kMaxBodyBytes) +
                              " bytes"};
      }
      out.resize(std::min(out.size() * 2, kMaxBodyBytes + 1));
    }
    std::span<char> room(out.data() + used, out.size() - used);
    base::Result<size_t> n = co_await body.read(room);
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  co_return base::okStatus();
}

// Closes the request body when the handler is left, on every way out.
class BodyCloser {
 public:
  explicit BodyCloser(http::Body& body) : body_(body) {}
  ~BodyCloser() { body_.close(); }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  http::Body& body_;
};

// The handler of invoke notifications: reads the body, decodes it, prints the trace id and the
// function URN, and answers. It holds no state.
class RequestHandler : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    ExtensionRequest request;
    BodyCloser closer(*r.body);
    std::string body;
    base::Status read = co_await readWholeBody(*r.body, body);
    if (!read.ok()) {
      std::string text =
          base::format("failed to parse invoke request body with error: %s", {read.error().text});
      co_await base::printStdout(text);
      (void)writeHeaders(w, 500, "failed to parse invoke request body");
      co_return;
    }
    const json::TextField fields[] = {{"traceId", &request.TraceID},
                                      {"invokedFunctionUrn", &request.URN}};
    base::Status decoded = json::decodeRecord(body, "ExtensionRequest", fields);
    if (!decoded.ok()) {
      std::string text =
          base::format("failed to unmarshal the json, error: %s", {decoded.error().text});
      co_await base::printStdout(text);
      (void)writeHeaders(w, 500, "failed to unmarshal the json");
      co_return;
    }
    // Both lines in one text: they leave together, in one write when the stream allows it.
    std::string text = base::format(" invoke request traceID --  %s\n invoke request URN --  %s\n",
                                    {request.TraceID, request.URN});
    co_await base::printStdout(text);
    (void)writeHeaders(w, 200, "succeed to get invoke request");
  }
};

// ---- The agent task ----

constexpr const char* kServiceName = "testservice";
constexpr const char* kListenAddress = "127.0.0.1:8081";
constexpr const char* kInvokePath = "/extension/invoke";

// Runs `close` when the agent task ends normally. A fatal exit ends the process before it.
class DeferredClose {
 public:
  explicit DeferredClose(agent::Reporter& reporter) : reporter_(reporter) {}
  ~DeferredClose() { reporter_.close(); }

 private:
  agent::Reporter& reporter_;
};

// The agent task: makes the tracing agent, then serves the invoke endpoint until serving stops.
// Every step that can end the process comes before the endpoint binds; the reporter's threads and
// its collector connection start right after it listens (or fails to), so the endpoint takes
// connections as early as it can and still only from a whole agent.
void startSkywalkingAgent() {
  auto reporter = agent::makeReporter(agent::kDefaultCollectorAddress, agent::kDiscoveryIntervalNs);
  if (!reporter.ok())
    base::fatalLog(base::format("new reporter error %v \n", {reporter.error().text}));

  auto tracer =
      agent::makeTracer(kServiceName, std::move(*reporter), agent::Reporter::Start::kLater);
  if (!tracer.ok())
    base::fatalLog(base::format("create tracer error %v \n", {tracer.error().text}));
  // The tracer, and the reporter it owns, live for the rest of the process. No failure before
  // this point runs the close, so putting it off only now changes nothing.
  agent::Tracer* installed = tracer->release();
  DeferredClose closeReporter(*installed->reporter());
  agent::installProcessTracer(installed);

  auto middleware = agent::makeMiddleware(agent::processTracer());
  if (!middleware.ok()) {
    base::fatalLog(base::format("create server middleware error %v \n", {middleware.error().text}));
  }
  std::shared_ptr<http::Handler> invoke = (*middleware)(std::make_shared<RequestHandler>());
  (void)http::processRouter().handle(kInvokePath, invoke);
  agent::Reporter& booted = *installed->reporter();
  // Serving returns only with an error, which is dropped: the process goes on without endpoint.
  (void)http::listenAndServe(kListenAddress, http::processRouter(), [&booted] { booted.start(); });
  // When the address could not be bound the reporter starts here, before its close.
  booted.start();
}

}  // namespace

int main() {
  setSignalDispositions();
  // Nothing ever sets this promise: waiting on it holds the main task for good without spinning.
  std::promise<void> signalling;
  std::thread(startSkywalkingAgent).detach();
  if (auto registered = registerExtension(kExtensionName, kExtensionAddress); !registered) {
    base::writeStdout(
        base::format(" failed to register extension, error: %s \n", {registered.error().text}));
    // Other threads still run: end at once, without static destructors or waiting for them,
    // once the lines above have left.
    base::drainOutput();
    _exit(0);
  }
  signalling.get_future().wait();
  return 0;
}
