// The offline learning pass: the pattern pass, the failure clusters, anti-patterns and the
// patch proposals of each agent.
#include "velmiros/runtime/procedure_learning/offline_learning_aggregate.hpp"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/pattern_promotion.hpp"
#include "velmiros/runtime/procedure_learning/procedure_feedback.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Runs the learning pass over one agent's graph store, or over each agent listed under the home
// folder. For an agent, pattern_pass first promotes, demotes or retires its procedures; then
// failure_clusters groups its recent failures, and each cluster that is large enough leads to an
// anti-pattern and to patch proposals. A step that returns an error ends that agent's pass, and
// offline_learning_aggregate notes the agent as skipped and goes on with the next. What was
// written before the error stays in the store.
constexpr std::int64_t kProceduralWindowSecs = 157'680'000;  // 5 x 365 days
constexpr std::int64_t kFailureWindowSecs = 604'800;         // 7 days
constexpr std::int64_t kNodesPerQuery = 500;
// With the default promotion floor of 0.7, a fitness from 0.35 up to 0.7 neither promotes nor
// demotes by itself, so a pattern does not flip back and forth on small changes.
constexpr float kDemoteFitness = 0.35f;
constexpr std::uint32_t kDemoteFailures = 3;
constexpr float kDemoteSuccessRate = 0.25f;
// Stricter than the demotion pair on both counts, so whatever meets the retirement limits also
// meets those for demotion. Retirement is only tested inside the demotion branch and relies on
// this.
constexpr std::uint32_t kRetireFailures = 5;
constexpr float kRetireSuccessRate = 0.2f;
constexpr std::size_t kSignatureChars = 120;
constexpr std::size_t kAdviceChars = 240;
constexpr std::uint32_t kMinClusterSize = 3;
constexpr float kAntiPatternFitness = 0.1f;

const base::Logger& aggregate_log() {
  static const base::Logger logger("velmiros_runtime::offline_learning_aggregate");
  return logger;
}

// The variable is read once and the answer kept for the life of the process. An unset variable
// means on.
bool aggregate_enabled() {
  static const bool enabled = [] {
    const auto value = process_env()("VESK_OFFLINE_LEARNING_AGGREGATE_ENABLED");
    return !value || !is_falsy_switch_value(*value);
  }();
  return enabled;
}

// Asked again on each pass, unlike aggregate_enabled. Here too an unset variable means on.
bool learning_switch_on() {
  const auto value = process_env()("VESK_LEARNING");
  return !value || !is_falsy_switch_value(*value);
}

// The first value present wins: fitness, then confidence, then the success rate. A raw 1.3 becomes
// 1.0, while NaN is passed through; each comparison with NaN is false, so it can neither reach the
// promotion floor nor fall below the demotion limit.
float effective_fitness(const vm::ProceduralNode& p) {
  const float raw = p.fitness ? *p.fitness : p.confidence ? *p.confidence : p.success_rate;
  return std::isnan(raw) ? raw : std::clamp(raw, 0.0f, 1.0f);
}

// The message and tool are those of the first failure put into the cluster; later ones only raise
// the count.
struct FailureCluster {
  std::string message;
  std::uint32_t count = 0;
  std::optional<std::string> tool_name;
};

