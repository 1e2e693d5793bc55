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
// The queue also bounds the bytes it holds: a segment that would take the waiting segments past
// the byte budget is refused as when the queue is full, so that segments built from large request
// heads cannot hold more memory than the budget, however many the capacity lets wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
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

  Offer offer(EncodedSegment segment);
  // Moves up to `max` queued segments, oldest first, into `out` (which it clears first), waiting
  // while the queue is open and empty. An empty `out` means: closed and drained. The caller has
  // written everything that the previous take gave it.
  void take(std::vector<EncodedSegment>& out, size_t max);
  void close();

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  const std::chrono::microseconds gather_;
  const size_t byteBudget_;
  std::mutex mu_;
  std::condition_variable nonEmpty_;
  std::deque<EncodedSegment> items_;
  size_t waitingTakers_ = 0;
  size_t takenUnwritten_ = 0;  // moved out by the last take, beyond the one being written
  size_t queuedBytes_ = 0;
  size_t takenUnwrittenBytes_ = 0;
  bool closed_ = false;
};

}  // namespace agent
