// Making the tracing agent: the reporter (settings from the environment, the collector
// connection), the tracer (service, instance name, sampler; booting the reporter), and the one
// process-wide tracer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/reporter.h"
#include "agent/settings.h"
#include "agent/tracer.h"
#include "base/result.h"

namespace agent {

// The discovery interval the agent gives the reporter: the agent's own default of 20 seconds
// (SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL still overrides it). A sub-second value
// would poll the collector back to back and, while it is down, log a failure line per cycle.
inline constexpr int64_t kDiscoveryIntervalNs = 20'000'000'000;

// Reads the reporter's variables and makes the collector connection, which the boot starts:
// the reporter before its boot, which makes nothing run and nothing reach the collector.
base::Result<ReporterOptions> makeReporter(std::string_view collectorAddress,
                                           int64_t discoveryIntervalNs,
                                           const Environment& env = processEnvironment());

// Reads the tracer's variables, makes the sampler and the service instance name, and boots the
// reporter (collector connection, send pipeline, heartbeat, configuration discovery), which the
// tracer then owns; with Reporter::Start::kLater the boot's threads wait for the reporter's
// `start`, so that the endpoint can listen first. On failure `reporter` is left as it was:
// nothing was booted.
base::Result<std::unique_ptr<Tracer>> makeTracer(std::string_view serviceName,
                                                 ReporterOptions&& reporter,
                                                 Reporter::Start when = Reporter::Start::kNow,
                                                 const Environment& env = processEnvironment());

// The process-wide tracer: written once before serving starts, then only read.
void installProcessTracer(Tracer* tracer);
Tracer* processTracer();

}  // namespace agent
