/*
 * Feeds scripted collector answers to a ConfigurationDiscoveryState and checks two results: what
 * its watchers were told, and which configuration id it remembers. Most tests are tables in which
 * each row gets a new watcher and state, hands its answers to handle() in order, and then compares
 * the end result. The rows pin the exact matching of names, keys and ids. A recording watcher
 * shows the raw notifications, and the real sampler shows what they do to a sampling rate.
 */
#include "agent/command_handling.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/sampler.h"

namespace {

using agent::Command;
using agent::ConfigurationDiscoveryState;
using Args = std::vector<std::pair<std::string, std::string>>;
using Answer = std::vector<Command>;
using Notification = std::optional<std::string>;

// The sampler test uses this key as well, so it must stay equal to the key that the sampler itself
// reports.
const std::string kRate = "agent.sample_rate";

// Keeps the arguments as an ordered list in which a key may repeat. The "later entry wins" rows
// depend on both.
Command discovery(Args args) {
  return {"ConfigurationDiscoveryCommand", std::move(args)};
}

// Records every notification; a change takes on the new value, a removal "default".
class RecordingWatcher : public agent::ConfigWatcher {
 public:
  // The starting value matters: an entry whose text equals the current value produces no
  // notification.
  RecordingWatcher(std::string key, std::string value)
      : key_(std::move(key)), value_(std::move(value)) {}
  std::string key() const override { return key_; }
  std::string value() const override { return value_; }
  // An empty optional means removal. It is recorded as such, so a removal cannot pass for a change
  // to an empty string.
  void notify(Notification v) override {
    seen.push_back(v);
    value_ = v ? *v : "default";
  }
  // Kept in order of arrival, so a comparison also catches a repeated or an extra notification.
  std::vector<Notification> seen;

