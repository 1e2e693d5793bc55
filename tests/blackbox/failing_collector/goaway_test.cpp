// A collector that sends GOAWAY and keeps the connection open: the connection takes no new
// stream, the segment stream half-closes there and, once answered, goes on on a new connection,
// and no segment is lost on the way.
#include <gtest/gtest.h>

#include "scripted_collector.h"
#include "support/traced_extension.h"

namespace {

using namespace std::chrono_literals;
using bb::CollectorScript;

TEST(Goaway, NoNewStreamOnTheConnectionAndTheSegmentsMoveToANewOne) {
  bb::ScriptedCollector collector({CollectorScript::Fault::kGoawayAndKeep, 0, 5});
  auto ext = bb::TracedExtension::start(collector.address(),
                                        {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"}});
  ASSERT_TRUE(ext);
  for (int i = 0; i < 5; ++i) {
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom("before" + std::to_string(i))));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(collector.waitForFault(5s));
  // The stream half-closes on the draining connection by itself, before any further write.
  EXPECT_TRUE(collector.waitForEndedCollectStreams(1, 2s));
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i)
    expected.push_back("before" + std::to_string(i) + "/extension/invoke");
  for (int i = 0; i < 20; ++i) {
    bb::expectInvokeOk(ext->invoke(bb::notificationFrom("after" + std::to_string(i))));
    expected.push_back("after" + std::to_string(i) + "/extension/invoke");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(collector.waitForMessages(25, 5s)) << ext->process().err();
  std::this_thread::sleep_for(2500ms);  // heartbeats go on meanwhile

  EXPECT_EQ(collector.streamsAfterGoaway(), 0);
  EXPECT_EQ(collector.urls(), expected);
  std::vector<int> streams = collector.collectStreamsPerConnection();
  ASSERT_EQ(streams.size(), 2u) << ext->process().err();
  EXPECT_EQ(streams, (std::vector<int>{1, 1}));
  EXPECT_EQ(ext->process().err(), "");
}

}  // namespace
