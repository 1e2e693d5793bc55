/*
 * Gathers facts about the process and machine into an ordered key-value list, then renders such a
 * list as JSON within a line-based text. The builder without a facts parameter reads them from the
 * system and delegates to the other, which works from its arguments alone. The list may repeat a
 * key but the JSON cannot, so two IPv4 addresses both stay in the list while the text shows the
 * second.
 */
#include "agent/instance_properties.h"

#include <unistd.h>

#include <map>

#include "agent/json_text.h"
#include "net/interfaces.h"

namespace agent {
namespace {

constexpr const char* kOsName = "linux";
constexpr const char* kDefaultLayer = "GENERAL";

std::string joinWithCommas(const std::vector<std::string>& pieces) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ',';
    joined += pieces[i];
  }
  return joined;
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += '=';
  out.append(value);
  out += '\n';
}

}  // namespace

MachineFacts readMachineFacts() {
  return MachineFacts{static_cast<int64_t>(::getpid()), net::hostName(),
                      net::machineIpv4Addresses()};
}

InstanceProperties buildInstanceProperties(
    const MachineFacts& machine, const std::optional<std::vector<std::string>>& processLabels) {
  InstanceProperties properties;
  // Five covers the entries other than addresses, labels included; two addresses reserve 7, so no
  // push reallocates.
  properties.reserve(5 + machine.ipv4.size());
  if (machine.processId > 0)
    properties.push_back({"Process No.", std::to_string(machine.processId)});
  properties.push_back({"hostname", machine.hostName});
  properties.push_back({"language", kLanguageTag});
  properties.push_back({"OS Name", kOsName});
  for (const std::string& address : machine.ipv4) properties.push_back({"ipv4", address});
  // A set but empty list still adds the property, with an empty value.
  if (processLabels) properties.push_back({"processLabels", joinWithCommas(*processLabels)});
  return properties;
}

InstanceProperties buildInstanceProperties(
    const std::optional<std::vector<std::string>>& processLabels) {
  return buildInstanceProperties(readMachineFacts(), processLabels);
}

std::string propertiesJson(const InstanceProperties& properties) {
  // String views compare as unsigned bytes, so the map keeps the members in byte order.
  std::map<std::string_view, std::string_view> members;
  // The views borrow from `properties`, which outlives the map. Assignment, unlike insertion, lets
  // a later duplicate win.
  for (const Property& property : properties) members[property.key] = property.value;
  std::string json = "{";
  for (const auto& [key, value] : members) {
    // A size of 1 means just the opening brace, so the first member gets no comma.
    if (json.size() > 1) json += ',';
    appendJsonString(json, key);
    json += ':';
    appendJsonString(json, value);
  }
  json += '}';
  return json;
}

std::string processStatusFileContent(const ProcessStatusIdentity& identity,
                                     const InstanceProperties& properties) {
  std::string content;
  appendLine(content, "language", kLongLanguageTag);
  appendLine(content, "layer", identity.layer.empty() ? kDefaultLayer : identity.layer);
  appendLine(content, "service_name", identity.serviceName);
  appendLine(content, "instance_name", identity.instanceName);
  appendLine(content, "process_name", identity.instanceName);
  appendLine(content, "properties", propertiesJson(properties));
  // Unset labels still produce the line, as "labels=".
  appendLine(content, "labels",
             identity.processLabels ? joinWithCommas(*identity.processLabels) : std::string());
  return content;
}

}  // namespace agent
