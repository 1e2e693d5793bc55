/*
 * Turns rates into rules and checks the answers those rules give. A rule says which draws from 0
 * to 99 are recorded; the sampler holds one together with its rate as text, and a notification
 * replaces both. The table tests build a sampler per row, apply the row's inputs in order, then
 * compare rule and text. The last two tests call decide() in bulk, first for the recorded share,
 * then from several threads while the rate changes.
 */
#include "agent/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

using agent::Sampler;
using agent::SamplingRule;
using Kind = SamplingRule::Kind;

// The draws from 0 to 99 that a rule records, as a count from 0 upwards; -1 if they are not
// a prefix 0..n-1.
int recordedPrefix(const SamplingRule& rule) {
  // Counts up to the first draw not recorded, then scans the rest for a recorded one. With draws
  // 0, 1 and 5 recorded, n stops at 2, the scan meets 5 and the result is -1.
  int n = 0;
  while (n < 100 && rule.records(n)) ++n;
  for (int d = n; d < 100; ++d)
    if (rule.records(d)) return -1;
  return n;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SamplingRule, ThresholdsForRates) {
  struct Case {
    double rate;
    Kind kind;
    int recorded;  // draws 0..recorded-1 are recorded
  };
  // Thresholds are cut down, not rounded: 0.255 gives 25, and 0.29 gives 28 because 0.29 * 100 is
  // just under 29 in a double. A rate of 0.005 stays Random although it records nothing, while NaN
  // counts as Never.
  const std::vector<Case> cases = {
      {0.5, Kind::Random, 50},      {0.255, Kind::Random, 25}, {0.29, Kind::Random, 28},
      {0.999, Kind::Random, 99},    {0.01, Kind::Random, 1},   {0.005, Kind::Random, 0},
      {0.0000004, Kind::Random, 0}, {1, Kind::Always, 100},    {1.5, Kind::Always, 100},
      {kInf, Kind::Always, 100},    {0, Kind::Never, 0},       {-0.0, Kind::Never, 0},
      {-1, Kind::Never, 0},         {-kInf, Kind::Never, 0},   {kNaN, Kind::Never, 0},
  };
  for (const auto& c : cases) {
    SamplingRule rule = agent::samplingRuleFor(c.rate);
    EXPECT_EQ(rule.kind, c.kind) << c.rate;
    EXPECT_EQ(recordedPrefix(rule), c.recorded) << c.rate;
  }
}

TEST(Sampler, StartRateIsReadBackFromItsSixDecimals) {
  struct Case {
    double start;
    SamplingRule rule;
    const char* value;
  };
  // The rule comes from the written text, not from the number passed in. 0.0000004 is Random when
  // turned into a rule directly, but here it is written as 0.000000 and so becomes Never;
  // 0.0000006 rounds up to 0.000001 and stays Random.
  const std::vector<Case> cases = {
      {1, {Kind::Always, 0}, "1.000000"},
      {0.25, {Kind::Random, 25}, "0.250000"},
      {0.29, {Kind::Random, 28}, "0.290000"},
      {0.0000004, {Kind::Never, 0}, "0.000000"},  // written as zero
      {0.0000006, {Kind::Random, 0}, "0.000001"},
      {0, {Kind::Never, 0}, "0.000000"},
      {-2, {Kind::Never, 0}, "-2.000000"},
      {kNaN, {Kind::Never, 0}, "nan"},
      {kInf, {Kind::Always, 0}, "inf"},
  };
  for (const auto& c : cases) {
    Sampler s(c.start);
    EXPECT_EQ(s.rule(), c.rule) << c.start;
    EXPECT_EQ(s.value(), c.value) << c.start;
    EXPECT_EQ(s.key(), "agent.sample_rate");
  }
  EXPECT_EQ(Sampler(0.0000004).currentRate(), 0.0);
  // The default keeps the precision that the current rate has lost.
  EXPECT_EQ(Sampler(0.0000004).defaultRate(), 0.0000004);
}

