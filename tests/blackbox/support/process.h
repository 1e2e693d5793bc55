// Starts the real extension binary with a chosen environment, captures its stdout and stderr,
// and waits for it or ends it. Output is read by background threads, so a test can wait for text
// to appear while the process keeps running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bb {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

class Process {
 public:
  // Starts `path` with exactly `env` as its environment (plus PATH), stdin from /dev/null.
  static std::unique_ptr<Process> start(const std::string& path, const Env& env,
                                        const std::vector<std::string>& args = {});
  ~Process();  // SIGKILL and reap when still running

  pid_t pid() const { return pid_; }
  std::string out();  // everything read from stdout so far
  std::string err();  // everything read from stderr so far

  // Waits until stdout (or stderr) holds `text`; false on timeout.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 5s);
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 5s);

  // Waits for the process to end; returns its wait status, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  void signal(int sig);
  bool running();

 private:
  Process() = default;
  void reader(int fd, std::string* sink);
  bool waitFor(std::string* sink, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The extension under test: the binary from the build, with a fake platform address and no
// collector unless the test gives one.
std::string extensionBinary();

// Waits until 127.0.0.1:`port` accepts a connection.
bool waitForPort(int port, std::chrono::milliseconds timeout = 5s);

// The resident size of process `pid` in bytes, from /proc; 0 when it cannot be read.
size_t residentBytes(pid_t pid);

}  // namespace bb
