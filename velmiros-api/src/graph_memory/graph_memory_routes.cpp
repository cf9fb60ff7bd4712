// The graph memory API over each agent's own memory graph database and the side files beside
// it. Every change is appended to the agent's audit log; snapshots, rollback, reset and node
// deletion of one agent run one at a time under the agent's lock.
#include "velmiros/api/graph_memory/graph_memory_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph_query.hpp"
#include "node_projection.hpp"
#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/json_body.hpp"
#include "vesk/memory/graph_maintenance.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/procedure_artifact.hpp"

namespace velmiros::api {

namespace fs = std::filesystem;
namespace vm = vesk::memory;
using Json = nlohmann::json;

namespace graph_query {

// Serialises compactly. The replace handler matters because nlohmann's default throws on a string
// that is not valid UTF-8, and stored text could then turn a reply into an exception; here the bad
// bytes become replacement characters.
Response reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Query refusals are plain text, unlike the JSON errors that failure() builds, so a 400 from these
// routes can have either shape depending on which check stopped the request.
Response query_rejection(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

// A query component with "+" as a blank and %XX escapes decoded; invalid escapes stay.
std::string percent_decoded(std::string_view text) {
  // "%41" at position 0 passes the length test since 0 + 2 < 3 and becomes "A", and "100%25"
  // becomes "100%". A cut-off "a%2" fails the test and is copied as it stands. Two hex digits give
  // at most 255, which fits one byte.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The query string's parameters, refusing a key of the record given twice.
std::expected<std::map<std::string, std::string, std::less<>>, Response> query_of(
    const Request& request, std::initializer_list<std::string_view> record_keys) {
  std::map<std::string, std::string, std::less<>> out;
  auto query = request.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    // The npos case must be handled apart: npos + 1 wraps to 0, so substr would hand back the same
    // text again and the loop would not end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = percent_decoded(pair.substr(0, eq));
    // The comparison uses the decoded key, so "agent%5Fid" counts as "agent_id". Names outside the
    // list are dropped before the duplicate check, so repeating an unknown field is no error. An
    // empty list turns the filter off and keeps every name.
    if (record_keys.size() != 0 && std::ranges::find(record_keys, key) == record_keys.end()) {
      continue;
    }
    // A field without "=" is kept with an empty value. "limit" on its own is therefore present,
    // and the number parser refuses it where an absent limit would get its default.
    const auto value =
        eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
    if (!out.emplace(key, value).second) {
      return std::unexpected(query_rejection("duplicate field `" + key + "`"));
    }
  }
  return out;
}

using Params = std::map<std::string, std::string, std::less<>>;

// Checks presence only: an empty value passes, and the caller has to deal with it, as
// validate_graph_agent_id does for agent_id.
std::expected<std::string, Response> required(const Params& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) {
    return std::unexpected(query_rejection("missing field `" + std::string(key) + "`"));
  }
  return it->second;
}

// The fallback applies only when the key is absent. A leading "+" is accepted, but in a query it
// must be sent as %2B: "limit=+5" decodes to a blank and a 5, and the blank is refused as a digit.
std::expected<std::uint64_t, Response> unsigned_param(const Params& params, std::string_view key,
                                                      std::uint64_t fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  if (text.empty())
    return std::unexpected(query_rejection("cannot parse integer from empty string"));
  for (char c : text) {
    // Overflow is tested before multiplying, since afterwards the value would already have
    // wrapped. At 1844674407370955161 a next digit of 5 is allowed and gives UINT64_MAX exactly,
    // while a 6 is refused because (UINT64_MAX - 6) / 10 is one smaller.
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
      return std::unexpected(query_rejection("invalid digit found in string"));
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace graph_query

namespace {

using namespace graph_query;

// Snapshots kept per agent; the oldest beyond this are removed after each new one.
constexpr std::size_t kSnapshotsKept = 50;

// The JSON error shape of the handlers below. Refusals made while reading the query or the body do
// not pass through here.
Response failure(unsigned status, std::string_view error) {
  return reply(status, {{"ok", false}, {"error", std::string(error)}});
}

// Takes the sign off and lets unsigned_param parse the digits under a throwaway key, so both
// parsers share the same digit and overflow rules. The range of the signed type is checked
// afterwards.
std::expected<std::int64_t, Response> signed_param(const Params& params, std::string_view key,
                                                   std::int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::string_view text = it->second;
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  Params one{{"v", std::string(text)}};
  auto magnitude = unsigned_param(one, "v", 0);
  if (!magnitude) return std::unexpected(magnitude.error());
  // A negative number may be one larger in magnitude: 9223372036854775808 is accepted after "-"
  // and refused without it.
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1u : 0u)) {
    return std::unexpected(query_rejection("number too large to fit in target type"));
  }
  // Subtracting 1 before the cast keeps the lowest value in range. For magnitude
  // 9223372036854775808 the cast yields INT64_MAX, which is negated and lowered by 1 to reach
  // INT64_MIN; casting first and negating would overflow. For "-0" the subtraction wraps, the cast
  // gives -1, and -(-1) - 1 is 0 again.
  return negative ? -static_cast<std::int64_t>(*magnitude - 1) - 1
                  : static_cast<std::int64_t>(*magnitude);
}

// Absent means false, but a value that is present must be exactly "true" or "false"; "1", "True"
// and an empty value are refused.
std::expected<bool, Response> bool_param(const Params& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return false;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::unexpected(query_rejection("provided string was not `true` or `false`"));
}

std::shared_ptr<kernel::Kernel> core_of(const std::shared_ptr<AppState>& state) {
  return routes::kernel_of(state);
}

fs::path db_file(const fs::path& home, std::string_view agent) {
  return vm::graph_database_path(home, agent);
}

// The graph routes create nothing for an agent the kernel does not know.
bool agent_registered(kernel::Kernel& core, std::string_view agent) {
  // An id can pass validate_graph_agent_id without being a UUID. Such an id fails the parse here
  // and counts as unregistered. Handlers that may create folders or a graph call this before they
  // do.
  auto id = base::parse_uuid(agent);
  return id && core.agents().registry().agent_entry_snapshot(*id).has_value();
}

// A request never needs the exclusive lock that changing the journal mode takes: the file is
// opened as it is.
vm::StoreResult<vm::GraphMemoryStore> open_graph_memory_db(const fs::path& path) {
  return vm::GraphMemoryStore::open_as_is(path);
}

// Starts each kind at 0 so a client finds the same members for an empty graph as for a full one.
Json graph_node_counts_empty() {
  return {{"episode", 0},       {"semantic", 0},   {"procedural", 0}, {"persona", 0},
          {"runtime_state", 0}, {"trajectory", 0}, {"failure", 0},    {"total", 0}};
}

Json graph_node_counts(vm::GraphMemoryStore& store) {
  Json counts = graph_node_counts_empty();
  std::int64_t total = 0;
  for (const auto& [kind, count] : vm::count_nodes_by_kind(store)) {
    // Overwrites the zero of a listed kind, or adds a member for a kind that is not listed. The
    // total sums both sorts, so it can exceed the sum of the seven listed kinds.
    counts[kind] = count;
    total += count;
  }
  counts["total"] = total;
  return counts;
}

// The API's changes of facts and nodes go through the store the agent's own writer keeps open
// for its turns (AgentGraphMemoryWriter::write_now): they wait for the turns', passes' and
// inbox's writes in turn, and the turns' graph index reads only the rows they changed, where a
// commit of a connection of the route's own made it read the whole graph. A change that cannot
// have the graph within the writer's wait, like one that cannot have the agent's lock below,
// is answered 503 with this text.
constexpr std::string_view kGraphMemoryBusy = "graph memory is busy";

// One process-wide lock per agent id, handed out in arrival order.
std::shared_ptr<base::FifoMutex> agent_lock(const std::string& agent) {
  // This mutex guards only the map and is released on return, before anyone waits for the agent's
  // own lock. A long wait for one agent therefore does not stop requests for other agents from
  // finding theirs.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<base::FifoMutex>> locks;
  std::lock_guard guard(mutex);
  auto& lock = locks[agent];
  if (!lock) lock = std::make_shared<base::FifoMutex>();
  return lock;
}

// The agent's lock held for one change; the map keeps every lock for the process's life.
std::expected<base::FifoMutex::Guard, Response> hold_agent(const std::string& agent) {
  // The pointer returned by agent_lock is a temporary that dies after this line. The guard stays
  // valid because the map still owns the mutex, so entries must not be erased from that map. The
  // caller keeps the returned guard in a local until its handler returns, which is what makes the
  // change exclusive.
  auto held = agent_lock(agent)->lock(std::chrono::minutes(5));
  if (!held) return std::unexpected(failure(503, std::string(kGraphMemoryBusy)));
  return std::move(*held);
}

// Keeps the newest snapshots of the agent and removes the rest.
void prune_snapshots(const fs::path& folder) {
  // Callers hold the agent's lock, so two prunes of one folder do not overlap. Errors are
  // collected in `ec` and not reported: a missing folder lists nothing, and a file that cannot be
  // removed remains for a later prune.
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".db") continue;
    files.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (files.size() <= kSnapshotsKept) return;
  // Orders by the file's write time, newest first, and not by the time in its name. With 52
  // snapshots the entries at index 50 and 51, the two oldest, are removed.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kSnapshotsKept; i < files.size(); ++i) fs::remove(files[i].second, ec);
}

// The time prefix of snapshot file names. A clock set before 1970 gives "0", so the name never
// begins with a minus sign.
std::string millis_text() {
  return std::to_string(std::max<std::int64_t>(base::now_unix_millis(), 0));
}

using graph_view::build_node_view;
using graph_view::finite_or_null;

// The match is exact and case-sensitive. A stored kind outside the set is shown as "semantic", so
// views built on this can label more nodes semantic than graph_node_counts reports, which uses the
// stored kinds.
std::string normalised_kind(std::string_view type) {
  static const std::set<std::string, std::less<>> kept{
      "episode", "semantic", "procedural", "persona", "runtime_state", "trajectory", "failure"};
  return kept.contains(type) ? std::string(type) : "semantic";
}

// Reduces stored labels to five: caused, follows, learned_from, delegated_to and related.
// Different stored labels can therefore come out equal, which graph_edges relies on when it merges
// edges.
std::string normalised_rel(std::string_view label) {
  if (label == "caused" || label == "caused_by") return "caused";
  if (label == "follows" || label == "learned_from" || label == "delegated_to")
    return std::string(label);
  return "related";
}

// One stored row after parsing. `type` is the kind text from the row, while `node` comes from the
// payload; the view's kind is taken from the row's text and its label from the payload.
struct LoadedNode {
  std::string id;
  std::string type;
  vm::VeskMemoryNode node;
  std::int64_t timestamp = 0;
};

std::optional<vm::VeskMemoryNode> parse_graph_node_payload(const std::string& payload) {
  // Nesting is measured on the raw text before the node is read, so a payload more than 48 levels
  // deep is dropped before a recursive read of it begins. Callers see the same empty result as for
  // a payload that does not parse.
  if (json_max_nesting_depth(payload) > 48) return std::nullopt;
  auto node = vm::memory_node_from_stored_json(payload);
  if (!node) return std::nullopt;
  return std::move(*node);
}

using StoredEdge = std::array<std::string, 3>;  // from, to, label

// The nodes read from one graph database, with their ids and labels for the edges' peers.
struct GraphNodes {
  std::vector<LoadedNode> nodes;
  std::set<std::string> ids;
  std::map<std::string, std::string> labels;

