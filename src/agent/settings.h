// The tracing agent's settings: the values this program gives, the agent's own defaults, and the
// overrides from the agent's environment variables. Read once at start, then only read.
//
// Reporter variables, read in this order, each at most once (unset and empty are the same and set
// nothing): SW_AGENT_AUTHENTICATION, SW_AGENT_LAYER, SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD,
// SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL, SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE,
// SW_AGENT_PROCESS_STATUS_HOOK_ENABLE, SW_AGENT_PROCESS_LABELS; then, apart from the others,
// SW_AGENT_COLLECTOR_BACKEND_SERVICES. Tracer variables: SW_AGENT_NAME, SW_AGENT_INSTANCE_NAME,
// SW_AGENT_SAMPLE.
//
// A bad heartbeat period or discovery interval is an error that names the variable, and the
// reading stops there. A queue capacity that is no whole number, or a hook switch that is none of
// its twelve words, silently drops every reporter setting from the environment (the target
// variable still counts).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent {

// Reads one environment variable; unset gives "".
using Environment = std::function<std::string(const char*)>;

// The process's real environment.
Environment processEnvironment();

// The collector this program reports to unless SW_AGENT_COLLECTOR_BACKEND_SERVICES names another.
inline constexpr std::string_view kDefaultCollectorAddress = "127.0.0.1:11800";

// Send-queue capacities outside [0, kMaxSendQueueCapacity] cannot be made.
inline constexpr int64_t kMaxSendQueueCapacity = 100'000'000;

struct ReporterSettings {
  std::string target;  // SW_AGENT_COLLECTOR_BACKEND_SERVICES, else the given address
  std::optional<std::string> authentication;  // metadata "authentication"; a secret, never logged
  std::string layer;
  int64_t heartbeatPeriodNs = 20'000'000'000;  // below 0: no heartbeat; 0: cycles back to back
  int64_t discoveryIntervalNs = 0;  // the caller's option, replaced by the variable; <= 0: off
  int64_t sendQueueCapacity = 30000;
  bool processStatusHook = false;
  std::optional<std::vector<std::string>> processLabels;  // split at "," (empty pieces kept)
  std::string processLabelsText;  // the variable's text, for the "processLabels" property

  bool operator==(const ReporterSettings&) const = default;
};

base::Result<ReporterSettings> readReporterSettings(std::string_view collectorAddress,
                                                    int64_t discoveryIntervalNs,
                                                    const Environment& env);

struct TracerSettings {
  std::string serviceName;
  std::optional<std::string> instanceName;  // unset: made when the tracer is made
  std::optional<double> sampleRate;         // unset: the sampler starts at rate 1

  bool operator==(const TracerSettings&) const = default;
};

// Fails with "parameter are nil" when the service name ends up empty, and with
// "SW_AGENT_SAMPLE=<value>: <reader error>" for a sample rate that is no number.
base::Result<TracerSettings> readTracerSettings(std::string_view serviceName,
                                                const Environment& env);

}  // namespace agent
