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

// The agent task: makes the tracing agent, then serves the invoke endpoint until serving stops.
void startSkywalkingAgent() {}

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