  // Adds the node of a stored row; a payload that does not read is left out.
  void take(vm::StoredNodeRow& row) {
    auto payload = parse_graph_node_payload(row.payload);
    if (!payload) return;
    // From here on only `loaded` may be used, as the row's strings have been moved out. The label
    // and id are recorded before the last line moves `loaded` into `nodes`, because its id can no
    // longer be relied on after that.
    LoadedNode loaded{std::move(row.id), std::move(row.kind), std::move(*payload), row.timestamp};
    labels[loaded.id] = build_node_view(loaded.node).label;
    ids.insert(loaded.id);
    nodes.push_back(std::move(loaded));
  }
};

// The newest nodes since the cutoff, at most `limit` (1 to 2000); false when the query cannot
// be prepared.
bool load_recent_nodes(vm::GraphMemoryStore& store, std::int64_t cutoff, std::uint64_t limit,
                       GraphNodes& graph) {
  // The limit is applied to rows, before payloads are parsed, so a graph with unreadable payloads
  // returns fewer nodes than asked for. A limit of 0 reads one row and 5000 reads at most 2000.
  auto rows = vm::recent_node_rows(
      store, cutoff, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 2000)));
  if (!rows) return false;
  for (auto& row : *rows) graph.take(row);
  return true;
}

// Reads the whole edge table once. The same list then serves to find neighbours and to build the
// reply's edges, so both steps see the same edges.
std::vector<StoredEdge> stored_edges(vm::GraphMemoryStore& store) {
  std::vector<StoredEdge> stored;
  for (auto& edge : vm::edge_rows(store)) {
    stored.push_back({std::move(edge.from_id), std::move(edge.to_id), std::move(edge.label)});
  }
  return stored;
}

// Adds the wanted nodes not read yet, of the first 240 wanted.
void fetch_nodes(vm::GraphMemoryStore& store, const std::vector<std::string>& wanted,
                 GraphNodes& graph) {
  std::vector<std::string> missing;
  // The cap counts places in `wanted`, not nodes fetched, so an entry already read uses up one of
  // the 240. With 300 wanted, the last 60 are not looked at.
  for (std::size_t i = 0; i < wanted.size() && i < 240; ++i) {
    if (!graph.ids.contains(wanted[i])) missing.push_back(wanted[i]);
  }
  for (auto& row : vm::node_rows_of(store, missing)) graph.take(row);
}

// The peers one edge away from the nodes read, at most 240.
std::vector<std::string> one_hop_peers(const std::vector<StoredEdge>& stored,
                                       const GraphNodes& graph) {
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  const auto& ids = graph.ids;
  for (const auto& [from, to, label] : stored) {
    if (candidates.size() >= 240) break;
    // `ids` does not change during the loop, so the walk goes exactly one edge far. With A read
    // and edges A to B, B to C and A to B again, the result is B alone: C has no end among the
    // nodes read, and `seen` drops the second B. Edges are followed in both directions.
    if (ids.contains(from) && !ids.contains(to) && seen.insert(to).second)
      candidates.push_back(to);
    else if (ids.contains(to) && !ids.contains(from) && seen.insert(from).second)
      candidates.push_back(from);
  }
  return candidates;
}

// Only semantic nodes name a source episode. Other kinds, and facts whose id is blank, give an
// empty string, which callers take to mean none.
std::string source_episode(const LoadedNode& n) {
  const auto* fact = std::get_if<vm::SemanticNode>(&n.node.node_type);
  return fact ? std::string(text::trim_white_space(fact->source_episode_id)) : std::string();
}

// The source episodes of the facts read that are not read yet.
std::vector<std::string> missing_source_episodes(const GraphNodes& graph) {
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& n : graph.nodes) {
    auto episode = source_episode(n);
    // `seen` keeps an episode shared by many facts from being listed more than once, which would
    // use up places under the cap in fetch_nodes.
    if (!episode.empty() && !graph.ids.contains(episode) && seen.insert(episode).second)
      wanted.push_back(episode);
  }
  return wanted;
}

// The stored edges between nodes read, and (with provenance) each fact's edge to its source
// episode, inferred unless an edge is stored too.
Json graph_edges(const std::vector<StoredEdge>& stored, const GraphNodes& graph, bool provenance) {
  Json edges = Json::array();
  // Maps each source, target and label to the edge's index in `edges`. An index is kept and not a
  // reference because push_back may move the array's elements.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> pushed;
  const auto push = [&](const std::string& source, const std::string& target,
                        const std::string& rel, bool inferred) {
    auto key = std::make_tuple(source, target, rel);
    // Stored labels that normalise alike collapse here: two edges from A to B with different
    // unlisted labels both become "related", and only the first is added.
    if (auto it = pushed.find(key); it != pushed.end()) {
      if (!inferred) edges[it->second].erase("inferred");
      return;
    }
    Json edge = {{"source", source}, {"target", target}, {"rel", rel}};
    if (inferred) edge["inferred"] = true;
    pushed[key] = edges.size();
    edges.push_back(std::move(edge));
  };
  const auto& ids = graph.ids;
  if (!ids.empty()) {
    for (const auto& [from, to, label] : stored) {
      // Both ends must have been read, or the reply would contain an edge to a node missing from
      // its "nodes" list.
      if (ids.contains(from) && ids.contains(to)) push(from, to, normalised_rel(label), false);
    }
  }
  if (provenance) {
    for (const auto& n : graph.nodes) {
      auto episode = source_episode(n);
      if (!episode.empty() && ids.contains(episode)) push(n.id, episode, "source_episode", true);
    }
  }
  return edges;
}

