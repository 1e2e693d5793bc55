// The pause after a temporary accept failure: 5 ms after the first, doubling after each further
// failure in a row, at most 1 second; a successful accept starts over.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

namespace http::server {

class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
    return delay_;
  }
  void reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_{0};
};

// A duration as the accept log line shows it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d);

// Accept failures worth retrying: out of descriptors or memory, interrupted, a connection that
// went away before it was taken.
bool isTemporaryAcceptError(const std::error_code& ec);

}  // namespace http::server
