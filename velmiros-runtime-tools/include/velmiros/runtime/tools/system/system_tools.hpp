// system_time, vesk_authoring_cost_estimate, event_publish (a custom event on the kernel's bus,
// which can wake agents through their triggers) and location_get (the machine's approximate
// location as an IP-geolocation service sees its public address; sent only when the operator turned
// the lookup on).
#pragma once

#include <string>
#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// The switch that lets location_get send the machine's address to the lookup service.
inline constexpr std::string_view kLocationLookupSwitch = "VELMIROS_LOCATION_LOOKUP";
inline constexpr std::string_view kLocationService = "https://ip-api.com";

ToolResult event_publish(const nlohmann::json& input, const ToolContext& context);
ToolResult location_get(const nlohmann::json& input, const ToolContext& context);
// The date, weekday, local and UTC time, zone offset and Unix time of now; never fails.
ToolResult system_time(const nlohmann::json& input, const ToolContext& context);
// What a large model would charge to write a VESK program, and its Python and TypeScript
// equivalents when given, estimated from their sizes.
ToolResult vesk_authoring_cost_estimate(const nlohmann::json& input, const ToolContext& context);

// The lookup itself against a service at `base_url`.
ToolResult lookup_location(const std::string& base_url, const ToolContext& context);

ToolHandler find_system_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