// One node as the graph view shows it, with its explanation and the edges that touch it.
Json node_dto(const LoadedNode& n, const Json& edges, std::map<std::string, std::string>& labels) {
  // `edges` must be complete by now, because the relations are collected by scanning the whole
  // array for this node. The work grows with nodes times edges, which the limits on nodes read
  // help to bound.
  const auto view = build_node_view(n.node);
  const auto kind = normalised_kind(n.type);
  std::vector<Json> relations;
  for (const auto& edge : edges) {
    const auto& source = edge["source"].get_ref<const std::string&>();
    const auto& target = edge["target"].get_ref<const std::string&>();
    // An edge from a node to itself takes this branch only and is listed once, as "out". Labels
    // are tested with contains() first because operator[] on the map would insert an empty entry
    // for an unknown peer.
    if (source == n.id) {
      relations.push_back({{"direction", "out"},
                           {"peer_id", target},
                           {"peer_label", labels.contains(target) ? labels[target] : ""},
                           {"rel", edge["rel"]}});
    } else if (target == n.id) {
      relations.push_back({{"direction", "in"},
                           {"peer_id", source},
                           {"peer_label", labels.contains(source) ? labels[source] : ""},
                           {"rel", edge["rel"]}});
    }
  }
  Json dto = {{"id", n.id},
              {"kind", kind},
              {"label", view.label},
              {"created_at", n.timestamp},
              {"meta", view.meta},
              {"explain", graph_view::build_node_explain(n.node.node_type, kind, relations)}};
  // These members are left out altogether when the view has no value for them, so a client must
  // treat them as optional.
  if (view.vitals_gate) dto["vitals_gate"] = *view.vitals_gate;
  if (view.vitals_phase) dto["vitals_phase"] = *view.vitals_phase;
  if (view.vitals_trust) dto["vitals_trust"] = finite_or_null(*view.vitals_trust);
  if (view.strength) dto["strength"] = finite_or_null(*view.strength);
  return dto;
}

// The start of a window reaching `since_seconds` back from now; a window past the clock's range
// starts at its end.
std::int64_t window_start(std::int64_t since_seconds) {
  std::int64_t start = 0;
  // With a clock at 1700000000 and a window of 3600 the start is 1699996400. A negative window
  // puts the start in the future. The builtin reports overflow without the undefined behaviour of
  // a plain signed subtraction, as when INT64_MIN is subtracted from a positive clock.
  if (__builtin_sub_overflow(base::now_unix_seconds(), since_seconds, &start)) {
    return since_seconds < 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
  }
  return start;
}

