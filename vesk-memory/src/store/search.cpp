// Full-text search over an agent's nodes and failure nodes. The user's words are always bound
// as quoted prefix terms, so no word can act as full-text syntax or change the statement.
#include "store/store_rows.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

using namespace store_rows;

namespace {

constexpr std::int64_t kMaxSearchResults = 200;

std::int64_t clamp_limit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, kMaxSearchResults);
}

// Whether the graph may hold a failure node: false only when the kind's index holds none (a
// failed look says "may", and the search itself answers).
bool failure_index_may_hold(velmiros::base::Database& db) {
  auto stmt = prepare(db, "SELECT 1 FROM vesk_graph_nodes WHERE node_type = 'failure' LIMIT 1", {});
  if (!stmt) return true;
  auto row = stmt->step();
  return !row || *row;
}

}  // namespace

std::string quote_fts_token(std::string_view word) {
  std::string out;
  for (std::size_t at = 0; at < word.size();) {
    const auto c = velmiros::text::decode_utf8(word, at);
    const char32_t code = c.code_point;
    // Bytes that are not UTF-8 carry no character and are dropped.
    if (c.valid && code != '"' && code >= 0x20 && !(code >= 0x7F && code <= 0x9F))
      out.append(word.substr(at, c.length));
    at += c.length;
  }
  return out;
}

std::string build_fts_match_query(std::string_view text) {
  std::string query;
  for (std::string_view piece : velmiros::text::split_white_space(text)) {
    const std::string word = quote_fts_token(piece);
    if (word.empty()) continue;
    if (!query.empty()) query += " AND ";
    query += "\"" + word + "\"*";
  }
  return query;
}

bool fts_failure_is_syntax_error(std::string_view error_text) {
  return error_text.find("fts5") != std::string_view::npos ||
         velmiros::text::to_ascii_lower(error_text).find("syntax") != std::string::npos;
}

bool GraphMemoryStore::may_hold_failures() {
  const auto mark = mark_of(failure_writes_);
  if (mark && no_failures_ == mark) return false;
  no_failures_.reset();
  if (failure_index_may_hold(db_)) return true;
  no_failures_ = mark;
  return false;
}

bool graph_may_hold_failures(GraphMemoryStore& store) {
  return store.may_hold_failures();
}

StoreResult<std::vector<VeskMemoryNode>> search_failures_fts(GraphMemoryStore& store,
                                                             std::string_view agent_id,
                                                             std::string_view query,
                                                             std::int64_t limit) {
  const std::string match = build_fts_match_query(query);
  if (match.empty() || velmiros::text::trim_white_space(agent_id).empty())
    return std::vector<VeskMemoryNode>();
  // Recall asks on every turn, and most graphs hold no failure at all: one look at the kind's
  // index answers those without the full-text search and its sort (and without making the
  // rows deferred until the commit: with no failure node no row can match).
  if (!failure_index_may_hold(store.database())) return std::vector<VeskMemoryNode>();
  store.make_deferred_failure_rows();
  // The words are bound as quoted prefix terms, so no query should be full-text syntax; an
  // error the engine raises all the same finds nothing, while a storage error is reported.
  auto found =
      read_nodes(store.database(),
                 "SELECT n.payload FROM vesk_failures_fts AS f INNER JOIN "
                 "vesk_graph_nodes AS n ON n.id = f.node_id WHERE n.node_type = "
                 "'failure' AND json_extract(n.payload, '$.agent_id') = ?1 AND "
                 "f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?3",
                 {text(agent_id), text(match), integer(clamp_limit(limit))}, UnreadableRows::Skip);
  if (!found && fts_failure_is_syntax_error(found.error().text()))
    return std::vector<VeskMemoryNode>();
  return found;
}

StoreResult<std::vector<VeskMemoryNode>> search_nodes_fts(GraphMemoryStore& store,
                                                          std::string_view agent_id,
                                                          std::string_view query,
                                                          std::optional<std::string_view> project,
                                                          std::int64_t limit) {
  const std::string match = build_fts_match_query(query);
  if (match.empty() || velmiros::text::trim_white_space(agent_id).empty())
    return std::vector<VeskMemoryNode>();
  store.make_deferred_search_rows();
  std::string_view trimmed_project =
      project ? velmiros::text::trim_white_space(*project) : std::string_view();
  if (!trimmed_project.empty()) {
    return read_nodes(
        store.database(),
        "SELECT n.payload FROM vesk_nodes_fts AS f INNER JOIN vesk_graph_nodes "
        "AS n ON n.id = f.node_id WHERE f.agent_id = ?1 AND "
        "(COALESCE(f.project_id, '') = '' OR f.project_id = ?3) AND f.body "
        "MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?4",
        {text(agent_id), text(match), text(trimmed_project), integer(clamp_limit(limit))},
        UnreadableRows::Skip);
  }
  return read_nodes(store.database(),
                    "SELECT n.payload FROM vesk_nodes_fts AS f INNER JOIN vesk_graph_nodes AS "
                    "n ON n.id = f.node_id WHERE f.agent_id = ?1 AND f.body MATCH ?2 ORDER BY "
                    "n.timestamp DESC LIMIT ?3",
                    {text(agent_id), text(match), integer(clamp_limit(limit))},
                    UnreadableRows::Skip);
}

}  // namespace vesk::memory