// Cuts the message first, then lowers it and joins its words with single spaces, so "Timeout  on
// Read" and "timeout on read" share a signature. Messages that differ only beyond the cut share
// one too.
std::string failure_signature(std::string_view message) {
  const auto lowered = text::to_ascii_lower(text::utf8_prefix(message, kSignatureChars));
  std::string out;
  for (const auto word : text::split_white_space(lowered)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

using Step = std::expected<void, std::string>;

// Takes each procedure through promotion or demotion, never both in one pass. A failed node write
// ends the pass, while a failed proposal or draft does not.
Step pattern_pass(const std::filesystem::path& home, const std::string& agent,
                  vm::GraphMemoryStore& store, AgentAggregateReport& report) {
  const auto nodes = store.query_nodes_by_type_since(
      "procedural", base::now_unix_seconds() - kProceduralWindowSecs, kNodesPerQuery);
  if (!nodes) return std::unexpected(nodes.error().text());
  const auto min_observations = pattern_promotion_min_observations();
  const auto floor = pattern_promotion_fitness_floor();
  for (auto node : *nodes) {
    auto* p = std::get_if<vm::ProceduralNode>(&node.node_type);
    // Retired procedures are passed over here, so no later pass promotes them again.
    if (node.agent_id != agent || !p || p->retired) continue;
    const float fitness = effective_fitness(*p);
    const auto observations = p->pattern_observation_count;
    if (observations >= min_observations && !p->prompt_eligible && fitness >= floor) {
      // The flag is stored before the proposal is sent. Since a promotion needs the flag unset,
      // the next pass does not promote or submit the same pattern again while it stays eligible.
      p->prompt_eligible = true;
      if (auto written = store.write_node(node); !written)
        return std::unexpected(written.error().text());
      ++report.patterns_promoted;
      // With automatic submission off, the promotion still stands and is counted, but neither a
      // proposal nor a draft follows.
      if (!auto_submit_pattern_proposals_enabled()) continue;
      const PatternPromotionCandidate candidate{.label = p->pattern_name,
                                                .tool_sequence = p->tool_sequence,
                                                .observation_count = observations,
                                                .fitness = fitness};
      if (auto submitted = submit_pattern_promote(home, agent, candidate);
          submitted && *submitted) {
        aggregate_log().debug("offline aggregate submitted pattern_promote",
                              {{"agent_id", agent}, {"pattern", p->pattern_name}});
      }
      (void)stage_procedure_draft(home, agent, candidate);  // counted and logged by the stager
      continue;
    }
    if (!p->prompt_eligible) continue;
    // Poor results demote even when the fitness looks good: 4 failures at a success rate of 0.2
    // are enough at a fitness of 0.9. Both conditions must hold, so a few failures among many
    // successes do no harm.
    const bool failing =
        p->failure_count >= kDemoteFailures && p->success_rate < kDemoteSuccessRate;
    // Written as a negated "less than" so that a NaN fitness counts as not low; such a pattern is
    // demoted only when it is failing.
    if (!(fitness < kDemoteFitness) && !failing) continue;
    p->prompt_eligible = false;
    // At a success rate of 0.1, 4 failures only demote, while 5 also retire.
    if (p->failure_count >= kRetireFailures && p->success_rate < kRetireSuccessRate) {
      p->retired = true;
    }
    if (auto written = store.write_node(node); !written)
      return std::unexpected(written.error().text());
    ++report.patterns_demoted;
  }
  return {};
}

// Groups the agent's failures from the last seven days by tool and message signature. Failures
// that name no tool share the prefix "unknown", but the cluster's own tool_name stays empty for
// them.
std::expected<std::unordered_map<std::string, FailureCluster>, std::string> failure_clusters(
    const std::string& agent, vm::GraphMemoryStore& store) {
  const auto nodes = store.query_nodes_by_type_since(
      "failure", base::now_unix_seconds() - kFailureWindowSecs, kNodesPerQuery);
  if (!nodes) return std::unexpected(nodes.error().text());
  std::unordered_map<std::string, FailureCluster> clusters;
  for (const auto& node : *nodes) {
    const auto* failure = std::get_if<vm::FailureNode>(&node.node_type);
    if (node.agent_id != agent || !failure) continue;
    const auto key =
        failure->tool_name.value_or("unknown") + ":" + failure_signature(failure->message);
    // try_emplace finds or creates the cluster in one step; the count starts at 0 and is raised
    // for the first failure as well.
    auto [it, inserted] = clusters.try_emplace(key);
    if (inserted) {
      it->second.message = failure->message;
      it->second.tool_name = failure->tool_name;
    }
    ++it->second.count;
  }
  return clusters;
}

// Each node returned is sure to hold a ProceduralNode. The callers use std::get without a check,
// which would throw if this filter let another type through.
std::expected<std::vector<vm::VeskMemoryNode>, std::string> agent_procedurals(
    const std::string& agent, vm::GraphMemoryStore& store) {
  auto nodes = store.query_nodes_by_type_since(
      "procedural", base::now_unix_seconds() - kProceduralWindowSecs, kNodesPerQuery);
  if (!nodes) return std::unexpected(nodes.error().text());
  std::erase_if(*nodes, [&](const vm::VeskMemoryNode& node) {
    return node.agent_id != agent || !std::holds_alternative<vm::ProceduralNode>(node.node_type);
  });
  return std::move(*nodes);
}

// Writes one behavioral rule per cluster key. The name built from the key is what keeps a later
// pass from adding it twice; when the name exists, the old node stays as it is, with its earlier
// count and advice.
Step anti_pattern(const std::string& agent, vm::GraphMemoryStore& store, const std::string& key,
                  const FailureCluster& cluster, AgentAggregateReport& report) {
  const auto name = "anti_" + key;
  auto known = agent_procedurals(agent, store);
  if (!known) return std::unexpected(known.error());
  for (const auto& node : *known) {
    if (std::get<vm::ProceduralNode>(node.node_type).pattern_name == name) return {};
  }
  // A cluster of 4 gives "Avoid repeating this failure (4× recently): " and the start of its first
  // message. The same text becomes the node's compiled bytes and its trigger condition.
  const auto advice = fmt::format("Avoid repeating this failure ({}\u00d7 recently): {}",
                                  cluster.count, text::utf8_prefix(cluster.message, kAdviceChars));
  auto node = vm::new_compiled_procedural_node(
      name, std::vector<std::uint8_t>(advice.begin(), advice.end()));
  node.agent_id = agent;
  auto& p = std::get<vm::ProceduralNode>(node.node_type);
  p.prompt_eligible = true;
  p.procedure_type = vm::ProcedureType::BehavioralRule;
  p.label = name;
  p.tool_sequence.clear();
  // Taken from the cluster and not from the key, so the placeholder "unknown" never ends up as a
  // tool in the sequence.
  if (cluster.tool_name) p.tool_sequence.push_back(*cluster.tool_name);
  p.trigger_conditions = {advice};
  p.pattern_observation_count = cluster.count;
  p.fitness = kAntiPatternFitness;
  if (auto written = store.write_node(node); !written)
    return std::unexpected(written.error().text());
  ++report.anti_patterns_written;
  return {};
}

// Offers a patch for each of the agent's procedures whose compiled bytes read as an artifact,
// whether or not the procedure had a part in the failure.
Step patch_pass(const std::filesystem::path& home, const std::string& agent,
                vm::GraphMemoryStore& store, const std::string& key, const FailureCluster& cluster,
                AgentAggregateReport& report) {
  auto known = agent_procedurals(agent, store);
  if (!known) return std::unexpected(known.error());
  for (const auto& node : *known) {
    const auto& p = std::get<vm::ProceduralNode>(node.node_type);
    if (p.compiled_graph.empty()) continue;
    auto artifact = vm::node_procedure_artifact(p);
    if (!artifact) continue;
    // One recurrence goes in, so at most one patch comes out, and none if the cluster is below the
    // minimum.
    const auto patches = recurrence_patches({{key, cluster.message, cluster.count}}, artifact->id,
                                            kRecurrencePatchMinOccurrences);
    for (const auto& patch : patches) {
      // Only the cluster key and the rationale are handed on, as failure id and failure text; the
      // callee builds the submitted patch from these.
      auto submitted = submit_procedure_patch_proposal(
          home, agent, *artifact, patch.source_failure_ids.front(), patch.rationale);
      // A duplicate comes back as an empty optional and an error as no value. Neither is counted,
      // and neither stops the pass.
      if (submitted && *submitted) ++report.patch_proposals_submitted;
    }
  }
  return {};
}

Step aggregate_agent(const std::filesystem::path& home, const std::string& agent,
                     AgentAggregateReport& report) {
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home, agent));
  if (!store) return std::unexpected("open graph memory: " + store.error().text());
  if (auto done = pattern_pass(home, agent, *store, report); !done) return done;
  auto clusters = failure_clusters(agent, *store);
  if (!clusters) return std::unexpected(clusters.error());
  for (const auto& [key, cluster] : *clusters) {
    if (cluster.count < kMinClusterSize) continue;
    if (auto done = anti_pattern(agent, *store, key, cluster, report); !done) return done;
    if (auto done = patch_pass(home, agent, *store, key, cluster, report); !done) return done;
  }
  return {};
}

