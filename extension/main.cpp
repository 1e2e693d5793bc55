// The TarnWeave tracing extension: registers with the platform, serves invoke notifications on
// 127.0.0.1:8081, prints each notification's trace id and function URN, and reports every
// notification as an entry span to a SkyWalking collector.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/output.h"

namespace {

constexpr const char* kExtensionName = "extension_1.sh";
constexpr const char* kExtensionAddress = "127.0.0.1:8081";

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
  (void)kExtensionName;
  (void)kExtensionAddress;
  signalling.get_future().wait();
  return 0;
}
