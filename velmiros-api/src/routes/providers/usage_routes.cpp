// Usage reports and budgets. A usage-store query that fails never fails a report: its part of
// the reply becomes zeros or an empty list.
#include "routes/daemon_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/api/routes/providers/provider_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/env/env_u64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"

namespace velmiros::api {
namespace {

// Built on first use and shared by each later call; C++ makes that first construction safe when
// two threads arrive together. The agent budget update logs its failed saves here.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;
using routes::kAgentBudgetPath;

// Named in the error replies of both global budget handlers, GET and PUT, so that the two report
// the same path.
constexpr std::string_view kBudgetPath = "/api/budget";

// T comes from the result alone, so a caller may pass a plain 0 for a 64-bit count and have it
// converted. The error inside a failed result is dropped here: a caller that has to tell a failure
// from a real zero must test the result itself.
template <class T, class Fallback>
T value_or(const memory::MemoryResult<T>& result, Fallback fallback) {
  return result ? *result : T(fallback);
}

// A fraction, not a percentage: 5 spent of 20 gives 0.25. It is not capped, so 30 of 20 gives 1.5.
// A limit of zero, a negative one or NaN fails the comparison and gives 0.0, which also avoids a
// division by zero.
double pct(double used, double limit) {
  return limit > 0 ? used / limit : 0.0;
}

// An unset time becomes null, so the key stays in the reply and a client need not test for its
// presence.
Json optional_time(const std::optional<base::TimePoint>& time) {
  return time ? Json(base::format_rfc3339(*time)) : Json(nullptr);
}

// An empty optional becomes null while a stored zero stays 0, so a latency of 0 ms and no latency
// at all remain distinct.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Shared by the agent list and the single-agent budget reply. Without the flag the
// last_error_summary key is absent, not null; with it the key is there even when no error has been
// recorded.
Json turn_stats_json(const kernel::AgentEntry& e, bool with_error_summary) {
  Json out = {{"last_latency_ms", optional_json(e.last_latency_ms)},
              {"last_fallback_note", optional_json(e.last_fallback_note)},
              {"last_success_at", optional_time(e.last_success_at)},
              {"last_error_at", optional_time(e.last_error_at)},
              {"turns_ok", e.turns_ok},
              {"turns_err", e.turns_err},
              {"last_input_tokens", e.last_input_tokens},
              {"last_output_tokens", e.last_output_tokens}};
  if (with_error_summary) out["last_error_summary"] = optional_json(e.last_error_summary);
  return out;
}

// Both the GET and the PUT of the global budget answer with this, so their replies keep the same
// keys. Limits come from the kernel's budget and spending from three separate store queries; if
// one fails, its spend and its fraction read 0 while the other two periods keep their figures.
Json global_budget_json(const kernel::Kernel& core) {
  const types::BudgetConfig budget = core.global_budget();
  const auto& usage = *core.usage();
  const double hourly = value_or(usage.cost_last_hour(), 0.0);
  const double daily = value_or(usage.cost_today(), 0.0);
  const double monthly = value_or(usage.cost_this_month(), 0.0);
  return {{"hourly_spend", finite_or_null(hourly)},
          {"hourly_limit", finite_or_null(budget.max_hourly_usd)},
          {"hourly_pct", finite_or_null(pct(hourly, budget.max_hourly_usd))},
          {"daily_spend", finite_or_null(daily)},
          {"daily_limit", finite_or_null(budget.max_daily_usd)},
          {"daily_pct", finite_or_null(pct(daily, budget.max_daily_usd))},
          {"monthly_spend", finite_or_null(monthly)},
          {"monthly_limit", finite_or_null(budget.max_monthly_usd)},
          {"monthly_pct", finite_or_null(pct(monthly, budget.max_monthly_usd))},
          {"alert_threshold", finite_or_null(budget.alert_threshold)},
          {"default_max_llm_tokens_per_hour", budget.default_max_llm_tokens_per_hour}};
}

// One period of an agent's budget, with the fraction on the same scale as the global one: 3 spent
// of 12 gives 0.25, and a limit of 0 gives 0.0.
Json spend_json(double spend, double limit) {
  return {{"spend", finite_or_null(spend)},
          {"limit", finite_or_null(limit)},
          {"pct", finite_or_null(pct(spend, limit))}};
}

// A missing field and one of the wrong type look the same to the caller: "5" in quotes gives
// nothing, while 5 and 5.0 both give 5.0.
std::optional<double> number(const Json& body, const char* name) {
  // The presence test has to come first, because the const operator[] of nlohmann::json must not
  // be used with a key that is not there. It also turns away a body that is not an object.
  if (!body.contains(name) || !body[name].is_number()) return std::nullopt;
  return body[name].get<double>();
}

// Digits with at most one leading '+', within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // The range is checked before the cast: 4294967296 would otherwise be narrowed to 0 instead of
  // being refused.
  auto value = base::parse_decimal_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// "7d", "7D", "7", "+7d": seven days; "all", a missing key and anything unreadable: all time.
std::optional<std::uint32_t> parse_usage_window(const std::optional<std::string>& value) {
  // An empty result means all time, so a missing key, "all" and a parse failure end up alike. Just
  // one trailing "d" is removed: "7dd" leaves "7d", which is not a number and so also means all
  // time. "0d" is readable and passes on a window of 0, not all time.
  if (!value) return std::nullopt;
  std::string text = text::to_ascii_lower(*value);
  if (text == "all") return std::nullopt;
  if (text.ends_with('d')) text.pop_back();
  return parse_u32(text);
}

// The record is first written as a document value and then turned into JSON, so the field names
// come from the record's own writer and no list of them has to be kept in step here.
Json record_json(const auto& record) {
  return document::to_json(document::write_value(record));
}

// The handlers return this as soon as kernel_of gives back an empty pointer. The caller passes its
// own route path, since the error reply names it.
Response kernel_gone(const Request& request, std::string_view path) {
  return api_error(503, request, std::string(path), "Kernel unavailable", "Shutdown in progress");
}

// The state does not keep the kernel alive by itself: the lock gives an owning pointer, or an
// empty one once the kernel is gone. A handler must test it, then hold it for as long as it uses
// references taken from the kernel, such as the usage store.
std::shared_ptr<kernel::Kernel> kernel_of(const AppState& state) {
  return state.kernel->core.lock();
}

}  // namespace

// One row for each agent in the registry's listing. The store is asked agent by agent, so a single
// reply can mix rows from the store with fallback rows; the "source" field of each row tells which
// it is.
Response get_api_usage(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage");
  Json agents = Json::array();
  const auto listed = core->agents().registry().summaries();
  for (const auto& entry : *listed) {
    Json row = {{"agent_id", base::to_string(entry.id)}, {"name", entry.name}};
    auto summary = core->usage()->usage_summary(entry.id);
    if (summary) {
      row.update({{"input_tokens", summary->total_input_tokens},
                  {"output_tokens", summary->total_output_tokens},
                  {"total_tokens", summary->total_input_tokens + summary->total_output_tokens},
                  {"call_count", summary->call_count},
                  {"tool_calls", summary->total_tool_calls},
                  {"cost_usd", finite_or_null(summary->total_cost_usd)},
                  {"source", "persistent"}});
    } else {
      // When the store query fails, the agent's current quota window stands in. It has one token
      // figure with no split, so that figure is given as input and as total, with output 0. The
      // zero call count and cost here mean that the window does not supply them, not that nothing
      // was spent.
      auto window = core->agents().agent_quota(entry.id);
      const std::uint64_t tokens = window ? window->tokens : 0;
      row.update({{"input_tokens", tokens},
                  {"output_tokens", 0},
                  {"total_tokens", tokens},
                  {"call_count", 0},
                  {"tool_calls", window ? window->tool_calls : 0},
                  {"cost_usd", 0.0},
                  {"source", "scheduler_fallback"}});
    }
    agents.push_back(std::move(row));
  }
  return json_reply(200, Json{{"agents", agents}});
}

// The reply is 200 with a "models" array in each case where the kernel is there, so a client
// cannot tell a failed query from a store that has no usage yet.
Response get_api_usage_by_model(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/by-model");
  Json models = Json::array();
  if (auto rows = core->usage()->usage_by_model()) {
    for (const auto& m : *rows) {
      models.push_back({{"model", m.model},
                        {"total_cost_usd", finite_or_null(m.total_cost_usd)},
                        {"total_input_tokens", m.total_input_tokens},
                        {"total_output_tokens", m.total_output_tokens},
                        {"call_count", m.call_count}});
    }
  }
  return json_reply(200, Json{{"models", models}});
}

// The day list, today's three figures and the first event date come from separate queries. One
// that fails leaves the others filled, so today's cost can be present beside an empty "days"
// array.
Response get_api_usage_daily(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/daily");
  const auto& usage = *core->usage();
  Json days = Json::array();
  if (auto rows = usage.daily_usage(7)) {
    for (const auto& d : *rows) {
      days.push_back({{"date", d.date},
                      {"cost_usd", finite_or_null(d.cost_usd)},
                      {"tokens", d.tokens},
                      {"calls", d.calls},
                      {"metered_tokens", d.metered_tokens},
                      {"free_catalog_tokens", d.free_catalog_tokens},
                      {"compression_tokens_saved", d.compression_tokens_saved}});
    }
  }
  // Two layers are opened here: the query may fail, and a query that succeeds may still hold no
  // timestamp. Both cases give null, and the second dereference is reached just when both tests
  // pass.
  auto first = usage.first_usage_timestamp();
  return json_reply(
      200,
      Json{{"days", days},
           {"today_cost_usd", finite_or_null(value_or(usage.cost_today(), 0.0))},
           {"today_paid_tokens", value_or(usage.tokens_today_paid(), 0)},
           {"today_compression_tokens_saved", value_or(usage.compression_tokens_saved_today(), 0)},
           {"first_event_date", first && *first ? Json(**first) : Json(nullptr)}});
}

// The reply mixes two periods, as its keys say: the agent list is labelled as today's, everything
// else as the last hour's. The calls in the agent list therefore need not add up to
// last_hour_llm_calls.
Response get_api_usage_fleet_insights(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/fleet-insights");
  const auto& usage = *core->usage();
  Json by_agent = Json::array();
  if (auto rows = usage.usage_by_agent()) {
    for (const auto& a : *rows) {
      by_agent.push_back({{"agent_id", a.agent_id},
                          {"llm_calls", a.llm_calls},
                          {"tool_calls", a.tool_calls},
                          {"cost_usd", finite_or_null(a.cost_usd)}});
    }
  }
  Json models = Json::array();
  // Both model lists ask for eight entries at most, while the call counts and cost further down
  // come from a query of their own. Summing the listed models is therefore no substitute for the
  // hourly totals.
  if (auto rows = usage.top_models_last_hour(8)) {
    for (const auto& m : *rows) {
      models.push_back({{"model", m.model},
                        {"calls", m.calls},
                        {"cost_usd", finite_or_null(m.cost_usd)},
                        {"tokens", m.tokens},
                        {"free_route", m.free_route}});
    }
  }
  Json compression = Json::array();
  if (auto rows = usage.top_compression_models_last_hour(8)) {
    for (const auto& c : *rows) {
      compression.push_back({{"provider", c.provider},
                             {"model", c.model},
                             {"turns", c.turns},
                             {"est_saved_usd", finite_or_null(c.est_saved_usd)}});
    }
  }
  // One query supplies the three hourly totals, so they are either all taken from the same reading
  // or all left at the defaults of FreeModelShare.
  auto share = value_or(usage.free_model_share_last_hour(), memory::FreeModelShare{});
  return json_reply(200, Json{{"today_by_agent", by_agent},
                              {"last_hour_usage_models", models},
                              {"last_hour_compression_models", compression},
                              {"last_hour_llm_calls", share.calls},
                              {"last_hour_free_calls", share.free_calls},
                              {"last_hour_metered_cost_usd", finite_or_null(share.cost_usd)}});
}

Response get_api_usage_summary(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/summary");
  // The whole reply is built inside the callback, which takes its own copy of the kernel pointer:
  // the kernel stays alive while the callback exists, wherever it is run.
  std::string body = serialize_json_large_stack(
      [core]() {
        const auto& usage = *core->usage();
        auto totals = value_or(usage.usage_summary(std::nullopt), memory::UsageSummary{});
        // The starting value has the same keys as the filled report below, so quota_enforcement
        // keeps its shape when the report cannot be read.
        Json quota = {{"window", ""},
                      {"block_count", 0},
                      {"total_est_input_tokens_avoided", 0},
                      {"total_est_output_tokens_avoided", 0},
                      {"total_est_cost_avoided_usd", 0.0},
                      {"by_reason", Json::object()}};
        // On success the starting object is replaced as a whole, never merged, so no placeholder
        // figure can stay among real ones.
        if (auto report = usage.quota_block_report(std::nullopt)) {
          Json reasons = Json::object();
          // The reasons become the keys of an object, not rows of a list, so a client looks one up
          // by name; with no blocks recorded the object is empty.
          for (const auto& [reason, s] : report->by_reason) {
            reasons[reason] = {{"count", s.count},
                               {"est_input_tokens", s.est_input_tokens},
                               {"est_output_tokens", s.est_output_tokens},
                               {"est_cost_usd", finite_or_null(s.est_cost_usd)}};
          }
          quota = {
              {"window", report->window},
              {"block_count", report->block_count},
              {"total_est_input_tokens_avoided", report->total_est_input_tokens_avoided},
              {"total_est_output_tokens_avoided", report->total_est_output_tokens_avoided},
              {"total_est_cost_avoided_usd", finite_or_null(report->total_est_cost_avoided_usd)},
              {"by_reason", reasons}};
        }
        Json out = {{"call_count", totals.call_count},
                    {"total_cost_usd", finite_or_null(totals.total_cost_usd)},
                    {"total_input_tokens", totals.total_input_tokens},
                    {"total_output_tokens", totals.total_output_tokens},
                    {"total_tool_calls", totals.total_tool_calls},
                    {"quota_enforcement", quota}};
        // Unlike quota_enforcement, compression_savings is left out altogether when its report
        // fails, so clients must test for the key.
        if (auto report = usage.compression_report(std::nullopt)) {
          Json savings = compression_report_json(*report);
          // The summary carries a shorter form of the report; /api/usage/compression sends it with
          // these two parts. Erasing a key that is not there does nothing, so no test is needed
          // first.
          savings.erase("modes");
          savings.erase("adaptive_eco");
          // Gives clients an array to walk even when the report has no breakdown by model.
          if (!savings.contains("by_provider_model")) savings["by_provider_model"] = Json::array();
          out["compression_savings"] = savings;
        }
        return out;
      },
      R"({"status":"error","detail":"json_encode"})");
  // The callback's result arrives as finished text and is sent as it is. The status is 200 for the
  // error text given above too, so a client has to look at the body's "status" to notice it.
  return Response::json(200, std::move(body));
}

Response get_api_usage_compression_hourly(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/compression-hourly");
  // The default is 168 hours, that is 7 days, and the upper bound of 1488 is 62 days. A readable
  // number is pulled into range: 0 becomes 1 and 5000 becomes 1488. Text that is not a number, or
  // a number beyond 32 bits, leaves the default of 168 in place. The reply's hours_window shows
  // the value really used.
  std::uint32_t hours = 168;
  if (auto text = query_param(request, "hours")) {
    if (auto n = parse_u32(*text)) hours = std::clamp<std::uint32_t>(*n, 1, 1488);
  }
  Json buckets = Json::array();
  if (auto rows = core->usage()->compression_hourly(hours)) {
    for (const auto& b : *rows) {
      buckets.push_back({{"hour", b.hour},
                         {"turns", b.turns},
                         {"original_input_tokens", b.original_input_tokens},
                         {"compressed_input_tokens", b.compressed_input_tokens},
                         {"input_tokens_saved", b.input_tokens_saved},
                         {"est_input_cost_saved_usd", finite_or_null(b.est_input_cost_saved_usd)}});
    }
  }
  return json_reply(200, Json{{"hours_window", hours}, {"buckets", buckets}});
}

// Tries the full compression report first. If that fails it still answers 200, with zeros for the
// compression figures and, where possible, the adaptive eco part read through two other queries.
Response get_api_usage_compression(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/compression");
  const auto window_text = query_param(request, "window");
  const auto days = parse_usage_window(window_text);
  const auto& usage = *core->usage();
  if (auto report = usage.compression_report(days)) {
    return json_reply(200, compression_report_json(*report));
  }
  // Both queries use the same window as the failed report, so what they return still answers the
  // question the client asked.
  auto summary = usage.adaptive_eco_counts(days);
  auto replay = usage.adaptive_eco_report(days);
  // Both halves are needed: if just one of the queries succeeds, adaptive_eco is null and the flag
  // is false, so a client never gets a summary without its replay.
  const bool filled = summary && replay;
  // The window is echoed as the client wrote it, so "7D" comes back as "7D" and a missing one as
  // "all". compression_summary_error is what marks the zeros as unread figures, not as measured
  // ones.
  return json_reply(200, Json{{"window", window_text.value_or("all")},
                              {"modes", Json::object()},
                              {"agents", Json::array()},
                              {"estimated_compression_tokens_saved", 0},
                              {"cache_read_input_tokens", 0},
                              {"estimated_total_input_tokens_saved", 0},
                              {"estimated_cache_cost_saved_usd", 0.0},
                              {"estimated_compression_cost_saved_usd", 0.0},
                              {"estimated_total_cost_saved_usd", 0.0},
                              {"adaptive_eco", filled ? Json{{"summary", record_json(*summary)},
                                                             {"replay", record_json(*replay)}}
                                                      : Json(nullptr)},
                              {"compression_summary_error", true},
                              {"adaptive_eco_filled_from_fallback", filled}});
}

// On success the reply is the stored summary record itself, not wrapped in an outer key; the
// fallback keeps to the same flat form.
Response get_api_usage_adaptive_eco(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/adaptive-eco");
  const auto window_text = query_param(request, "window");
  if (auto summary = core->usage()->adaptive_eco_counts(parse_usage_window(window_text))) {
    return json_reply(200, record_json(*summary));
  }
  // These fields are written out by hand, not taken from a default record as the replay route
  // does, so a field added to the record does not appear here by itself.
  return json_reply(200, Json{{"window", window_text.value_or("all")},
                              {"events", 0},
                              {"shadow_mismatch_turns", 0},
                              {"circuit_breaker_trips", 0},
                              {"hysteresis_blocks", 0}});
}

Response get_api_usage_adaptive_eco_replay(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/adaptive-eco/replay");
  const auto window_text = query_param(request, "window");
  if (auto replay = core->usage()->adaptive_eco_report(parse_usage_window(window_text))) {
    return json_reply(200, record_json(*replay));
  }
  // A default record goes through the same writer as a real one, so the fallback has its keys
  // without listing them. Just the window has to be set afterwards, to show what was asked for.
  Json fallback = record_json(types::AdaptiveEcoReplayReport{});
  fallback["window"] = window_text.value_or("all");
  return json_reply(200, fallback);
}

namespace {

// Today's calls on `:free` routes, their tokens, and what they would have cost at the base
// model's list price.
struct FreeRoutes {
  // Counts usage rows, one for each row whose model name contains ":free".
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // In US dollars; a hypothetical amount that is reported on its own and is not part of the
  // combined estimates.
  double shadow_usd = 0.0;
};

// Goes through the rows once, adding up tokens and the hypothetical price together. The catalog
// may be null: the rows are then still counted, and each is priced at the fallback rates.
FreeRoutes free_routes_today(const runtime::ModelCatalog* catalog,
                             const std::vector<memory::UsageRow>& rows) {
  FreeRoutes free;
  // Adds without wrapping round: the room left is compared before the addition, so with 5 left
  // below the maximum, adding 10 gives the maximum. A negative count adds 0; cast directly to
  // unsigned it would become a huge number.
  auto add = [](std::uint64_t& sum, std::int64_t n) {
    const auto v = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
  };
  for (const auto& row : rows) {
    // The tag is looked for anywhere in the name and in any letter case, which is wider than the
    // suffix removed below: a name such as "x:free-b" is counted, but is looked up in the catalog
    // unchanged.
    if (text::to_ascii_lower(row.model).find(":free") == std::string::npos) continue;
    ++free.calls;
    add(free.input_tokens, row.input_tokens);
    add(free.output_tokens, row.output_tokens);
    // What the call would have cost at the base model's list price ($1/$3 per million when
    // the catalog does not know it).
    std::string base(text::trim_white_space(row.model));
    // Comparison is in lower case but the cut is made on the original text, so "vendor/m:FREE"
    // becomes "vendor/m" with its own letter case kept. Trimming has to come before this, or a
    // trailing space would hide the suffix.
    if (base.size() > 4 && text::to_ascii_lower(base).ends_with(":free"))
      base.resize(base.size() - 5);
    // The pointer leads into the catalog, which is lent to this function for the length of the
    // read callback. The two prices are copied out at once and nothing keeps the pointer.
    const auto* entry = catalog ? runtime::find_catalog_model(*catalog, base) : nullptr;
    const double in_price = entry ? entry->input_cost_per_m : 1.0;
    const double out_price = entry ? entry->output_cost_per_m : 3.0;
    // Prices are per million tokens. For a model the catalog does not know, 2,000,000 input and
    // 500,000 output tokens give 2 * 1 + 0.5 * 3 = 3.5 dollars.
    free.shadow_usd += static_cast<double>(row.input_tokens) / 1e6 * in_price +
                       static_cast<double>(row.output_tokens) / 1e6 * out_price;
  }
  return free;
}

// What each figure of the reconciliation means, shown beside them.
Json reconciliation_definitions() {
  // Fixed text that clients receive with each reply. It describes how the figures are computed
  // elsewhere, so a change there, for example to the $1/$3 fallback in free_routes_today, has to
  // be repeated in these sentences.
  return Json{{"cache_est_saved_usd",
               "Heuristic USD from prompt-cache read tokens using the same model-pricing helpers "
               "as the eco rollup \u2014 not invoice-grade."},
              {"combined_estimates_usd",
               "Sum of the three **non-invoice** buckets above (compression + quota + cache). "
               "Does **not** include metered_spend."},
              {"compression_est_saved_usd",
               "Sum of eco_compression_events.est_input_cost_saved_usd for today \u2014 "
               "catalog-priced **input** counterfactual only (not invoice)."},
              {"metered_spend_usd",
               "Sum of usage_events.cost_usd for today (local SQLite day). When the runtime "
               "captured provider usage.cost, that value is preferred at record time; otherwise "
               "catalog/heuristic estimate."},
              {"quota_est_avoided_usd",
               "Sum of quota_block_events.est_cost_usd for today \u2014 estimate only (turn "
               "blocked before LLM)."},
              {"shadow_free_catalog_equivalent_usd",
               "Hypothetical: if `:free` routes were billed at embedded catalog list prices for "
               "the base model id (strip `:free`), using $1/$3 per-million fallback when unknown "
               "\u2014 **not** what you paid."}};
}

}  // namespace

// Puts what was metered today next to three estimates of what was saved and to the hypothetical
// price of the free routes. The figures come from separate queries, each with its own fallback, so
// a zero in one says nothing about the others.
Response get_api_usage_reconciliation(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/usage/reconciliation");
  const auto& usage = *core->usage();
  const auto totals = value_or(usage.usage_totals_today(), memory::UsageTotals{});
  const double compression = value_or(usage.compression_cost_saved_today(), 0.0);
  const auto quota = value_or(usage.quota_block_summary(), memory::QuotaBlockSummary{});
  // The first half of the pair is the number of tokens read from the prompt cache, the second the
  // estimated dollars saved; they go into different sections of the reply.
  const auto cache =
      value_or(usage.prompt_cache_savings_today(), std::pair<std::uint64_t, double>{0, 0.0});
  // The rows are fetched before the catalog is opened, so the store is not queried inside the
  // catalog's read callback. The callback hands its result out through the captured variable.
  const auto rows = value_or(usage.usage_rows_today(), std::vector<memory::UsageRow>{});
  FreeRoutes free;
  core->agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) { free = free_routes_today(catalog, rows); });
  // For example 0.40 for compression, 0.10 for quota blocks and 0.25 for the cache give 0.75.
  // Metered spend is left out because it is money charged, not an estimate of money saved.
  const double combined_sum = compression + quota.est_cost_usd + cache.second;
  // A negative sum becomes 0, and so does NaN, since it fails the comparison. The three parts are
  // still sent as they were read, so they need not add up to this figure.
  const double combined = combined_sum > 0 ? combined_sum : 0.0;
  return json_reply(
      200, Json{{"definitions", reconciliation_definitions()},
                {"free_routes_today",
                 {{"calls", free.calls},
                  {"input_tokens", free.input_tokens},
                  {"output_tokens", free.output_tokens},
                  {"shadow_list_price_equivalent_usd", finite_or_null(free.shadow_usd)}}},
                {"lev_estimates_today_tokens",
                 {{"prompt_cache_read_tokens", cache.first}, {"quota_blocks_count", quota.count}}},
                {"lev_estimates_today_usd",
                 {{"combined_estimates", finite_or_null(combined)},
                  {"compression_input_counterfactual", finite_or_null(compression)},
                  {"prompt_cache_read_heuristic", finite_or_null(cache.second)},
                  {"quota_block_counterfactual", finite_or_null(quota.est_cost_usd)}}},
                {"metered_spend",
                 {{"calls", totals.calls},
                  {"cost_usd", finite_or_null(totals.cost_usd)},
                  {"input_tokens", totals.input_tokens},
                  {"output_tokens", totals.output_tokens}}},
                {"window", "local_calendar_day_start_to_now"}});
}

