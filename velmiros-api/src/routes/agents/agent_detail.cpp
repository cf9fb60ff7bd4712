// GET /api/agents/{id}: one agent's registry state, manifest settings, identity, turn telemetry
// and, unless left out, its manifest as TOML.

#include <nlohmann/json.hpp>

#include "routes/daemon_route_helpers.hpp"

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/vesk_library/scheduled_program.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

// A request becomes one JSON object built from a snapshot of the registry entry, so the entry's
// own fields all describe the same moment. The handler resolves the id, reads the query and looks
// up the hand that runs the agent, then leaves the assembly to agent_detail_json. That function
// takes plain fields from the typed manifest and nested ones from the manifest's JSON form. Small
// helpers turn absent values into JSON null, so a key stays in the reply even when it has nothing
// to show. The manifest's TOML text is the exception: its key disappears when the query's omit
// list names it.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

constexpr std::string_view kDetailPath = "/api/agents/:id";

// Both branches are wrapped as JSON values because the conditional operator needs one common type.
nlohmann::json optional_time(const std::optional<base::TimePoint>& time) {
  return time ? nlohmann::json(api_timestamp(*time)) : nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json identity_json(const kernel::AgentEntry& entry) {
  const auto& identity = entry.identity;
  return {{"archetype", optional_value(identity.archetype)},
          {"avatar_url", optional_value(identity.avatar_url)},
          {"color", optional_value(identity.color)},
          {"emoji", optional_value(identity.emoji)},
          {"greeting_style", optional_value(identity.greeting_style)},
          {"vibe", optional_value(identity.vibe)}};
}

// The names come from the enum's own table, so a state added there is shown without a change here;
// a value missing from the table is shown as "Running".
std::string_view agent_state_display(types::AgentState state) {
  for (const auto& entry : types::EnumTraits<types::AgentState>::entries) {
    if (entry.value == state) return entry.printed;
  }
  return "Running";
}

// Splits a comma-separated list and compares each piece, trimmed, with the token. The match is
// exact and case-sensitive, so "manifest" does not match "manifest_toml".
bool omit_list_contains(const std::optional<std::string>& omit, std::string_view token) {
  // An empty token never matches, not even an empty piece such as the middle of "a,,b".
  if (!omit || token.empty()) return false;
  std::string_view rest = *omit;
  while (true) {
    auto comma = rest.find(',');
    // When no comma is left, comma is npos and substr takes everything that remains, so the last
    // piece needs no special case.
    std::string_view piece = rest.substr(0, comma);
    auto first = piece.find_first_not_of(" \t\r\n");
    auto last = piece.find_last_not_of(" \t\r\n");
    // For " manifest_toml " first is 1 and last is 13, so the 13 characters from position 1 are
    // compared. A piece of nothing but white space has no first character and is skipped.
    if (first != std::string_view::npos && piece.substr(first, last - first + 1) == token) {
      return true;
    }
    // Tested after the comparison; testing it earlier would leave out the last piece.
    if (comma == std::string_view::npos) return false;
    // A comma at the very end leaves an empty rest, which substr allows; one more pass then finds
    // nothing and returns false.
    rest = rest.substr(comma + 1);
  }
}

namespace {

// The agent's turn counters, its error rate (null before any turn) and its last turn's figures.
nlohmann::json turn_stats_json(const kernel::AgentEntry& entry) {
  // Three good turns and one failed turn give an error_rate of 0.25. The counts are converted
  // before dividing, because an integer division would cut that to 0, and the test for no turns
  // keeps the divisor from being zero.
  return {
      {"error_rate", entry.turns_ok + entry.turns_err == 0
                         ? nlohmann::json(nullptr)
                         : nlohmann::json(static_cast<double>(entry.turns_err) /
                                          static_cast<double>(entry.turns_ok + entry.turns_err))},
      {"last_error_at", optional_time(entry.last_error_at)},
      {"last_error_summary", optional_value(entry.last_error_summary)},
      {"last_fallback_note", optional_value(entry.last_fallback_note)},
      {"last_input_tokens", entry.last_input_tokens},
      {"last_latency_ms", optional_value(entry.last_latency_ms)},
      {"last_output_tokens", entry.last_output_tokens},
      {"last_success_at", optional_time(entry.last_success_at)},
      {"last_turn_at", optional_time(entry.last_turn_at)},
      {"turns_err", entry.turns_err},
      {"turns_ok", entry.turns_ok}};
}

// The fallback models in the manifest's JSON form, each with its four fields.
nlohmann::json fallback_models_json(const nlohmann::json& written) {
  // A missing list yields an empty array. Within an entry, a missing api_key_env or base_url
  // becomes null, and a missing model or provider an empty string. Each entry has to be a JSON
  // object, since value() throws on other types.
  nlohmann::json fallbacks = nlohmann::json::array();
  for (const auto& f : written.value("fallback_models", nlohmann::json::array())) {
    fallbacks.push_back({{"api_key_env", f.value("api_key_env", nlohmann::json(nullptr))},
                         {"base_url", f.value("base_url", nlohmann::json(nullptr))},
                         {"model", f.value("model", nlohmann::json(""))},
                         {"provider", f.value("provider", nlohmann::json(""))}});
  }
  return fallbacks;
}

// The manifest as the manifest writer's compact text, the same text agent.toml receives but for
// the layout of arrays; empty, with a warning, when it cannot be written.
std::string manifest_toml_text(const types::AgentManifest& manifest) {
  auto toml = types::write_agent_manifest_toml(manifest, false);
  if (toml) return std::move(*toml);
  logger().warn("Failed to serialize manifest to TOML for GET /api/agents/:id",
                {{"error", toml.error().text()}});
  // One manifest that cannot be written does not cost the client the rest of the detail. An empty
  // manifest_toml in the reply thus means the writing failed, while an absent key means it was
  // left out on request.
  return "";
}

// The summary of the hand instance that runs the agent, or null.
nlohmann::json premium_hand_json(const std::optional<hands::HandInstance>& hand) {
  if (!hand) return nullptr;
  return {{"agent_name", hand->agent_name},
          {"hand_id", hand->hand_id},
          {"instance_id", base::to_string(hand->instance_id)},
          {"status", hand->status.text()}};
}

}  // namespace

std::string agent_detail_json(const kernel::AgentEntry& entry,
                              const std::optional<hands::HandInstance>& hand,
                              bool with_manifest_toml) {
  const auto& manifest = entry.manifest;
  // The manifest's own JSON form gives the wire names of its nested records and enums.
  const nlohmann::json written = document::to_json(document::write_value(manifest));
  // The defaults matter here and below: value() on an absent key gives an empty object or array,
  // so the lookups chained onto it still work.
  const auto caps = written.value("capabilities", nlohmann::json::object());
  // written is const, and indexing a const object with a missing key is undefined, so "autonomous"
  // is indexed only after the typed manifest shows it is set. An empty mcp_servers or skills list
  // is reported with the mode "all", so a client must not take the empty list for "none".
  nlohmann::json detail = {
      {"capabilities",
       {{"network", caps.value("network", nlohmann::json::array())},
        {"tools", caps.value("tools", nlohmann::json::array())}}},
      {"created_at", api_timestamp(entry.created_at)},
      {"description", manifest.description},
      {"fallback_models", fallback_models_json(written)},
      {"id", base::to_string(entry.id)},
      {"identity", identity_json(entry)},
      {"max_iterations",
       manifest.autonomous ? written["autonomous"].value("max_iterations", nlohmann::json(nullptr))
                           : nlohmann::json(nullptr)},
      {"mcp_servers", manifest.mcp_servers},
      {"mcp_servers_mode", manifest.mcp_servers.empty() ? "all" : "allowlist"},
      {"mission_capability",
       written.value("mission", nlohmann::json::object()).value("enabled", nlohmann::json(false))},
      {"mode", kernel::agent_mode_name(entry.mode)},
      {"model", {{"model", manifest.model.model}, {"provider", manifest.model.provider}}},
      {"name", entry.name},
      {"native_planner_enabled", agent_planner_mode(manifest)},
      {"premium_hand", premium_hand_json(hand)},
      {"profile", written.value("profile", nlohmann::json(nullptr))},
      {"scheduled_vesk_host_adapter", kernel::scheduled_vesk_adapter_policy(manifest)},
      {"session_id", base::to_string(entry.session_id)},
      {"skills", manifest.skills},
      {"skills_mode", manifest.skills.empty() ? "all" : "allowlist"},
      {"state", agent_state_display(entry.state)},
      {"system_prompt", manifest.model.system_prompt},
      {"tags", manifest.tags},
      {"tool_allowlist", manifest.tool_allowlist},
      {"tool_blocklist", manifest.tool_blocklist},
      {"turn_stats", turn_stats_json(entry)}};
  // Read once, so the compiled, effective and environment fields below all come from the same
  // reading. The plain vesk_runtime_engine field is the manifest's own setting, and the effective
  // one is computed from it and these switches.
  const EngineSwitches engine = read_engine_switches();
  detail["vesk_runtime_engine"] = manifest.vesk_runtime_engine;
  detail["vesk_runtime_engine_compiled"] = engine.compiled;
  detail["vesk_runtime_engine_effective"] = engine.effective(manifest.vesk_runtime_engine);
  detail["vesk_runtime_engine_env_disabled"] = engine.env_disabled;
  detail["vesk_runtime_engine_forced_by_env"] = engine.forced_by_env;
  if (with_manifest_toml) detail["manifest_toml"] = manifest_toml_text(manifest);
  return detail.dump();
}

Response get_api_agent(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) {
    return api_error(400, request, std::string(kDetailPath), "Invalid agent ID",
                     "Agent id must be a valid UUID.", "Use GET /api/agents to list ids.");
  }
  // The state holds the kernel weakly. Locking it into a local keeps it alive until the reply is
  // built, and a kernel that is gone gives an empty entry and thus the 404. Past that test core is
  // known to be non-null, which the last statement relies on.
  auto core = state->kernel->core.lock();
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) {
    return api_error(404, request, std::string(kDetailPath), "Agent not found",
                     "No agent registered for id " + id_text + ".",
                     "Spawn an agent or pick a valid id from GET /api/agents.");
  }
  // Read only after the agent is found, so an unknown id with a bad query gets the 404. A bad
  // query is answered with plain text, not in the form of the other errors.
  auto query = read_query<AgentDetailQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  bool with_toml = !omit_list_contains(query->omit, "manifest_toml");
  // The hand is looked up after the snapshot was taken, so it can reflect a slightly later moment
  // than the entry.
  return Response::json(
      200, agent_detail_json(*entry, core->hands().registry().find_by_agent(*id), with_toml));
}

}  // namespace velmiros::api
