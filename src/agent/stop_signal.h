// One stop signal for a group of threads: raised once, it ends every wait made on it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Waits for `duration` (not at all for zero or less) unless the signal comes first. True when
  // the signal has been raised.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock<std::mutex> lock(mu_);
    if (duration.count() > 0) cv_.wait_for(lock, duration, [this] { return raised(); });
    return raised();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> raised_{false};  // set under `mu_`, so that no waiter misses it
};

}  // namespace agent
