// Orchestration traces and quota trees over the API: every route copies what it needs out of the
// agent table (the whole trace store, or registry entries one by one) and builds its answer from
// the copy.
#include "velmiros/api/routes/orchestration/orchestration_routes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::ordered_json;
using Entries = std::span<const types::OrchestrationTraceEntry>;

// Answers read-only queries about orchestration. The trace list, the tree and the cost start from
// a snapshot of all entries and group or filter it by trace ID; the live route fetches one
// ready-made snapshot instead. The quota tree does not use traces: it walks the agent registry
// downward from one agent. Both trees recurse with a shared `path` of ancestors, which is what
// ends the recursion when agents refer back to each other. An absent kernel is answered like
// missing data, with an empty list or a 404.
constexpr std::size_t kDefaultTraceLimit = 50;
constexpr std::size_t kMaxTraceLimit = 200;

Response only_error(unsigned status, std::string_view text) {
  return Response::json(status, Json{{"error", text}}.dump());
}

// Invalid UTF-8 in names or IDs is replaced while dumping; the default handler would throw
// instead.
Response answer(const Json& body) {
  return Response::json(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The snapshot is this function's own copy, so matching entries can be moved out of it. They keep
// their recorded order.
std::vector<types::OrchestrationTraceEntry> entries_of(const kernel::Kernel& core,
                                                       std::string_view trace_id) {
  std::vector<types::OrchestrationTraceEntry> out;
  for (auto& entry : core.agents().orchestration_trace_snapshot()) {
    if (entry.trace_id == trace_id) out.push_back(std::move(entry));
  }
  return out;
}

// "limit" as an unsigned 32-bit number, clamped to 1..200 (50 when absent); the query reader's
// refusal otherwise: a second "limit", an empty value, a character other than a digit after an
// optional "+", a value past 32 bits.
std::expected<std::size_t, Response> trace_limit(const Request& request) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(
        Response::text(400, "Failed to deserialize query string: " + std::string(why)));
  };
  std::optional<std::string> text;
  // Walks the whole query even after a match, since a later second "limit" must be refused. Other
  // names are ignored.
  for (auto& [name, value] : query_pairs(request.query().value_or(std::string_view()))) {
    if (name != "limit") continue;
    if (text) return refuse("duplicate field `limit`");
    text = std::move(value);
  }
  if (!text) return kDefaultTraceLimit;
  // A lone sign is no number, not an empty one.
  if (*text == "+") return refuse("limit: invalid digit found in string");
  auto number = query_integer(*text, false);
  if (!number) return refuse("limit: " + number.error().message);
  // Numbers that fit 63 bits come back as signed integers.
  const std::uint64_t value = number->kind() == document::Value::Kind::Unsigned
                                  ? number->as_unsigned()
                                  : static_cast<std::uint64_t>(number->as_integer());
  // Checked before the clamp, so 4294967296 is refused while 5000 quietly becomes 200 and 0
  // becomes 1.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("limit: number too large to fit in target type");
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, kMaxTraceLimit));
}

std::string id_text(const base::Uuid& id) {
  return base::to_string(id);
}

// Builds the node for `agent` and, depth first, those it delegated to. `path` holds the agents
// above it and is the same on return as on entry. An agent delegated to twice by one parent
// appears twice.
Json tree_node(const std::unordered_map<std::string, std::vector<std::string>>& children,
               const std::string& agent, const std::optional<std::string>& parent,
               std::vector<std::string>& path) {
  Json node = {{"agent_id", agent},
               {"parent_agent_id", parent ? Json(*parent) : Json(nullptr)},
               {"children", Json::array()}};
  // The repeated agent is still shown, but as a leaf: with A to B and B to A, the result is A, B,
  // A and stops there.
  if (std::ranges::find(path, agent) != path.end()) return node;  // a delegation cycle
  auto it = children.find(agent);
  if (it == children.end()) return node;
  path.push_back(agent);
  for (const auto& child : it->second) {
    node["children"].push_back(tree_node(children, child, agent, path));
  }
  path.pop_back();
  return node;
}

}  // namespace

