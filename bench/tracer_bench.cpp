// The tracer's per-request pieces: identifiers, the sampler's decision, the "sw8" reader.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/identifier.h"
#include "agent/propagation.h"
#include "agent/sampler.h"
#include "base/base64.h"

namespace {

// Times three small steps of tracing a request, each in a loop of its own with no state passed
// between them. The first two also run on four threads, which shows what concurrent callers cost
// each other.
void BM_NewIdentifier(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::newIdentifier());
}
BENCHMARK(BM_NewIdentifier);
BENCHMARK(BM_NewIdentifier)->Threads(4);

void BM_SamplerDecide(benchmark::State& state) {
  // One sampler serves all threads of a run, so the four-thread figure includes any cost of
  // sharing it.
  static agent::Sampler sampler(0.5);
  for (auto _ : state) benchmark::DoNotOptimize(sampler.decide());
}
BENCHMARK(BM_SamplerDecide);
BENCHMARK(BM_SamplerDecide)->Threads(4);

void BM_ReadPropagationHeaders(benchmark::State& state) {
  // Eight fields joined by dashes. Standard Base64 has no dash in its alphabet, so the encoded
  // fields cannot be split by mistake.
  const std::string sw8 = "1-" + base::encodeBase64("4b6f3a2e1c0d4e5f8a9b0c1d2e3f4a5b") + "-" +
                          base::encodeBase64("a1b2c3d4e5f60718293a4b5c6d7e8f90") + "-3-" +
                          base::encodeBase64("checkout") + "-" +
                          base::encodeBase64("6f1e2d3c4b5a69788796a5b4c3d2e1f0@10.0.0.7") + "-" +
                          base::encodeBase64("/api/cart") + "-" +
                          base::encodeBase64("10.0.0.9:8081");
  const std::string correlation = base::encodeBase64("tenant") + ":" + base::encodeBase64("blue");
  for (auto _ : state) benchmark::DoNotOptimize(agent::readPropagationHeaders(sw8, correlation));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * (sw8.size() + correlation.size())));
}
BENCHMARK(BM_ReadPropagationHeaders);

}  // namespace

BENCHMARK_MAIN();