// The graph of a database as {"edges": [...], "nodes": [...]}; empty when it cannot be read.
std::string graph_db_load(const fs::path& path, std::uint64_t limit, std::int64_t since_seconds,
                          bool one_hop, bool provenance) {
  const std::string empty = R"({"edges":[],"nodes":[]})";
  std::error_code ec;
  // A read must not leave a new database behind for an agent that has none. The existence check
  // handles the usual case, and CreateFile::No asks the same of the open should the file vanish in
  // between.
  if (!fs::exists(path, ec)) return empty;
  auto db = vm::GraphMemoryStore::open_as_is(path, vm::GraphMemoryStore::CreateFile::No);
  if (!db) return empty;
  GraphNodes graph;
  if (!load_recent_nodes(*db, window_start(since_seconds), limit, graph)) {
    return empty;
  }
  const std::vector<StoredEdge> stored = stored_edges(*db);
  // Neighbours come before source episodes, so facts pulled in here also get their episodes
  // fetched on the next line. Both must finish before graph_edges, which keeps only edges between
  // nodes already read, and the edges must be done before node_dto collects relations from them.
  if (one_hop && !graph.ids.empty()) fetch_nodes(*db, one_hop_peers(stored, graph), graph);
  if (provenance) fetch_nodes(*db, missing_source_episodes(graph), graph);
  Json edges = graph_edges(stored, graph, provenance);
  Json out_nodes = Json::array();
  for (const auto& n : graph.nodes) out_nodes.push_back(node_dto(n, edges, graph.labels));
  Json result = {{"edges", std::move(edges)}, {"nodes", std::move(out_nodes)}};
  return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response json_text(std::string body) {
  return Response::json(200, std::move(body));
}

const base::Logger& graph_memory_log() {
  static const base::Logger instance("velmiros_api::graph_memory");
  return instance;
}

// Runs a load that walks its rows recursively on a thread of its own with a large stack, named
// `name`; whatever stops that thread, the answer is `fallback`, with a warning that names it.
std::string load_on_large_stack(std::string_view name, std::string_view fallback,
                                std::move_only_function<std::string()> load) {
  // The load writes into this string from the other thread. It is returned only if the run
  // succeeded, so a half-built body is not sent.
  std::string body;
  auto ran = run_on_large_stack(name, [&] { body = load(); });
  // Only a failure to start the thread carries a system error number worth printing. Any other
  // failure is logged as the thread having stopped, and both answer with the fallback.
  if (!ran && ran.error().kind == LargeStackFailure::Kind::ThreadSpawn) {
    graph_memory_log().warn(std::string(name) + ": failed to spawn oversized-stack thread",
                            {{"error", std::strerror(ran.error().error)}});
    return std::string(fallback);
  }
  if (!ran) {
    graph_memory_log().warn(std::string(name) + ": oversized-stack thread panicked");
    return std::string(fallback);
  }
  return body;
}

// The load walks parsed payloads recursively; whatever stops its thread, the reply is an empty
// graph.
std::string graph_db_load_on_large_stack(const fs::path& path, std::uint64_t limit,
                                         std::int64_t since_seconds, bool one_hop,
                                         bool provenance) {
  return load_on_large_stack("graph-db-load", R"({"nodes":[],"edges":[]})", [&] {
    return graph_db_load(path, limit, since_seconds, one_hop, provenance);
  });
}

// The options of a graph read: limit, window and edge mode.
struct GraphOptions {
  std::uint64_t limit = 200;
  // 90 days of 86400 seconds, the same default as graph_options passes for an absent
  // "since_seconds".
  std::int64_t since_seconds = 7'776'000;
  bool one_hop = false;
  bool provenance = false;
};

// The options as the query extractor reads them: a value that does not parse is refused
// before the agent id is looked at.
std::expected<GraphOptions, Response> graph_options(const Params& params) {
  // The first value that does not parse ends the read, and its refusal is returned unchanged. The
  // limit is kept unclamped here; load_recent_nodes applies the range.
  auto limit = unsigned_param(params, "limit", 200);
  if (!limit) return std::unexpected(limit.error());
  auto since = signed_param(params, "since_seconds", 7'776'000);
  if (!since) return std::unexpected(since.error());
  auto one_hop = bool_param(params, "ego_expand_1hop");
  if (!one_hop) return std::unexpected(one_hop.error());
  auto provenance = bool_param(params, "synthetic_provenance");
  if (!provenance) return std::unexpected(provenance.error());
  GraphOptions options{*limit, *since, *one_hop, *provenance};
  // "augmented", in any letter case and with blanks around it, switches both expansions on even if
  // the separate flags were sent as false. Another edge_mode is ignored, not refused.
  if (auto mode = params.find("edge_mode");
      mode != params.end() &&
      text::to_ascii_lower(text::trim_white_space(mode->second)) == "augmented") {
    options.one_hop = options.provenance = true;
  }
  return options;
}

Response graph_reply(const fs::path& path, const GraphOptions& options) {
  return json_text(graph_db_load_on_large_stack(path, options.limit, options.since_seconds,
                                                options.one_hop, options.provenance));
}

// ---- handlers ------------------------------------------------------------------------------

// The query or body of a request with the agent id it names, as the extractor reads them.
template <class T>
struct Started {
  T fields;
  // The id as the client sent it, not yet checked. Handlers must put it through
  // validate_graph_agent_id before making a path from it.
  std::string raw_agent;
};

// Gives only query errors: a repeated field or a missing agent_id. An empty or malformed id still
// passes, so each handler can choose between an error and an empty result for it.
std::expected<Started<Params>, Response> query_start(
    const Request& request, std::initializer_list<std::string_view> record_keys = {}) {
  auto params = query_of(request, record_keys);
  if (!params) return std::unexpected(params.error());
  auto raw = required(*params, "agent_id");
  if (!raw) return std::unexpected(raw.error());
  return Started<Params>{std::move(*params), std::move(*raw)};
}

// The body read whole into its record, or the extractor's plain-text refusal.
template <class T>
std::expected<T, Response> record_body(const Request& request) {
  // The reader sees the content type as well as the body and supplies both the status and the text
  // of a refusal, so a handler returns the error as it is.
  auto record = types::read_json_body<T>(request.headers.first("content-type"), request.body);
  if (!record) return std::unexpected(Response::text(record.error().status, record.error().text));
  return std::move(*record);
}

// What a handler needs from the running server. Holding the shared pointer keeps the kernel alive
// until the handler returns, even if shutdown begins meanwhile; the home folder is a copy.
struct Scoped {
  std::shared_ptr<kernel::Kernel> core;
  fs::path home;
};

std::expected<Scoped, Response> scoped(const std::shared_ptr<AppState>& state) {
  auto core = core_of(state);
  // Handlers call this after reading their query or body, so a malformed request is refused as
  // such even during shutdown.
  if (!core) return std::unexpected(failure(503, "Shutdown in progress"));
  return Scoped{core, core->config().home_dir};
}

// The order of checks decides the answer: a bad option is a 400, a kernel that is gone a 503, and
// only then is the agent id looked at. An id that does not pass gives an empty graph with status
// 200, the same reply as for an agent with no database.
Response get_graph(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "limit", "since_seconds", "edge_mode",
                                     "ego_expand_1hop", "synthetic_provenance"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto options = graph_options(params);
  if (!options) return options.error();
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return json_text(R"({"edges":[],"nodes":[]})");
  return graph_reply(db_file(s->home, *agent), *options);
}

Response get_audit(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "limit"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto limit = unsigned_param(params, "limit", 100);
  if (!limit) return limit.error();
  auto s = scoped(state);
  if (!s) return s.error();
  Json entries = Json::array();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return reply(200, {{"entries", entries}});
  std::ifstream in(graph_memory_audit_file(s->home, *agent), std::ios::binary);
  std::string textual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream in a failed state, so an agent with no audit
  // log yet gets an empty list here.
  if (!in.good() && !in.eof()) return reply(200, {{"entries", entries}});
  // The check covers the whole file, so the lines taken from it below are valid UTF-8 and can be
  // put in a reply as they are.
  if (!text::is_valid_utf8(textual)) return reply(200, {{"entries", entries}});
  const auto max = std::clamp<std::uint64_t>(*limit, 1, 500);
  std::vector<std::string_view> lines;
  std::string_view rest = textual;
  while (!rest.empty()) {
    // The lines are views into `textual`, which must outlive them. A final newline leaves `rest`
    // empty and ends the loop, so "a\nb\n" yields two lines and no empty third.
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Lines are appended in time order, so walking backwards gives the newest first and lets the
  // loop stop once enough are found. Lines nested too deeply or not valid JSON are skipped without
  // counting towards the limit, so one damaged line does not hide older ones.
  for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < max; ++it) {
    if (json_max_nesting_depth(*it) > 48) continue;
    auto parsed = base::parse_json_or_discarded(*it);
    if (!parsed.is_discarded()) entries.push_back(std::move(parsed));
  }
  return reply(200, {{"entries", entries}});
}

Response get_fleet_node_counts(const std::shared_ptr<AppState>& state, Request&) {
  auto s = scoped(state);
  if (!s) return s.error();
  static constexpr std::string_view kKinds[] = {"episode", "semantic",      "procedural",
                                                "persona", "runtime_state", "trajectory",
                                                "failure", "other"};
  std::map<std::string, std::uint64_t> by_kind;
  // Each kind starts at 0 so the reply lists all eight, "other" included, even when no agent has a
  // graph.
  for (std::string_view kind : kKinds) by_kind[std::string(kind)] = 0;
  std::uint64_t opened = 0, missing = 0;
  const auto agents = s->core->agents().registry().summaries();
  for (const auto& entry : *agents) {
    const fs::path path = db_file(s->home, base::to_string(entry.id));
    std::error_code ec;
    // A missing file is counted without being opened. A file that exists but cannot be opened
    // joins neither count, so 10 registered, 7 opened and 2 missing means that one database could
    // not be opened.
    if (!fs::exists(fs::status(path, ec))) {
      ++missing;
      continue;
    }
    auto db = open_graph_memory_db(path);
    if (!db) continue;
    ++opened;
    const Json counts = graph_node_counts(*db);
    for (const auto& [key, value] : counts.items()) {
      // The per-agent total has to be skipped: it is not one of the named kinds, so it would land
      // in "other" and count each node twice.
      if (key == "total") continue;
      const bool named = std::ranges::find(kKinds, key) != std::end(kKinds);
      const std::uint64_t count = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                  : value.is_number_integer() && value.get<std::int64_t>() > 0
                                      ? static_cast<std::uint64_t>(value.get<std::int64_t>())
                                      : 0;
      // Kinds outside the list are pooled under "other". The comparison against the maximum minus
      // the sum is made before adding, so the sum stays at the maximum where it would otherwise
      // wrap to a small number.
      auto& sum = by_kind[named ? key : std::string("other")];
      sum = count > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + count;
    }
  }
  // Summed over the finished kinds, "other" included, so the total agrees with the figures shown
  // beside it unless it reaches the maximum.
  std::uint64_t total = 0;
  for (const auto& [kind, count] : by_kind) {
    total = count > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + count;
  }
  Json kinds = Json::object();
  for (const auto& [kind, count] : by_kind) kinds[kind] = count;
  kinds["total"] = total;
  return reply(200, {{"agents_registered", agents->size()},
                     {"agents_with_db_opened", opened},
                     {"agents_missing_db", missing},
                     {"by_kind", kinds},
                     {"method", "sqlite_count_all_rows_per_agent"}});
}

constexpr std::string_view kNoTrajectories = R"({"trajectories":[]})";

// The reply body of one agent's trajectories; the empty list when the store cannot be opened
// or read. A missing database is created with the schema when the agent's folder exists.
std::string load_trajectories_json(const fs::path& db_path, const std::string& agent_id,
                                   std::optional<std::int64_t> since_recorded_at,
                                   std::uint64_t limit) {
  std::error_code ec;
  // Only the folder has to exist, since the open below may create the file. Without this check a
  // request naming an unknown agent would go on to the creating open.
  if (!fs::exists(db_path.parent_path(), ec)) return std::string(kNoTrajectories);
  auto store = vm::GraphMemoryStore::open(db_path);
  if (!store) return std::string(kNoTrajectories);
  auto rows = vm::list_trajectories(*store, agent_id, since_recorded_at, limit);
  if (!rows) return std::string(kNoTrajectories);
  const Json body = {{"trajectories", vm::trajectory_rows_to_json_value(*rows)}};
  try {
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(kNoTrajectories);
  }
}

// Rows are decoded and the reply encoded recursively (steps, frame variables), so the load runs
// on a thread of its own with a large stack rather than on the worker's.
std::string run_trajectories_load_thread(const fs::path& db_path, const std::string& agent_id,
                                         std::optional<std::int64_t> since_recorded_at,
                                         std::uint64_t limit) {
  return load_on_large_stack("trajectories-load", kNoTrajectories, [&] {
    return load_trajectories_json(db_path, agent_id, since_recorded_at, limit);
  });
}

// Query errors are refused, but an agent id that does not pass gets the same empty list as an
// agent without trajectories.
Response get_trajectories(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "limit", "since_recorded_at"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto limit = unsigned_param(params, "limit", 100);
  if (!limit) return limit.error();
  // Stays empty when the field is absent, so the store can tell "no lower bound" from an explicit
  // 0. The fallback given to signed_param is not used, because the key is known to be present.
  std::optional<std::int64_t> since;
  if (params.contains("since_recorded_at")) {
    auto value = signed_param(params, "since_recorded_at", 0);
    if (!value) return value.error();
    since = *value;
  }
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return json_text(std::string(kNoTrajectories));
  return json_text(run_trajectories_load_thread(db_file(s->home, *agent), *agent, since, *limit));
}

Response get_snapshots(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto s = scoped(state);
  if (!s) return s.error();
  Json list = Json::array();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return reply(200, {{"snapshots", list}});
  std::error_code ec;
  std::vector<Json> found;
  for (const auto& entry :
       fs::directory_iterator(graph_memory_snapshots_dir(s->home, *agent), ec)) {
    const auto name = entry.path().filename().string();
    // The extension test leaves out side files: "x.db-wal" has the extension ".db-wal". Names that
    // are not valid UTF-8 are skipped because the id goes out as JSON and has to come back
    // unchanged in a later request.
    if (entry.path().extension() != ".db" || !text::is_valid_utf8(name)) continue;
    // "created_ms" is the file's last write time, not the time in its name. The file clock may
    // count from another epoch than Unix time, so it is converted with to_sys before milliseconds
    // are taken, and a time before 1970 is shown as 0.
    const auto modified = entry.last_write_time(ec);
    const auto created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                .count();
    found.push_back({{"created_ms", std::max<std::int64_t>(created_ms, 0)},
                     {"id", name},
                     {"size_bytes", entry.file_size(ec)}});
  }
  // Newest first, as prune_snapshots orders them, so the end of this list holds the next ones to
  // be removed. Snapshots with equal times keep the order in which the folder listed them.
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    return a["created_ms"].get<std::int64_t>() > b["created_ms"].get<std::int64_t>();
  });
  for (auto& item : found) list.push_back(std::move(item));
  return reply(200, {{"snapshots", list}});
}