// Makes one pass to gather a summary per trace, then sorts by latest event and cuts to the limit.
// Entries T1 at 10:00, T2 at 10:05 and T1 at 10:07 give T1 with 2 events, then T2 with 1.
nlohmann::ordered_json list_trace_summaries(Entries entries, std::size_t limit) {
  struct Summary {
    std::string trace_id;
    std::string orchestrator_id;
    base::TimePoint last{};
    std::uint64_t count = 0;
  };
  std::vector<Summary> summaries;
  // Maps a trace ID to its position in `summaries`; positions survive the vector's growth where
  // pointers would not. The sort below makes them stale, so the map must not be used after it.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& e : entries) {
    auto [it, fresh] = index.try_emplace(e.trace_id, summaries.size());
    // The first entry seen sets the orchestrator. The count starts at 0 because the shared
    // increment below also counts this entry.
    if (fresh) summaries.push_back({e.trace_id, id_text(e.orchestrator_id), e.timestamp, 0});
    Summary& s = summaries[it->second];
    s.last = std::max(s.last, e.timestamp);
    ++s.count;
  }
  // Newest first; the stable sort keeps traces with equal times in the order they were first seen.
  std::ranges::stable_sort(summaries,
                           [](const Summary& a, const Summary& b) { return a.last > b.last; });
  Json out = Json::array();
  // A limit of 0 is treated as 1, whatever the caller passes.
  for (std::size_t i = 0; i < summaries.size() && i < std::max<std::size_t>(limit, 1); ++i) {
    const Summary& s = summaries[i];
    out.push_back({{"trace_id", s.trace_id},
                   {"orchestrator_id", s.orchestrator_id},
                   {"last_event_at", types::orchestration_timestamp_text(s.last)},
                   {"event_count", s.count}});
  }
  return out;
}

// Collects who delegated to whom within one trace, then grows the tree from the orchestrator.
// Delegations that cannot be reached from that root do not appear, and a trace without delegations
// gives a lone root.
std::optional<nlohmann::ordered_json> build_trace_tree(Entries entries, std::string_view trace_id) {
  std::optional<std::string> root;
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& e : entries) {
    if (e.trace_id != trace_id) continue;
    // Set by the first entry of the trace, whatever its event type, so an empty root means that no
    // entry has this ID.
    if (!root) root = id_text(e.orchestrator_id);
    const auto& kind = e.event_type;
    // The object test must come first, because value() throws on JSON that is not an object.
    if (!kind.is_object() || kind.value("type", Json()) != "agent_delegated") continue;
    auto target = kind.find("target_agent");
    if (target == kind.end() || !target->is_string()) continue;
    children[id_text(e.agent_id)].push_back(target->get<std::string>());
  }
  if (!root) return std::nullopt;
  std::vector<std::string> path;
  return tree_node(children, *root, std::nullopt, path);
}

namespace {

// `path`: the agents above this one; an agent met again among them is left out.
std::optional<Json> quota_node(const kernel::AgentTable& agents, const base::Uuid& id,
                               std::vector<base::Uuid>& path) {
  const auto& registry = agents.registry();
  auto entry = registry.agent_entry_snapshot(id);
  // Unlike tree_node, a repeated agent gives no node at all. An agent that has left the registry
  // since its parent was copied is dropped in the same way.
  if (!entry || std::ranges::find(path, id) != path.end()) return std::nullopt;
  // The agent whose quota pays for this one's model use, possibly an ancestor. If its entry cannot
  // be read, the agent's own limits and usage are shown instead.
  const kernel::AgentId owner = registry.resolve_inherited_quota(id);
  auto billed = registry.agent_entry_snapshot(owner);
  const types::ResourceQuota& own = entry->manifest.resources;
  const types::ResourceQuota& llm = billed ? billed->manifest.resources : own;
  const kernel::AgentId& counted = billed ? owner : id;
  // Usage is read for the same agent the limits came from, so the two can be compared. For a child
  // C billed to P, the token, tool-call and cost limits and the used tokens are P's, while the
  // subagent and depth limits stay C's.
  const auto usage = agents.agent_quota(counted);
  Json quota = {
      {"max_llm_tokens_per_hour", llm.max_llm_tokens_per_hour},
      {"used_llm_tokens", usage ? usage->tokens : 0},
      {"max_tool_calls_per_minute", llm.max_tool_calls_per_minute},
      {"max_cost_per_hour_usd", llm.max_cost_per_hour_usd},
      {"inherits_parent", kernel::inherits_parent_quota(entry->manifest)},
      {"max_subagents", own.max_subagents},
      {"active_subagents", static_cast<std::uint32_t>(entry->children.size())},
      {"max_spawn_depth", own.max_spawn_depth},
      {"spawn_subtree_height", registry.spawn_subtree_height(id)},
      {"llm_token_billing_agent_id", billed && owner != id ? Json(id_text(owner)) : Json(nullptr)}};
  Json children = Json::array();
  // Pushed only around the children, so siblings do not see each other as ancestors and the caller
  // gets its path back unchanged.
  path.push_back(id);
  for (const auto& child : entry->children) {
    if (auto node = quota_node(agents, child, path)) children.push_back(std::move(*node));
  }
  path.pop_back();
  return Json{{"agent_id", id_text(id)},
              {"name", entry->name},
              {"quota", std::move(quota)},
              {"children", std::move(children)}};
}

}  // namespace

