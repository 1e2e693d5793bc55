#include "agent/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using agent::EncodedSegment;
using agent::SendQueue;

EncodedSegment seg(std::string bytes) {
  return EncodedSegment{std::move(bytes), ""};
}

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

// The bytes of the waiting segments stay within the budget, those moved out by a take but not yet
// written included; the one being written no longer counts.
TEST(SendQueue, ByteBudgetRefusesLikeAFullQueue) {
  SendQueue q(10, std::chrono::microseconds(0), 10);
  EXPECT_EQ(q.offer(seg("666666")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("55555")), SendQueue::Offer::kFull);
  EXPECT_EQ(q.offer(seg("4444")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("")), SendQueue::Offer::kAccepted);
  std::vector<EncodedSegment> out;
  q.take(out, 10);
  ASSERT_EQ(out.size(), 3u);  // "666666" is being written; "4444" and "" still wait
  EXPECT_EQ(q.offer(seg("7777777")), SendQueue::Offer::kFull);
  EXPECT_EQ(q.offer(seg("666666")), SendQueue::Offer::kAccepted);
  q.take(out, 1);  // the earlier three are written; the new "666666" is being written
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q.offer(seg("4444")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("123456")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("1")), SendQueue::Offer::kFull);
  EXPECT_EQ(q.offer(seg("12345678901")), SendQueue::Offer::kFull);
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

namespace {

TEST(SendQueue, SegmentsTakenButNotYetWrittenStillCountAgainstTheCapacity) {
  agent::SendQueue q(2);
  ASSERT_EQ(q.offer(seg("a")), SendQueue::Offer::kAccepted);
  ASSERT_EQ(q.offer(seg("b")), SendQueue::Offer::kAccepted);
  std::vector<EncodedSegment> out;
  q.take(out, 10);
  ASSERT_EQ(out.size(), 2u);
  // "a" is being written and "b" waits behind it: one more fits, not two.
  EXPECT_EQ(q.offer(seg("c")), SendQueue::Offer::kAccepted);
  EXPECT_EQ(q.offer(seg("d")), SendQueue::Offer::kFull);
  q.take(out, 10);  // both of the earlier take are written now
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "c");
}

TEST(SendQueue, AGatheringTakerStillGetsEverythingInOrder) {
  agent::SendQueue q(100, std::chrono::microseconds(2000));
  std::vector<std::string> got;
  std::thread taker([&] {
    std::vector<EncodedSegment> out;
    for (;;) {
      q.take(out, 7);
      if (out.empty()) return;
      for (auto& s : out) got.push_back(s.bytes);
    }
  });
  for (int i = 0; i < 50; ++i) {
    while (q.offer(seg(std::to_string(i))) != SendQueue::Offer::kAccepted)
      std::this_thread::yield();
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  q.close();
  taker.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// Many threads offering at once while the queue is taken from and then closed: every segment is
// accepted and taken, or refused (full or closed), never lost; each thread's segments come out in
// the order it offered them; and no more than the capacity ever waits.
TEST(SendQueue, ConcurrentOffersAreTakenOrRefusedNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  constexpr size_t kCapacity = 64;
  agent::SendQueue q(kCapacity);
  std::atomic<int> accepted{0}, refused{0}, closed{0};
  std::vector<std::thread> offering;
  for (int t = 0; t < kThreads; ++t) {
    offering.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        switch (q.offer(seg(std::to_string(t) + ":" + std::to_string(i)))) {
          case SendQueue::Offer::kAccepted:
            ++accepted;
            break;
          case SendQueue::Offer::kFull:
            ++refused;
            break;
          case SendQueue::Offer::kClosed:
            ++closed;
            break;
        }
      }
    });
  }
  std::vector<int> last(kThreads, -1);
  size_t taken = 0;
  bool ordered = true;
  size_t mostInOneTake = 0;
  std::thread taker([&] {
    std::vector<EncodedSegment> out;
    for (;;) {
      q.take(out, 1000);
      if (out.empty()) return;
      mostInOneTake = std::max(mostInOneTake, out.size());
      for (const auto& s : out) {
        size_t colon = s.bytes.find(':');
        int t = std::stoi(s.bytes.substr(0, colon));
        int i = std::stoi(s.bytes.substr(colon + 1));
        ordered = ordered && i > last[t];
        last[t] = i;
        ++taken;
      }
      if (taken > 20000) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.close();
  for (auto& t : offering) t.join();
  taker.join();
  EXPECT_EQ(accepted + refused + closed, kThreads * kPerThread);
  EXPECT_EQ(taken, static_cast<size_t>(accepted.load()));
  EXPECT_TRUE(ordered);
  // The taker may wait for one beyond the capacity.
  EXPECT_LE(mostInOneTake, kCapacity + 1);
}

}  // namespace