// Shows a snapshot through the same loader as the live graph. The window still counts back from
// now, not from when the snapshot was taken, so an old snapshot can look empty unless
// since_seconds is made large enough.
Response get_snapshot_graph(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "snapshot_id", "limit", "since_seconds",
                                     "edge_mode", "ego_expand_1hop", "synthetic_provenance"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto raw_snapshot = required(params, "snapshot_id");
  if (!raw_snapshot) return raw_snapshot.error();
  auto options = graph_options(params);
  if (!options) return options.error();
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  auto snapshot = validate_snapshot_id(*raw_snapshot);
  // Both ids must pass before they are joined into a path on the next line.
  if (!agent || !snapshot) return json_text(R"({"edges":[],"nodes":[]})");
  return graph_reply(graph_memory_snapshots_dir(s->home, *agent) / *snapshot, *options);
}

void audit(const fs::path& home, const std::string& agent, std::string_view action,
           const Json& detail) {
  // The audit file is a trail only; the change itself has been made.
  (void)append_graph_memory_audit(home, agent, action,
                                  detail.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Copies the live graph under the agent's lock, so a rollback or reset from this API cannot
// replace the file while it is copied. The new file is pruned with the rest, and the audit entry
// is written only after the copy has succeeded.
Response post_snapshot(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemorySnapshotRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto& label = body->label;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  if (!fs::exists(live, ec)) return failure(404, "graph memory db not found");
  auto held = hold_agent(*agent);
  if (!held) return held.error();
  const auto folder = graph_memory_snapshots_dir(s->home, *agent);
  fs::create_directories(folder, ec);
  if (ec) return failure(500, "create snapshots dir: " + ec.message());
  // An absent label becomes "manual", whereas one that loses all its characters becomes
  // "snapshot". For example "before upgrade!" gives a name such as
  // "1700000000000__beforeupgrade.db".
  const auto clean = sanitize_snapshot_label(label.value_or("manual"));
  const auto id = millis_text() + "__" + clean + ".db";
  if (auto made = vm::copy_graph_file(live, folder / id); !made)
    return failure(500, made.error().text());
  prune_snapshots(folder);
  audit(s->home, *agent, "snapshot_created", {{"label", clean}, {"snapshot_id", id}});
  return reply(200, {{"ok", true}, {"snapshot_id", id}});
}

// The answers to a rollback and to a reset that failed, by the step that failed.
Response rollback_refused(const vm::GraphReplaceFailure& failed) {
  const auto& error = failed.error.text();
  // A failed safety copy leaves the switch and is answered with the bare error text by the last
  // line; the other steps get a prefix of their own.
  switch (failed.step) {
    case vm::GraphReplaceFailure::Step::OpenLive:
      return failure(500, "open live db failed: " + error);
    case vm::GraphReplaceFailure::Step::SafetyCopy:
      break;
    case vm::GraphReplaceFailure::Step::Replace:
      return failure(500, "rollback restore failed: " + error);
  }
  return failure(500, error);
}

Response reset_refused(const vm::GraphReplaceFailure& failed) {
  const auto& error = failed.error.text();
  // "reset refused" is kept for a safety copy that failed, where nothing was deleted. A failure to
  // open the graph leaves the switch for the last line.
  switch (failed.step) {
    case vm::GraphReplaceFailure::Step::SafetyCopy:
      return failure(500, "reset refused, snapshot failed: " + error);
    case vm::GraphReplaceFailure::Step::OpenLive:
      break;
    case vm::GraphReplaceFailure::Step::Replace:
      return failure(500, "reset failed: " + error);
  }
  return failure(500, "open db failed: " + error);
}

// Restores a snapshot over the live graph. The ids, the snapshot file and the agent's registration
// are checked before the lock is taken, so a request that is going to be refused does not wait
// behind a running change.
Response post_rollback(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryRollbackRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto* raw_snapshot = &body->snapshot_id;
  const auto* reason = &body->reason;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  auto snapshot = validate_snapshot_id(*raw_snapshot);
  if (!snapshot) return failure(400, snapshot.error().message);
  const auto folder = graph_memory_snapshots_dir(s->home, *agent);
  const auto source = folder / *snapshot;
  std::error_code ec;
  // Asks for a regular file, so a folder that happens to have the given name is not taken for a
  // snapshot.
  if (!fs::is_regular_file(source, ec)) return failure(404, "snapshot not found");
  // A snapshot folder can outlast its agent's registration; this keeps a rollback from giving such
  // an agent a live graph again.
  if (!agent_registered(*s->core, *agent)) return failure(404, "agent not found");
  auto held = hold_agent(*agent);
  if (!held) return held.error();
  // Nothing is replaced without a copy of what it replaces.
  auto db = vm::roll_back_graph(db_file(s->home, *agent), source,
                                folder / (millis_text() + "__auto_pre_rollback.db"));
  if (!db) return rollback_refused(db.error());
  // Pruning must wait until the restore is done. The safety copy can make 51 files, and pruning
  // before the restore could remove the oldest, which may be the very snapshot being restored. A
  // failed rollback returns above and prunes nothing.
  prune_snapshots(folder);
  audit(s->home, *agent, "snapshot_rollback",
        {{"reason", reason->value_or("")}, {"snapshot_id", *snapshot}});
  // Counted through the store that the rollback handed back, so the figures describe the restored
  // graph.
  return reply(200, {{"counts", graph_node_counts(*db)}, {"ok", true}});
}

// Empties the agent's graph, first keeping a copy unless the request says otherwise. A missing
// database is not an error for a registered agent: the request goes on to reset_graph.
Response post_reset(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryResetRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto* reason = &body->reason;
  const auto* create_snapshot = &body->create_snapshot;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  if (!fs::exists(live, ec)) {
    // Nothing to empty; an agent the kernel does not know gets no database.
    if (!agent_registered(*s->core, *agent)) return failure(404, "agent not found");
  }
  auto held = hold_agent(*agent);
  if (!held) return held.error();
  const auto folder = graph_memory_snapshots_dir(s->home, *agent);
  // A request that does not mention create_snapshot keeps a copy; only an explicit false goes
  // without one.
  const bool keep_copy = create_snapshot->value_or(true);
  // A reset that cannot keep a copy of the graph deletes nothing.
  auto reset = vm::reset_graph(
      live, keep_copy ? std::optional(folder / (millis_text() + "__pre_reset.db")) : std::nullopt);
  // Runs before the failure is returned, so a reset that fails after its copy still holds the
  // folder to its limit. When the copy itself failed nothing was added, and older snapshots are
  // left alone.
  if (keep_copy && (reset || reset.error().step != vm::GraphReplaceFailure::Step::SafetyCopy)) {
    prune_snapshots(folder);
  }
  if (!reset) return reset_refused(reset.error());
  audit(s->home, *agent, "graph_reset", {{"reason", reason->value_or("")}});
  return reply(200, {{"ok", true}});
}

// Deletes one node while holding the agent's lock and, inside that, through the agent's shared
// writer. The lock keeps snapshots, rollback and reset away; the writer puts the delete in line
// with the agent's own writes.
Response post_delete_node(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryDeleteNodeRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto* raw_node = &body->node_id;
  const auto* reason = &body->reason;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  const std::string node_id(text::trim_white_space(*raw_node));
  if (node_id.empty()) return failure(400, "node_id is required");
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  // Has to come before the writer is opened, because that open makes a folder and graph when there
  // are none, and a delete should not create a database.
  if (!fs::exists(live, ec)) return failure(404, "graph memory db not found");
  auto held = hold_agent(*agent);
  if (!held) return held.error();
  auto graph = runtime::AgentGraphMemoryWriter::open(s->home, *agent);
  if (!graph) return failure(404, "graph memory db not found");
  // The result is carried out of the callback in this variable, which needs a value before the
  // callback runs. If write_now does not get the graph the handler returns 503 without reading it.
  std::expected<std::optional<std::string>, vm::NodeDeleteFailure> payload =
      std::unexpected(vm::NodeDeleteFailure::Busy);
  Json counts;
  if (!(*graph)->write_now([&](vm::GraphMemoryStore& store) {
        payload = vm::delete_graph_node(store, node_id);
        // Counted inside the same callback, so the numbers show the graph straight after this
        // delete and before another write gets its turn.
        if (payload) counts = graph_node_counts(store);
      })) {
    return failure(503, std::string(kGraphMemoryBusy));
  }
  if (!payload) {
    switch (payload.error()) {
      case vm::NodeDeleteFailure::Busy:
        return failure(500, "could not acquire delete lock");
      case vm::NodeDeleteFailure::NotFound:
        return failure(404, "node not found");
      case vm::NodeDeleteFailure::NotCommitted:
        return failure(500, "delete commit failed");
    }
  }
  std::string kind;
  std::string label;
  // The deleted row may have had no payload, or one that does not parse. The delete stands either
  // way, and the audit entry then has an empty kind and label.
  if (*payload) {
    if (auto node = parse_graph_node_payload(**payload)) {
      kind = std::string(vm::kind_tag(vm::kind_of(node->node_type)));
      label = build_node_view(*node).label;
    }
  }
  // Records the kind and label taken from the payload, as the node can no longer be looked up in
  // the graph once it is deleted.
  audit(s->home, *agent, "node_deleted",
        {{"node_id", node_id},
         {"node_kind", kind},
         {"node_label", label},
         {"reason", reason->value_or("")}});
  return reply(200, {{"counts", counts}, {"deleted", 1}, {"ok", true}});
}

// Deletes the agent's facts tagged with one scope. It does not take the agent's lock that
// delete-node takes; its ordering against other writes comes from write_now.
Response post_clear_scope(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryClearScopeRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto* raw_scope = &body->scope;
  const auto* reason = &body->reason;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  auto scope = parse_memory_scope(*raw_scope);
  if (!scope) return failure(400, scope.error().message);
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  // Only the folder is required, not the database: opening the writer makes a missing graph, but
  // an agent without a folder should not be given one by a delete.
  if (!fs::exists(live.parent_path(), ec))
    return failure(404, "graph db unavailable: no such agent folder");
  auto graph = runtime::AgentGraphMemoryWriter::open(s->home, *agent);
  if (!graph) return failure(404, "graph db unavailable: " + graph.error().text());
  std::int64_t deleted = 0;
  // The tag is the checked scope behind "scope:", such as "scope:org_shared". post_remember stores
  // facts with the same form and get_inspect looks them up by it, so the three must change
  // together.
  if (!(*graph)->write_now([&](vm::GraphMemoryStore& store) {
        // A delete that fails has deleted nothing.
        deleted = vm::delete_facts_tagged(store, *agent, "scope:" + *scope).value_or(0);
      })) {
    return failure(503, std::string(kGraphMemoryBusy));
  }
  audit(s->home, *agent, "memory_clear_scope",
        {{"deleted", deleted}, {"reason", reason->value_or("")}, {"scope", *scope}});
  return reply(200, {{"deleted", deleted}, {"ok", true}});
}

// Lists the facts of one scope, and is registered under two paths. Unlike the graph view it
// reports a bad id or an unopenable database as an error, so an empty list here means that no fact
// matched.
Response get_inspect(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "scope", "limit"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto limit = unsigned_param(params, "limit", 200);
  if (!limit) return limit.error();
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  // An absent scope means "agent_private". A scope that is present but empty is not replaced by
  // the default and is refused.
  auto scope = parse_memory_scope(params.contains("scope") ? params.at("scope") : "agent_private");
  if (!scope) return failure(400, scope.error().message);
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  if (!fs::exists(live.parent_path(), ec))
    return failure(404, "graph db unavailable: no such agent folder");
  auto db = open_graph_memory_db(live);
  if (!db) return failure(404, "graph db unavailable: " + db.error().text());
  auto facts =
      vm::facts_tagged(*db, *agent, "scope:" + *scope,
                       static_cast<std::int64_t>(std::clamp<std::uint64_t>(*limit, 1, 200)));
  if (!facts) return failure(500, "prepare inspect query: " + facts.error().text());
  Json entries = Json::array();
  for (const auto& fact : *facts) {
    entries.push_back(
        {{"confidence", fact.confidence}, {"fact", fact.fact}, {"id", fact.id}, {"scope", *scope}});
  }
  return reply(200, {{"entries", entries}, {"ok", true}});
}

// The nine switches in their stored order, with their defaults.
constexpr std::array<std::pair<std::string_view, bool>, 9> kControlKeys{{
    {"memory_enabled", true},
    {"temporary_mode", false},
    {"shared_memory_enabled", false},
    {"include_episodic_hints", true},
    {"include_semantic_facts", true},
    {"include_conflicts", true},
    {"include_procedural_hints", true},
    {"include_suggested_pattern_candidates", true},
    {"include_failure_recall", true},
}};

// The nine switches of an object; an error for a key that is present but not a boolean.
std::expected<std::vector<bool>, std::string> read_controls(const Json& object) {
  // The values come out in the order of kControlKeys, whatever order the object has, and the
  // writers below depend on those positions. An empty object gives the defaults, and keys outside
  // the nine are ignored.
  std::vector<bool> values;
  for (const auto& [key, fallback] : kControlKeys) {
    auto it = object.find(key);
    if (it == object.end()) {
      values.push_back(fallback);
    } else if (it->is_boolean()) {
      values.push_back(it->get<bool>());
    } else {
      return std::unexpected("invalid type for `" + std::string(key) + "`, expected a boolean");
    }
  }
  return values;
}

// The first of the nine switches that the text gives twice, told as the record reader tells a
// repeated field; nothing when none repeats or the text is no object (told otherwise).
std::optional<std::string> repeated_control(std::string_view text) {
  // Uses the document parser because its table still shows a key given twice, where the JSON
  // object used elsewhere has one value per key. `seen` holds views of keys owned by `value`,
  // which lives until the function returns.
  auto value = document::parse_json(text);
  if (!value || !value->is_table()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, member] : value->as_table()) {
    const bool named = std::any_of(kControlKeys.begin(), kControlKeys.end(),
                                   [&](const auto& control) { return control.first == key; });
    // Keys outside the nine are passed over without being recorded, so repeating one is no error.
    // A named key is inserted the first time and skipped; the second time the insert fails and the
    // code below reports it.
    if (!named || seen.insert(key).second) continue;
    auto error = document::read_errors::duplicate_field(key);
    // Sets the position to the end of the repeated key, so the message can point at the repeat.
    error.end_position = member.key_end;
    return error.json_text();
  }
  return std::nullopt;
}

// Pairs names and values by position, so `values` must hold all nine in the order of kControlKeys,
// as read_controls and put_controls build it.
Json controls_json(const std::vector<bool>& values) {
  Json out = Json::object();
  for (std::size_t i = 0; i < kControlKeys.size(); ++i)
    out[std::string(kControlKeys[i].first)] = values[i];
  return out;
}

// Written by hand to keep the switches in the order of kControlKeys, since nlohmann's default
// object would sort them by name. The comma test leaves the ninth line without one, which JSON
// requires.
std::string controls_file_text(const std::vector<bool>& values) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kControlKeys.size(); ++i) {
    out += "  \"" + std::string(kControlKeys[i].first) + "\": " + (values[i] ? "true" : "false");
    out += i + 1 < kControlKeys.size() ? ",\n" : "\n";
  }
  return out + "}";
}

