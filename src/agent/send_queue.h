// The reporter's send queue: a bounded first-in, first-out queue of encoded segments between the
// many threads that hand segments over and the one send pipeline.
//
// Offering never waits: it is accepted while there is room (a taker waiting for a segment counts
// as room, so a capacity of 0 accepts only while the pipeline waits), refused when full, and fails
// once the queue has been closed. Taking waits until there is a segment, or the queue is closed and
// empty. Closing happens once; what was queued before it is still taken, in order.
//
// Segments that a take moved out stay counted against the capacity until the next take (all but
// the first, which is the one being written), so at most `capacity` segments ever wait.
//
// Offering takes no lock: the many handing-over threads meet only in a few atomic counters and a
// lock-free list, and only the first segment after the taker has gone to sleep wakes it, so a
// burst costs the taker one wake-up.
//
// The queue also bounds the bytes it holds: a segment that would take the waiting segments past
// the byte budget is refused as when the queue is full, so that segments built from large request
// heads cannot hold more memory than the budget, however many the capacity lets wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace agent {

// The bytes that waiting segments may hold together: far above what the default capacity of
// ordinary segments takes (30,000 of about 500 bytes are some 15 MB).
inline constexpr size_t kSendQueueByteBudget = 64 * 1024 * 1024;

struct EncodedSegment {
  std::string bytes;       // a serialized SegmentObject
  std::string writeError;  // non-empty: the segment cannot go on the wire, and why
};

class SendQueue {
 public:
  enum class Offer { kAccepted, kFull, kClosed };

  // `gather`: after waking from an empty queue, how long the taker lets further segments
  // arrive before it takes them, so that a steady stream wakes it once per batch rather than once
  // per segment. Zero takes at once.
  explicit SendQueue(size_t capacity,
                     std::chrono::microseconds gather = std::chrono::microseconds(0),
                     size_t byteBudget = kSendQueueByteBudget)
      : capacity_(capacity), gather_(gather), byteBudget_(byteBudget) {}
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Any thread.
  Offer offer(EncodedSegment segment);
  // One taker thread only. Moves up to `max` queued segments, oldest first, into `out` (which it
  // clears first), waiting while the queue is open and empty. An empty `out` means: closed and
  // drained. The caller has written everything that the previous take gave it.
  void take(std::vector<EncodedSegment>& out, size_t max);
  // Any thread, once.
  void close();

  size_t capacity() const { return capacity_; }

 private:
  // One offered segment on the lock-free list, newest first.
  struct Node {
    Node* next;
    EncodedSegment segment;
  };

  // Moves what the offering threads have pushed, oldest first, behind `ordered_`.
  void collect();
  // Frees a reservation of one segment of `bytes`.
  void release(size_t bytes);

  const size_t capacity_;
  const std::chrono::microseconds gather_;
  const size_t byteBudget_;

  // Shared by the offering threads and the taker.
  std::atomic<Node*> pushed_{nullptr};
  std::atomic<int64_t> held_{0};       // segments queued or taken but not yet written
  std::atomic<int64_t> heldBytes_{0};  // their bytes
  std::atomic<int64_t> waiting_{0};    // 1 while the taker waits: one more segment has room
  std::atomic<uint32_t> sleeping_{0};  // 1 while the taker sleeps and no one has woken it
  std::atomic<int64_t> offering_{0};   // offers between their closed test and their push
  std::atomic<bool> closed_{false};

  // The taker's alone.
  std::deque<EncodedSegment> ordered_;  // collected, oldest first
  size_t takenUnwritten_ = 0;           // moved out by the last take, beyond the one being written
  size_t takenUnwrittenBytes_ = 0;
};

}  // namespace agent