Response get_api_budget(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, kBudgetPath);
  return json_reply(200, global_budget_json(*core));
}

// A partial update: the current budget is copied, the fields present in the body are changed in
// the copy, and the whole is put back. Fields left out keep their values, and a body that is valid
// JSON but not an object changes nothing and gets the current budget back.
Response put_api_budget(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  // The error is already a finished reply. The body is read before the kernel is looked up, so a
  // bad body is reported as such even during a shutdown.
  if (!body) return std::move(body.error());
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, kBudgetPath);
  types::BudgetConfig budget = core->global_budget();
  if (body->is_object()) {
    // A negative limit would read as "no limit" to the checks: it is refused, not stored.
    for (const char* name : {"max_hourly_usd", "max_daily_usd", "max_monthly_usd"}) {
      // Written as a negated comparison so that NaN is refused along with negative numbers. A
      // field of the wrong type gives no value here and is ignored, not refused.
      if (auto v = number(*body, name); v && !(*v >= 0)) {
        return api_error(400, request, std::string(kBudgetPath), "Invalid budget",
                         std::string(name) + " must be a number of 0 or more.",
                         "Use 0 for no limit.");
      }
    }
    // json_u64_member gives nothing both for a missing field and for an unsuitable number. These
    // tests separate the two: -1 is present and a number, so it is refused, while a missing field
    // or a string passes and leaves the limit as it was.
    if (body->contains("default_max_llm_tokens_per_hour") &&
        (*body)["default_max_llm_tokens_per_hour"].is_number() &&
        !json_u64_member(*body, "default_max_llm_tokens_per_hour")) {
      return api_error(400, request, std::string(kBudgetPath), "Invalid budget",
                       "default_max_llm_tokens_per_hour must be a whole number of 0 or more.",
                       "Use 0 for no limit.");
    }
    if (auto v = number(*body, "max_hourly_usd")) budget.max_hourly_usd = *v;
    if (auto v = number(*body, "max_daily_usd")) budget.max_daily_usd = *v;
    if (auto v = number(*body, "max_monthly_usd")) budget.max_monthly_usd = *v;
    // Out-of-range thresholds are pulled in, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    // The scale is the fraction that pct gives, so 80 percent has to be sent as 0.8; sending 80
    // stores 1.0.
    if (auto v = number(*body, "alert_threshold"))
      budget.alert_threshold = std::clamp(*v, 0.0, 1.0);
    if (auto v = json_u64_member(*body, "default_max_llm_tokens_per_hour")) {
      budget.default_max_llm_tokens_per_hour = *v;
    }
  }
  // Reached only after all the checks have passed, so a refused request leaves the kernel's budget
  // untouched. The reply is read back from the kernel, not from the local copy.
  core->replace_global_budget(budget);
  return json_reply(200, global_budget_json(*core));
}

