#include "agent/command_handling.h"

#include <unordered_map>

namespace agent {

ConfigurationDiscoveryState::ConfigurationDiscoveryState(
    const std::vector<ConfigWatcher*>& watchers) {
  for (ConfigWatcher* w : watchers) {
    if (w != nullptr) watchers_.insert_or_assign(w->key(), w);
  }
}

void ConfigurationDiscoveryState::handle(const std::vector<Command>& commands) {
  if (commands.empty() || commands.front().name != kCommandName) return;
  apply(commands.front());
}

void ConfigurationDiscoveryState::apply(const Command& command) {
  std::string id;
  std::unordered_map<std::string_view, std::string_view> entries;
  for (const auto& [key, value] : command.args) {
    if (key == kSerialNumberKey) continue;
    if (key == kIdKey) {
      id = value;
    } else {
      entries.insert_or_assign(key, value);
    }
  }
  // The same configuration again (two empty ids included): nothing to do.
  if (id == lastAppliedId_) return;

  for (const auto& [key, watcher] : watchers_) {
    auto entry = entries.find(key);
    if (entry == entries.end() || entry->second.empty()) {
      watcher->notify(std::nullopt);
    } else if (entry->second != watcher->value()) {
      watcher->notify(std::string(entry->second));
    }
  }
  // Stored even when a watcher could not use its value, so the same command is not applied again.
  lastAppliedId_ = std::move(id);
}

}  // namespace agent
