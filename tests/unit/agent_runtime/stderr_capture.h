// Captures what the process writes on stderr while it is alive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace agent::testing {

// For its lifetime, descriptor 2 points at the temporary file instead of the real stderr.
class StderrCapture {
 public:
  StderrCapture() {
    std::snprintf(path_, sizeof path_, "/tmp/stderr-capture-XXXXXX");
    fd_ = mkstemp(path_);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // After dup2, fd_ and descriptor 2 share one file offset, so pread is used: a plain read would
    // move the place where stderr writes next.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0)
      out.append(buf, static_cast<size_t>(n)), off += n;
    return out;
  }

 private:
  char path_[64];
  int fd_, saved_;
};

}  // namespace agent::testing
