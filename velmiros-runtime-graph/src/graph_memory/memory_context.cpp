// Building a turn's graph-memory block from the agent's graph, section by section in a fixed order.
#include "velmiros/runtime/graph_memory/memory_context.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/runtime/graph_memory/persona_traits.hpp"
#include "velmiros/runtime/graph_memory/procedure_hints.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/recall_queries.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"
#include "vesk/runtime/persona/memory_ranking.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

const base::Logger& context_log() {
  static const base::Logger logger("velmiros_runtime::graph_memory_context");
  return logger;
}

std::mutex& selection_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<SelectionRecord>& selection_list() {
  static std::vector<SelectionRecord> list;
  return list;
}

// The gate without counting: the turn has counted its own refusal already.
bool prompt_gate(const GraphMemoryControls& c) {
  return c.ab_variant != "control" && graph_memory_write_gate(c);
}

std::uint64_t saturating_double(std::uint64_t value) {
  return value > UINT64_MAX / 2 ? UINT64_MAX : value * 2;
}

// The facts shown, and the procedures shared with the store's parsed nodes.
struct Reads {
  KnownFactPicks facts;
  SharedNodes procedural;
};

}  // namespace

RecentAttemptEpisodes recent_attempt_episodes(vm::GraphMemoryStore& store,
                                              std::string_view agent_id, std::int64_t since,
                                              const GraphMemoryControls& policy, bool read_all) {
  RecentAttemptEpisodes out;
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(8, policy.max_episodic_lines > UINT64_MAX / 4
                                                             ? UINT64_MAX
                                                             : policy.max_episodic_lines * 4),
                              SIZE_MAX));
  if (!read_all) {
    // With no episode of the window naming a conversation only the newest one's tags relate:
    // the episodes sharing one are read, and the newest hundred only by their row ids.
    auto newest = store.shared_recent_episodes_since(since, 1);
    if (!newest || newest->empty()) return out;
    if (auto named = vm::episode_names_conversation_since(store, since); named && !*named) {
      const auto* episode = std::get_if<vm::EpisodicNode>(&newest->front()->node_type);
      if (!episode || episode->tags.empty()) return out;
      if (auto sharing = vm::recent_episodes_sharing_tags(
              store, agent_id, since, kRecentAttemptEpisodes, episode->tags, limit)) {
        out.episodes = std::move(*sharing);
      }
      return out;
    }
  }
  auto read = store.shared_recent_episodes_since(since, kRecentAttemptEpisodes);
  if (!read) return out;
  auto& episodes = out.episodes;
  episodes = std::move(*read);
  std::vector<std::string> anchor_tags;
  for (const auto& node : episodes) {
    const auto* episode = std::get_if<vm::EpisodicNode>(&node->node_type);
    if (episode && !episode->conversation_id.empty()) {
      out.anchor_conversation = episode->conversation_id;
      break;
    }
  }
  if (!episodes.empty()) {
    if (const auto* first = std::get_if<vm::EpisodicNode>(&episodes.front()->node_type)) {
      anchor_tags = first->tags;
    }
  }
  std::set<base::Uuid> related_turns;
  // Without an anchor nothing is related: the store is not asked.
  if (out.anchor_conversation || !anchor_tags.empty()) {
    auto related =
        vm::related_episodes(store, agent_id, out.anchor_conversation, anchor_tags, limit);
    if (related) {
      for (const auto& episode : *related) related_turns.insert(episode.turn_id);
    }
  }
  std::erase_if(episodes, [&](const std::shared_ptr<const vm::VeskMemoryNode>& node) {
    const auto* episode = std::get_if<vm::EpisodicNode>(&node->node_type);
    return !episode || !related_turns.contains(episode->turn_id);
  });
  return out;
}

