// Collectors that cannot keep up: one that returns no flow-control window, one that reads slowly,
// one that stops reading and then closes, and a CONNECT proxy that stalls. The stream holds the
// send pipeline up, the send queue fills and drops with its line, and every notification answered
// is accounted for: delivered, dropped by the queue, failed in its write, or named in the count of
// accepted segments that a failed stream did not send. The process stays small meanwhile.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>

#include "scripted_collector.h"
#include "stalling_proxy.h"
#include "support/traced_extension.h"
#include "test_collector.h"

namespace {

using namespace std::chrono_literals;
using bb::CollectorScript;
using Fault = CollectorScript::Fault;

// Notifications whose segments are about this large (a long Host makes a long "url" tag).
constexpr size_t kSegmentBytes = 2048;
// One flow-control window: what the stream may hold beyond the queue and the segment being written.
constexpr size_t kWindowBytes = 65535;
// Growth of the resident size that the faults below must stay under; a stream that held what it
// was given would grow by megabytes. AddressSanitizer keeps freed memory resident, and
// ThreadSanitizer adds shadow memory for what the process touches: no bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMaxGrowthKb = 1L << 40;
#else
constexpr long kMaxGrowthKb = 1024;
#endif

bb::Notification numbered(size_t i) {
  std::string host = "n" + std::to_string(i) + "-";
  host.resize(kSegmentBytes - 300, 'x');
  return bb::notificationFrom(host);
}

long residentKb(pid_t pid) {
  return long(bb::residentBytes(pid) / 1024);
}

// The accepted segments that failed streams named as not sent, over all lines.
size_t namedAsNotSent(const std::string& err) {
  static const std::regex count(R"(\((\d+) accepted messages? (?:was|were) not sent\))");
  size_t total = 0;
  for (const std::string& message : bb::agentMessages(err)) {
    std::smatch m;
    if (std::regex_search(message, m, count)) total += std::stoul(m[1]);
  }
  return total;
}

// Where each answered notification's segment went.
struct Tally {
  size_t answered = 0;
  size_t delivered = 0;
  size_t droppedByQueue = 0;  // "reach max send buffer"
  size_t failedWrites = 0;    // "send segment error"
  size_t notSent = 0;         // named in a failure's count
  size_t accounted() const { return delivered + droppedByQueue + failedWrites + notSent; }
};

Tally tally(size_t answered, size_t delivered, const std::string& err) {
  return {answered, delivered, bb::countMessages(err, "reach max send buffer"),
          bb::countMessages(err, "send segment error "), namedAsNotSent(err)};
}

std::string describe(const Tally& t) {
  return "answered " + std::to_string(t.answered) + ", delivered " + std::to_string(t.delivered) +
         ", dropped by the queue " + std::to_string(t.droppedByQueue) + ", failed writes " +
         std::to_string(t.failedWrites) + ", named as not sent " + std::to_string(t.notSent);
}

// Waits until every answered notification is accounted for.
Tally settle(size_t answered, const std::function<size_t()>& delivered, bb::Process& process) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  Tally t = tally(answered, delivered(), process.err());
  while (t.accounted() < answered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    t = tally(answered, delivered(), process.err());
  }
  std::this_thread::sleep_for(300ms);  // nothing arrives twice
  return tally(answered, delivered(), process.err());
}

// Sends `count` numbered notifications from `first` on, `gap` apart; gives how many were answered.
size_t flood(bb::TracedExtension& ext, size_t first, size_t count,
             std::chrono::milliseconds gap = 0ms) {
  size_t answered = 0;
  for (size_t i = first; i < first + count; ++i) {
    auto answer = ext.invoke(numbered(i));
    answered += answer && answer->statusLine == "HTTP/1.1 200 OK";
    std::this_thread::sleep_for(gap);
  }
  return answered;
}

// Sends notifications slowly, so that the pipeline takes each as it comes, until 20 have been
// delivered (a queue of 0 drops those that come while the pipeline is not waiting).
size_t warmUp(bb::TracedExtension& ext, const std::function<size_t()>& delivered) {
  size_t answered = 0;
  for (size_t i = 0; i < 200 && delivered() < 20; ++i) answered += flood(ext, i, 1, 10ms);
  return answered;
}

