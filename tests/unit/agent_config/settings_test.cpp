/*
 * Checks how environment variables become reporter and tracer settings, with a map in place of the
 * real environment. Each table row gives the variables and either the expected settings or the
 * exact error text; the loop builds an environment from the row, reads the settings once and
 * compares. Expected reporter settings start from defaults() and change just the fields the row is
 * about, so a stray change in another field shows too. Separate tests pin the order of the reads
 * and the default numbers.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using agent::ReporterSettings;
using agent::TracerSettings;
using Vars = std::map<std::string, std::string>;

constexpr int64_t kSecond = 1'000'000'000;
// Far below one second, so a result taken from this argument cannot be mistaken for one read from
// a variable, which comes in whole seconds.
constexpr int64_t kOption = 100;  // the caller's discovery interval in these cases

// An environment made of `vars` that records every read.
struct FakeEnvironment {
  Vars vars;
  std::vector<std::string> reads;
  // The returned function points back to this object, which must outlive it. The name is noted
  // before the lookup, so reads of unset variables are recorded; unset and empty both come back as
  // an empty string.
  agent::Environment get() {
    return [this](const char* name) {
      reads.emplace_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

// Fields not set here keep the initial values of ReporterSettings itself.
ReporterSettings defaults() {
  ReporterSettings s;
  s.target = std::string(agent::kDefaultCollectorAddress);
  s.discoveryIntervalNs = kOption;
  return s;
}

template <typename Change>
ReporterSettings defaultsWith(Change change) {
  ReporterSettings s = defaults();
  change(s);
  return s;
}

struct ReporterCase {
  const char* name;
  Vars vars;
  ReporterSettings want;  // when `error` is empty
  // The whole message, compared exactly; empty means the read must succeed.
  std::string error;
};

// Text for failure messages. Each label gets its own brackets, so two empty labels print as [][]
// and stay distinct from no labels, printed as a dash.
std::string printable(const ReporterSettings& s) {
  std::string text = "target=" + s.target +
                     " auth=" + (s.authentication ? *s.authentication : "-") + " layer=" + s.layer +
                     " heartbeat=" + std::to_string(s.heartbeatPeriodNs) +
                     " discovery=" + std::to_string(s.discoveryIntervalNs) +
                     " queue=" + std::to_string(s.sendQueueCapacity) +
                     " hook=" + (s.processStatusHook ? "on" : "off") + " labels=";
  if (s.processLabels) {
    for (const std::string& label : *s.processLabels) text += "[" + label + "]";
  } else {
    text += "-";
  }
  return text + " labelsText=" + s.processLabelsText;
}

TEST(ReporterSettings, EachVariableGoodBadAndEmpty) {
  // Whole seconds, stored as nanoseconds. Prefixes choose the base: 010 is 8, 0x10 is 16 and 0b11
  // is 3; underscores may separate digits. 9223372036 is the largest value that fits, since times
  // 1,000,000,000 it stays below 9223372036854775807; one second more is out of range although it
  // parses as an integer.
  const std::string hb = "SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD";
  // Replaces the caller's interval when set. Zero and negative values are kept, not treated as
  // unset.
  const std::string di = "SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL";
  // Accepts 0 to 100,000,000; 0x5F5E101 is one more. A number outside that range is an error, but
  // text that is no number raises none: it discards the other settings and leaves just the target.
  const std::string qs = "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE";
  // Takes the twelve spellings listed below. Other text, such as tRUE or yes, raises no error but
  // puts the remaining settings back to their defaults.
  const std::string hook = "SW_AGENT_PROCESS_STATUS_HOOK_ENABLE";
  const std::string auth = "SW_AGENT_AUTHENTICATION";
  // The comma is part of the value here: a:11800,b:11800 is one target and is not split, unlike
  // the process labels.
  const std::string backend = "SW_AGENT_COLLECTOR_BACKEND_SERVICES";
  const std::string labels = "SW_AGENT_PROCESS_LABELS";
  const std::string layer = "SW_AGENT_LAYER";
  auto heartbeat = [](int64_t ns) {
    return defaultsWith([=](auto& s) { s.heartbeatPeriodNs = ns; });
  };
  auto discovery = [](int64_t ns) {
    return defaultsWith([=](auto& s) { s.discoveryIntervalNs = ns; });
  };
  auto queue = [](int64_t n) { return defaultsWith([=](auto& s) { s.sendQueueCapacity = n; }); };
  auto hookOn = defaultsWith([](auto& s) { s.processStatusHook = true; });
  auto withTarget = [](std::string t) { return defaultsWith([=](auto& s) { s.target = t; }); };

  // Rows with two bad values fix which check comes first. A bad heartbeat is reported even when
  // the queue text is bad as well. A queue of -1 next to a bad hook gives the defaults and no
  // error, so a bad hook is acted on before the queue's range is.
  const ReporterCase cases[] = {
      {"nothing set", {}, defaults(), ""},
      {"all empty",
       {{auth, ""},
        {layer, ""},
        {hb, ""},
        {di, ""},
        {qs, ""},
        {hook, ""},
        {labels, ""},
        {backend, ""}},
       defaults(),
       ""},
      {"authentication",
       {{auth, "s3cret"}},
       defaultsWith([](auto& s) { s.authentication = "s3cret"; }),
       ""},
      {"layer", {{layer, "FAAS"}}, defaultsWith([](auto& s) { s.layer = "FAAS"; }), ""},

      {"heartbeat decimal", {{hb, "5"}}, heartbeat(5 * kSecond), ""},
      {"heartbeat octal", {{hb, "010"}}, heartbeat(8 * kSecond), ""},
      {"heartbeat hex", {{hb, "0x10"}}, heartbeat(16 * kSecond), ""},
      {"heartbeat underscore", {{hb, "1_0"}}, heartbeat(10 * kSecond), ""},
      {"heartbeat binary", {{hb, "0b11"}}, heartbeat(3 * kSecond), ""},
      {"heartbeat zero", {{hb, "0"}}, heartbeat(0), ""},
      {"heartbeat negative", {{hb, "-3"}}, heartbeat(-3 * kSecond), ""},
      {"heartbeat largest", {{hb, "9223372036"}}, heartbeat(9223372036 * kSecond), ""},
      {"heartbeat fraction",
       {{hb, "1.5"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=1.5: parseInt: parsing "1.5": invalid syntax)"},
      {"heartbeat bad octal",
       {{hb, "08"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=08: parseInt: parsing "08": invalid syntax)"},
      {"heartbeat with blank",
       {{hb, " 5"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD= 5: parseInt: parsing " 5": invalid syntax)"},
      {"heartbeat beyond 64 bits",
       {{hb, "9223372036854775808"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=9223372036854775808: parseInt: parsing "9223372036854775808": value out of range)"},
      {"heartbeat nanoseconds overflow",
       {{hb, "9223372037"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=9223372037: parseInt: parsing "9223372037": value out of range)"},
      {"heartbeat negative overflow",
       {{hb, "-9223372037"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=-9223372037: parseInt: parsing "-9223372037": value out of range)"},
      {"heartbeat control character quoted in reason only",
       {{hb, "a\tb"}},
       {},
       "SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=a\tb: parseInt: parsing \"a\\tb\": invalid syntax"},

      {"discovery replaces the option", {{di, "30"}}, discovery(30 * kSecond), ""},
      {"discovery zero kept", {{di, "0"}}, discovery(0), ""},
      {"discovery negative kept", {{di, "-2"}}, discovery(-2 * kSecond), ""},
      {"discovery bad",
       {{di, "abc"}},
       {},
       R"(SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL=abc: parseInt: parsing "abc": invalid syntax)"},
      {"discovery overflow",
       {{di, "0x7fffffffffffffff"}},
       {},
       R"(SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL=0x7fffffffffffffff: parseInt: parsing "0x7fffffffffffffff": value out of range)"},

      {"queue", {{qs, "100"}}, queue(100), ""},
      {"queue hex", {{qs, "0x10"}}, queue(16), ""},
      {"queue zero", {{qs, "0"}}, queue(0), ""},
      {"queue largest", {{qs, "100_000_000"}}, queue(100'000'000), ""},
      {"queue negative",
       {{qs, "-1"}},
       {},
       "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE=-1: send queue capacity out of range"},
      {"queue too large",
       {{qs, "0x5F5E101"}},
       {},
       "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE=0x5F5E101: send queue capacity out of range"},
      {"queue bad drops the rest, keeps the target",
       {{auth, "s3cret"},
        {layer, "FAAS"},
        {hb, "5"},
        {di, "7"},
        {qs, "abc"},
        {hook, "true"},
        {labels, "a"},
        {backend, "collector:11800"}},
       withTarget("collector:11800"),
       ""},

      {"hook 1", {{hook, "1"}}, hookOn, ""},
      {"hook t", {{hook, "t"}}, hookOn, ""},
      {"hook T", {{hook, "T"}}, hookOn, ""},
      {"hook true", {{hook, "true"}}, hookOn, ""},
      {"hook TRUE", {{hook, "TRUE"}}, hookOn, ""},
      {"hook True", {{hook, "True"}}, hookOn, ""},
      {"hook 0", {{hook, "0"}}, defaults(), ""},
      {"hook f", {{hook, "f"}}, defaults(), ""},
      {"hook F", {{hook, "F"}}, defaults(), ""},
      {"hook false", {{hook, "false"}}, defaults(), ""},
      {"hook FALSE", {{hook, "FALSE"}}, defaults(), ""},
      {"hook False", {{hook, "False"}}, defaults(), ""},
      {"hook tRUE drops everything",
       {{auth, "s3cret"}, {qs, "5"}, {hook, "tRUE"}, {labels, "a"}},
       defaults(),
       ""},
      {"hook yes drops everything",
       {{auth, "s3cret"}, {layer, "FAAS"}, {hook, "yes"}},
       defaults(),
       ""},

      {"heartbeat error wins over bad queue",
       {{hb, "abc"}, {qs, "abc"}},
       {},
       R"(SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=abc: parseInt: parsing "abc": invalid syntax)"},
      {"negative queue with bad hook is only dropped", {{qs, "-1"}, {hook, "yes"}}, defaults(), ""},

      {"labels",
       {{labels, "a,b"}},
       defaultsWith([](auto& s) {
         s.processLabels = {{"a", "b"}}, s.processLabelsText = "a,b";
       }),
       ""},
      {"labels with empty piece",
       {{labels, "a,,b"}},
       defaultsWith([](auto& s) {
         // An empty piece between commas counts: a,,b gives three labels.
         s.processLabels = {{"a", "", "b"}}, s.processLabelsText = "a,,b";
       }),
       ""},
      {"labels only a comma",
       {{labels, ","}},
       defaultsWith([](auto& s) {
         // One comma separates two empty pieces, so the result is two labels and not none.
         s.processLabels = {{"", ""}}, s.processLabelsText = ",";
       }),
       ""},

      {"backend one target with comma",
       {{backend, "a:11800,b:11800"}},
       withTarget("a:11800,b:11800"),
       ""},
  };
  for (const ReporterCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env{c.vars, {}};
    base::Result<ReporterSettings> got =
        agent::readReporterSettings(agent::kDefaultCollectorAddress, kOption, env.get());
    if (!c.error.empty()) {
      // The message is built only if the assertion fails, that is when a value is present, so
      // dereferencing the result is valid there.
      ASSERT_FALSE(got.ok()) << printable(*got);
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.want) << "got  " << printable(*got) << "\nwant " << printable(c.want);
    }
  }
}

TEST(ReporterSettings, ReadsEachVariableOnceInOrder) {
  FakeEnvironment env;
  ASSERT_TRUE(agent::readReporterSettings("c:1", kOption, env.get()).ok());
  // Order matters because the first bad value can decide the outcome, as the heartbeat and queue
  // rows above show. The exact match also proves that unset variables are read and that none is
  // read twice.
  const std::vector<std::string> order = {
      "SW_AGENT_AUTHENTICATION",
      "SW_AGENT_LAYER",
      "SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD",
      "SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL",
      "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE",
      "SW_AGENT_PROCESS_STATUS_HOOK_ENABLE",
      "SW_AGENT_PROCESS_LABELS",
      "SW_AGENT_COLLECTOR_BACKEND_SERVICES",
  };
  EXPECT_EQ(env.reads, order);

  FakeEnvironment tracerEnv;
  ASSERT_TRUE(agent::readTracerSettings("testservice", tracerEnv.get()).ok());
  EXPECT_EQ(tracerEnv.reads, (std::vector<std::string>{"SW_AGENT_NAME", "SW_AGENT_INSTANCE_NAME",
                                                       "SW_AGENT_SAMPLE"}));
}

TEST(ReporterSettings, GivenAddressIsTheTargetWithoutTheVariable) {
  FakeEnvironment env;
  // The interval argument goes through as given: it is neither scaled to seconds nor refused for
  // being negative.
  base::Result<ReporterSettings> got = agent::readReporterSettings("10.0.0.5:11800", -1, env.get());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->target, "10.0.0.5:11800");
  EXPECT_EQ(got->discoveryIntervalNs, -1);
  // Written out as numbers, so a changed initial value fails here; the table rows compare against
  // defaults() and would follow the change.
  EXPECT_EQ(got->heartbeatPeriodNs, 20 * kSecond);
  EXPECT_EQ(got->sendQueueCapacity, 30000);
}

struct TracerCase {
  const char* name;
  // The service name passed by the caller; a non-empty SW_AGENT_NAME takes its place.
  std::string given;
  Vars vars;
  TracerSettings want;  // when `error` is empty
  std::string error;
};

TEST(TracerSettings, NameInstanceAndSampleRate) {
  // Unset variables leave the optional fields without a value, and having no name from either
  // source is an error. The accepted rates 0.5 and 0.25 are exact in binary, so comparing doubles
  // for equality holds. 1e400 is beyond a double and is reported as out of range, not taken as
  // infinity.
  const TracerCase cases[] = {
      {"nothing set", "testservice", {}, {"testservice", std::nullopt, std::nullopt}, ""},
      {"empty name keeps the given",
       "testservice",
       {{"SW_AGENT_NAME", ""}},
       {"testservice", std::nullopt, std::nullopt},
       ""},
      {"name replaced",
       "testservice",
       {{"SW_AGENT_NAME", "orders"}},
       {"orders", std::nullopt, std::nullopt},
       ""},
      {"no name at all", "", {}, {}, "parameter are nil"},
      {"name from the environment only",
       "",
       {{"SW_AGENT_NAME", "orders"}},
       {"orders", std::nullopt, std::nullopt},
       ""},
      {"instance name",
       "testservice",
       {{"SW_AGENT_INSTANCE_NAME", "box-1"}},
       {"testservice", "box-1", std::nullopt},
       ""},
      {"sample half",
       "testservice",
       {{"SW_AGENT_SAMPLE", "0.5"}},
       {"testservice", std::nullopt, 0.5},
       ""},
      {"sample exponent",
       "testservice",
       {{"SW_AGENT_SAMPLE", "25e-2"}},
       {"testservice", std::nullopt, 0.25},
       ""},
      {"sample bad",
       "testservice",
       {{"SW_AGENT_SAMPLE", "abc"}},
       {},
       R"(SW_AGENT_SAMPLE=abc: parseFloat: parsing "abc": invalid syntax)"},
      {"sample out of range",
       "testservice",
       {{"SW_AGENT_SAMPLE", "1e400"}},
       {},
       R"(SW_AGENT_SAMPLE=1e400: parseFloat: parsing "1e400": value out of range)"},
  };
  for (const TracerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env{c.vars, {}};
    base::Result<TracerSettings> got = agent::readTracerSettings(c.given, env.get());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
