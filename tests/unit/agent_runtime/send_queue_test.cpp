#include "agent/send_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using agent::EncodedSegment;
using agent::SendQueue;

EncodedSegment seg(std::string bytes) { return EncodedSegment{std::move(bytes), ""}; }

TEST(SendQueue, BoundedFifoThatDrainsAfterClose) {
  SendQueue q(2);
  EXPECT_EQ(q.offer(seg("a")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("b")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("c")), SendQueue::Offer::kFull);
  q.close();
  EXPECT_EQ(q.offer(seg("d")), SendQueue::Offer::kClosed);
  std::vector<EncodedSegment> out;
  q.take(out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "a");
  q.take(out, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "b");
  q.take(out, 10);
  EXPECT_TRUE(out.empty());  // closed and drained
}

TEST(SendQueue, CapacityZeroAcceptsOnlyWhileTheTakerWaits) {
  SendQueue q(0);
  EXPECT_EQ(q.offer(seg("early")), SendQueue::Offer::kFull);
  std::vector<EncodedSegment> out;
  std::thread taker([&] { q.take(out, 10); });
  // Offer until the taker is waiting; then exactly one is accepted.
  while (q.offer(seg("x")) != SendQueue::Offer::kAccepted) std::this_thread::yield();
  taker.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q.offer(seg("late")), SendQueue::Offer::kFull);
}

TEST(SendQueue, TakeWaitsUntilCloseWhenEmpty) {
  SendQueue q(4);
  std::vector<EncodedSegment> out{seg("stale")};
  std::thread taker([&] { q.take(out, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  taker.join();
  EXPECT_TRUE(out.empty());
}

}  // namespace