void recent_attempts_from(const GraphMemoryControls& policy, std::int64_t now,
                          const RecentAttemptEpisodes& related, MemoryPromptContext& out) {
  const auto& episodes = related.episodes;
  const auto& anchor_conversation = related.anchor_conversation;
  if (!policy.include_episodic_hints) return;
  std::vector<RecentAttemptCandidate> candidates;
  for (const auto& node : episodes) {
    if (auto candidate = render_recent_attempt_line(*node, now, anchor_conversation, policy)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.timestamp > b.timestamp;
  });
  std::vector<SectionItem> items;
  for (const auto& candidate : candidates) {
    items.push_back({truncate_with_ellipsis(candidate.line, 180), candidate.node_id});
  }
  take_section_lines_with_selection(out.recent_attempts, out.injected_lines, std::move(items),
                                    "RecentAttempts", SelectionKind::Episodic,
                                    policy.max_episodic_lines, policy.max_episodic_chars,
                                    out.truncation_hits);
  for (std::size_t i = 0; i < out.recent_attempts.size() && i < candidates.size(); ++i) {
    out.selection_debug.push_back({.shape = SelectionRecord::Shape::Attempt,
                                   .block = "RecentAttempts",
                                   .selected_line = candidates[i].line,
                                   .score = candidates[i].score,
                                   .timestamp = candidates[i].timestamp});
  }
}