 private:
  std::string key_, value_;
};

TEST(CommandHandling, NotificationsToAWatcher) {
  struct Case {
    const char* name;
    // One element for each handle() call; an element holds all commands of that answer. So {}
    // makes no call, and {{}} makes one call with no commands.
    std::vector<Answer> answers;
    std::vector<Notification> seen;
    std::string id;
  };
  // A missing UUID counts as an empty id, and an answer is applied only when its id differs from
  // the last one. At the start the last id is empty, so a missing UUID does nothing. After "u1" it
  // differs: the absent rate is then sent as a removal and the stored id becomes empty again.
  const std::vector<Case> cases = {
      {"no answers", {}, {}, ""},
      {"no commands", {{}}, {}, ""},
      {"second after another command",
       {{Command{"OtherCommand", {}}, discovery({{"UUID", "u1"}, {kRate, "0.5"}})}},
       {},
       ""},
      {"name matched exactly",
       {{Command{"configurationdiscoverycommand", {{"UUID", "u1"}}}}},
       {},
       ""},
      {"no UUID while the last id is empty", {{discovery({{kRate, "0.5"}})}}, {}, ""},
      {"new id with a change", {{discovery({{"UUID", "u1"}, {kRate, "0.5"}})}}, {"0.5"}, "u1"},
      {"same id again changes nothing",
       {{discovery({{"UUID", "u1"}, {kRate, "0.5"}})},
        {discovery({{"UUID", "u1"}, {kRate, "0.7"}})}},
       {"0.5"},
       "u1"},
      {"equal text sends nothing", {{discovery({{"UUID", "u1"}, {kRate, "1.000000"}})}}, {}, "u1"},
      {"other spelling is a change", {{discovery({{"UUID", "u1"}, {kRate, "1"}})}}, {"1"}, "u1"},
      {"empty value is a removal",
       {{discovery({{"UUID", "u1"}, {kRate, ""}})}},
       {std::nullopt},
       "u1"},
      {"no entry is a removal",
       {{discovery({{"UUID", "u1"}, {"other.key", "x"}})}},
       {std::nullopt},
       "u1"},
      {"key matched exactly",
       {{discovery({{"UUID", "u1"}, {"Agent.Sample_Rate", "0.5"}})}},
       {std::nullopt},
       "u1"},
      {"later entry wins",
       {{discovery({{"UUID", "u1"}, {kRate, "0.2"}, {kRate, "0.3"}})}},
       {"0.3"},
       "u1"},
      {"later UUID wins",
       {{discovery({{"UUID", "u1"}, {kRate, "0.2"}, {"UUID", "u2"}})}},
       {"0.2"},
       "u2"},
      {"uuid in other case is an entry", {{discovery({{"uuid", "u1"}, {kRate, "0.2"}})}}, {}, ""},
      {"SerialNumber is never an entry",
       {{discovery({{"SerialNumber", "7"}, {"UUID", "u1"}})}},
       {std::nullopt},
       "u1"},
      {"SerialNumber does not stand for the id", {{discovery({{"SerialNumber", "u1"}})}}, {}, ""},
      {"no UUID after an id was applied",
       {{discovery({{"UUID", "u1"}, {kRate, "0.5"}})}, {discovery({{"other.key", "x"}})}},
       {"0.5", std::nullopt},
       ""},
      {"empty UUID equals the empty start", {{discovery({{"UUID", ""}, {kRate, "0.5"}})}}, {}, ""},
  };
  for (const auto& c : cases) {
    // Declared before the state, which keeps its address, so that it is destroyed after it. The
    // rows "equal text" and "other spelling" rely on this start value: "1.000000" matches it,
    // while "1" does not, since the comparison is of text and not of numbers.
    RecordingWatcher watcher(kRate, "1.000000");
    ConfigurationDiscoveryState state({&watcher});
    for (const auto& answer : c.answers) state.handle(answer);
    EXPECT_EQ(watcher.seen, c.seen) << c.name;
    EXPECT_EQ(state.lastAppliedId(), c.id) << c.name;
  }
}

TEST(CommandHandling, EveryWatcherIsVisitedAndALaterKeyReplacesAnEarlier) {
  RecordingWatcher replaced(kRate, "1.000000"), rate(kRate, "1.000000"), other("other", "a");
  // The first and third watchers share a key, so only the later one is told. The null entry must
  // be passed over without stopping the visit to those behind it.
  ConfigurationDiscoveryState state({&replaced, nullptr, &rate, &other});
  state.handle({discovery({{"UUID", "u1"}, {kRate, "0.5"}, {"other", "b"}})});
  EXPECT_TRUE(replaced.seen.empty());
  EXPECT_EQ(rate.seen, std::vector<Notification>{"0.5"});
  EXPECT_EQ(other.seen, std::vector<Notification>{"b"});
}

TEST(CommandHandling, WithoutWatchersTheIdIsStillStored) {
  ConfigurationDiscoveryState state({});
  state.handle({discovery({{"UUID", "u1"}})});
  EXPECT_EQ(state.lastAppliedId(), "u1");
}

// Runs the same rules through the real sampler, where a notification becomes a rate text with six
// decimals and a sampling rule.
TEST(CommandHandling, TheSamplerAsWatcher) {
  struct Case {
    const char* name;
    // Also the default to which a removal returns: a sampler started at 0.25 goes to 0.5 with
    // "u1", then back to "0.250000" and Random 25 when "u2" has no rate.
    double start;
    std::vector<Answer> answers;
    const char* value;
    agent::SamplingRule rule;
    std::string id;
  };
  using Kind = agent::SamplingRule::Kind;
  const Answer half = {discovery({{"UUID", "u1"}, {kRate, "0.5"}})};
  // The id is stored even when the watcher cannot use the value: "abc" leaves the rate at 0.5, yet
  // "u2" becomes the last id. The ends of the range have rules of their own: 1 gives Always and 0
  // gives Never, both with a zero second field.
  const std::vector<Case> cases = {
      {"0.5 from 1", 1, {half}, "0.500000", {Kind::Random, 50}, "u1"},
      {"same again", 1, {half, half}, "0.500000", {Kind::Random, 50}, "u1"},
      {"same id, other rate",
       1,
       {half, {discovery({{"UUID", "u1"}, {kRate, "0.1"}})}},
       "0.500000",
       {Kind::Random, 50},
       "u1"},
      {"1 keeps 1",
       1,
       {{discovery({{"UUID", "u1"}, {kRate, "1"}})}},
       "1.000000",
       {Kind::Always, 0},
       "u1"},
      {"empty value to default",
       0.25,
       {half, {discovery({{"UUID", "u2"}, {kRate, ""}})}},
       "0.250000",
       {Kind::Random, 25},
       "u2"},
      {"no entry to default",
       0.25,
       {half, {discovery({{"UUID", "u2"}})}},
       "0.250000",
       {Kind::Random, 25},
       "u2"},
      {"abc keeps the rate, stores the id",
       1,
       {half, {discovery({{"UUID", "u2"}, {kRate, "abc"}})}},
       "0.500000",
       {Kind::Random, 50},
       "u2"},
      {"no UUID after an id back to default",
       0.75,
       {half, {discovery({{"SerialNumber", "2"}})}},
       "0.750000",
       {Kind::Random, 75},
       ""},
      {"two entries, the later counts",
       1,
       {{discovery({{"UUID", "u1"}, {kRate, "0.2"}, {kRate, "0"}})}},
       "0.000000",
       {Kind::Never, 0},
       "u1"},
  };
  for (const auto& c : cases) {
    agent::Sampler sampler(c.start);
    ConfigurationDiscoveryState state({&sampler});
    for (const auto& answer : c.answers) state.handle(answer);
    EXPECT_EQ(sampler.value(), c.value) << c.name;
    EXPECT_EQ(sampler.rule(), c.rule) << c.name;
    EXPECT_EQ(state.lastAppliedId(), c.id) << c.name;
  }
}

TEST(CommandHandling, OddArgumentsDoNotBreakIt) {
  RecordingWatcher watcher(kRate, "1.000000");
  ConfigurationDiscoveryState state({&watcher});
  Args args;
  // Keys are zero to six NUL bytes and values zero to two letters, so empty and repeated keys both
  // occur, but none equals the UUID or rate key.
  for (int i = 0; i < 10000; ++i)
    args.emplace_back(std::string(i % 7, '\0'), std::string(i % 3, 'x'));
  args.emplace_back("UUID", std::string(1 << 16, '\xff'));
  // Only the first command may count. Were the empty second one applied too, it would reset the id
  // to empty and send a second removal.
  state.handle({discovery(args), discovery({})});
  EXPECT_EQ(state.lastAppliedId().size(), size_t{1} << 16);
  // A single removal, because none of the ten thousand entries carries the rate key.
  EXPECT_EQ(watcher.seen, std::vector<Notification>{std::nullopt});
}

}  // namespace
