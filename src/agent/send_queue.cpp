#include "agent/send_queue.h"

#include <thread>

namespace agent {

// Every shared step below is sequentially consistent: an offer's push and the taker's going to
// sleep, like an offer's closed test and the close, are pairs in which at least one side sees the
// other.

SendQueue::~SendQueue() {
  for (Node* node = pushed_.exchange(nullptr); node != nullptr;) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

SendQueue::Offer SendQueue::offer(EncodedSegment segment) {
  offering_.fetch_add(1);
  if (closed_.load()) {
    offering_.fetch_sub(1);
    return Offer::kClosed;
  }
  const auto bytes = static_cast<int64_t>(segment.bytes.size());
  // Reserve room first, give it back when there is none: the bounds hold at every moment.
  if (held_.fetch_add(1) + 1 > static_cast<int64_t>(capacity_) + waiting_.load()) {
    held_.fetch_sub(1);
    offering_.fetch_sub(1);
    return Offer::kFull;
  }
  if (heldBytes_.fetch_add(bytes) + bytes > static_cast<int64_t>(byteBudget_)) {
    release(segment.bytes.size());
    offering_.fetch_sub(1);
    return Offer::kFull;
  }
  Node* node = new Node{pushed_.load(), std::move(segment)};
  while (!pushed_.compare_exchange_weak(node->next, node)) {
  }
  offering_.fetch_sub(1);
  // Only the first segment after the taker went to sleep wakes it.
  if (sleeping_.load() == 1 && sleeping_.exchange(0) == 1) sleeping_.notify_one();
  return Offer::kAccepted;
}

void SendQueue::release(size_t bytes) {
  held_.fetch_sub(1);
  heldBytes_.fetch_sub(static_cast<int64_t>(bytes));
}

void SendQueue::collect() {
  // The list is newest first: turn it round, then append oldest first.
  Node* oldest = nullptr;
  for (Node* node = pushed_.exchange(nullptr); node != nullptr;) {
    Node* next = node->next;
    node->next = oldest;
    oldest = node;
    node = next;
  }
  while (oldest != nullptr) {
    ordered_.push_back(std::move(oldest->segment));
    Node* next = oldest->next;
    delete oldest;
    oldest = next;
  }
}

void SendQueue::take(std::vector<EncodedSegment>& out, size_t max) {
  out.clear();
  // Everything the previous take gave out has been written.
  held_.fetch_sub(static_cast<int64_t>(takenUnwritten_));
  heldBytes_.fetch_sub(static_cast<int64_t>(takenUnwrittenBytes_));
  takenUnwritten_ = 0;
  takenUnwrittenBytes_ = 0;

  collect();
  while (ordered_.empty()) {
    if (closed_.load()) {
      // An offer that passed its closed test before the close is still accepted and taken.
      while (offering_.load() != 0) std::this_thread::yield();
      collect();
      if (ordered_.empty()) return;
      break;
    }
    waiting_.store(1);
    sleeping_.store(1);
    if (pushed_.load() == nullptr && !closed_.load()) sleeping_.wait(1);
    sleeping_.store(0);
    waiting_.store(0);
    if (gather_.count() > 0 && capacity_ > 0 && !closed_.load()) {
      // Let the rest of a burst arrive; the capacity still bounds what waits meanwhile.
      std::this_thread::sleep_for(gather_);
    }
    collect();
  }

  while (!ordered_.empty() && out.size() < max) {
    out.push_back(std::move(ordered_.front()));
    ordered_.pop_front();
  }
  // The first is being written and leaves the bounds now; the rest still wait behind it.
  release(out.front().bytes.size());
  for (size_t i = 1; i < out.size(); ++i) takenUnwrittenBytes_ += out[i].bytes.size();
  takenUnwritten_ = out.size() - 1;
}

void SendQueue::close() {
  closed_.store(true);
  if (sleeping_.exchange(0) == 1) sleeping_.notify_one();
}

}  // namespace agent