namespace {

float fact_score(const vesk::runtime::RecalledFact& fact, std::int64_t now,
                 const GraphMemoryControls& policy) {
  // A fact's age runs from the last time it entered a prompt; one never shown counts as new.
  const auto since =
      fact.last_referenced_at > 0 ? static_cast<std::int64_t>(fact.last_referenced_at) : now;
  const float age = now - since > 0 ? static_cast<float>(now - since) : 0.0f;
  const float recency = std::min(1.0f, 1.0f / (age / 3600.0f + 1.0f));
  const float recurrence =
      static_cast<float>(std::min<std::uint32_t>(fact.recurrence_count, 10)) / 10.0f;
  const float references =
      static_cast<float>(std::min<std::uint32_t>(fact.reference_count, 20)) / 20.0f;
  const float penalty = age > static_cast<float>(policy.semantic_ttl_secs) ? 0.25f : 0.0f;
  return ((0.2f * recurrence + 0.45f * fact.confidence) + 0.2f * references) + 0.15f * recency -
         penalty;
}

// The ranking of the newest facts, `recalled(i)` giving the i-th one's fields (none for a row
// that holds no fact): the positions of those shown, best first, with their scores.
template <typename Recalled>
std::vector<std::pair<float, std::size_t>> rank_known_facts(std::size_t count, Recalled recalled,
                                                            std::int64_t now,
                                                            const GraphMemoryControls& policy,
                                                            std::uint64_t& skipped) {
  std::vector<std::pair<float, std::size_t>> candidates;
  // The keys of the facts taken: the first on its own, a set only from the second on (a graph
  // shows one or two facts, and one key needs no table). The keys outlive the ranking.
  std::string_view first_key;
  std::unordered_set<std::string_view> seen;
  const auto taken_before = [&](std::string_view key) {
    if (first_key.empty()) {
      first_key = key;
      return false;
    }
    return key == first_key || !seen.insert(key).second;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const vesk::runtime::RecalledFact* fact = recalled(i);
    if (!fact) continue;
    if (policy.semantic_confidence_floor > fact->confidence) {
      ++skipped;
      continue;
    }
    if (fact->key.empty() || taken_before(fact->key)) continue;
    candidates.emplace_back(fact_score(*fact, now, policy), i);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (candidates.size() > policy.max_semantic_lines) {
    candidates.resize(static_cast<std::size_t>(policy.max_semantic_lines));
  }
  return candidates;
}

KnownFactPicks known_fact_picks_read(vm::GraphMemoryStore& store, std::int64_t since,
                                     std::int64_t now, const GraphMemoryControls& policy) {
  KnownFactPicks out;
  auto read = store.shared_nodes_by_type_since("semantic", since,
                                               static_cast<std::int64_t>(kKnownFactCandidates));
  if (!read) return out;
  std::vector<std::optional<vesk::runtime::RecalledFact>> facts(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto* fact = std::get_if<vm::SemanticNode>(&(*read)[i]->node_type);
    if (!fact) continue;
    // The key is made only for a fact the floor keeps, as the index's rows hold it.
    facts[i] =
        vesk::runtime::RecalledFact{.confidence = fact->confidence,
                                    .last_referenced_at = fact->last_referenced_at,
                                    .reference_count = fact->reference_count,
                                    .recurrence_count = fact->recurrence_count,
                                    .key = policy.semantic_confidence_floor > fact->confidence
                                               ? std::string()
                                               : vesk::runtime::fact_dedupe_key(fact->fact)};
  }
  const auto ranked = rank_known_facts(
      facts.size(), [&](std::size_t i) { return facts[i] ? &*facts[i] : nullptr; }, now, policy,
      out.skipped_low_quality);
  for (const auto& [score, i] : ranked) out.picks.push_back({score, (*read)[i]});
  return out;
}

}  // namespace

KnownFactPicks known_fact_picks(vm::GraphMemoryStore& store, std::string_view agent_id,
                                std::int64_t since, std::int64_t now,
                                const GraphMemoryControls& policy, bool read_store) {
  if (read_store) return known_fact_picks_read(store, since, now, policy);
  auto& index = vesk::runtime::agent_graph_index(store, agent_id);
  if (!index.sync(store)) return known_fact_picks_read(store, since, now, policy);
  const auto rows = index.newest_of_kind_since("semantic", since, kKnownFactCandidates);
  if (!rows) return known_fact_picks_read(store, since, now, policy);
  KnownFactPicks out;
  const auto ranked = rank_known_facts(
      rows->size(),
      [&](std::size_t i) { return (*rows)[i]->recalled ? &*(*rows)[i]->recalled : nullptr; }, now,
      policy, out.skipped_low_quality);
  // Only the nodes shown are read, in the snapshot the index was brought up to date in, and
  // shared with the store's parsed nodes (a fact shown turn after turn is parsed once). A node
  // not found under the id its row's payload holds is read with the others from the store.
  for (const auto& [score, i] : ranked) {
    const auto& row = *(*rows)[i];
    auto node = store.read_shared_node(row.id);
    if (!node || !*node || (*node)->id != row.id) {
      return known_fact_picks_read(store, since, now, policy);
    }
    out.picks.push_back({score, std::move(*node)});
  }
  return out;
}

namespace {

void known_facts_step(const GraphMemoryControls& policy, KnownFactPicks& picked,
                      MemoryPromptContext& out, SharedNodes& write_back) {
  if (!policy.include_semantic_facts) return;
  out.skipped_low_quality += picked.skipped_low_quality;
  // Hundreds of facts are ranked and a few shown: a fact's line is written only once it is
  // among those.
  std::vector<std::string> lines;
  for (auto& candidate : picked.picks) {
    const auto& fact = std::get<vm::SemanticNode>(candidate.node->node_type);
    std::string line = fact.fact;
    if (policy.include_provenance) {
      // The format is compiled in: a fact's provenance is written on every recall.
      fmt::format_to(std::back_inserter(line),
                     FMT_COMPILE(" [conf={:.2f} recur={} refs={} src={}]"), fact.confidence,
                     fact.recurrence_count, fact.reference_count,
                     display_or_na(fact.source_episode_id));
    }
    truncate_in_place_with_ellipsis(line, 220);
    out.injected_lines.push_back({candidate.node->id, "semantic", "KnownFacts", line});
    out.selection_debug.push_back({.shape = SelectionRecord::Shape::Fact,
                                   .block = "KnownFacts",
                                   .score = candidate.score,
                                   .node = candidate.node});
    lines.push_back(std::move(line));
    write_back.push_back(std::move(candidate.node));
  }
  take_section_lines(out.known_facts, std::move(lines), policy.max_semantic_lines,
                     policy.max_semantic_chars, out.truncation_hits);
}

void known_conflicts_step(const GraphMemoryControls& policy, const SharedNodes& taken,
                          MemoryPromptContext& out) {
  if (!policy.include_conflicts) return;
  std::vector<SectionItem> items;
  for (const auto& node : taken) {
    const auto& fact = std::get<vm::SemanticNode>(node->node_type);
    if (policy.contradiction_confidence_floor > fact.confidence || fact.contradiction_ids.empty()) {
      continue;
    }
    auto line = "fact '" + truncate_with_ellipsis(fact.fact, 96) + "' has " +
                std::to_string(fact.contradiction_ids.size()) + " conflicting evidence node(s)";
    if (policy.include_provenance) {
      std::string ids;
      for (std::size_t i = 0; i < fact.contradiction_ids.size() && i < 3; ++i) {
        if (i > 0) ids += ", ";
        ids += display_or_na(fact.contradiction_ids[i]);
      }
      line += " [contradictions=" + ids + "]";
    }
    items.push_back({std::move(line), node->id});
    out.selection_debug.push_back(
        {.shape = SelectionRecord::Shape::Conflict, .block = "KnownConflicts", .node = node});
  }
  take_section_lines_with_selection(out.known_conflicts, out.injected_lines, std::move(items),
                                    "KnownConflicts", SelectionKind::Semantic,
                                    policy.max_conflict_lines, policy.max_conflict_chars,
                                    out.truncation_hits);
}

// Whether this recall searches the failures at all, given a query for them.
bool failure_recall_wanted(const GraphMemoryControls& policy,
                           const std::optional<std::string>& message, bool failure_learning) {
  return failure_learning && policy.include_failure_recall && message &&
         !text::trim_white_space(*message).empty();
}

void failure_recall_step(AgentGraphMemoryWriter& writer, const GraphMemoryControls& policy,
                         const std::optional<std::string>& query, MemoryPromptContext& out) {
  if (!query) return;
  const auto limit =
      std::clamp<std::uint64_t>(saturating_double(policy.max_failure_recall_lines), 8, 50);
  auto found = writer.with_store([&](vm::GraphMemoryStore& store) {
    return vm::search_failures_fts(store, writer.agent_id(), *query,
                                   static_cast<std::int64_t>(limit));
  });
  if (!found || !*found) return;
  std::vector<SectionItem> items;
  std::unordered_set<std::string> seen;
  for (const auto& node : **found) {
    const auto* failure = std::get_if<vm::FailureNode>(&node.node_type);
    if (!failure) continue;
    const std::string tool = failure->tool_name.value_or("_");
    auto key = failure->source + "|" + tool + "|" +
               text::to_ascii_lower(text::utf8_prefix(failure->message, 120));
    if (!seen.insert(std::move(key)).second) continue;
    items.push_back({"source=" + failure->source + " tool=" + tool +
                         " msg=" + truncate_with_ellipsis(failure->message, 160),
                     node.id});
  }
  take_section_lines_with_selection(out.failure_recall, out.injected_lines, std::move(items),
                                    "FailureRecall", SelectionKind::Failure,
                                    policy.max_failure_recall_lines,
                                    policy.max_failure_recall_chars, out.truncation_hits);
  for (const auto& line : out.failure_recall) {
    out.selection_debug.push_back({.shape = SelectionRecord::Shape::Failure,
                                   .block = "FailureRecall",
                                   .selected_line = line,
                                   .fts_query = *query});
  }
}

std::uint64_t bounded_setting(const EnvLookup& env, std::string_view name, std::uint64_t fallback,
                              std::uint64_t max) {
  auto value = env(name);
  if (!value) return fallback;
  auto parsed = parse_plain_unsigned(*value);
  if (!parsed) return fallback;
  return std::min(*parsed, max);
}

void trajectory_recap_step(AgentGraphMemoryWriter& writer, MemoryPromptContext& out) {
  if (!trajectory_recap_enabled(writer.env())) return;
  const auto max = trajectory_recap_max(writer.env());
  // A limit of 0 lists none: the store reads at least one row for any limit it is given.
  if (max == 0) return;
  const auto max_ops = std::max<std::uint64_t>(trajectory_recap_max_ops(writer.env()), 1);
  auto rows = writer.with_store([&](vm::GraphMemoryStore& store) {
    return vm::list_trajectories(store, writer.agent_id(), std::nullopt, max);
  });
  if (!rows || !*rows) return;
  const auto shown = std::max<std::uint64_t>(max, 1);
  for (std::size_t i = 0; i < (**rows).size() && i < shown; ++i) {
    const auto& row = (**rows)[i];
    std::string ops;
    if (row.steps.empty()) {
      ops = "no_steps";
    } else {
      std::vector<std::string> names;
      for (std::size_t s = 0; s < row.steps.size() && s < max_ops; ++s) {
        names.push_back(row.steps[s].operation);
      }
      if (row.steps.size() > max_ops) names.emplace_back("…");
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (n > 0) ops += " → ";
        ops += names[n];
      }
    }
    const auto id = base::to_string(row.id);
    const auto episode = base::to_string(row.episode_id);
    auto line = fmt::format(
        "traj={} ep={} outcome={} steps={} ms={} fitnessΔ={} ops: {}", display_or_na(id),
        display_or_na(episode), std::string(vm::trajectory_outcome_display(row.outcome)),
        row.steps.size(), row.duration_ms,
        row.fitness_delta ? fmt::format("{:.3f}", *row.fitness_delta) : std::string("n/a"), ops);
    out.selection_debug.push_back({.block = "TrajectoryRecap", .selected_line = line});
    out.trajectory_recap.push_back(std::move(line));
  }
}

// The facts shown are owed a reference each: written with the turn's own graph writes (one
// commit for both), not as a write of their own before the model is asked.
void write_back_facts(AgentGraphMemoryWriter& writer, std::int64_t now, const SharedNodes& nodes) {
  std::vector<base::Uuid> ids;
  ids.reserve(nodes.size());
  for (const auto& node : nodes) ids.push_back(node->id);
  writer.owe_fact_references(ids, now);
}

}  // namespace

