/*
 * Runs a child program with its output captured, and offers probes for its port and memory. Two
 * reader threads drain the child's pipes into out_ and err_ under mu_, so the child does not block
 * on a full pipe, and they notify cv_ for tests that wait for a text. The exit status is collected
 * once, by wait() or running(), and kept in status_ from then on.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace bb {

std::string extensionBinary() {
#ifdef EXTENSION_BINARY
  return EXTENSION_BINARY;
#else
  return "build/extension";
#endif
}

std::unique_ptr<Process> Process::start(const std::string& path, const Env& env,
                                        const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of the child; the duplicates made as descriptors 1 and 2 do
  // not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> envStrings;
  // The child gets only the variables in `env`, not the test's own environment, apart from this
  // default PATH.
  if (!env.count("PATH")) envStrings.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, which must therefore not change until the spawn is done.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::unique_ptr<Process> p(new Process());
  int rc = posix_spawn(&p->pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, the readers would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return nullptr;
  }
  // The threads keep a plain pointer, which stays valid when the unique_ptr moves; the destructor
  // joins them before the object goes.
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, fd = outPipe[0]] { raw->reader(fd, &raw->out_); });
  p->errReader_ = std::thread([raw, fd = errPipe[0]] { raw->reader(fd, &raw->err_); });
  return p;
}

// Runs until end of file, which comes once every holder of the write end has closed it, including
// processes the child started.
void Process::reader(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

// The child must be gone before the joins, since the readers end only when its pipes close.
Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string Process::out() {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}
std::string Process::err() {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

bool Process::waitFor(std::string* sink, const std::string& text,
                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // The search covers everything collected so far, so text split over two reads is found, as is
  // text printed before the call.
  return cv_.wait_for(g, timeout, [&] { return sink->find(text) != std::string::npos; });
}
bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&out_, text, timeout);
}
bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&err_, text, timeout);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from here. The value is the raw wait
  // status: exit code 3 is stored as 768, to be decoded with WEXITSTATUS.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      // The output pipes close when the process is gone; collect what is left.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    // Checked after waitpid, so a timeout of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int sig) {
  // Once the child is reaped, its pid may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

// Reaps the child if it has ended and keeps the status for wait(); the readers are then joined by
// the destructor.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a new socket. A successful one is a real connection that the server accepts
    // and then sees closed.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB: "VmRSS: 2048 kB" gives 2097152. A process that is gone has no such line,
    // and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace bb
