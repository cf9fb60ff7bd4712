// The records of one turn of the agent-language runtime: its configuration and input, the
// memory context it compiled, each patch's dispatch, the warnings of writes that failed without
// ending the turn, the result and outcome, the runtime's errors, and the hooks and adapters a
// host plugs in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"
#include "vesk/runtime/vesk_runtime_error.hpp"

namespace vesk::runtime {

struct RuntimeConfig {
  std::string agent_id;  // must not be empty for a turn with graph memory
  std::uint32_t max_delegation_depth = 1;
  std::uint32_t max_steps = 1000;
  std::uint32_t extraction_interval = 10;  // 0: no graph-extractor pass
  bool graph_memory_enabled = true;
};

// The frame a turn hands to patch adapters: variable name to value.
using TurnFrame = std::map<std::string, nlohmann::json>;

struct TurnInput {
  std::string user_message;
  std::vector<std::string> tools_invoked;
  std::vector<memory::Uuid> emit_targets;
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
  std::optional<nlohmann::json> trace_event;
  TurnFrame frame;
  std::uint32_t depth = 0;
};

struct MemoryContext {
  std::vector<memory::VeskMemoryNode> recent_episodes;
  std::vector<memory::VeskMemoryNode> relevant_semantic;
  std::vector<memory::VeskMemoryNode> active_patches;
  std::optional<PersonaSnapshot> persona_snapshot;
  std::chrono::system_clock::time_point compiled_at;
};

// ---- patches -------------------------------------------------------------------------------

struct PatchSkipReason {
  enum class Kind : std::uint8_t {
    MissingRead,
    Retired,
    Unversioned,
    NotProcedural,
    PersistFailed
  };
  Kind kind = Kind::NotProcedural;
  std::string detail;  // the missing name, or the error text
  bool operator==(const PatchSkipReason&) const = default;
};

struct PatchDispatchResult {
  std::optional<PatchSkipReason> skip_reason;
  std::string label;
  std::uint32_t patch_version = 0;
  float fitness_before = 0;
  float fitness_after = 0;
  bool dispatched = false;
  std::optional<std::string> adapter_name;
  std::optional<nlohmann::json> adapter_output;
  std::uint64_t duration_ms = 0;
};

struct PatchDispatchContext {
  const std::string& label;
  const memory::VeskMemoryNode& node;
  const TurnFrame& frame;
};

// A patch adapter of the runtime's registry.
class PatchAdapter {
 public:
  virtual ~PatchAdapter() = default;
  virtual std::string name() const = 0;
  virtual std::expected<nlohmann::json, VeskRuntimeError> execute(
      const PatchDispatchContext& context) = 0;
};

// ---- warnings, results and errors ----------------------------------------------------------

enum class TurnWritePhase : std::uint8_t {
  EpisodeWrite,
  FitnessWriteBack,
  ExtractionPass,
  PatternPersistence,
  PersonaEvolution,
  ExportRefresh,
  RuntimeStatePersist
};
// "EpisodeWrite" ... "RuntimeStatePersist".
std::string_view turn_write_phase_name(TurnWritePhase phase);

struct TurnWarning {
  std::string message;
  TurnWritePhase phase = TurnWritePhase::EpisodeWrite;
  bool operator==(const TurnWarning&) const = default;
};
// `TurnWarning { phase: EpisodeWrite, error: "..." }`.
std::string turn_warning_debug_text(const TurnWarning& warning);

struct TurnStatus {
  enum class Kind : std::uint8_t { Ok, StepLimitExceeded, GraphMemoryDisabled };
  Kind kind = Kind::Ok;
  std::uint32_t steps_executed = 0;  // StepLimitExceeded only
  bool operator==(const TurnStatus&) const = default;
};
// "Ok", "StepLimitExceeded { steps_executed: 12 }", "GraphMemoryDisabled".
std::string turn_status_text(const TurnStatus& status);

struct TurnResult {
  MemoryContext memory_context;
  std::vector<PatchDispatchResult> patch_dispatch_results;
  std::optional<std::string> persona_contribution;
  std::optional<ExtractionReport> extraction_report;
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
  TurnStatus status;
  memory::Uuid episode_id;  // nil when none was recorded
  std::uint32_t steps_executed = 0;
};

// Complete when `warnings` is empty, a partial success otherwise.
struct TurnOutcome {
  TurnResult result;
  std::vector<TurnWarning> warnings;
  bool partial_success() const { return !warnings.empty(); }
};

// Notifications of a turn; every operation of the base does nothing.
class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  virtual void on_turn_start(std::string_view /*agent_id*/, std::uint64_t /*node_count*/) {}
  virtual void on_persona_contribution(const std::optional<std::string>& /*text*/) {}
  virtual void on_memory_context(const MemoryContext& /*context*/) {}
  virtual void on_episode_recorded(const memory::Uuid& /*episode_id*/) {}
  virtual void on_patch_fitness_updated(std::string_view /*label*/, float /*fitness*/) {}
  virtual void on_extraction_report(const ExtractionReport& /*report*/) {}
  virtual void on_emit(std::string_view /*routing_label*/, const nlohmann::json& /*payload*/) {}
  virtual void on_turn_complete(const TurnOutcome& /*outcome*/) {}
  virtual void on_vitals(std::string_view /*gate*/, std::string_view /*phase*/, float /*trust*/) {}
};

}  // namespace vesk::runtime
