#include "agent/send_queue.h"

namespace agent {

SendQueue::Offer SendQueue::offer(EncodedSegment segment) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Offer::kClosed;
    if (items_.size() >= capacity_ + waitingTakers_) return Offer::kFull;
    items_.push_back(std::move(segment));
  }
  nonEmpty_.notify_one();
  return Offer::kAccepted;
}

void SendQueue::take(std::vector<EncodedSegment>& out, size_t max) {
  out.clear();
  std::unique_lock<std::mutex> lock(mu_);
  ++waitingTakers_;
  nonEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
  --waitingTakers_;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
}

void SendQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  nonEmpty_.notify_all();
}

}  // namespace agent
