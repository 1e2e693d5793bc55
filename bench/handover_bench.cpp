// The segment's road from the request's side: open the entry span, tag it as the middleware does,
// end it and hand it over until its bytes are queued. A sink connection takes every write, so the
// send pipeline keeps the queue from filling. Allocations are counted on the benchmarking thread
// alone (a counting operator new), per notification.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporter.h"
#include "agent/sampler.h"
#include "agent/segment_encoding.h"
#include "agent/tracer.h"

namespace {

// Times three stretches of a span's life: the whole hand-over, opening and ending alone, and
// encoding alone. The replaced operator new adds to this counter, and each benchmark reads it
// before and after its loop and publishes the difference per iteration. The tracers are
// function-local statics, so the threads of a run share one tracer while each counts its own
// allocations. Work done on other threads, such as the reporter's, stays out of the count.
thread_local uint64_t allocations = 0;

}  // namespace

void* operator new(size_t size) {
  ++allocations;
  // malloc(0) may return null, which would be taken for exhausted memory and throw, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  // Forwards to the single-object form, so an array counts as one allocation and not two.
  return ::operator new(size);
}
void* operator new(size_t size, std::align_val_t align) {
  ++allocations;
  size_t a = static_cast<size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 100 bytes at alignment 64 gives (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
// free takes memory from malloc and from aligned_alloc alike, so all the delete forms can end
// here. They must stay paired with the operators above.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using namespace agent;

// A collector connection that takes every write and answers every call at once.
class SinkStream : public grpc::ClientStream {
 public:
  // The message is owned by the parameter and dies on return, so nothing piles up however long the
  // run.
  grpc::Status write(std::string) override { return {}; }
  // Success without an answer message: the string is left untouched and the flag says so.
  grpc::Status closeAndReceive(std::string*, bool* received) override {
    *received = false;
    return {};
  }
};

class SinkChannel : public grpc::Channel {
 public:
  // Ready from construction until close() and shut down from then on. The flag is atomic, so the
  // two may be called from different threads.
  grpc::ConnectivityState state() override {
    return closed_ ? grpc::ConnectivityState::kShutdown : grpc::ConnectivityState::kReady;
  }
  grpc::Status unaryCall(std::string_view, std::string_view, const grpc::Metadata&,
                         std::string*) override {
    return {};
  }
  grpc::Status openClientStream(std::string_view, const grpc::Metadata&,
                                std::unique_ptr<grpc::ClientStream>* stream) override {
    *stream = std::make_unique<SinkStream>();
    return {};
  }
  base::Status close() override {
    closed_ = true;
    return base::okStatus();
  }

 private:
  std::atomic<bool> closed_{false};
};

// The sink goes in through the reporter's options. Tracer and reporter get the same service and
// instance names.
std::unique_ptr<Tracer> sinkTracer() {
  ReporterOptions options;
  options.channel = std::make_shared<SinkChannel>();
  options.heartbeatPeriodNs = -1;
  options.discoveryIntervalNs = 0;
  return std::make_unique<Tracer>(
      "testservice", "0123456789abcdef0123456789abcdef@10.0.0.7", std::make_unique<Sampler>(1.0),
      std::make_unique<Reporter>(std::move(options), "testservice",
                                 "0123456789abcdef0123456789abcdef@10.0.0.7", std::nullopt));
}

// One notification's span, as the middleware builds and ends it, handed over.
void handOverOne(Tracer& tracer, const HeaderLookup& headers) {
  auto opened = tracer.createEntrySpan("/POST/extension/invoke", headers);
  Span span = std::move(*opened);
  span.setComponent(5004);
  span.tag("http.method", "POST");
  span.tag("url", "127.0.0.1:8081/extension/invoke");
  span.setLayer(SpanLayer::kHttp);
  span.tag("status_code", "200");
  // Tags and layer are set before this, because end() yields the finished spans that send() takes.
  std::vector<FinishedSpan> segment = span.end();
  tracer.reporter()->send(segment);
}

void BM_SegmentHandOver(benchmark::State& state) {
  // Built once, by whichever thread comes first, while the others wait. It stands before the
  // counter is read, so building it is not counted.
  static std::unique_ptr<Tracer> tracer = sinkTracer();
  // Answers every header name with an empty view, so the span opens without any caller's context.
  HeaderLookup noHeaders = [](std::string_view) { return std::string_view(); };
  uint64_t before = allocations;
  for (auto _ : state) handOverOne(*tracer, noHeaders);
  // The library sums the threads' counters and divides by all their iterations: 12000 allocations
  // over 1000 iterations show as 12.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SegmentHandOver);
BENCHMARK(BM_SegmentHandOver)->Threads(4);

// The pieces: opening and ending the span alone, and encoding the segment alone.
void BM_SpanOpenAndEnd(benchmark::State& state) {
  static std::unique_ptr<Tracer> recording = sinkTracer();
  HeaderLookup noHeaders = [](std::string_view) { return std::string_view(); };
  uint64_t before = allocations;
  for (auto _ : state) {
    auto opened = recording->createEntrySpan("/POST/extension/invoke", noHeaders);
    Span span = std::move(*opened);
    span.tag("http.method", "POST");
    span.tag("url", "127.0.0.1:8081/extension/invoke");
    span.tag("status_code", "200");
    // The finished spans are dropped here and not sent, so freeing them is part of the timed work.
    benchmark::DoNotOptimize(span.end());
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SpanOpenAndEnd);

void BM_EncodeSegment(benchmark::State& state) {
  static std::unique_ptr<Tracer> recording = sinkTracer();
  HeaderLookup noHeaders = [](std::string_view) { return std::string_view(); };
  auto opened = recording->createEntrySpan("/POST/extension/invoke", noHeaders);
  Span span = std::move(*opened);
  span.tag("http.method", "POST");
  span.tag("url", "127.0.0.1:8081/extension/invoke");
  span.tag("status_code", "200");
  std::vector<FinishedSpan> segment = span.end();
  // Read after the segment is built, so only the encoding is counted; every iteration encodes the
  // same segment.
  uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(encodeSegment(segment, "testservice", "instance"));
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeSegment);

}  // namespace

BENCHMARK_MAIN();
