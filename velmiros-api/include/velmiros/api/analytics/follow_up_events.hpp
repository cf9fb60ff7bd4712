// The five events the product report sends once its main event of the day was accepted: the
// day's LLM spend, agent lifecycle actions, routing outcomes, MCP tool outcomes and VESK
// library actions. None reports back; each logs its own failure and the next one runs.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/analytics/capture_request.hpp"

namespace velmiros::memory {
class UsageStore;
}

namespace velmiros::api {

// Who sends: the daemon ("standalone_daemon", "velmiros-daemon") or the desktop.
struct FollowUpSender {
  std::string_view distinct_id;
  std::string_view day;
  std::string_view surface = "standalone_daemon";
  std::string_view library = "velmiros-daemon";
};

// The day's cost, tokens and calls as bands and the calls per model family (at most 16); a
// failed store query gives the all-"0" properties.
nlohmann::json llm_spend_daily_properties(const memory::UsageStore& usage,
                                          const FollowUpSender& sender);

void send_llm_spend_daily(const CaptureTarget& target, const memory::UsageStore& usage,
                          const FollowUpSender& sender);
// Nothing is sent when `routing_outcomes.jsonl` in the folder has no line of the day.
void send_routing_daily(const CaptureTarget& target, const std::filesystem::path& telemetry_folder,
                        const FollowUpSender& sender);
// The day's values of one field of a JSON-lines file (at most 48); nothing without any.
void send_jsonl_histogram_event(const CaptureTarget& target, const std::filesystem::path& file,
                                std::string_view field, std::string_view event,
                                const FollowUpSender& sender);

// The five, in their order, over the home folder's `product_telemetry`.
void send_product_follow_ups(const CaptureTarget& target, const memory::UsageStore& usage,
                             const std::filesystem::path& home, const FollowUpSender& sender);

}  // namespace velmiros::api
