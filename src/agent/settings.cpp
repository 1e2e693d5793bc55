/*
 * Turns environment variables into the reporter's and the tracer's settings, reading each variable
 * through an `Environment` function that the caller supplies. For the reporter, `readOverrides`
 * first gathers what is set into a struct of optionals, and `readReporterSettings` then copies the
 * filled ones over the defaults. Because nothing reaches the result until the whole group has been
 * read, one unreadable value can drop the group without leaving half of it applied. The tracer's
 * values go straight into their result. Errors come back through `base::Result`, and no state is
 * kept between calls.
 */
#include "agent/settings.h"

#include <array>
#include <limits>

#include "base/env.h"
#include "base/numbers.h"
#include "base/quote.h"

namespace agent {
namespace {

constexpr const char* kAuthentication = "SW_AGENT_AUTHENTICATION";
constexpr const char* kLayer = "SW_AGENT_LAYER";
constexpr const char* kHeartbeatPeriod = "SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD";
constexpr const char* kDiscoveryInterval = "SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL";
constexpr const char* kSendQueueSize = "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE";
constexpr const char* kProcessStatusHook = "SW_AGENT_PROCESS_STATUS_HOOK_ENABLE";
constexpr const char* kProcessLabels = "SW_AGENT_PROCESS_LABELS";
constexpr const char* kBackendServices = "SW_AGENT_COLLECTOR_BACKEND_SERVICES";
constexpr const char* kServiceName = "SW_AGENT_NAME";
constexpr const char* kInstanceName = "SW_AGENT_INSTANCE_NAME";
constexpr const char* kSampleRate = "SW_AGENT_SAMPLE";

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// "<variable>=<value>: <reason>", the form of every settings error.
base::Error variableError(const char* variable, std::string_view value, std::string_view reason) {
  std::string text(variable);
  text += '=';
  text += value;
  text += ": ";
  text += reason;
  return base::Error{std::move(text)};
}

// A whole number of seconds as nanoseconds. A count of seconds whose nanoseconds leave the signed
// 64-bit range is refused like a number that is too large, rather than wrapped around.
base::Result<int64_t> readSeconds(const char* variable, const std::string& value) {
  base::Result<int64_t> seconds = base::parseInt(value, 0, 64);
  if (!seconds) return variableError(variable, value, seconds.error().text);
  int64_t nanos = 0;
  // The multiplication is checked because signed overflow would be undefined: 9223372036 seconds
  // still fit, 9223372037 do not. Negative counts pass, so -1 becomes -1000000000.
  if (__builtin_mul_overflow(*seconds, kNanosPerSecond, &nanos)) {
    return variableError(variable, value,
                         "parseInt: parsing " + base::quote(value) + ": value out of range");
  }
  return nanos;
}

// The twelve words of a boolean switch; anything else is no value.
std::optional<bool> readSwitch(std::string_view text) {
  // Matching is exact and case matters: "tRUE", "yes" and " 1" are no value, which the caller must
  // tell apart from false.
  static constexpr std::array<std::string_view, 6> kOn = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kOff = {"0",     "f",     "F",
                                                           "false", "FALSE", "False"};
  for (std::string_view word : kOn)
    if (text == word) return true;
  for (std::string_view word : kOff)
    if (text == word) return false;
  return std::nullopt;
}

// Gives one piece more than there are commas: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. At the last piece `comma` is npos, so `substr` takes the whole rest.
std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// What the reporter variables set. Reading ends with a value, an error, or nothing at all when a
// queue capacity or hook switch cannot be read (then every one of these is dropped).
struct EnvironmentOverrides {
  std::optional<std::string> authentication;
  std::optional<std::string> layer;
  std::optional<int64_t> heartbeatPeriodNs;
  std::optional<int64_t> discoveryIntervalNs;
  std::optional<int64_t> sendQueueCapacity;
  std::string sendQueueText;  // as given, for the range error
  std::optional<bool> processStatusHook;
  std::optional<std::string> processLabels;
};

// Has three outcomes: an error, a success holding an empty optional (drop the group), or a success
// holding the overrides. The first bad value in reading order decides, so a bad period is reported
// even when the queue size after it is unreadable too, and an unreadable queue size returns before
// the hook switch is looked at.
base::Result<std::optional<EnvironmentOverrides>> readOverrides(const Environment& env) {
  EnvironmentOverrides o;
  if (std::string v = env(kAuthentication); !v.empty()) o.authentication = std::move(v);
  if (std::string v = env(kLayer); !v.empty()) o.layer = std::move(v);
  if (std::string v = env(kHeartbeatPeriod); !v.empty()) {
    base::Result<int64_t> period = readSeconds(kHeartbeatPeriod, v);
    if (!period) return std::move(period).error();
    o.heartbeatPeriodNs = *period;
  }
  if (std::string v = env(kDiscoveryInterval); !v.empty()) {
    base::Result<int64_t> interval = readSeconds(kDiscoveryInterval, v);
    if (!interval) return std::move(interval).error();
    o.discoveryIntervalNs = *interval;
  }
  if (std::string v = env(kSendQueueSize); !v.empty()) {
    base::Result<int64_t> capacity = base::parseInt(v, 0, 64);
    // This also discards what `o` has gathered so far, such as the authentication.
    if (!capacity) return std::optional<EnvironmentOverrides>();
    o.sendQueueCapacity = *capacity;
    o.sendQueueText = std::move(v);
  }
  if (std::string v = env(kProcessStatusHook); !v.empty()) {
    o.processStatusHook = readSwitch(v);
    if (!o.processStatusHook) return std::optional<EnvironmentOverrides>();
  }
  if (std::string v = env(kProcessLabels); !v.empty()) o.processLabels = std::move(v);
  return std::optional<EnvironmentOverrides>(std::move(o));
}

}  // namespace

Environment processEnvironment() {
  return [](const char* name) { return base::getEnv(name); };
}

base::Result<ReporterSettings> readReporterSettings(std::string_view collectorAddress,
                                                    int64_t discoveryIntervalNs,
                                                    const Environment& env) {
  ReporterSettings s;
  // Set before the overrides are applied, so the caller's interval stands when the variable is
  // unset or the group is dropped.
  s.discoveryIntervalNs = discoveryIntervalNs;

  base::Result<std::optional<EnvironmentOverrides>> read = readOverrides(env);
  if (!read) return std::move(read).error();
  if (const std::optional<EnvironmentOverrides>& o = *read) {
    // The range is checked here and not while reading: a readable -1 or 100000001 is an error, but
    // only if the group survived. With an unreadable hook switch the capacity is dropped unjudged.
    if (o->sendQueueCapacity &&
        (*o->sendQueueCapacity < 0 || *o->sendQueueCapacity > kMaxSendQueueCapacity)) {
      return variableError(kSendQueueSize, o->sendQueueText, "send queue capacity out of range");
    }
    s.authentication = o->authentication;
    if (o->layer) s.layer = *o->layer;
    if (o->heartbeatPeriodNs) s.heartbeatPeriodNs = *o->heartbeatPeriodNs;
    if (o->discoveryIntervalNs) s.discoveryIntervalNs = *o->discoveryIntervalNs;
    if (o->sendQueueCapacity) s.sendQueueCapacity = *o->sendQueueCapacity;
    if (o->processStatusHook) s.processStatusHook = *o->processStatusHook;
    if (o->processLabels) {
      s.processLabels = splitAtCommas(*o->processLabels);
      s.processLabelsText = *o->processLabels;
    }
  }

  // The target is read apart: dropping the other settings never touches it. One target, commas
  // and all.
  std::string backend = env(kBackendServices);
  s.target = backend.empty() ? std::string(collectorAddress) : std::move(backend);
  return s;
}

base::Result<TracerSettings> readTracerSettings(std::string_view serviceName,
                                                const Environment& env) {
  TracerSettings s;
  std::string name = env(kServiceName);
  s.serviceName = name.empty() ? std::string(serviceName) : std::move(name);
  // Tested after the fallback and before the other variables, so a missing name is reported ahead
  // of a bad sample rate.
  if (s.serviceName.empty()) return base::Error{"parameter are nil"};

  if (std::string v = env(kInstanceName); !v.empty()) s.instanceName = std::move(v);
  if (std::string v = env(kSampleRate); !v.empty()) {
    base::Result<double> rate = base::parseFloat(v);
    if (!rate) return variableError(kSampleRate, v, rate.error().text);
    // No range check is made here: the sampler's rule covers rates below 0 and above 1.
    s.sampleRate = *rate;
  }
  return s;
}

}  // namespace agent
