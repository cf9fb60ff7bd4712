// Small kernel operations of an agent turn: routing a request to a model by its complexity,
// one-shot pending orchestration contexts, the in-flight trace set, mission attribution,
// canonical-session appends, session records and the workspaces folder, and the resolution of
// a turn's efficient (prompt compression) mode with the adaptive eco rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/turn_state/agent_eco.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/orchestration/mission_attribution.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/models/task_complexity.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::runtime {
class ToolGrantStore;
}

namespace velmiros::kernel {

// The complexity score of a request, from which `route_model` picks its tier.
std::uint64_t request_complexity_score(const runtime::CompletionRequest& request);
// The task's complexity class and that class's model.
std::pair<types::TaskComplexity, std::string> route_model(
    const types::ModelRoutingConfig& routing, const runtime::CompletionRequest& request);
// Each of the three names the catalog knows as an alias becomes the catalog's model id.
void resolve_routing_aliases(types::ModelRoutingConfig& routing,
                             const runtime::ModelCatalog& catalog);

// The provider family of a provider or model name, by the first substring rule that matches
// ("openrouter", "anthropic", "openai", ..., "local_http"); "unset" for an empty name, "other"
// for the rest.
std::string_view infer_provider_from_model(std::string_view name);

std::filesystem::path effective_workspaces_dir(const types::KernelConfig& config);

// Appends copies of the turn's new messages to the agent's canonical session (window 100).
KernelResult<void> append_canonical_session(const memory::MemorySubstrate& memory,
                                            const base::Uuid& agent,
                                            const std::vector<types::Message>& messages,
                                            std::optional<std::size_t> window = std::nullopt);
memory::Session new_session(const base::Uuid& session_id, const base::Uuid& agent);
KernelResult<memory::Session> create_session_record(const memory::MemorySubstrate& memory,
                                                    const base::Uuid& agent,
                                                    std::optional<std::string> label);

// Process-wide: which mission (and feature) an agent works for, set by the mission and
// coordination tools; the table is the tool runner's.
using runtime::clear_mission_attribution;
using runtime::mission_attribution_for;
using runtime::register_mission_attribution;

// The kernel's per-turn tables: pending orchestration contexts, traces in flight, the
// messages finished turns held of their sessions and the sessions' one-time tool grants.
class TurnTables {
 public:
  // Kept after a turn saved its session, for that session's next turn to take instead of
  // decoding the row again when the row still holds `known.blob` (see
  // SessionStore::get_session). Blobs of at most kKeptSessionBytes are kept in all; past that a
  // session is not kept.
  static constexpr std::size_t kKeptSessionBytes = 8u << 20;
  // With the mark of how those messages pair up (runtime::PairedPrefix), if the turn left one.
  void keep_session_messages(const base::Uuid& session, memory::KnownMessages known,
                             runtime::PairedPrefix paired = {});
  // The kept messages of the session, taken out of the table; none kept: empty. `paired`, when
  // given, gets their mark.
  memory::KnownMessages take_session_messages(const base::Uuid& session,
                                              runtime::PairedPrefix* paired = nullptr);
  // Lets go of the session's kept messages (a killed agent's session is never loaded again).
  void forget_session_messages(const base::Uuid& session);
  // How many sessions' messages are kept.
  std::size_t kept_sessions() const;

  // The session's one-time tool grants, made on its first turn and handed to each of its
  // turns, which empties it as it begins.
  std::shared_ptr<runtime::ToolGrantStore> session_tool_grants(const base::Uuid& session);
  // Lets go of them (a killed agent's session has no further turn).
  void forget_session_tool_grants(const base::Uuid& session);

  void set_pending_orchestration_context(const base::Uuid& agent,
                                         types::OrchestrationContext context);
  std::optional<types::OrchestrationContext> take_pending_orchestration_context(
      const base::Uuid& agent);
  void in_flight_insert(std::string trace_id);
  bool in_flight_contains(const std::string& trace_id) const;
  std::optional<std::string> in_flight_remove(const std::string& trace_id);

 private:
  base::ConcurrentMap<base::Uuid, types::OrchestrationContext> pending_;
  base::ConcurrentMap<std::string, bool> in_flight_;
  base::ConcurrentMap<base::Uuid, std::shared_ptr<runtime::ToolGrantStore>> tool_grants_;
  mutable std::mutex kept_mutex_;
  struct KeptSession {
    memory::KnownMessages known;
    runtime::PairedPrefix paired;
  };
  std::unordered_map<base::Uuid, KeptSession> kept_;
  std::size_t kept_bytes_ = 0;
};

// The per-agent state of the adaptive eco decisions, kept for the kernel's life.
class EfficientModeState {
 public:
  using Clock = std::chrono::steady_clock;
  // The agent's newest semantic-preservation scores, newest first, at most `limit`.
  using ScoreSource = std::function<std::vector<float>(const base::Uuid&, std::size_t limit)>;

  EfficientModeState(ScoreSource scores, std::function<Clock::time_point()> now = {});

  // Writes the turn's mode into the manifest's metadata ("efficient_mode") and, when adaptive
  // eco is active, the decision record ("adaptive_eco").
  void resolve_efficient_mode(const types::KernelConfig& config,
                              const types::AdaptiveEcoConfig& adaptive,
                              const runtime::ModelCatalog* catalog, types::AgentManifest& manifest,
                              std::string_view message,
                              const std::optional<types::OrchestrationContext>& context,
                              const base::Uuid& agent);

 private:
  struct EnforcedEcoMode {
    std::string mode;
    bool hysteresis_blocked = false;
  };
  // The enforced mode of the turn: the recommendation after the streak gate, the minimum time
  // between changes, the prompt cache's damping of raises and the cooldown after a circuit
  // trip; each hold-back adds its reason code.
  EnforcedEcoMode enforce_eco_mode(const types::AdaptiveEcoConfig& adaptive,
                                   const base::Uuid& agent, const std::string& post,
                                   const EcoRecommendation& rec, Clock::time_point now,
                                   std::vector<std::string>& reasons);

  ScoreSource scores_;
  std::function<Clock::time_point()> now_;
  EcoChangeGate streaks_;
  base::ConcurrentMap<base::Uuid, Clock::time_point> last_change_;
  base::ConcurrentMap<base::Uuid, Clock::time_point> last_raise_;
  base::ConcurrentMap<base::Uuid, std::pair<Clock::time_point, std::string>> trips_;
};

// Newest semantic-preservation scores of an agent's compressions from the usage database.
std::vector<float> recent_semantic_scores(const memory::ConnectionPool& pool,
                                          const base::Uuid& agent, std::size_t limit);

}  // namespace velmiros::kernel
