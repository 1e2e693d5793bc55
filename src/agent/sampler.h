// Whether a new trace is recorded. A continued trace is always recorded; this decides only for
// requests that start one.
//
// The decision rule comes from a rate: 0 or less (or not a number) never, 1 or more always,
// otherwise a uniform draw from 0 to 99 recorded when below trunc(rate * 100). Configuration
// discovery changes the rate under the key "agent.sample_rate"; the rule is swapped in one
// atomic store, so a decision sees the old rule or the new one and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config_watcher.h"

namespace agent {

// Aligned to its size so that every compiler keeps its atomic lock-free.
struct alignas(2) SamplingRule {
  enum class Kind : uint8_t { Never, Always, Random };
  Kind kind = Kind::Never;
  uint8_t threshold = 0;  // 0 to 99; only for Random

  // Whether a draw from 0 to 99 records the trace under this rule.
  bool records(uint32_t draw) const {
    return kind == Kind::Always || (kind == Kind::Random && draw < threshold);
  }
  bool operator==(const SamplingRule&) const = default;
};

SamplingRule samplingRuleFor(double rate);

// A rate written in fixed-point form with six decimals, as "%f" writes it.
std::string formatRate(double rate);

class Sampler : public ConfigWatcher {
 public:
  static constexpr std::string_view kKey = "agent.sample_rate";

  // The first rule comes from the start rate written with six decimals and read back, so
  // 0.0000004 records nothing.
  explicit Sampler(double startRate);

  // Safe from any thread, lock-free.
  bool decide() const;
  SamplingRule rule() const { return rule_.load(std::memory_order_acquire); }
  double currentRate() const { return currentRate_.load(std::memory_order_relaxed); }
  double defaultRate() const { return defaultRate_; }

  std::string key() const override { return std::string(kKey); }
  std::string value() const override { return formatRate(currentRate()); }
  // A removal goes back to the default rate; a value that does not read as a number, or is out
  // of range, changes nothing.
  void notify(std::optional<std::string> newValue) override;

 private:
  const double defaultRate_;
  std::atomic<double> currentRate_;
  std::atomic<SamplingRule> rule_;
  static_assert(std::atomic<SamplingRule>::is_always_lock_free);
};

}  // namespace agent
