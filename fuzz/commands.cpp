// The collector's answer to a configuration fetch: any bytes are read as Commands and handled,
// as the configuration-discovery thread does, against the sampler.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/command_handling.h"
#include "agent/sampler.h"
#include "common.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skywalking::v3::Commands answer;
  if (!answer.ParseFromArray(data, static_cast<int>(size))) return 0;
  agent::Sampler sampler(1.0);
  agent::ConfigurationDiscoveryState state({&sampler});
  for (int round = 0; round < 2; ++round) {
    std::vector<agent::Command> commands;
    for (const auto& c : answer.commands()) {
      agent::Command command{c.command(), {}};
      for (const auto& arg : c.args()) command.args.emplace_back(arg.key(), arg.value());
      commands.push_back(std::move(command));
    }
    state.handle(commands);
    (void)sampler.decide();
  }
  return 0;
}
