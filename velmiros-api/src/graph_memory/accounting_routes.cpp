// Read-only reports beside the graph memory API: the prompt accounting rows the usage store
// keeps per measured turn (recent list, window summary, hourly totals) and an agent's
// per-project prompt-compression profiles. These replies carry "ok" rather than the API's error
// shape, and none of them opens a memory graph or takes its lock.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graph_query.hpp"
#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/graph_memory/graph_memory_routes.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/home_dir.hpp"
#include "vesk/compression/compression_profiles.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;
using namespace graph_query;

// Converts the memory layer's error to the kernel's error type first, so the text under "error" is
// the kernel's rendering of it and not the store's.
std::string store_error_text(const memory::MemoryError& error) {
  return kernel::from_memory_error(error).text();
}

// `window_days`: 7 when absent, 0 taken as 1, refused beyond 32 bits.
std::expected<std::uint32_t, Response> window_days(const Params& params) {
  auto days = unsigned_param(params, "window_days", 7);
  if (!days) return std::unexpected(days.error());
  // The check has to come before the narrowing cast. Without it 4294967296 would be cast to 0 and
  // then raised to 1, turning a huge window silently into a single day.
  if (*days > UINT32_MAX) {
    return std::unexpected(query_rejection("number too large to fit in target type"));
  }
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(*days), 1);
}

// The reply of one store report: 200 with its result under `key` (and `extra` members), or 500
// with the error and `empty` under `key`.
template <class Fetch>
Response store_report(const std::shared_ptr<AppState>& state, std::string_view key,
                      const Json& empty, Json extra, Fetch fetch) {
  // `core` holds the kernel through its shared pointer until the reply is built, so the usage
  // store that `fetch` reads is still owned while the report runs.
  auto core = routes::kernel_of(state);
  if (!core) {
    return reply(500, {{"ok", false}, {"error", "Shutdown in progress"}, {key, empty}});
  }
  auto result = fetch(*core->usage());
  if (!result) {
    return reply(500, {{"ok", false}, {"error", store_error_text(result.error())}, {key, empty}});
  }
  extra["ok"] = true;
  // `extra` is this call's own copy, so the result is added beside whatever the caller put in.
  // Both error replies leave `extra` out, which is why a failed hourly report carries no
  // "window_days".
  extra[std::string(key)] = *result;
  return reply(200, extra);
}

// A repeated or unparsable query field is refused in plain text by the shared query helpers. A bad
// agent_id gets a JSON 400 through `refused`, with an empty "rows" so the member is there to read.
Response get_accounting_recent(const std::shared_ptr<AppState>& state, Request& request) {
  auto params = query_of(request, {"limit", "agent_id"});
  if (!params) return params.error();
  auto limit = unsigned_param(*params, "limit", 50);
  if (!limit) return limit.error();
  const auto refused = [](std::string error) {
    return reply(400, {{"ok", false}, {"error", std::move(error)}, {"rows", Json::array()}});
  };
  // Stays empty when agent_id is absent or blank, and the store is then asked without naming an
  // agent.
  std::optional<base::Uuid> agent;
  if (auto raw = params->find("agent_id");
      raw != params->end() && !text::trim_white_space(raw->second).empty()) {
    auto checked = validate_graph_agent_id(raw->second);
    if (!checked) return refused(checked.error().message);
    agent = base::parse_uuid_any_form(*checked);  // braced and URN forms fail the check above
    if (!agent) return refused("agent_id must be a UUID string");
  }
  // The cap is applied in 64 bits before the cast, so 4294967297 becomes 500 and does not wrap to
  // 1. A limit of 0 is passed on as 0.
  const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, 500));
  return store_report(state, "rows", Json::array(), Json::object(),
                      [&](const memory::UsageStore& usage) {
                        return usage.recent_prompt_accounting(clamped, agent);
                      });
}

Response get_accounting_summary(const std::shared_ptr<AppState>& state, Request& request) {
  auto params = query_of(request, {"window_days"});
  if (!params) return params.error();
  auto days = window_days(*params);
  if (!days) return days.error();
  // The summary is a single value, so a failed report answers null here where the two list reports
  // answer an empty array.
  return store_report(
      state, "summary", nullptr, Json::object(),
      [&](const memory::UsageStore& usage) { return usage.prompt_accounting_report(*days); });
}

Response get_graph_memory_hourly(const std::shared_ptr<AppState>& state, Request& request) {
  auto params = query_of(request, {"window_days"});
  if (!params) return params.error();
  auto days = window_days(*params);
  if (!days) return days.error();
  // Echoes the window in use and not the raw input: a request with window_days=0 is answered with
  // "window_days" 1, because the helper has already raised it.
  return store_report(
      state, "hourly", Json::array(), Json{{"window_days", *days}},
      [&](const memory::UsageStore& usage) { return usage.graph_memory_hourly(*days); });
}

// Builds a document value with the writer's TOML settings and turns that into JSON, so the reply
// follows the same writing rules as the document layer.
Json profiles_json(const vesk::compression::CompressionProjectProfilesFile& file) {
  return document::to_json(document::write_value(file, document::kTomlWriting));
}

// Uses no kernel, so it takes no part in the shutdown check. Once the query has been read,
// failures are answered with status 200 and "ok" false, so a caller must look at "ok". A refused
// agent id gives the profiles of an empty file, while later failures give null.
Response get_compression_project_profiles(const std::shared_ptr<AppState>&, Request& request) {
  auto params = query_of(request, {"agent_id"});
  if (!params) return params.error();
  auto raw = required(*params, "agent_id");
  if (!raw) return raw.error();
  auto agent = validate_graph_agent_id(*raw);
  if (!agent) {
    return reply(200, {{"ok", false},
                       {"error", "agent_id is required"},
                       {"path", nullptr},
                       {"profiles", profiles_json({})}});
  }
  const auto unavailable = [](const std::string& error, const Json& path) {
    return reply(200, {{"ok", false}, {"error", error}, {"path", path}, {"profiles", nullptr}});
  };
  auto home = types::velmiros_home_dir();
  if (!home) return unavailable(home.error().message, nullptr);
  auto path = vesk::compression::compression_profiles_path(*home, *agent);
  if (!path) return unavailable(path.error().message, nullptr);
  // The path is worked out separately before this load so that a load that fails can still name
  // the file in its reply.
  auto profiles = vesk::compression::load_compression_profiles(*home, *agent);
  if (!profiles) return unavailable(profiles.error().message, path->string());
  return reply(200,
               {{"ok", true}, {"path", path->string()}, {"profiles", profiles_json(*profiles)}});
}

}  // namespace

// Called at the end of register_graph_memory_routes, which puts these reports in the same table as
// the graph routes.
void register_graph_memory_report_routes(RouteTable& table) {
  table.add("GET", "/api/graph-memory/accounting/recent", get_accounting_recent);
  table.add("GET", "/api/graph-memory/accounting/summary", get_accounting_summary);
  table.add("GET", "/api/usage/graph-memory-hourly", get_graph_memory_hourly);
  table.add("GET", "/api/compression/project-profiles", get_compression_project_profiles);
}

}  // namespace velmiros::api
