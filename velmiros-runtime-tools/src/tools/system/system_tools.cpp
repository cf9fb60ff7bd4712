// The event_publish and location_get tools.
#include "velmiros/runtime/tools/system/system_tools.hpp"

#include <chrono>

#include "tools/tool_input.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/kernel_handle.hpp"

namespace velmiros::runtime::tools {

using nlohmann::json;

ToolResult event_publish(const json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  auto event_type = string_member(input, "event_type");
  if (!event_type) return std::unexpected(std::string("Missing 'event_type' parameter"));
  json payload = json::object();
  if (auto found = input.find("payload"); found != input.end()) payload = *found;
  if (auto published = context.kernel->publish_event(*event_type, payload); !published) {
    return std::unexpected(published.error().text());
  }
  return "Event '" + *event_type + "' published successfully.";
}

ToolResult lookup_location(const std::string& base_url, const ToolContext& context) {
  base::HttpRequest request;
  request.url =
      base_url +
      "/json/?fields=status,message,country,regionName,city,zip,lat,lon,timezone,isp,query";
  request.headers = {{"User-Agent", "VelmirOS/0.1"}};
  request.timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(10);
  request.stop = context.stop;
  request.max_body_bytes = 1 << 20;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected("Location request failed: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("Location API returned " + web::status_text(response->status));
  }
  json answer;
  try {
    answer = base::parse_json_or_throw(response->body);
  } catch (const std::exception& error) {
    return std::unexpected("Failed to parse location response: " + std::string(error.what()));
  }
  if (!answer.is_object() || answer.value("status", json()) != "success") {
    return std::unexpected("Location lookup failed: " +
                           string_member(answer, "message").value_or("Unknown error"));
  }
  auto copy = [&](const char* name) { return answer.contains(name) ? answer[name] : json(); };
  const json result = {
      {"lat", copy("lat")},           {"lon", copy("lon")},         {"city", copy("city")},
      {"region", copy("regionName")}, {"country", copy("country")}, {"zip", copy("zip")},
      {"timezone", copy("timezone")}, {"isp", copy("isp")},         {"ip", copy("query")}};
  try {
    return result.dump(2);
  } catch (const std::exception& error) {
    return std::unexpected("Serialize error: " + std::string(error.what()));
  }
}

ToolResult location_get(const json&, const ToolContext& context) {
  const auto value = context.env().get(std::string(kLocationLookupSwitch));
  if (!value || !base::is_switch_on(*value)) {
    return std::unexpected(
        "Location lookup is off: it would send this machine's public address to an outside "
        "service. Set " +
        std::string(kLocationLookupSwitch) + "=1 in the daemon's environment to allow it.");
  }
  return lookup_location(std::string(kLocationService), context);
}

ToolHandler find_system_tool(std::string_view name) {
  if (name == "event_publish") return &event_publish;
  if (name == "location_get") return &location_get;
  if (name == "system_time") return &system_time;
  if (name == "vesk_authoring_cost_estimate") return &vesk_authoring_cost_estimate;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