AgentGraphMemoryWriter::RecallReadMark recall_read_mark(vm::GraphMemoryStore& store,
                                                        bool in_open_transaction) {
  AgentGraphMemoryWriter::RecallReadMark mark{sqlite3_total_changes64(store.database().handle()),
                                              std::nullopt};
  if (in_open_transaction) mark.open_transaction_ends = store.transaction_ends();
  return mark;
}

bool recall_read_stands(const AgentGraphMemoryWriter::RecallReadMark& mark,
                        vm::GraphMemoryStore& store) {
  auto* handle = store.database().handle();
  if (sqlite3_total_changes64(handle) != mark.total_changes) return false;
  // No write transaction ended since: the one open then is open still.
  return !mark.open_transaction_ends || (store.transaction_ends() == *mark.open_transaction_ends &&
                                         sqlite3_txn_state(handle, "main") == SQLITE_TXN_WRITE);
}

GraphMemoryContextCounters& graph_memory_context_counters() {
  static GraphMemoryContextCounters counters;
  return counters;
}

std::vector<nlohmann::json> latest_selection_debug() {
  std::vector<SelectionRecord> records;
  {
    std::lock_guard lock(selection_mutex());
    records = selection_list();
  }
  std::vector<nlohmann::json> out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(selection_record_json(record));
  return out;
}

