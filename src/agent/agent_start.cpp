/*
 * Builds the agent in two steps that can each fail: settings and an unconnected channel become
 * ReporterOptions, and these are then moved into a Reporter that the new Tracer takes over. State
 * needed later is held by the callbacks placed in the options and in the configuration handler.
 * The tracer owns the sampler, while configuration discovery reaches it through a plain pointer.
 * Publishing the finished tracer to the process is a separate call.
 */
#include "agent/agent_start.h"

#include <google/protobuf/stubs/logging.h>

#include <atomic>

#include "agent/command_handling.h"
#include "agent/identifier.h"
#include "agent/instance_identity.h"
#include "agent/instance_properties.h"
#include "agent/process_status.h"
#include "common.pb.h"
#include "net/interfaces.h"

namespace agent {
namespace {

// Null until a tracer is installed. It owns nothing, so the installed tracer must outlive its
// readers.
std::atomic<Tracer*> processWideTracer{nullptr};

KeyValues toKeyValues(InstanceProperties properties) {
  KeyValues out;
  out.reserve(properties.size());
  for (auto& p : properties) out.emplace_back(std::move(p.key), std::move(p.value));
  return out;
}

// Copies names and arguments out of the message, in order, so the commands do not depend on the
// answer's lifetime.
std::vector<Command> toCommands(const skywalking::v3::Commands& answer) {
  std::vector<Command> commands;
  commands.reserve(answer.commands_size());
  for (const auto& c : answer.commands()) {
    Command command{c.command(), {}};
    for (const auto& arg : c.args()) command.args.emplace_back(arg.key(), arg.value());
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace

base::Result<ReporterOptions> makeReporter(std::string_view collectorAddress,
                                           int64_t discoveryIntervalNs, const Environment& env) {
  // The message library would log malformed answers of the collector on stderr; the agent's
  // stderr carries its own lines only.
  google::protobuf::SetLogHandler(nullptr);
  auto settings = readReporterSettings(collectorAddress, discoveryIntervalNs, env);
  if (!settings.ok()) return std::move(settings).error();
  // Connected by the boot: a start that fails after this point reaches nothing.
  grpc::ChannelOptions channelOptions;
  channelOptions.connectAtCreation = false;
  auto channel = grpc::Channel::create(settings->target, std::move(channelOptions));
  if (!channel.ok()) return std::move(channel).error();

  ReporterOptions options;
  options.channel = std::move(*channel);
  options.sendQueueCapacity = static_cast<size_t>(settings->sendQueueCapacity);
  options.heartbeatPeriodNs = settings->heartbeatPeriodNs;
  options.discoveryIntervalNs = settings->discoveryIntervalNs;
  options.authentication = settings->authentication;
  options.layer = settings->layer;
  auto labels = settings->processLabels;
  // The labels are captured by value because the settings end with this function; the properties
  // are built anew on each call.
  options.instanceProperties = [labels] { return toKeyValues(buildInstanceProperties(labels)); };
  if (settings->processStatusHook) {
    // Made at the first heartbeat cycle, and used by that thread alone.
    std::shared_ptr<std::unique_ptr<ProcessStatusFile>> file =
        std::make_shared<std::unique_ptr<ProcessStatusFile>>();
    // The outer shared pointer keeps the closure copyable and lets its copies share one slot,
    // which stays null until the first call.
    std::string layer = settings->layer;
    options.processStatusStep = [file, layer, labels](const std::string& service,
                                                      const std::string& instance) {
      // Service and instance are known only when the step runs; the first call fixes them, and
      // later calls just step the same file.
      if (!*file) {
        *file = std::make_unique<ProcessStatusFile>(ProcessStatusFile::machineContent(
            ProcessStatusIdentity{layer, service, instance, labels}));
      }
      (*file)->step();
    };
  }
  return options;
}

base::Result<std::unique_ptr<Tracer>> makeTracer(std::string_view serviceName,
                                                 ReporterOptions&& reporter, Reporter::Start when,
                                                 const Environment& env) {
  auto settings = readTracerSettings(serviceName, env);
  if (!settings.ok()) return std::move(settings).error();
  auto sampler = std::make_unique<Sampler>(settings->sampleRate.value_or(1.0));

  std::string instance;
  if (settings->instanceName) {
    instance = *settings->instanceName;
  } else {
    auto id = newIdentifier();
    if (!id.ok()) return std::move(id).error();
    instance = makeInstanceName(*id, net::selectIpv4Addresses(net::interfacesAtStart().addresses));
  }

  // Moving the sampler's unique_ptr into the tracer leaves the object in place, so this pointer
  // stays valid, but discovery must not run once the sampler is destroyed.
  auto discovery =
      std::make_shared<ConfigurationDiscoveryState>(std::vector<ConfigWatcher*>{sampler.get()});
  // Both callbacks share one state, so the id read by the first is the one stored by the second.
  ConfigurationHandler handler{[discovery] { return discovery->lastAppliedId(); },
                               [discovery](const skywalking::v3::Commands& answer) {
                                 discovery->handle(toCommands(answer));
                               }};
  // Each early return lies above this move, which keeps the caller's options intact on failure.
  // With kNow the threads may run before the Tracer exists, so the sampler and discovery state
  // must be complete here.
  auto booted = std::make_unique<Reporter>(std::move(reporter), settings->serviceName, instance,
                                           handler, when);
  return std::make_unique<Tracer>(settings->serviceName, std::move(instance), std::move(sampler),
                                  std::move(booted));
}

void installProcessTracer(Tracer* tracer) {
  // The release store pairs with the acquire load in processTracer: a thread that sees the pointer
  // also sees the tracer fully built.
  processWideTracer.store(tracer, std::memory_order_release);
}

Tracer* processTracer() {
  return processWideTracer.load(std::memory_order_acquire);
}

}  // namespace agent
