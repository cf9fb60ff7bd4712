#include "vesk/memory/recall_queries.hpp"

#include <algorithm>
#include <set>

#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {

StoreResult<std::vector<EpisodicNode>> related_episodes(
    GraphStore& store, std::string_view agent_id, const std::optional<std::string>& conversation,
    const std::vector<std::string>& anchor_tags, std::size_t limit) {
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Episode));
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<const EpisodicNode*> by_conversation;
  std::vector<const EpisodicNode*> by_tag;
  for (const auto& node : *nodes) {
    if (!node.agent_id.empty() && node.agent_id != agent_id) continue;
    const auto* episode = std::get_if<EpisodicNode>(&node.node_type);
    if (!episode) continue;
    if (conversation && !conversation->empty() && *conversation == episode->conversation_id) {
      by_conversation.push_back(episode);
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
  if (result.size() > limit) result.resize(limit);
  return result;
}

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
    if (node.agent_id != agent_id) continue;
    const auto* procedure = std::get_if<ProceduralNode>(&node.node_type);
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
  const auto window = static_cast<std::int64_t>(
      std::min<std::uint64_t>(window_secs, static_cast<std::uint64_t>(now < 0 ? 0 : now)));
  auto nodes = store.query_nodes_by_type_since(kind, now - window, kProceduralQueryLimit);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<VeskMemoryNode> kept;
  for (auto& node : *nodes) {
    if (kept.size() >= max) break;
    if (node.agent_id == agent_id || node.agent_id.empty()) kept.push_back(std::move(node));
  }
  return kept;
}

}  // namespace vesk::memory
