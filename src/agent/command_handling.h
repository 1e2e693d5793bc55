// What configuration discovery does with the collector's answer: the commands it carries may
// hold a new configuration id and new values for the agent's watched settings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config_watcher.h"

namespace agent {

// One command of a collector answer: its name and its key/value arguments, in order.
struct Command {
  std::string name;
  std::vector<std::pair<std::string, std::string>> args;
};

// The state of configuration discovery: the id of the configuration applied last (sent with
// every request) and the watched settings. Owned by the discovery task alone.
class ConfigurationDiscoveryState {
 public:
  static constexpr std::string_view kCommandName = "ConfigurationDiscoveryCommand";
  static constexpr std::string_view kIdKey = "UUID";
  static constexpr std::string_view kSerialNumberKey = "SerialNumber";

  // Watchers by key; a later watcher with the same key replaces an earlier one.
  explicit ConfigurationDiscoveryState(const std::vector<ConfigWatcher*>& watchers);

  // Empty until a configuration has been applied.
  const std::string& lastAppliedId() const { return lastAppliedId_; }

  // Handles the answer's commands: only a first command named exactly
  // "ConfigurationDiscoveryCommand" counts; the others are ignored.
  void handle(const std::vector<Command>& commands);

 private:
  void apply(const Command& command);

  std::string lastAppliedId_;
  std::map<std::string, ConfigWatcher*> watchers_;
};

}  // namespace agent