struct FaultCase {
  std::string name;
  CollectorScript script;
  std::string queueCapacity;
  size_t notifications;
  bool closesAfterwards;  // the faulty connection is closed once the flood is over
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FailingCollector : public testing::TestWithParam<FaultCase> {};

TEST_P(FailingCollector, EverySegmentIsAccountedForAndMemoryStaysBounded) {
  const FaultCase& c = GetParam();
  bb::ScriptedCollector collector(c.script);
  auto ext = bb::TracedExtension::start(
      collector.address(), {{"SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE", c.queueCapacity}});
  ASSERT_TRUE(ext);
  size_t answered = warmUp(*ext, [&] { return collector.messages(); });
  ASSERT_GE(collector.messages(), 20u) << ext->process().err();
  if (c.script.fault == Fault::kStopsReading) {
    ASSERT_TRUE(collector.waitForFault(5s));
  }
  long before = residentKb(ext->pid());

  answered += flood(*ext, 1000, c.notifications);
  collector.waitUntilQuiet(500ms, 10s);
  long growth = residentKb(ext->pid()) - before;
  EXPECT_LT(growth, kMaxGrowthKb) << "kB";
  if (c.closesAfterwards) collector.closeFaultyConnection();

  Tally t = settle(
      answered, [&] { return collector.messages(); }, ext->process());
  std::cout << c.name << ": " << describe(t) << "; resident size grew " << growth << " kB\n";
  EXPECT_EQ(t.accounted(), answered) << describe(t) << "\n" << ext->process().err();
  EXPECT_GT(t.droppedByQueue, 0u) << describe(t);
  // Beyond the queue, the stream held no more than one window's worth.
  EXPECT_LE(t.notSent * kSegmentBytes, kWindowBytes) << describe(t);
  if (c.closesAfterwards) {
    EXPECT_EQ(t.failedWrites, 1u) << describe(t);
    EXPECT_GT(t.notSent, 0u) << describe(t);
  } else {
    EXPECT_EQ(t.failedWrites + t.notSent, 0u) << describe(t) << "\n" << ext->process().err();
  }
  std::vector<std::string> urls = collector.urls();
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size());
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, FailingCollector,
    testing::Values(
        FaultCase{"NoWindowThenClosesQueueOf2", {Fault::kNoWindow}, "2", 1500, true},
        FaultCase{"NoWindowThenClosesQueueOf0", {Fault::kNoWindow}, "0", 1500, true},
        FaultCase{"ReadsAt64KiBPerSecond", {Fault::kSlowReader, 64 * 1024}, "100", 1500, false},
        FaultCase{"StopsReadingThenCloses", {Fault::kStopsReading, 0, 20}, "2", 1500, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Through a CONNECT proxy that stops relaying for a while: the stream waits, the queue drops,
// and once the proxy relays again everything the queue took arrives.
TEST(StallingProxy, QueueDropsWhileStalledAndTheRestArrives) {
  auto sink = collector::TestCollector::start();
  ASSERT_TRUE(sink);
  bb::StallingProxy proxy(sink->port());
  auto ext = bb::TracedExtension::start(
      "collector.test:11800",
      {{"HTTPS_PROXY", proxy.url()}, {"SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE", "50"}});
  ASSERT_TRUE(ext);
  size_t answered = warmUp(*ext, [&] { return sink->segments().size(); });
  ASSERT_GE(sink->segments().size(), 20u) << ext->process().err();
  long before = residentKb(ext->pid());

  proxy.stall(true);
  answered += flood(*ext, 1000, 3000);
  std::this_thread::sleep_for(500ms);
  long growth = residentKb(ext->pid()) - before;
  EXPECT_LT(growth, kMaxGrowthKb) << "kB";
  proxy.stall(false);

  Tally t = settle(
      answered, [&] { return sink->segments().size(); }, ext->process());
  std::cout << describe(t) << "; resident size grew " << growth << " kB\n";
  EXPECT_EQ(t.accounted(), answered) << describe(t) << "\n" << ext->process().err();
  EXPECT_GT(t.droppedByQueue, 0u) << describe(t);
  EXPECT_EQ(t.failedWrites + t.notSent, 0u) << describe(t);
}

}  // namespace