fs::path controls_file(const fs::path& home, std::string_view agent) {
  return graph_memory_state_dir(home, agent) / "controls.json";
}

Response get_controls(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  const auto path = controls_file(s->home, *agent);
  std::error_code ec;
  // Calling value() cannot throw here: an empty object has no member of the wrong type, so
  // read_controls fills in each default.
  const auto defaults = read_controls(Json::object()).value();
  // An agent that never saved its switches gets the defaults, and nothing is written to disk for
  // it.
  if (!fs::exists(path, ec))
    return reply(200, {{"controls", controls_json(defaults)}, {"ok", true}});
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return failure(500, "read controls: cannot read " + path.string());
  if (!text::is_valid_utf8(content))
    return failure(500, "read controls: stream did not contain valid UTF-8");
  auto parsed = base::parse_json_or_discarded(content);
  // A damaged file is reported: answering defaults would show memory as on while the agent's
  // turns keep it off.
  if (parsed.is_discarded() || !parsed.is_object()) {
    return failure(500, "read controls: controls.json is not a JSON object");
  }
  // A switch given twice is damage too: the parse above keeps the last one given.
  if (auto repeated = repeated_control(content)) return failure(500, "read controls: " + *repeated);
  auto values = read_controls(parsed);
  if (!values) return failure(500, "read controls: " + values.error());
  return reply(200, {{"controls", controls_json(*values)}, {"ok", true}});
}

