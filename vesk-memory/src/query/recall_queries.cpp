// Recall's and learning's node reads: the newest thread's episodes, a tool sequence's
// procedure, the recent-memory snapshot.
#include "vesk/memory/recall_queries.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "store/store_rows.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {

namespace {

// The episode's conversation id, the column the writers keep beside its payload.
constexpr std::string_view kEpisodeConversation = "conversation_id";

// The rows of `sql` (payloads, newest first) read as episodes of the agent (or nobody's) until
// `take` returns false; a payload that does not read fails the whole read.
template <typename Take>
StoreResult<void> stream_episodes(GraphMemoryStore& store, std::string_view agent_id,
                                  const std::string& sql,
                                  const std::vector<store_rows::Binding>& bindings, Take take) {
  // Column 0 of `sql` must be the payload, since that is the column read below.
  auto stmt = store_rows::prepare(store.database(), sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    // Running out of rows is a normal end, reported as success just like a stop asked for by
    // `take`.
    if (!*row) return {};
    auto payload = store_rows::text_column(*stmt, 0);
    if (!payload) return std::unexpected(payload.error());
    auto node = store_rows::node_from_payload(*payload);
    if (!node) return std::unexpected(node.error());
    // Rows of other agents are skipped before `take` sees them, so they never use up a caller's
    // limit. A node with an empty agent id belongs to nobody and is open to every agent.
    if (!node->agent_id.empty() && node->agent_id != agent_id) continue;
    auto* episode = std::get_if<EpisodicNode>(&node->node_type);
    if (!episode) continue;
    if (!take(std::move(*episode))) return {};
  }
}

// The same selection read through the conversation index: only the rows that can be taken are
// read, so its cost does not grow with the agent's history.
StoreResult<std::vector<EpisodicNode>> related_episodes_indexed(
    GraphMemoryStore& store, std::string_view agent_id,
    const std::optional<std::string>& conversation, const std::vector<std::string>& anchor_tags,
    std::size_t limit) {
  std::vector<EpisodicNode> result;
  // Turn ids already in the result, so the tag pass does not repeat an episode found by
  // conversation.
  std::set<Uuid> taken;
  const bool by_conversation = conversation && !conversation->empty();
  // The callbacks compare the size with the limit only after adding an episode, so a limit of zero
  // has to be caught here or one episode would slip in.
  if (limit == 0) return result;
  // The column's time is the episode's own (node_timestamp), so the newest rows come first and
  // the reads stop once the list is full.
  if (by_conversation) {
    const std::string sql =
        "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND " +
        std::string(kEpisodeConversation) + " = ?1 ORDER BY timestamp DESC";
    VELMIROS_TRY_STATUS(stream_episodes(store, agent_id, sql, {store_rows::text(*conversation)},
                                        [&](EpisodicNode episode) {
                                          taken.insert(episode.turn_id);
                                          result.push_back(std::move(episode));
                                          // False ends the stream. With a limit of 3, the third
                                          // episode makes the test 3 < 3 and no further row is
                                          // read.
                                          return result.size() < limit;
                                        }));
  }
  if (anchor_tags.empty() || result.size() >= limit) return result;
  // The tags travel as one JSON array in a single parameter that json_each unfolds, so the
  // statement text is the same for any number of tags.
  nlohmann::json tags = anchor_tags;
  // EXISTS yields a row once however many tags it shares, where a join would repeat it. json_valid
  // leaves rows with malformed payloads out of the selection.
  std::string sql =
      "SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND json_valid(payload) "
      "AND EXISTS (SELECT 1 FROM json_each(payload, '$.node_type.tags') AS tag WHERE tag.value IN "
      "(SELECT value FROM json_each(?1)))";
  std::vector<store_rows::Binding> bindings{store_rows::text(tags.dump())};
  if (by_conversation) {
    // IS NOT also keeps rows whose conversation column is NULL; with <> the comparison would be
    // NULL and those rows would be lost.
    sql += " AND " + std::string(kEpisodeConversation) + " IS NOT ?2";
    bindings.push_back(store_rows::text(*conversation));
  }
  sql += " ORDER BY timestamp DESC";
  VELMIROS_TRY_STATUS(stream_episodes(store, agent_id, sql, bindings, [&](EpisodicNode episode) {
    // The payload's own conversation id is checked as well as the column, so an episode of this
    // conversation is not taken as a tag match even if the two differ. True means carry on with
    // the next row.
    if (by_conversation && episode.conversation_id == *conversation) return true;
    if (taken.insert(episode.turn_id).second) result.push_back(std::move(episode));
    return result.size() < limit;
  }));
  return result;
}

}  // namespace

