#include "agent/sampler.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/numbers.h"

namespace agent {
namespace {

constexpr uint32_t kDrawRange = 100;

uint64_t splitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A per-thread xorshift64* generator, seeded once per thread from the time and a counter; the
// draws need to be uniform, not unpredictable.
uint32_t drawPercent() {
  static std::atomic<uint64_t> threadsSeeded{0};
  thread_local uint64_t state = [] {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t s = splitMix64(t ^ splitMix64(threadsSeeded.fetch_add(1, std::memory_order_relaxed)));
    return s != 0 ? s : 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  uint64_t r = state * 0x2545f4914f6cdd1dULL;
  // Scale the 64-bit draw to 0..99 by multiplication; the bias is below 1e-17.
  return static_cast<uint32_t>((static_cast<unsigned __int128>(r) * kDrawRange) >> 64);
}

}  // namespace

SamplingRule samplingRuleFor(double rate) {
  if (std::isnan(rate) || rate <= 0) return {SamplingRule::Kind::Never, 0};
  if (rate >= 1) return {SamplingRule::Kind::Always, 0};
  // In double on purpose: 0.29 * 100 is just below 29, so 0.29 gives 28.
  return {SamplingRule::Kind::Random, static_cast<uint8_t>(std::trunc(rate * 100))};
}

std::string formatRate(double rate) {
  char small[64];
  int n = std::snprintf(small, sizeof small, "%f", rate);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');  // huge rates have hundreds of digits
  std::snprintf(big.data(), big.size(), "%f", rate);
  big.resize(static_cast<size_t>(n));
  return big;
}

Sampler::Sampler(double startRate) : defaultRate_(startRate), currentRate_(startRate) {
  notify(formatRate(startRate));
}

bool Sampler::decide() const {
  SamplingRule r = rule();
  if (r.kind != SamplingRule::Kind::Random) return r.kind == SamplingRule::Kind::Always;
  return r.records(drawPercent());
}

void Sampler::notify(std::optional<std::string> newValue) {
  std::string text = newValue ? std::move(*newValue) : formatRate(defaultRate_);
  auto rate = base::parseFloat(text);
  if (!rate) return;
  rule_.store(samplingRuleFor(*rate), std::memory_order_release);
  currentRate_.store(*rate, std::memory_order_relaxed);
}

}  // namespace agent