Response put_controls(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryControlsPayloadWithAgent>(request);
  if (!body) return body.error();
  // The order must match kControlKeys exactly. The compiler cannot notice two swapped entries,
  // since all are bool, and the file and the reply would then show them under each other's names.
  const std::vector<bool> values{
      body->memory_enabled,           body->temporary_mode,
      body->shared_memory_enabled,    body->include_episodic_hints,
      body->include_semantic_facts,   body->include_conflicts,
      body->include_procedural_hints, body->include_suggested_pattern_candidates,
      body->include_failure_recall};
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(body->agent_id);
  if (!agent) return failure(400, agent.error().message);
  // Has to come before the folder is created, or a request for an unknown agent would leave a
  // state folder behind.
  if (!agent_registered(*s->core, *agent)) return failure(404, "agent not found");
  const auto path = controls_file(s->home, *agent);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failure(500, "create controls dir: " + ec.message());
  // All nine switches are written each time, so no earlier setting is merged in and the saved file
  // does not depend on later changes to the defaults.
  if (auto written = base::write_file_atomic(path, controls_file_text(values)); !written) {
    return failure(500, "write controls: " + written.error().text());
  }
  audit(s->home, *agent, "controls_updated", controls_json(values));
  return reply(200, {{"controls", controls_json(values)}, {"ok", true}});
}

// Stores one fact given by the caller, tagged with its scope. A missing graph is created here, so
// the agent must be registered, unlike for forget and clear-scope, which only ask for an existing
// folder.
Response post_remember(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryRememberRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto& raw_fact = body->fact;
  const auto& raw_scope = body->scope;
  // Out-of-range confidence is adjusted, not refused: 1.7 is stored as 1 and -0.2 as 0.
  const float confidence = std::clamp(body->confidence, 0.0f, 1.0f);
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  auto scope = parse_memory_scope(raw_scope);
  if (!scope) return failure(400, scope.error().message);
  const std::string fact(text::trim_white_space(raw_fact));
  if (fact.empty()) return failure(400, "fact is required");
  // Must stay ahead of the open, which would otherwise make a folder and graph for an agent the
  // kernel does not know.
  if (!agent_registered(*s->core, *agent)) return failure(404, "agent not found");
  // The open makes the agent's folder and graph when there are none yet.
  auto graph = runtime::AgentGraphMemoryWriter::open(s->home, *agent);
  if (!graph) return failure(500, graph.error().text());
  // Empty until the callback has run. Reading it below is allowed because a write_now that did not
  // get the graph has already returned 503.
  std::optional<vm::StoreResult<vm::Uuid>> node_id;
  if (!(*graph)->write_now([&](vm::GraphMemoryStore& store) {
        node_id = vm::remember_fact(store, *agent, fact, confidence, {"scope:" + *scope});
      })) {
    return failure(503, std::string(kGraphMemoryBusy));
  }
  // Two layers are involved: the optional is known to be filled, so one star reaches the store's
  // result, and the second star below reaches the id itself.
  if (!*node_id) return failure(500, "remember write failed: " + node_id->error().text());
  const auto id = base::to_string(**node_id);
  audit(s->home, *agent, "memory_remember", {{"fact", fact}, {"node_id", id}, {"scope", *scope}});
  return reply(200, {{"node_id", id}, {"ok", true}});
}

// Deletes by the fact's text, not by an id. The text is trimmed just as in post_remember, so the
// same input names the same fact in both.
Response post_forget(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = record_body<GraphMemoryForgetRequest>(request);
  if (!body) return body.error();
  const auto& raw = body->agent_id;
  const auto* raw_fact = &body->fact;
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  const std::string fact(text::trim_white_space(*raw_fact));
  if (fact.empty()) return failure(400, "fact is required");
  const auto live = db_file(s->home, *agent);
  std::error_code ec;
  if (!fs::exists(live.parent_path(), ec))
    return failure(404, "graph db unavailable: no such agent folder");
  auto graph = runtime::AgentGraphMemoryWriter::open(s->home, *agent);
  if (!graph) return failure(404, "graph db unavailable: " + graph.error().text());
  std::int64_t deleted = 0;
  if (!(*graph)->write_now([&](vm::GraphMemoryStore& store) {
        // A delete that fails has deleted nothing.
        deleted = vm::forget_fact(store, *agent, fact).value_or(0);
      })) {
    return failure(503, std::string(kGraphMemoryBusy));
  }
  // Written even when nothing was deleted, with "deleted" as 0, so the log shows the request as
  // well as its effect.
  audit(s->home, *agent, "memory_forget", {{"deleted", deleted}, {"fact", fact}});
  return reply(200, {{"deleted", deleted}, {"ok", true}});
}

// The store of a node endpoint, or none: those endpoints answer an empty list on any failure.
std::optional<vm::GraphMemoryStore> list_store(const fs::path& home, const std::string& agent) {
  std::error_code ec;
  const auto path = db_file(home, agent);
  // Keeps a search for an unknown agent from reaching the open, which is not the open-as-is that
  // the graph view uses.
  if (!fs::exists(path.parent_path(), ec)) return std::nullopt;
  auto store = vm::GraphMemoryStore::open(path);
  if (!store) return std::nullopt;
  return std::move(*store);
}

Json nodes_json(const std::vector<vm::VeskMemoryNode>& nodes) {
  Json out = Json::array();
  for (const auto& node : nodes) out.push_back(vm::memory_node_to_json_value(node));
  return out;
}