// Works in two steps for each agent: limits and turn figures are copied from the live registry
// entry, then today's cost is added from the store. The finished rows are sorted by that cost.
Response get_api_budget_agents(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, "/api/budget/agents");
  std::vector<Json> rows;
  const auto& registry = core->agents().registry();
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    Json row;
    // The listing was taken earlier, so an agent may have been removed since; the call then
    // reports false. The row is filled completely inside the callback because the entry is lent
    // for that time only.
    const bool live = registry.read_agent_entry(summary.id, [&](const kernel::AgentEntry& entry) {
      const auto& r = entry.manifest.resources;
      row = {{"agent_id", base::to_string(entry.id)},
             {"name", entry.name},
             {"hourly_limit", finite_or_null(r.max_cost_per_hour_usd)},
             {"daily_limit", finite_or_null(r.max_cost_per_day_usd)},
             {"monthly_limit", finite_or_null(r.max_cost_per_month_usd)},
             {"max_llm_tokens_per_hour", r.max_llm_tokens_per_hour},
             {"turn_stats", turn_stats_json(entry, false)}};
    });
    // An agent that has gone is left out, and "total" below counts the rows really sent, not the
    // agents first listed.
    if (!live) continue;
    // Read outside the registry's lock: it asks the usage store.
    const double today = value_or(core->usage()->agent_cost_today(summary.id), 0.0);
    row["daily_cost_usd"] = finite_or_null(today);
    rows.push_back(std::move(row));
  }
  // A cost that was not finite may be stored as null, and reading null as a number would throw; it
  // sorts as 0. The key has to be in each row, as const access does not create it.
  auto cost = [](const Json& row) {
    const Json& c = row["daily_cost_usd"];
    return c.is_number() ? c.get<double>() : 0.0;
  };
  // Highest cost first. The sort is stable, so agents with equal costs, for instance the many at
  // 0, keep the order of the registry's listing.
  std::ranges::stable_sort(rows, [&](const Json& a, const Json& b) { return cost(a) > cost(b); });
  return json_reply(200, Json{{"agents", rows}, {"total", rows.size()}});
}