namespace {

// Whether the rollout mode keeps this agent out. The words are compared as views: their sizes
// tell most apart without a byte read (the gates are asked several times a turn).
bool rollout_excludes(const GraphMemoryControls& c) {
  const std::string_view mode = c.rollout_mode;
  return (mode == std::string_view("internal") && !c.internal_agent) ||
         (mode == std::string_view("opt_in") && !c.opt_in_agent && !c.internal_agent) ||
         mode == std::string_view("off");
}

}  // namespace

bool graph_memory_write_gate(const GraphMemoryControls& c) {
  if (rollout_excludes(c)) return false;
  return c.enabled && !c.temporary_mode;
}

std::optional<vesk::memory::ContextFreshness> capability_hints_block(
    const std::shared_ptr<const McpConnectionList>& servers) {
  // The profile reads nothing of the list that could make it other than "unknown".
  if (!servers) return std::nullopt;
  return vesk::memory::ContextFreshness::Unknown;
}

bool graph_memory_prompt_allowed(const GraphMemoryControls& c) {
  auto& counters = agent_loop_counters();
  if (std::string_view(c.ab_variant) == std::string_view("control")) {
    counters.ab_control_turns_total.fetch_add(1);
    return false;
  }
  if (rollout_excludes(c)) {
    counters.rollout_suppressed_reads_total.fetch_add(1);
    return false;
  }
  return c.enabled && !c.temporary_mode;
}