TEST(Sampler, HugeRatesAreWrittenInFull) {
  Sampler s(1e300);
  std::string v = s.value();
  // 1e300 has 301 digits before the point; the point and six zeros add 7.
  EXPECT_EQ(v.size(), 301u + 7u);
  EXPECT_EQ(v.substr(v.size() - 7), ".000000");
  EXPECT_EQ(s.rule().kind, Kind::Always);
}

TEST(Sampler, Notifications) {
  struct Case {
    const char* name;
    double start;
    // Applied in order; nullopt stands for the removal of the setting, which brings the start rate
    // back.
    std::vector<std::optional<std::string>> notifications;
    SamplingRule rule;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"change", 1, {"0.5"}, {Kind::Random, 50}, "0.500000"},
      {"unparsable kept", 0.5, {"abc"}, {Kind::Random, 50}, "0.500000"},
      {"empty text kept", 0.5, {""}, {Kind::Random, 50}, "0.500000"},
      {"blank around kept", 0.5, {" 0.2"}, {Kind::Random, 50}, "0.500000"},
      {"out of range kept", 0.5, {"1e400"}, {Kind::Random, 50}, "0.500000"},
      {"removal to default", 0.25, {"0.9", std::nullopt}, {Kind::Random, 25}, "0.250000"},
      {"removal of a tiny default", 0.0000004, {"1", std::nullopt}, {Kind::Never, 0}, "0.000000"},
      {"never", 1, {"0"}, {Kind::Never, 0}, "0.000000"},
      {"exponent form", 1, {"2.5e-1"}, {Kind::Random, 25}, "0.250000"},
      {"not a number", 1, {"NaN"}, {Kind::Never, 0}, "nan"},
      {"more than six decimals", 1, {"0.1234567"}, {Kind::Random, 12}, "0.123457"},
  };
  for (const auto& c : cases) {
    Sampler s(c.start);
    for (const auto& n : c.notifications) s.notify(n);
    EXPECT_EQ(s.rule(), c.rule) << c.name;
    EXPECT_EQ(s.value(), c.value) << c.name;
    EXPECT_EQ(s.defaultRate(), c.start) << c.name;
  }
}

TEST(Sampler, DecisionsFollowTheRule) {
  auto fraction = [](Sampler& s) {
    int recorded = 0;
    for (int i = 0; i < 100000; ++i) recorded += s.decide();
    return recorded / 100000.0;
  };
  Sampler always(1), never(0), half(0.5), tiny(0.005);
  // Exact comparison works here: these three rules give the same answer for every draw, the
  // threshold of 0 included.
  EXPECT_EQ(fraction(always), 1.0);
  EXPECT_EQ(fraction(never), 0.0);
  EXPECT_EQ(fraction(tiny), 0.0);
  // A broken generator (stuck, or not spread over 0..99) shows here; the margin is wide.
  double f = fraction(half);
  EXPECT_GT(f, 0.4);
  EXPECT_LT(f, 0.6);
  half.notify("0.99");
  EXPECT_GT(fraction(half), 0.95);
}

// Request threads decide while discovery changes the rate; meant to run under a thread
// sanitizer, where a torn or unsynchronised rule would show.
TEST(Sampler, DecisionsWhileTheRateChanges) {
  Sampler sampler(1);
  std::atomic<bool> stop{false};
  std::atomic<long> recorded{0};  // keeps the decisions from being optimised away
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&] {
      // Counted per thread and added once at the end, so the loop shares nothing but the stop flag
      // and the sampler.
      long mine = 0;
      while (!stop.load()) mine += sampler.decide();
      recorded += mine;
    });
  }
  const char* rates[] = {"0", "0.5", "1", "0.25"};
  for (int i = 0; i < 20000; ++i) sampler.notify(std::string(rates[i % 4]));
  stop = true;
  for (auto& t : requests) t.join();
  // The last round has i = 19999, and 19999 % 4 is 3, so "0.25" is the final rate.
  EXPECT_EQ(sampler.value(), "0.250000");
}

}  // namespace