// The agents with a graph database under `<home>/agents`; only UUID names, since each becomes
// a path of its own.
std::vector<std::string> listed_agents(const std::filesystem::path& home) {
  std::vector<std::string> agents;
  std::error_code ec;
  // With the error code overload, a missing or unreadable agents folder gives an empty list
  // instead of an exception.
  std::filesystem::directory_iterator it(home / "agents", ec);
  if (ec) return agents;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    if (!base::parse_uuid(name)) continue;
    if (std::filesystem::is_regular_file(entry.path() / "vesk_memory.db", ec)) {
      agents.push_back(name);
    }
  }
  return agents;
}

}  // namespace

// all_agents takes precedence over agent_id. With neither given, or with a switch off, the report
// comes back empty.
LearningAggregateReport offline_learning_aggregate(const std::filesystem::path& home,
                                                   bool all_agents,
                                                   const std::optional<std::string>& agent_id) {
  LearningAggregateReport report;
  if (!aggregate_enabled() || !learning_switch_on()) return report;
  std::vector<std::string> agents;
  if (all_agents) {
    agents = listed_agents(home);
  } else if (agent_id) {
    agents.push_back(*agent_id);
  }
  for (const auto& agent : agents) {
    AgentAggregateReport entry{.agent_id = agent};
    // The id is checked before aggregate_agent makes a database path from it, which matters most
    // for an id handed in by the caller.
    Step done = checked_agent_folder(home, agent).has_value()
                    ? aggregate_agent(home, agent, entry)
                    : Step(std::unexpected(std::string(kAgentIdNotUuidText)));
    if (!done) {
      aggregate_log().warn("offline learning aggregate failed for agent",
                           {{"agent_id", agent}, {"error", done.error()}});
      // A fresh entry replaces the partial one, so counts gathered before the error reach neither
      // this entry nor the totals.
      report.agents.push_back({.agent_id = agent, .skipped = true, .skip_reason = done.error()});
      continue;
    }
    ++report.agents_processed;
    report.patterns_promoted += entry.patterns_promoted;
    report.patterns_demoted += entry.patterns_demoted;
    report.anti_patterns_written += entry.anti_patterns_written;
    report.patch_proposals_submitted += entry.patch_proposals_submitted;
    report.agents.push_back(std::move(entry));
  }
  return report;
}

}  // namespace velmiros::runtime
