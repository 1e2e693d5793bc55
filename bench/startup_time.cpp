// Measures the time from exec of the extension to 127.0.0.1:8081 accepting a connection.
//   startup-time BINARY RUNS [NAME=VALUE...]
// The platform address defaults to 127.0.0.1:9002 (bench/load.sh runs a stand-in there). Prints
// the median and the slowest run in milliseconds, and the medians of the page faults the process
// had taken and the threads it had at that moment (it is stopped at once to read them: on a
// virtual machine a page fault costs tens of microseconds, so they are much of the start).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool accepting() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8081);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct ProcessFigures {
  long minorFaults = 0;
  long threads = 0;
};

// From /proc/PID/stat: field 10 is minflt, field 20 num_threads (the name in field 2 is in
// parentheses and may hold blanks, so counting starts after its closing one).
ProcessFigures readFigures(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcessFigures figures;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return figures;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // f[0] is field 3 (state).
  if (f.size() > 17) {
    figures.minorFaults = std::atol(f[7].c_str());
    figures.threads = std::atol(f[17].c_str());
  }
  return figures;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: startup-time BINARY RUNS [NAME=VALUE...]\n");
    return 2;
  }
  std::vector<std::string> env{"EXTENSION_API_ADDR=127.0.0.1:9002", "PATH=/usr/bin:/bin"};
  for (int i = 3; i < argc; ++i) env.emplace_back(argv[i]);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* args[] = {argv[1], nullptr};
  std::vector<double> ms;
  std::vector<long> faults, threads;
  for (int run = 0; run < std::atoi(argv[2]); ++run) {
    while (accepting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[1], &actions, nullptr, args, envp.data()) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    while (!accepting()) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "the extension ended before accepting\n");
        return 1;
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    kill(pid, SIGSTOP);
    waitpid(pid, nullptr, WUNTRACED);
    ProcessFigures figures = readFigures(pid);
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    faults.push_back(figures.minorFaults);
    threads.push_back(figures.threads);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::printf(
      "median %.2f ms, slowest %.2f ms over %zu runs; at the first connect %ld page faults, %ld "
      "threads (medians)\n",
      median(ms), *std::max_element(ms.begin(), ms.end()), ms.size(), median(faults),
      median(threads));
  return 0;
}