// Starts with an empty path, so no result here means that the registry has no such agent.
std::optional<nlohmann::ordered_json> quota_tree(const kernel::AgentTable& agents,
                                                 const base::Uuid& id) {
  std::vector<base::Uuid> path;
  return quota_node(agents, id, path);
}

Response get_api_orchestration_traces(const std::shared_ptr<AppState>& state, Request& request) {
  // Parsed before the kernel is looked up, so a bad limit is refused even when there is no kernel.
  auto limit = trace_limit(request);
  if (!limit) return std::move(limit.error());
  auto core = routes::kernel_of(state);
  if (!core) return answer(Json::array());
  // Held in a local because the list builder takes only a span over it.
  const auto entries = core->agents().orchestration_trace_snapshot();
  return answer(list_trace_summaries(entries, *limit));
}

Response get_api_orchestration_traces_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  const auto entries = core ? entries_of(*core, request.path_params["trace_id"])
                            : std::vector<types::OrchestrationTraceEntry>{};
  if (entries.empty()) return only_error(404, "trace not found");
  std::string body = "[";
  for (const auto& e : entries) {
    // Anything beyond the opening bracket means an entry was already written, so a comma is due.
    if (body.size() > 1) body += ',';
    types::serialize_orchestration_trace(e, body);
  }
  body += ']';
  return Response::json(200, std::move(body));
}

Response get_api_orchestration_traces_id_tree(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return only_error(404, "trace not found");
  const auto entries = core->agents().orchestration_trace_snapshot();
  auto tree = build_trace_tree(entries, request.path_params["trace_id"]);
  if (!tree) return only_error(404, "trace not found");
  return answer(*tree);
}

Response get_api_orchestration_traces_id_cost(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return only_error(404, "trace not found");
  const std::string& trace_id = request.path_params["trace_id"];
  const auto entries = core->agents().orchestration_trace_snapshot();
  // No summary is answered with a 404, the same reply an unknown trace gets from the tree route.
  auto cost = kernel::trace_cost_summary(std::span<const types::OrchestrationTraceEntry>(entries),
                                         trace_id);
  if (!cost) return only_error(404, "trace not found");
  Json by_agent = Json::array();
  for (const auto& a : cost->by_agent) {
    by_agent.push_back({{"agent_id", id_text(a.agent_id)},
                        {"tokens_in", a.tokens_in},
                        {"tokens_out", a.tokens_out},
                        {"cost_usd", a.cost_usd},
                        {"duration_ms", a.duration_ms}});
  }
  return answer({{"trace_id", trace_id},
                 {"total_tokens", cost->total_tokens},
                 {"total_cost_usd", cost->total_cost_usd},
                 {"total_duration_ms", cost->total_duration_ms},
                 {"by_agent", std::move(by_agent)}});
}

Response get_api_orchestration_traces_id_live(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  auto core = routes::kernel_of(state);
  auto snapshot = core ? core->agents().live_orchestration_snapshot(request.path_params["trace_id"])
                       : std::nullopt;
  if (!snapshot) return only_error(404, "no live snapshot for this trace");
  // The snapshot is a plain nlohmann::json rather than the ordered type `answer` takes, so it is
  // dumped here with the same UTF-8 replacement.
  return Response::json(200,
                        snapshot->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response get_api_orchestration_quota_tree_id(const std::shared_ptr<AppState>& state,
                                             Request& request) {
  // A malformed ID is a 400; a well-formed one that matches no agent, or an absent kernel, is a
  // 404.
  auto id = base::parse_uuid_any_form(request.path_params["agent_id"]);
  if (!id) return only_error(400, "invalid agent id");
  auto core = routes::kernel_of(state);
  auto tree = core ? quota_tree(core->agents(), *id) : std::nullopt;
  if (!tree) return only_error(404, "agent not found");
  return answer(*tree);
}

}  // namespace velmiros::api
