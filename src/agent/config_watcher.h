// A setting that the collector's configuration discovery may change while the agent runs.
#pragma once

#include <optional>
#include <string>

namespace agent {

class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;
  // The configuration key this watcher answers to.
  virtual std::string key() const = 0;
  // The current value, as text.
  virtual std::string value() const = 0;
  // A change notification carries the new value; a removal notification carries none.
  virtual void notify(std::optional<std::string> newValue) = 0;
};

}  // namespace agent
