#include "agent/send_queue.h"

#include <thread>

namespace agent {

SendQueue::Offer SendQueue::offer(EncodedSegment segment) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Offer::kClosed;
    if (items_.size() + takenUnwritten_ >= capacity_ + waitingTakers_) return Offer::kFull;
    if (segment.bytes.size() > byteBudget_ - queuedBytes_ - takenUnwrittenBytes_)
      return Offer::kFull;
    queuedBytes_ += segment.bytes.size();
    items_.push_back(std::move(segment));
    // Only the first segment after the queue ran empty wakes the taker.
    wake = waitingTakers_ > 0 && items_.size() == 1;
  }
  if (wake) nonEmpty_.notify_one();
  return Offer::kAccepted;
}

void SendQueue::take(std::vector<EncodedSegment>& out, size_t max) {
  out.clear();
  std::unique_lock<std::mutex> lock(mu_);
  takenUnwritten_ = 0;
  takenUnwrittenBytes_ = 0;
  if (items_.empty() && !closed_) {
    ++waitingTakers_;
    nonEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waitingTakers_;
    if (gather_.count() > 0 && capacity_ > 0 && !closed_) {
      // Let the rest of a burst arrive; the capacity still bounds what waits meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(gather_);
      lock.lock();
    }
  }
  while (!items_.empty() && out.size() < max) {
    queuedBytes_ -= items_.front().bytes.size();
    // All but the first (the one being written) still wait, so their bytes still count.
    if (!out.empty()) takenUnwrittenBytes_ += items_.front().bytes.size();
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  if (!out.empty()) takenUnwritten_ = out.size() - 1;
}

void SendQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  nonEmpty_.notify_all();
}

}  // namespace agent
