// The instance properties that the heartbeat reports, and the process-status file built from
// them. Both are built anew on every use, so a changed host name or address shows at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The language tags: the short one is an instance property, the long one the file's
// "language" line.
inline constexpr const char* kLanguageTag = "cpp";
inline constexpr const char* kLongLanguageTag = "cplusplus";

struct Property {
  std::string key;
  std::string value;
  bool operator==(const Property&) const = default;
};
using InstanceProperties = std::vector<Property>;

// What the properties say about the machine and the process.
struct MachineFacts {
  int64_t processId = 0;
  std::string hostName;           // "unknown" when it cannot be read
  std::vector<std::string> ipv4;  // the machine's non-loopback IPv4 addresses, in order
};

// This process on this machine, read now.
MachineFacts readMachineFacts();

// "Process No." (only for a process id above 0), "hostname", "language", "OS Name", one "ipv4"
// per address, and "processLabels" (the labels joined with ",") when labels are set.
InstanceProperties buildInstanceProperties(
    const MachineFacts& machine, const std::optional<std::vector<std::string>>& processLabels);

// The same for the real machine, read now.
InstanceProperties buildInstanceProperties(
    const std::optional<std::vector<std::string>>& processLabels);

// One JSON object with a member per key (a repeated key keeps its last value), members sorted by
// key in byte order, no white space.
std::string propertiesJson(const InstanceProperties& properties);

// What the process-status file names besides the properties.
struct ProcessStatusIdentity {
  std::string layer;  // "GENERAL" in the file when empty
  std::string serviceName;
  std::string instanceName;
  std::optional<std::vector<std::string>> processLabels;
};

// The file's seven "key=value\n" lines: language, layer, service_name, instance_name,
// process_name, properties (as JSON) and labels. Nothing is quoted or escaped but the JSON.
std::string processStatusFileContent(const ProcessStatusIdentity& identity,
                                     const InstanceProperties& properties);

}  // namespace agent
