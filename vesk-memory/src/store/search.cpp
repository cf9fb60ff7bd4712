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

bool is_white_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Rows whose payload no longer reads are left out.
StoreResult<std::vector<VeskMemoryNode>> read_matching(velmiros::base::Database& db,
                                                       std::string_view sql,
                                                       const std::vector<Binding>& bindings) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<VeskMemoryNode> nodes;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row) break;
    if (auto node = memory_node_from_json(stmt->column_text(0))) nodes.push_back(std::move(*node));
  }
  return nodes;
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
  std::size_t word_start = 0;
  auto flush = [&](std::size_t end) {
    if (end <= word_start) return;
    std::string word = quote_fts_token(text.substr(word_start, end - word_start));
    if (word.empty()) return;
    if (!query.empty()) query += " AND ";
    query += "\"" + word + "\"*";
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto c = velmiros::text::decode_utf8(text, at);
    if (c.valid && is_white_space(c.code_point)) {
      flush(at);
      word_start = at + c.length;
    }
    at += c.length;
  }
  flush(text.size());
  return query;
}

StoreResult<std::vector<VeskMemoryNode>> search_failures_fts(GraphMemoryStore& store,
                                                             std::string_view agent_id,
                                                             std::string_view query,
                                                             std::int64_t limit) {
  const std::string match = build_fts_match_query(query);
  if (match.empty() || velmiros::text::trim_white_space(agent_id).empty())
    return std::vector<VeskMemoryNode>();
  auto nodes = read_matching(store.database(),
                             "SELECT n.payload FROM vesk_failures_fts AS f INNER JOIN "
                             "vesk_graph_nodes AS n ON n.id = f.node_id WHERE n.node_type = "
                             "'failure' AND json_extract(n.payload, '$.agent_id') = ?1 AND "
                             "f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?3",
                             {text(agent_id), text(match), integer(clamp_limit(limit))});
  if (!nodes) {
    const std::string lower = velmiros::text::to_ascii_lower(nodes.error());
    if (nodes.error().find("fts5") != std::string::npos ||
        lower.find("syntax") != std::string::npos)
      return std::vector<VeskMemoryNode>();
  }
  return nodes;
}

StoreResult<std::vector<VeskMemoryNode>> search_nodes_fts(GraphMemoryStore& store,
                                                          std::string_view agent_id,
                                                          std::string_view query,
                                                          std::optional<std::string_view> project,
                                                          std::int64_t limit) {
  const std::string match = build_fts_match_query(query);
  if (match.empty() || velmiros::text::trim_white_space(agent_id).empty())
    return std::vector<VeskMemoryNode>();
  std::string_view trimmed_project =
      project ? velmiros::text::trim_white_space(*project) : std::string_view();
  if (!trimmed_project.empty()) {
    return read_matching(
        store.database(),
        "SELECT n.payload FROM vesk_nodes_fts AS f INNER JOIN vesk_graph_nodes "
        "AS n ON n.id = f.node_id WHERE f.agent_id = ?1 AND "
        "(COALESCE(f.project_id, '') = '' OR f.project_id = ?3) AND f.body "
        "MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?4",
        {text(agent_id), text(match), text(trimmed_project), integer(clamp_limit(limit))});
  }
  return read_matching(store.database(),
                       "SELECT n.payload FROM vesk_nodes_fts AS f INNER JOIN vesk_graph_nodes AS "
                       "n ON n.id = f.node_id WHERE f.agent_id = ?1 AND f.body MATCH ?2 ORDER BY "
                       "n.timestamp DESC LIMIT ?3",
                       {text(agent_id), text(match), integer(clamp_limit(limit))});
}

}  // namespace vesk::memory
