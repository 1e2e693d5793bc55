// How the process ends: signals, a closed stdout pipe, and what it ignores.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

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

// Runs the binary with stdout a pipe whose reading end is already closed.
int statusWithClosedStdout(const std::vector<std::string>& envStrings) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env = envStrings;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = kBinary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ProcessEnd, AClosedStdoutPipeEndsItBySigpipe) {
  // The registration fails (no address), and writing its line meets the closed pipe.
  int status = statusWithClosedStdout({});
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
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