// Checks go from cheap to costly: the form of the id (400), the kernel (503), then the agent
// itself (404). Once the agent is found the reply is 200, whatever happens to the usage queries.
Response get_api_budget_agents_id(const std::shared_ptr<AppState>& state, Request& request) {
  // The text is kept as the client sent it for the 404 message, while a successful reply gives the
  // id in its standard form, which can differ when another UUID form was sent.
  const std::string raw = request.path_params["id"];
  auto id = base::parse_uuid_any_form(raw);
  if (!id) {
    return api_error(400, request, std::string(kAgentBudgetPath), "Invalid agent ID",
                     "Agent id must be a valid UUID.", "Use GET /api/agents to list ids.");
  }
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, kAgentBudgetPath);
  auto entry = core->agents().registry().agent_entry_snapshot(*id);
  if (!entry) {
    return api_error(404, request, std::string(kAgentBudgetPath), "Agent not found",
                     "No agent registered for id " + raw + ".",
                     "Spawn an agent or pick a valid id from GET /api/agents.");
  }
  const auto& usage = *core->usage();
  const double hourly = value_or(usage.agent_cost_last_hour(*id), 0.0);
  const double daily = value_or(usage.agent_cost_today(*id), 0.0);
  const double monthly = value_or(usage.agent_cost_this_month(*id), 0.0);
  // Token use comes from the agent's quota window, not from the usage store that supplies the
  // three costs; with no window it counts as 0.
  auto window = core->agents().agent_quota(*id);
  const std::uint64_t used = window ? window->tokens : 0;
  const auto& r = entry->manifest.resources;
  // Both counts are cast first, since whole-number division would give 0 for anything under the
  // limit: 2500 of 10000 must give 0.25. A limit of 0 gives 0.0 instead of a division by zero.
  const double token_pct =
      r.max_llm_tokens_per_hour != 0
          ? static_cast<double>(used) / static_cast<double>(r.max_llm_tokens_per_hour)
          : 0.0;
  return json_reply(
      200,
      Json{{"agent_id", base::to_string(*id)},
           {"agent_name", entry->name},
           {"hourly", spend_json(hourly, r.max_cost_per_hour_usd)},
           {"daily", spend_json(daily, r.max_cost_per_day_usd)},
           {"monthly", spend_json(monthly, r.max_cost_per_month_usd)},
           {"tokens", {{"used", used}, {"limit", r.max_llm_tokens_per_hour}, {"pct", token_pct}}},
           {"turn_stats", turn_stats_json(*entry, true)}});
}