// Conversation matches come first, newest to oldest, and tag matches only fill the places left.
// With a limit of 5, three conversation episodes and four tag matches, the result holds the three
// and then the two newest tag matches, provided their turn ids differ. A GraphMemoryStore answers
// by SQL; other stores have all their episodes loaded and sorted here.
StoreResult<std::vector<EpisodicNode>> related_episodes(
    GraphStore& store, std::string_view agent_id, const std::optional<std::string>& conversation,
    const std::vector<std::string>& anchor_tags, std::size_t limit) {
  if (auto* sql = dynamic_cast<GraphMemoryStore*>(&store)) {
    return related_episodes_indexed(*sql, agent_id, conversation, anchor_tags, limit);
  }
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Episode));
  if (!nodes) return std::unexpected(nodes.error());
  // Both lists point into `nodes`, which must stay alive and unchanged until the chosen episodes
  // are copied into the result.
  std::vector<const EpisodicNode*> by_conversation;
  std::vector<const EpisodicNode*> by_tag;
  for (const auto& node : *nodes) {
    if (!node.agent_id.empty() && node.agent_id != agent_id) continue;
    const auto* episode = std::get_if<EpisodicNode>(&node.node_type);
    if (!episode) continue;
    if (conversation && !conversation->empty() && *conversation == episode->conversation_id) {
      by_conversation.push_back(episode);
      // A conversation match goes into that list alone, even if it shares a tag too.
      continue;
    }
    if (anchor_tags.empty() || episode->tags.empty()) continue;
    const bool shares = std::any_of(episode->tags.begin(), episode->tags.end(), [&](const auto& t) {
      return std::find(anchor_tags.begin(), anchor_tags.end(), t) != anchor_tags.end();
    });
    if (shares) by_tag.push_back(episode);
  }
  const auto newest_first = [](const EpisodicNode* a, const EpisodicNode* b) {
    return a->timestamp > b->timestamp;
  };
  // The sort is stable, so episodes with equal timestamps stay in the order the store gave them.
  std::stable_sort(by_conversation.begin(), by_conversation.end(), newest_first);
  std::stable_sort(by_tag.begin(), by_tag.end(), newest_first);
  std::vector<EpisodicNode> result;
  std::set<Uuid> taken;
  for (const auto* episode : by_conversation) {
    result.push_back(*episode);
    taken.insert(episode->turn_id);
  }
  for (const auto* episode : by_tag) {
    if (result.size() >= limit) break;
    if (taken.insert(episode->turn_id).second) result.push_back(*episode);
  }
  // Conversation episodes were added without regard to the limit, so a long conversation is cut
  // here to its newest ones.
  if (result.size() > limit) result.resize(limit);
  return result;
}

// Tells whether an episode from `since` onwards has a conversation id. The comparison > '' rules
// out both NULL and empty ids, and with LIMIT 1 the presence of a row is itself the answer. The
// query is handed to the store as a callback along with `since`.
StoreResult<bool> episode_names_conversation_since(GraphMemoryStore& store, std::int64_t since) {
  // Named, since the planner would rather walk the window's episodes by time, reading each
  // payload; a file without the index fails here, and the caller reads the episodes instead.
  static const std::string sql =
      "SELECT 1 FROM vesk_graph_nodes INDEXED BY idx_vesk_episode_conversation_id WHERE node_type "
      "= 'episode' AND " +
      std::string(kEpisodeConversation) + " > '' AND timestamp >= ?1 LIMIT 1";
  return store.episode_names_conversation(since, [&]() -> StoreResult<bool> {
    auto stmt = store_rows::prepare(store.database(), sql, {store_rows::integer(since)});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    return *row;
  });
}