std::optional<RecentAttemptCandidate> render_recent_attempt_line(
    const vm::VeskMemoryNode& node, std::int64_t now,
    const std::optional<std::string>& anchor_conversation, const GraphMemoryControls& policy) {
  const auto* episode = std::get_if<vm::EpisodicNode>(&node.node_type);
  if (!episode) return std::nullopt;
  const auto age = std::max<std::int64_t>(now - episode->timestamp, 0);
  float score = 1.0f / static_cast<float>(age / 60 + 1);
  if (episode->flagged) score -= 0.4f;
  if (anchor_conversation && *anchor_conversation == episode->conversation_id) score += 0.3f;
  std::string line = "ep:" + display_or_na(base::to_string(node.id)) + " tools=" +
                     compact_tool_list(episode->tools_invoked.empty() ? episode->tool_calls
                                                                      : episode->tools_invoked);
  if (episode->delegation_to) line += " delegated_to=" + *episode->delegation_to;
  if (episode->vitals_gate) line += " trust_gate=" + *episode->vitals_gate;
  if (policy.include_provenance) {
    if (!episode->conversation_id.empty()) line += " [conv:" + episode->conversation_id + "]";
    if (episode->follows_episode_id) {
      line += " [follows:" + display_or_na(*episode->follows_episode_id) + "]";
    }
  }
  return RecentAttemptCandidate{std::move(line), episode->timestamp, score, node.id};
}

std::uint64_t trajectory_recap_max(const EnvLookup& env) {
  return bounded_setting(env, "VESK_MEMORY_TRAJECTORY_RECAP_MAX", 5, 20);
}

std::uint64_t trajectory_recap_max_ops(const EnvLookup& env) {
  return bounded_setting(env, "VESK_MEMORY_TRAJECTORY_RECAP_MAX_OPS", 4, 12);
}