// Changes the limits in the running kernel first, then copies the result to the agent store and
// the agent's TOML. The limits not named in the body keep their current values.
Response put_api_budget_agents_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(request.path_params["id"]);
  if (!id) {
    return api_error(400, request, std::string(kAgentBudgetPath), "Invalid agent ID",
                     "Agent id must be a valid UUID.", "Use GET /api/agents to list ids.");
  }
  std::optional<double> hour, day, month;
  std::optional<std::uint64_t> tokens;
  if (body->is_object()) {
    hour = number(*body, "max_cost_per_hour_usd");
    day = number(*body, "max_cost_per_day_usd");
    month = number(*body, "max_cost_per_month_usd");
    tokens = json_u64_member(*body, "max_llm_tokens_per_hour");
  }
  // A body that is not an object, one with none of these fields and one where each has the wrong
  // type all end here, so {"max_cost_per_hour_usd": "5"} is refused. One usable field is enough to
  // go on, and the unusable ones are then ignored.
  if (!hour && !day && !month && !tokens) {
    return api_error(400, request, std::string(kAgentBudgetPath), "Missing budget fields",
                     "Provide at least one of: max_cost_per_hour_usd, max_cost_per_day_usd, "
                     "max_cost_per_month_usd, max_llm_tokens_per_hour.",
                     "Send a JSON object with one or more limit fields.");
  }
  auto core = kernel_of(*state);
  if (!core) return kernel_gone(request, kAgentBudgetPath);
  auto current = core->agents().registry().agent_entry_snapshot(*id);
  // The update takes a complete set of limits, so it has to start from the agent's present ones;
  // otherwise setting one limit would reset the rest. The default set is just a placeholder for an
  // unknown agent and is not passed on.
  types::ResourceQuota resources = current ? current->manifest.resources : types::ResourceQuota{};
  if (hour) resources.max_cost_per_hour_usd = *hour;
  if (day) resources.max_cost_per_day_usd = *day;
  if (month) resources.max_cost_per_month_usd = *month;
  if (tokens) resources.max_llm_tokens_per_hour = *tokens;
  // An unknown agent is turned into the same error type that a failed update gives, so the one
  // check below answers both. The explicit result type is needed because the two branches of the
  // conditional must agree.
  auto updated = current ? core->agents().update_agent_resources(*id, resources)
                         : kernel::KernelResult<void>(std::unexpected(
                               kernel::KernelError::agent_not_found(base::to_string(*id))));
  if (!updated) return routes::kernel_error_response(request, kAgentBudgetPath, updated.error());
  // Read again after the update, since the earlier snapshot still holds the old limits and saving
  // it would undo the change on disk. If the agent was removed in the meantime, nothing is written
  // and the reply is still "ok".
  if (auto fresh = core->agents().registry().agent_entry_snapshot(*id)) {
    // A failed save is logged and does not fail the request, because the new limits already apply
    // in the running kernel. The TOML is brought up to date in either case.
    if (auto saved = core->memory()->agents().save_agent(kernel::stored_form(*fresh)); !saved) {
      logger().warn("Could not save the agent's budget: " + saved.error().message);
    }
    sync_agent_toml(*core, *fresh);
  }
  return json_reply(200, Json{{"status", "ok"}, {"message", "Agent budget updated"}});
}

}  // namespace velmiros::api
