// How the process ends: signals, a closed stdout pipe, and what it ignores.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "support/extension_env.h"
#include "support/fake_platform.h"
#include "support/invoke_endpoint.h"
#include "support/process.h"
#include "support/tcp.h"
#include "test_collector.h"

namespace {

using bb::kPort;

using namespace std::chrono_literals;

const std::string kBinary = EXTENSION_BINARY;

struct Running {
  bb::FakePlatform platform;
  std::unique_ptr<collector::TestCollector> sink = collector::TestCollector::start();
  std::unique_ptr<bb::Process> process;
  explicit Running(const std::vector<std::string>& args = {}, const std::string& shellPrefix = "") {
    bb::Env env = bb::extensionEnv(platform.address(), sink->address());
    if (shellPrefix.empty()) {
      process = bb::Process::start(kBinary, env, args);
    } else {
      process = bb::Process::start("/bin/sh", env, {"-c", shellPrefix + " exec " + kBinary});
    }
  }
  bool serving() { return bb::waitForPort(kPort) && platform.waitForRequests(1); }
};

TEST(ProcessEnd, TermIntAndHupEndItAtOnceWithNothingWritten) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Running r;
    ASSERT_TRUE(r.serving());
    r.process->signal(sig);
    auto status = r.process->wait(5s);
    ASSERT_TRUE(status) << sig;
    EXPECT_TRUE(WIFSIGNALED(*status)) << sig;
    EXPECT_EQ(WTERMSIG(*status), sig);
    EXPECT_EQ(r.process->out(), "");
    EXPECT_EQ(r.process->err(), "");
  }
}

TEST(ProcessEnd, UnusedSignalsAreIgnored) {
  Running r;
  ASSERT_TRUE(r.serving());
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ})
    r.process->signal(sig);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(r.process->running());
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client->send("POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
  auto answer = client->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

TEST(ProcessEnd, AnInheritedIgnoreOfIntAndHupStays) {
  Running r({}, "trap '' INT HUP;");
  ASSERT_TRUE(r.serving());
  r.process->signal(SIGINT);
  r.process->signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(r.process->running());
  r.process->signal(SIGTERM);
  auto status = r.process->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(ProcessEnd, ArgumentsAndStandardInputChangeNothing) {
  // Unset platform address: the same single line and status 0, whatever the arguments.
  auto p = bb::Process::start(kBinary, {}, {"--help", "-v", "extra"});
  ASSERT_TRUE(p);
  auto status = p->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(p->out(), " failed to register extension, error: failed to get extension api addr \n");
  EXPECT_EQ(p->err(), "");
}

// How a signal is handed down by whoever starts the process.
enum class Inherited { kDefault, kIgnored, kBlocked };

const char* nameOf(Inherited how) {
  switch (how) {
    case Inherited::kDefault:
      return "default";
    case Inherited::kIgnored:
      return "ignored";
    case Inherited::kBlocked:
      return "blocked";
  }
  return "";
}

// Starts the binary with `sig` handed down as `how`, stdin from /dev/null, and stdout and
// stderr on the given descriptors (-1: /dev/null). Returns the child's pid.
pid_t startWith(int sig, Inherited how, const std::vector<std::string>& envStrings, int outFd = -1,
                int errFd = -1) {
  std::vector<std::string> env = envStrings;
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = kBinary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here to exec.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  if (how == Inherited::kIgnored) ::signal(sig, SIG_IGN);
  if (how == Inherited::kBlocked) sigaddset(&mask, sig);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  int devNull = open("/dev/null", O_RDWR);
  dup2(devNull, 0);
  dup2(outFd >= 0 ? outFd : devNull, 1);
  dup2(errFd >= 0 ? errFd : devNull, 2);
  execve(path.c_str(), argv, envp.data());
  _exit(127);
}

std::optional<int> waitBounded(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// SIGTERM ends the process however it was handed down; only an ignored SIGINT or SIGHUP stays
// ignored.
TEST(ProcessEnd, TermEndsItHoweverItWasInherited) {
  for (Inherited how : {Inherited::kDefault, Inherited::kIgnored, Inherited::kBlocked}) {
    SCOPED_TRACE(nameOf(how));
    bb::FakePlatform platform;
    auto sink = collector::TestCollector::start();
    ASSERT_TRUE(sink);
    std::vector<std::string> env;
    for (const auto& [k, v] : bb::extensionEnv(platform.address(), sink->address()))
      env.push_back(k + "=" + v);
    pid_t pid = startWith(SIGTERM, how, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(bb::waitForPort(kPort) && platform.waitForRequests(1));
    kill(pid, SIGTERM);
    auto status = waitBounded(pid, 5s);
    ASSERT_TRUE(status) << "SIGTERM did not end it";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  }
}

struct ClosedPipeCase {
  std::string name;
  int fd;                        // the standard stream whose reading end is closed
  std::vector<std::string> env;  // makes the process write on that stream
};

// A write on a stdout or stderr pipe whose reading end is closed ends the process by SIGPIPE,
// whatever it inherited for SIGPIPE.
TEST(ProcessEnd, AClosedOutputPipeEndsItBySigpipe) {
  bb::FakePlatform platform([](int, const std::string&) { return std::string(); });
  const ClosedPipeCase cases[] = {
      // The registration fails at once (no address), and its line goes to stdout.
      {"stdout", STDOUT_FILENO, {}},
      // The registration waits on a silent platform while the fatal start-up line goes to stderr.
      {"stderr",
       STDERR_FILENO,
       {"EXTENSION_API_ADDR=" + platform.address(), "SW_AGENT_SAMPLE=abc"}},
  };
  for (const ClosedPipeCase& c : cases) {
    for (Inherited how : {Inherited::kDefault, Inherited::kIgnored, Inherited::kBlocked}) {
      SCOPED_TRACE(c.name + ", SIGPIPE " + nameOf(how));
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      close(fds[0]);
      pid_t pid = c.fd == STDOUT_FILENO ? startWith(SIGPIPE, how, c.env, fds[1])
                                        : startWith(SIGPIPE, how, c.env, -1, fds[1]);
      close(fds[1]);
      ASSERT_GT(pid, 0);
      auto status = waitBounded(pid, 5s);
      ASSERT_TRUE(status) << "still running";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << *status;
    }
  }
}

TEST(ProcessEnd, AClientThatLeavesDoesNotEndTheProcess) {
  Running r;
  ASSERT_TRUE(r.serving());
  for (int i = 0; i < 20; ++i) {
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    // A request whose answer cannot be delivered: the client is gone before it is written.
    client->send("POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}");
    linger l{1, 0};
    setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(r.process->running());
}

}  // namespace
