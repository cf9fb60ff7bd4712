// Event triggers (`TriggerEngine`): patterns over kernel events that wake an agent with a
// prompt. The engine only turns an event into wake records; the kernel's publish path sends
// them. Triggers live in memory only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/triggers/trigger_pattern_error.hpp"
#include "velmiros/types/events/event_payload.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::kernel {

struct TriggerPattern {
  struct Lifecycle {
    bool operator==(const Lifecycle&) const = default;
  };
  struct AgentSpawned {
    std::string name_pattern;
    bool operator==(const AgentSpawned&) const = default;
  };
  struct AgentTerminated {
    bool operator==(const AgentTerminated&) const = default;
  };
  struct System {
    bool operator==(const System&) const = default;
  };
  struct SystemKeyword {
    std::string keyword;
    bool operator==(const SystemKeyword&) const = default;
  };
  struct MemoryUpdate {
    bool operator==(const MemoryUpdate&) const = default;
  };
  struct MemoryKeyPattern {
    std::string key_pattern;
    bool operator==(const MemoryKeyPattern&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  struct ContentMatch {
    std::string substring;
    bool operator==(const ContentMatch&) const = default;
  };
  struct OrchestrationTrace {
    std::vector<std::string> event_types;
    std::optional<std::string> trace_id_substring;
    std::optional<base::Uuid> orchestrator_id;
    bool operator==(const OrchestrationTrace&) const = default;
  };
  std::variant<Lifecycle, AgentSpawned, AgentTerminated, System, SystemKeyword, MemoryUpdate,
               MemoryKeyPattern, All, ContentMatch, OrchestrationTrace>
      value;
  bool operator==(const TriggerPattern&) const = default;
};

// The snake-case tag of a pattern's kind ("agent_spawned", ...).
std::string_view trigger_pattern_tag(const TriggerPattern& pattern);
// The index of a tag among the ten, or the reader's error naming the text and listing the tags.
std::expected<std::size_t, TriggerPatternError> read_trigger_pattern_variant(std::string_view tag);
// A kind without fields is its tag as a string ({"tag": null} is read too); a kind with fields
// is {"tag": {fields}}. Errors are the reader's messages.
std::expected<TriggerPattern, TriggerPatternError> read_trigger_pattern(
    const nlohmann::json& value);
// Fields in alphabetical order, absent ones as null.
nlohmann::json write_trigger_pattern(const TriggerPattern& pattern);

// The trigger whose wake-up turn runs under `context`, read from its trace id; none for any
// other context (an orchestration-trace wake keeps the trace's own id).
std::optional<base::Uuid> wake_trigger_of(const types::OrchestrationContext& context);

// A proactive schedule's condition as a pattern: "all", "event:<kind>", "memory:<key>".
std::optional<TriggerPattern> parse_proactive_condition(std::string_view condition);

// The text a trigger's prompt receives for "{{event}}".
std::string describe_event(const types::EventPayload& payload);
// The structural debug text of a system event: `Name { field: value, ... }`.
std::string system_event_debug_text(const types::SystemEvent& event);

struct Trigger {
  base::Uuid id;
  base::Uuid agent_id;
  TriggerPattern pattern;
  std::string prompt_template;
  bool enabled = true;
  base::TimePoint created_at{};
  std::uint64_t fire_count = 0;
  std::uint64_t max_fires = 0;  // 0: no limit
  bool operator==(const Trigger&) const = default;
};

struct TriggerWake {
  types::OrchestrationContext context;
  std::string message;
  base::Uuid agent_id;
};

class TriggerEngine {
 public:
  base::Uuid register_trigger(const base::Uuid& agent, TriggerPattern pattern,
                              std::string prompt_template, std::uint64_t max_fires);
  // Every enabled trigger that matches fires once: its prompt with the event described, and the
  // orchestration context the wake is sent with. A trigger whose count reached its limit is
  // switched off here, by the first evaluation after its last firing. `wake_trigger`, the
  // trigger whose wake-up turn raised the event, does not fire on it.
  std::vector<TriggerWake> evaluate_triggers(const types::EventPayload& payload,
                                             std::optional<std::uint64_t> default_budget_ms,
                                             std::optional<base::Uuid> wake_trigger = std::nullopt);

  bool remove_trigger(const base::Uuid& id);
  void remove_agent_triggers(const base::Uuid& agent);
  std::vector<Trigger> take_agent_triggers(const base::Uuid& agent);
  std::size_t restore_triggers(const base::Uuid& agent, const std::vector<Trigger>& taken);
  std::size_t reassign_agent_triggers(const base::Uuid& old_agent, const base::Uuid& new_agent);

  std::optional<Trigger> get_trigger(const base::Uuid& id) const;
  // All triggers, or one agent's in the order they were added.
  std::vector<Trigger> list_triggers(const std::optional<base::Uuid>& agent = std::nullopt) const;
  // Sets the switch; false when no trigger has that id.
  bool set_trigger_enabled(const base::Uuid& id, bool enabled);

 private:
  base::ConcurrentMap<base::Uuid, Trigger> triggers_;
  base::ConcurrentMap<base::Uuid, std::vector<base::Uuid>> by_agent_;
};

}  // namespace velmiros::kernel