// The shared body of both searches. The flag selects the accepted fields, the member name in the
// reply and the store's search. A missing q or a bad limit is refused, but past those checks and
// the kernel's, a failure answers with an empty list.
Response node_search(const std::shared_ptr<AppState>& state, Request& request, bool failures) {
  auto start = failures ? query_start(request, {"agent_id", "q", "limit"})
                        : query_start(request, {"agent_id", "q", "limit", "project_id"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto q = required(params, "q");
  if (!q) return q.error();
  auto limit = unsigned_param(params, "limit", 40);
  if (!limit) return limit.error();
  auto s = scoped(state);
  if (!s) return s.error();
  const char* key = failures ? "failures" : "nodes";
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return reply(200, {{key, Json::array()}});
  auto store = list_store(s->home, *agent);
  if (!store) return reply(200, {{key, Json::array()}});
  const auto text = std::string(text::trim_white_space(*q));
  const auto count = static_cast<std::int64_t>(std::clamp<std::uint64_t>(*limit, 1, 200));
  vm::StoreResult<std::vector<vm::VeskMemoryNode>> found;
  if (failures) {
    found = vm::search_failures_fts(*store, *agent, text, count);
  } else {
    // Owns the trimmed text for the rest of the branch, because the search receives only a view of
    // it. A blank project_id is treated as absent. The failure search does not list the field, so
    // query_of drops it there.
    std::optional<std::string> project;
    if (auto it = params.find("project_id"); it != params.end()) {
      auto trimmed = text::trim_white_space(it->second);
      if (!trimmed.empty()) project = std::string(trimmed);
    }
    found = vm::search_nodes_fts(*store, *agent, text,
                                 project ? std::optional<std::string_view>(*project) : std::nullopt,
                                 count);
  }
  return reply(200, {{key, found ? nodes_json(*found) : Json::array()}});
}

Response get_failures_search(const std::shared_ptr<AppState>& state, Request& request) {
  return node_search(state, request, true);
}

Response get_nodes_search(const std::shared_ptr<AppState>& state, Request& request) {
  return node_search(state, request, false);
}

Response get_failures_recent(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "limit", "since_seconds"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto limit = unsigned_param(params, "limit", 50);
  if (!limit) return limit.error();
  auto since = signed_param(params, "since_seconds", 7'776'000);
  if (!since) return since.error();
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return reply(200, {{"failures", Json::array()}});
  auto store = list_store(s->home, *agent);
  if (!store) return reply(200, {{"failures", Json::array()}});
  // Fetches up to 500 matches and cuts them to the requested number below, so the cut keeps the
  // front of whatever order the store returned.
  auto found = store->query_nodes_by_type_since("failure", window_start(*since), 500);
  if (!found) return reply(200, {{"failures", Json::array()}});
  auto nodes = std::move(*found);
  // The guard is needed because resize also grows: without it, 3 failures under a limit of 50
  // would be padded with 47 default nodes.
  if (nodes.size() > std::clamp<std::uint64_t>(*limit, 1, 200))
    nodes.resize(std::clamp<std::uint64_t>(*limit, 1, 200));
  return reply(200, {{"failures", nodes_json(nodes)}});
}

// Lists or searches the agent's procedures. Unlike the node searches it reports a refused id as
// 400 and a database that cannot be opened as 500. The limit is brought into 1 to 200 for both
// ways of reading.
Response get_procedures(const std::shared_ptr<AppState>& state, Request& request) {
  auto start = query_start(request, {"agent_id", "q", "tools", "limit"});
  if (!start) return start.error();
  auto& [params, raw] = *start;
  auto limit = unsigned_param(params, "limit", 50);
  if (!limit) return limit.error();
  auto s = scoped(state);
  if (!s) return s.error();
  auto agent = validate_graph_agent_id(raw);
  if (!agent) return failure(400, agent.error().message);
  std::error_code ec;
  const auto path = db_file(s->home, *agent);
  if (!fs::exists(path.parent_path(), ec)) return failure(500, "unable to open database file");
  auto store = vm::GraphMemoryStore::open(path);
  if (!store) return failure(500, store.error().text());
  const auto count = std::clamp<std::uint64_t>(*limit, 1, 200);
  std::vector<std::string> tools;
  if (auto it = params.find("tools"); it != params.end()) {
    std::string_view rest = it->second;
    // Splits on commas, trims each name and drops empty ones, so "read, ,write," gives "read" and
    // "write". The test for a last comma comes after the name is taken, so the final piece is not
    // lost.
    while (true) {
      const auto comma = rest.find(',');
      const auto name = text::trim_white_space(rest.substr(0, comma));
      if (!name.empty()) tools.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  vm::StoreResult<std::vector<vm::ProcedureArtifact>> found;
  // The presence of q decides, not its content: an empty q still goes to the search. The tools
  // take part only in a search, not in the plain listing.
  if (auto q = params.find("q"); q != params.end()) {
    found = vm::search_procedural_nodes(*store, *agent, q->second, tools, count);
  } else {
    found = vm::list_procedural_nodes(*store);
    // Cuts only when there are more than asked for, as resize would otherwise pad the list with
    // empty procedures.
    if (found && found->size() > count) found->resize(count);
  }
  Json list = Json::array();
  if (found) {
    for (const auto& artifact : *found) {
      list.push_back(vm::procedure_artifact_json_value(artifact));
    }
  }
  return reply(200,
               {{"agent_id", *agent}, {"count", list.size()}, {"ok", true}, {"procedures", list}});
}

}  // namespace

// Returns the trimmed id, which callers must use in place of the raw text because it becomes a
// folder name. The allowed characters include no dot or slash, so "../x" is refused. An id need
// not be a UUID to pass, so this says nothing about whether the agent exists.
std::expected<std::string, ApiOpError> validate_graph_agent_id(std::string_view raw) {
  const auto trimmed = text::trim_white_space(raw);
  if (trimmed.empty()) {
    return std::unexpected(ApiOpError::invalid_input(std::string("agent_id is required")));
  }
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return std::unexpected(
          ApiOpError::invalid_input(std::string("agent_id contains unsupported characters")));
    }
  }
  return std::string(trimmed);
}

// Exact names only, after trimming. The returned text is put behind "scope:" to form the tag
// stored with facts, so adding a name here opens a new tag to remember, inspect and clear-scope at
// once.
std::expected<std::string, ApiOpError> parse_memory_scope(std::string_view raw) {
  const auto trimmed = text::trim_white_space(raw);
  if (trimmed == "agent_private" || trimmed == "workspace_shared" || trimmed == "org_shared") {
    return std::string(trimmed);
  }
  return std::unexpected(ApiOpError::invalid_input(
      std::string("scope must be one of: agent_private, workspace_shared, org_shared")));
}

std::expected<std::string, ApiOpError> validate_snapshot_id(std::string_view raw) {
  const auto trimmed = text::trim_white_space(raw);
  if (trimmed.empty()) {
    return std::unexpected(ApiOpError::invalid_input(std::string("snapshot_id is required")));
  }
  const fs::path name{std::string(trimmed)};
  // The result is joined to the snapshots folder, so it must be a single file name: no slash of
  // either kind, no root, and no ".." anywhere, which also refuses "a..b". A name such as
  // "1700000000000__manual.db" passes.
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos ||
      trimmed.find("..") != std::string_view::npos || name.has_root_path() ||
      name.filename() != name) {
    return std::unexpected(ApiOpError::invalid_input(std::string("snapshot_id is invalid")));
  }
  return std::string(trimmed);
}

// Drops characters instead of refusing them, so "v1.2 final" becomes "v12final". The fallback
// keeps the name part after the time prefix from being empty.
std::string sanitize_snapshot_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += c;
    }
  }
  return out.empty() ? "snapshot" : out;
}

// The folder for the controls file, the audit log and the snapshots. The id is joined as given, so
// it has to be one that validate_graph_agent_id returned.
fs::path graph_memory_state_dir(const fs::path& home, std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / ".graph-memory";
}

fs::path graph_memory_snapshots_dir(const fs::path& home, std::string_view agent_id) {
  return graph_memory_state_dir(home, agent_id) / "snapshots";
}

fs::path graph_memory_audit_file(const fs::path& home, std::string_view agent_id) {
  return graph_memory_state_dir(home, agent_id) / "audit.jsonl";
}

std::expected<void, ApiOpError> append_graph_memory_audit(const fs::path& home,
                                                          std::string_view agent_id,
                                                          std::string_view action,
                                                          const std::string& detail_json) {
  std::error_code ec;
  // Succeeds when the folder is already there, so the first audited change of an agent also
  // creates the place for its log.
  fs::create_directories(graph_memory_state_dir(home, agent_id), ec);
  if (ec) return std::unexpected(ApiOpError::io("create governance dir: " + ec.message()));
  Json line = {{"action", std::string(action)},
               {"agent_id", std::string(agent_id)},
               {"detail", Json::parse(detail_json, nullptr, false)},
               {"ts_ms", std::max<std::int64_t>(base::now_unix_millis(), 0)}};
  // A line break inside a string is escaped by the dump, so each entry takes exactly one line.
  // get_audit splits the log at line breaks and depends on that.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  errno = 0;
  // Append mode puts the entry at the end and leaves earlier entries in place, which is also why
  // the last line of the log is the newest.
  std::FILE* out = std::fopen(graph_memory_audit_file(home, agent_id).c_str(), "ab");
  if (out == nullptr) {
    return std::unexpected(ApiOpError::io("open audit log: " + std::string(std::strerror(errno))));
  }
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved before fclose, which can set errno itself and would hide the reason for a failed write.
  const int write_error = errno;
  // Closing flushes the buffer, so an error such as a full disk may show up only here; both
  // results have to be checked. The file is closed even when the write failed.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    // Prefers the error of the write and falls back to the one left by the close when the write
    // set none.
    return std::unexpected(ApiOpError::io(
        "write audit log: " + std::string(std::strerror(write_error != 0 ? write_error : errno))));
  }
  return {};
}

// Binds each path and method to its handler; "inspect" and "what-do-you-remember" share one. The
// last two calls add the accounting reports and the improvement proposal routes, so a single call
// here registers all of them.
void register_graph_memory_routes(RouteTable& table) {
  table.add("GET", "/api/graph-memory", get_graph);
  table.add("GET", "/api/graph-memory/audit", get_audit);
  table.add("GET", "/api/graph-memory/fleet-node-counts", get_fleet_node_counts);
  table.add("GET", "/api/trajectories", get_trajectories);
  table.add("GET", "/api/graph-memory/snapshots", get_snapshots);
  table.add("GET", "/api/graph-memory/snapshot-graph", get_snapshot_graph);
  table.add("POST", "/api/graph-memory/snapshot", post_snapshot);
  table.add("POST", "/api/graph-memory/rollback", post_rollback);
  table.add("POST", "/api/graph-memory/reset", post_reset);
  table.add("POST", "/api/graph-memory/delete-node", post_delete_node);
  table.add("POST", "/api/graph-memory/clear-scope", post_clear_scope);
  table.add("GET", "/api/graph-memory/inspect", get_inspect);
  table.add("GET", "/api/graph-memory/what-do-you-remember", get_inspect);
  table.add("GET", "/api/graph-memory/controls", get_controls);
  table.add("PUT", "/api/graph-memory/controls", put_controls);
  table.add("POST", "/api/graph-memory/remember", post_remember);
  table.add("POST", "/api/graph-memory/forget", post_forget);
  table.add("GET", "/api/graph-memory/failures/search", get_failures_search);
  table.add("GET", "/api/graph-memory/failures/recent", get_failures_recent);
  table.add("GET", "/api/graph-memory/nodes/search", get_nodes_search);
  table.add("GET", "/api/graph-memory/procedures", get_procedures);
  register_graph_memory_report_routes(table);
  register_improvement_proposal_routes(table);
}

}  // namespace velmiros::api
