// Messages per second that one client stream delivers to the gRPC C++ test collector: our
// client against the stock gRPC C++ client, writing the same ~300-byte SegmentObject.
//
//   build/bench/stream_throughput [messages-per-run] [runs]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/grpc/channel.h"
#include "test_collector.h"
#include "tracing.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both clients send this one segment, so their rates compare the same payload.
skywalking::v3::SegmentObject sampleSegment() {
  skywalking::v3::SegmentObject s;
  s.set_traceid("3f1c0d0e8b7a11eeb5a60242ac120002");
  s.set_tracesegmentid("3f1c0d0e8b7a11eeb5a60242ac120003");
  s.set_service("testservice");
  s.set_serviceinstance("6b2f9a6c8b7a11eeb5a60242ac120002@10.0.0.17");
  auto* span = s.add_spans();
  // SkyWalking's parent id for a span that has no parent in its segment.
  span->set_parentspanid(-1);
  span->set_starttime(1703160000123);
  span->set_endtime(1703160000125);
  span->set_operationname("/POST/extension/invoke");
  span->set_peer("127.0.0.1:53412");
  span->set_spanlayer(skywalking::v3::Http);
  span->set_componentid(5004);
  const std::pair<const char*, const char*> tags[] = {
      {"http.method", "POST"},
      {"url", "127.0.0.1:8081/extension/invoke"},
      {"status_code", "200"},
      {"invokedFunctionUrn", "urn:tarnweave:function:eu-1:tenant-42:resize-images:latest"},
  };
  for (const auto& [key, value] : tags) {
    auto* tag = span->add_tags();
    tag->set_key(key);
    tag->set_value(value);
  }
  return s;
}

// Returns messages per second, or 0 when any step fails. The clock runs from before the stream
// opens until the collector's answer is in, so messages still on their way when the last write
// returns are paid for too.
double ours(const std::string& address, int count, const skywalking::v3::SegmentObject& segment) {
  auto channel = agent::grpc::Channel::create(address);
  std::unique_ptr<agent::grpc::ClientStream> stream;
  auto start = Clock::now();
  if (!(*channel)->openClientStream(collector::kCollectMethod, {}, &stream).ok()) return 0;
  for (int i = 0; i < count; ++i) {
    // Serialized anew for every message, because the stock client's Write also serializes on each
    // call; doing it once outside the loop would favour this side.
    if (!stream->write(segment.SerializeAsString()).ok()) return 0;
  }
  bool received = false;
  if (!stream->closeAndReceive(nullptr, &received).ok()) return 0;
  std::chrono::duration<double> took = Clock::now() - start;
  (*channel)->close().ok();
  return count / took.count();
}

// Same contract and same timed stretch as ours(): messages per second, 0 on failure.
double stock(const std::string& address, int count, const skywalking::v3::SegmentObject& segment) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = skywalking::v3::TraceSegmentReportService::NewStub(channel);
  // A gRPC channel connects lazily, so setting up the connection falls within the measured time.
  auto start = Clock::now();
  grpc::ClientContext context;
  skywalking::v3::Commands answer;
  auto writer = stub->collect(&context, &answer);
  for (int i = 0; i < count; ++i) {
    // Write returns false once the stream is broken, and no later write could succeed.
    if (!writer->Write(segment)) return 0;
  }
  // Tells the collector that no more messages follow; Finish then waits for its final status.
  writer->WritesDone();
  if (!writer->Finish().ok()) return 0;
  std::chrono::duration<double> took = Clock::now() - start;
  return count / took.count();
}

// Takes a copy, so the caller's run order survives the sort. For an even count it gives the upper
// middle: of four values, the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto segment = sampleSegment();
  std::printf("message: SegmentObject of %zu bytes, %d messages per run, %d runs\n",
              segment.ByteSizeLong(), count, runs);
  std::vector<double> oursRates, stockRates;
  for (int run = 0; run < runs; ++run) {
    {
      // A new collector for each measurement, gone at the end of the block, so its segment count
      // covers this run alone and the two clients never share one.
      auto collector = collector::TestCollector::start();
      oursRates.push_back(ours(collector->address(), count, segment));
      // A rate counts only if every message arrived; otherwise the run is entered as 0 and pulls
      // the median down.
      if (collector->segments().size() != static_cast<size_t>(count)) oursRates.back() = 0;
    }
    {
      auto collector = collector::TestCollector::start();
      stockRates.push_back(stock(collector->address(), count, segment));
      if (collector->segments().size() != static_cast<size_t>(count)) stockRates.back() = 0;
    }
    std::printf("run %d: ours %.0f msg/s, gRPC C++ %.0f msg/s\n", run + 1, oursRates.back(),
                stockRates.back());
  }
  // The ratio is taken between the two medians, not run by run; above 1 means our client was
  // faster.
  std::printf("median: ours %.0f msg/s, gRPC C++ %.0f msg/s (ratio %.2f)\n", median(oursRates),
              median(stockRates), median(oursRates) / median(stockRates));
  return 0;
}
