// The collector calls this agent makes, by their full paths.
#pragma once

#include <string_view>

namespace agent {

inline constexpr std::string_view kCollectMethod =
    "/skywalking.v3.TraceSegmentReportService/collect";
inline constexpr std::string_view kReportInstancePropertiesMethod =
    "/skywalking.v3.ManagementService/reportInstanceProperties";
inline constexpr std::string_view kKeepAliveMethod = "/skywalking.v3.ManagementService/keepAlive";
inline constexpr std::string_view kFetchConfigurationsMethod =
    "/skywalking.v3.ConfigurationDiscoveryService/fetchConfigurations";

}  // namespace agent