// Works in two passes: the first collects up to `limit` episodes sharing a tag, keyed by rowid,
// and the second walks the newest rows of the window and emits those collected. The limit applies
// before the window, so with a limit of 5 and only three of the collected episodes inside the
// window, three are returned.
StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> recent_episodes_sharing_tags(
    GraphMemoryStore& store, std::string_view agent_id, std::int64_t since, std::int64_t recent,
    const std::vector<std::string>& tags, std::size_t limit) {
  std::vector<std::shared_ptr<const VeskMemoryNode>> out;
  // SQLite reads a negative LIMIT as no limit, so a `recent` below zero must not reach the second
  // query.
  if (tags.empty() || limit == 0 || recent <= 0) return out;
  // The tag read of related_episodes, with each row's id.
  static constexpr std::string_view kSharingTags =
      "SELECT payload, rowid FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
      "json_valid(payload) AND EXISTS (SELECT 1 FROM json_each(payload, '$.node_type.tags') AS "
      "tag WHERE tag.value IN (SELECT value FROM json_each(?1))) ORDER BY timestamp DESC";
  std::unordered_map<std::int64_t, std::shared_ptr<const VeskMemoryNode>> related;
  std::set<Uuid> taken;
  VELMIROS_TRY_STATUS(store.stream_shared_nodes(
      kSharingTags, {store_rows::text(nlohmann::json(tags).dump())},
      [&](std::int64_t rowid, std::shared_ptr<const VeskMemoryNode> node) {
        if (!node->agent_id.empty() && node->agent_id != agent_id) return true;
        const auto* episode = std::get_if<EpisodicNode>(&node->node_type);
        if (!episode) return true;
        // Rows arrive newest first, so where several share a turn id the newest is kept.
        if (taken.insert(episode->turn_id).second) related.emplace(rowid, std::move(node));
        return related.size() < limit;
      }));
  if (related.empty()) return out;
  // The rowids of the newest episodes read, in their order, until every related one is found.
  static constexpr std::string_view kRecentRows =
      "SELECT rowid FROM vesk_graph_nodes WHERE node_type = 'episode' AND timestamp >= ?1 ORDER "
      "BY timestamp DESC LIMIT ?2";
  auto stmt = store_rows::prepare(store.database(), kRecentRows,
                                  {store_rows::integer(since), store_rows::integer(recent)});
  if (!stmt) return std::unexpected(stmt.error());
  // Stops as soon as each collected episode has been found; otherwise the walk ends when the
  // window or its row limit runs out.
  while (out.size() < related.size()) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    if (auto it = related.find(stmt->column_int64(0)); it != related.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

// Looks for the same tools in the same order, ignoring white space around the names: "a", "b"
// matches " a", "b " but not "b", "a". The first match in the store's order wins, and only within
// the time window and query limit. Finding none is an empty optional, not an error.
StoreResult<std::optional<VeskMemoryNode>> find_procedural_by_tool_sequence(
    GraphMemoryStore& store, std::string_view agent_id, const std::vector<std::string>& tools) {
  if (tools.empty()) return std::optional<VeskMemoryNode>{};
  std::vector<std::string_view> wanted;
  for (const auto& tool : tools) wanted.push_back(velmiros::text::trim_white_space(tool));
  auto nodes = store.query_nodes_by_type_since(
      kind_tag(NodeKind::Procedural), velmiros::base::now_unix_seconds() - kToolSequenceWindowSecs,
      kProceduralQueryLimit);
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& node : *nodes) {
    // Stricter than the episode reads: a procedure that belongs to nobody is not accepted.
    if (node.agent_id != agent_id) continue;
    const auto* procedure = std::get_if<ProceduralNode>(&node.node_type);
    // Equal lengths are required before the loop, which indexes both sequences with the same i.
    if (!procedure || procedure->tool_sequence.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i) {
      same = velmiros::text::trim_white_space(procedure->tool_sequence[i]) == wanted[i];
    }
    if (same) return std::optional<VeskMemoryNode>(std::move(node));
  }
  return std::optional<VeskMemoryNode>{};
}

StoreResult<std::vector<VeskMemoryNode>> recent_owned_nodes(GraphMemoryStore& store,
                                                            std::string_view kind,
                                                            std::string_view agent_id,
                                                            std::uint64_t window_secs,
                                                            std::uint64_t max) {
  const std::int64_t now = velmiros::base::now_unix_seconds();
  // Capping the window at the current time keeps the cast within range and the start from going
  // below zero: a huge window_secs gives window = now, so the query starts at 0. A clock before
  // the epoch gives a window of zero.
  const auto window = static_cast<std::int64_t>(
      std::min<std::uint64_t>(window_secs, static_cast<std::uint64_t>(now < 0 ? 0 : now)));
  auto nodes = store.query_nodes_by_type_since(kind, now - window, kProceduralQueryLimit);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<VeskMemoryNode> kept;
  for (auto& node : *nodes) {
    // Tested before adding, so a max of zero yields an empty list. The query's own limit counts
    // nodes of other agents too, so fewer than max may come back.
    if (kept.size() >= max) break;
    if (node.agent_id == agent_id || node.agent_id.empty()) kept.push_back(std::move(node));
  }
  return kept;
}

}  // namespace vesk::memory
