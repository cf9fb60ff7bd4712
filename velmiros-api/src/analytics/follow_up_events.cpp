// The product report's follow-up events.
#include "velmiros/api/analytics/follow_up_events.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/product_properties.hpp"
#include "velmiros/api/analytics/value_bands.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// Builds and sends the events that follow the product report: one for the day's model usage and up
// to four counted from JSON-lines files. Each is a capture of its own, carrying the identity and
// day of the same FollowUpSender, and they go out one after another to one target. No sender
// returns a result, so a failure neither stops the next event nor reaches the caller. Events
// counted from files are skipped when the day has nothing to count, while the usage event goes out
// even with zero totals.
const base::Logger& logger() {
  static const base::Logger logger("velmiros_api");
  return logger;
}

// The limits cap how many different names one event carries, not how large a count may be. Names
// past the limit are left out, and their counts are not added up elsewhere.
constexpr std::size_t kFamilyLimit = 16;
constexpr std::size_t kRoutingHistogramLimit = 16;
constexpr std::size_t kHistogramLimit = 48;

Json common_properties(const FollowUpSender& sender) {
  return {{"distinct_id", sender.distinct_id},
          {"$lib", sender.library},
          {"schema_version", 1},
          {"reporting_cadence", "daily"},
          {"reporting_utc_day", sender.day},
          {"deployment_surface", sender.surface}};
}

// Keeps the first entries in the map's own order. The callers pass std::map, so these are the
// first names in sort order and not the largest counts: with a limit of 2, a=1, b=1, c=90 keeps a
// and b.
template <typename Map>
Json first_entries(const Map& counts, std::size_t limit) {
  Json out = Json::object();
  for (const auto& [name, count] : counts) {
    if (out.size() == limit) break;
    out[name] = count;
  }
  return out;
}

// A plain cast would turn -1 into 18446744073709551615 and put it in the top band; a negative
// total becomes 0 instead.
std::uint64_t non_negative(std::int64_t n) {
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

Json llm_spend_daily_properties(const memory::UsageStore& usage, const FollowUpSender& sender) {
  memory::UsageTotals totals;
  std::map<std::string, std::uint64_t> families;
  // Either query failing drops both: the event then reports a day without use.
  if (auto day = usage.usage_for_day(sender.day)) {
    if (auto breakdown = usage.model_family_breakdown(sender.day)) {
      totals = *day;
      families = std::move(*breakdown);
    }
  }
  Json properties = common_properties(sender);
  // Money, tokens and calls leave only as bands: a cost of 0.05 becomes "1c_to_10c" and 2500 input
  // tokens become "1k_10k".
  properties["usd_today_band"] = cents_band(totals.cost_usd);
  properties["tokens_in_today_band"] = thousands_band(non_negative(totals.input_tokens));
  properties["tokens_out_today_band"] = thousands_band(non_negative(totals.output_tokens));
  properties["llm_calls_today_band"] = calls_band(non_negative(totals.calls));
  // Unlike the totals above, the calls of each family are sent as exact counts.
  properties["model_family_calls_today"] = first_entries(families, kFamilyLimit);
  return properties;
}

void send_llm_spend_daily(const CaptureTarget& target, const memory::UsageStore& usage,
                          const FollowUpSender& sender) {
  auto status = send_capture(target, "velmiros_product_llm_spend_daily",
                             llm_spend_daily_properties(usage, sender));
  if (!status) {
    logger().warn("product llm spend daily: request failed: " + status.error().message);
  } else if (!capture_accepted(*status)) {
    logger().warn("product llm spend daily: PostHog HTTP " + base::http_status_text(*status));
  }
}

void send_routing_daily(const CaptureTarget& target, const std::filesystem::path& telemetry_folder,
                        const FollowUpSender& sender) {
  const auto file = telemetry_folder / "routing_outcomes.jsonl";
  // The file is read once for each field, and a line counts for either field on its own, so the
  // two histograms need not add up to the same number.
  auto complexity = jsonl_day_histogram(file, sender.day, "task_complexity");
  auto providers = jsonl_day_histogram(file, sender.day, "provider_kind");
  // One filled histogram is enough to send the event; the other then goes out as an empty object.
  if (complexity.empty() && providers.empty()) return;
  Json properties = common_properties(sender);
  properties["task_complexity_histogram"] = first_entries(complexity, kRoutingHistogramLimit);
  properties["provider_kind_histogram"] = first_entries(providers, kRoutingHistogramLimit);
  // A failed request is dropped without a line; only a refusal is logged.
  auto status = send_capture(target, "velmiros_product_routing_daily", properties);
  if (status && !capture_accepted(*status)) {
    logger().warn("product routing daily: PostHog HTTP " + base::http_status_text(*status));
  }
}

void send_jsonl_histogram_event(const CaptureTarget& target, const std::filesystem::path& file,
                                std::string_view field, std::string_view event,
                                const FollowUpSender& sender) {
  auto counts = jsonl_day_histogram(file, sender.day, field);
  // A file that cannot be read gives the same empty map as a day without matching lines, so
  // neither sends an event.
  if (counts.empty()) return;
  Json properties = common_properties(sender);
  properties["histogram"] = first_entries(counts, kHistogramLimit);
  auto status = send_capture(target, event, properties);
  // A request that fails outright passes without a line here too; only an answer that is not
  // accepted is logged.
  if (status && !capture_accepted(*status)) {
    logger().warn("product jsonl histogram " + std::string(event) + ": PostHog HTTP " +
                  base::http_status_text(*status));
  }
}

void send_product_follow_ups(const CaptureTarget& target, const memory::UsageStore& usage,
                             const std::filesystem::path& home, const FollowUpSender& sender) {
  const auto folder = home / "product_telemetry";
  send_llm_spend_daily(target, usage, sender);
  send_jsonl_histogram_event(target, folder / "agent_lifecycle.jsonl", "action",
                             "velmiros_product_agent_lifecycle_daily", sender);
  send_routing_daily(target, folder, sender);
  send_jsonl_histogram_event(target, folder / "mcp_tool_outcomes.jsonl", "tool_outcome_key",
                             "velmiros_product_mcp_tools_daily", sender);
  send_jsonl_histogram_event(target, folder / "vesk_library_actions.jsonl", "action",
                             "velmiros_product_vesk_library_daily", sender);
}

}  // namespace velmiros::api