MemoryPromptContext build_graph_memory_context_block(AgentGraphMemoryWriter& writer,
                                                     const GraphMemoryControls& policy,
                                                     const std::optional<std::string>& message,
                                                     bool failure_learning) {
  MemoryPromptContext out;
  if (!prompt_gate(policy)) return out;
  // Room for a usual turn's lines at once: the sections add to both lists a line at a time,
  // and each doubling would move the lines written so far.
  constexpr std::size_t kUsualLines = 8;
  out.injected_lines.reserve(kUsualLines);
  out.selection_debug.reserve(kUsualLines);
  const auto now = base::now_unix_seconds();
  Reads reads;
  RecentAttemptEpisodes episodes;
  const bool failure_wanted = failure_recall_wanted(policy, message, failure_learning);
  // Most graphs hold no failure: the look that tells is made in the read transaction below, and
  // the search's query is made from the message only for a graph that may hold one (or one that
  // could not be looked at).
  bool may_hold_failures = true;
  // A store busy past the lock wait is skipped; the turn goes on without it.
  (void)writer.with_store([&](vm::GraphMemoryStore& store) {
    // The three reads share one read transaction: one snapshot of the graph, begun and ended
    // once instead of once a statement. Inside a transaction already (turns' writes held in it,
    // the turn's own writes on this thread) they read in that one.
    struct ReadTogether {
      base::Database& db;
      const bool in_open_write =
          db.in_transaction() && sqlite3_txn_state(db.handle(), "main") == SQLITE_TXN_WRITE;
      bool begun = !db.in_transaction() && db.exec("BEGIN").has_value();
      ~ReadTogether() {
        // ROLLBACK fails only when no transaction is open any more, the state it is there to reach.
        if (begun && !db.exec("COMMIT")) (void)db.exec("ROLLBACK");
      }
    } together{store.database()};
    const auto since = [&] { return base::now_unix_seconds() - policy.recall_window_secs; };
    episodes = recent_attempt_episodes(store, writer.agent_id(), since(), policy);
    if (policy.include_semantic_facts) {
      reads.facts = known_fact_picks(store, writer.agent_id(), since(), now, policy);
    }
    if (auto p = store.shared_nodes_by_type_since("procedural", since(), 500)) {
      reads.procedural = std::move(*p);
    }
    // A graph without a failure is not searched (the search finds none in it).
    if (failure_wanted) may_hold_failures = vm::graph_may_hold_failures(store);
    // The turn's missions block and persona line follow: the session goal and the persona
    // nodes are read in this snapshot as well, marked so that those parts take them only while
    // they stand for a read of their own. Not in separate statements' snapshots (no
    // transaction could be begun) nor in a read transaction found open.
    if (together.begun || together.in_open_write) {
      recall_persona_nodes(writer, store, together.in_open_write);
      recall_session_goal(writer, store, together.in_open_write);
    }
    return true;
  });
  recent_attempts_from(policy, now, episodes, out);
  SharedNodes write_back;
  known_facts_step(policy, reads.facts, out, write_back);
  known_conflicts_step(policy, write_back, out);
  pattern_candidates_step(policy, now, reads.procedural, out);
  suggested_procedure_step(policy, now, reads.procedural, message, out);
  const auto failure_query =
      failure_wanted && may_hold_failures ? build_failure_fts_query(*message) : std::nullopt;
  failure_recall_step(writer, policy, failure_query, out);
  trajectory_recap_step(writer, out);
  if (suggested_next_enabled(writer.env())) suggested_next_step(out);
  write_back_facts(writer, now, write_back);
  out.provenance_lines = count_provenance_lines(out);

  auto& c = graph_memory_context_counters();
  c.injected_episodic_total += out.recent_attempts.size();
  c.injected_semantic_total += out.known_facts.size();
  c.injected_conflict_total += out.known_conflicts.size();
  c.injected_procedural_total += out.suggested_procedure.size();
  c.injected_pattern_candidate_total += out.pattern_candidates.size();
  c.injected_failure_recall_total += out.failure_recall.size();
  c.injected_trajectory_recap_total += out.trajectory_recap.size();
  c.injected_suggested_next_total += out.suggested_next.size();
  c.injected_lines_total += out.recent_attempts.size() + out.known_facts.size() +
                            out.known_conflicts.size() + out.suggested_procedure.size() +
                            out.pattern_candidates.size() + out.failure_recall.size() +
                            out.trajectory_recap.size() + out.suggested_next.size();
  c.provenance_lines_total += out.provenance_lines;
  c.truncation_hits_total += out.truncation_hits;
  c.skipped_low_quality_total += out.skipped_low_quality;
  {
    const auto keep =
        static_cast<std::ptrdiff_t>(std::min<std::size_t>(out.selection_debug.size(), 40));
    std::vector<SelectionRecord> latest(out.selection_debug.begin(),
                                        out.selection_debug.begin() + keep);
    // The list it replaces is let go of after the lock.
    std::lock_guard lock(selection_mutex());
    selection_list().swap(latest);
  }
  // Its fields are made only for a line that is written (or captured).
  if (!context_log().enabled(base::LogLevel::debug)) return out;
  context_log().debug("memory prompt context assembled",
                      {{"episodic", out.recent_attempts.size()},
                       {"semantic", out.known_facts.size()},
                       {"conflict", out.known_conflicts.size()},
                       {"procedural", out.suggested_procedure.size()},
                       {"pattern_candidates", out.pattern_candidates.size()},
                       {"failure_recall", out.failure_recall.size()},
                       {"suggested_next", out.suggested_next.size()},
                       {"skipped_low_quality", out.skipped_low_quality},
                       {"truncation_hits", out.truncation_hits},
                       {"provenance_lines", out.provenance_lines},
                       {"selection_debug_items", out.selection_debug.size()}});
  return out;
}

}  // namespace velmiros::runtime
