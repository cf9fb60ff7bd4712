// The registry of live agents (`AgentRegistry`): one `AgentEntry` per agent, a name index that
// keeps names unique and a tag index, with the small setters every component changes entries by.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/types/agents/agent_identity.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/agents/agent_state.hpp"

namespace velmiros::kernel {

using AgentId = base::Uuid;

// How much of the tool set an agent is offered, weakest first.
enum class AgentMode : std::uint8_t { Observe, Assist, Full };
std::string_view agent_mode_name(AgentMode mode);  // "observe", "assist", "full"

// True only when the manifest's metadata holds `inherit_parent_quota` as the JSON boolean true.
bool inherits_parent_quota(const types::AgentManifest& manifest);

// When the agent last did anything, stamped by every setter. Turns stamp it at each loop step,
// under the registry's shared lock, while others copy and read the entry; so it is one atomic
// count of clock ticks, copied and read as a whole time point.
class LastActive {
 public:
  LastActive() = default;
  LastActive(base::TimePoint time) : ticks_(time.time_since_epoch().count()) {}  // NOLINT
  LastActive(const LastActive& other) : ticks_(other.ticks_.load(std::memory_order_acquire)) {}
  LastActive& operator=(const LastActive& other) {
    ticks_.store(other.ticks_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  LastActive& operator=(base::TimePoint time) {
    ticks_.store(time.time_since_epoch().count(), std::memory_order_release);
    return *this;
  }

  base::TimePoint load() const {
    return base::TimePoint(base::TimePoint::duration(ticks_.load(std::memory_order_acquire)));
  }
  operator base::TimePoint() const { return load(); }  // NOLINT

  // Stores the clock's time. The clock is read after the value it replaces was seen, so stamps
  // made at once by several threads land in the order of their clock readings, as they would
  // one after another under a lock: the time never moves back because two stamps crossed.
  void stamp_now();

 private:
  std::atomic<base::TimePoint::rep> ticks_{0};
};

struct AgentEntry {
  AgentId id;
  std::string name;
  types::AgentManifest manifest;
  types::AgentState state = types::AgentState::Running;
  AgentMode mode = AgentMode::Full;
  base::TimePoint created_at{};
  LastActive last_active;
  std::optional<AgentId> parent;
  std::vector<AgentId> children;  // only appended to; a killed child's id stays
  base::Uuid session_id;
  std::vector<std::string> tags;
  types::AgentIdentity identity;
  std::uint64_t turns_ok = 0;
  std::uint64_t turns_err = 0;
  std::optional<base::TimePoint> last_turn_at;
  std::optional<base::TimePoint> last_success_at;
  std::optional<base::TimePoint> last_error_at;
  std::optional<std::uint64_t> last_latency_ms;
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;
  std::optional<std::string> last_error_summary;
  std::optional<std::string> last_fallback_note;
};

// What every turn's prompt shows of each agent: no manifest is copied to make it.
struct AgentSummary {
  AgentId id;
  std::string name;
  types::AgentState state = types::AgentState::Running;
  std::string model;
  base::TimePoint created_at{};
};

// The registry's listing order (`list()`, `summaries()`), of entries or summaries: by creation
// time, then id. Walks that pair up two listings rely on it.
template <typename Listed>
bool listed_before(const Listed& a, const Listed& b) {
  return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
}

class AgentRegistry {
 public:
  // Told of every registration ("register") and removal ("remove") with the entry's mode, after
  // the maps changed; the kernel appends the lifecycle journal line there.
  using LifecycleSink = std::function<void(std::string_view action, AgentMode mode)>;

  explicit AgentRegistry(LifecycleSink lifecycle = {}) : lifecycle_(std::move(lifecycle)) {}

  // Refuses a name already live with AgentAlreadyExists. Taking the name is one step, so two
  // registrations of one name never both succeed.
  KernelResult<void> register_agent(AgentEntry entry);
  KernelResult<AgentEntry> remove_agent_entry(const AgentId& id);

  std::optional<AgentEntry> agent_entry_snapshot(const AgentId& id) const;
  // Runs fn on the live entry under the registry's read lock, for a read of a few fields without
  // a copy of the whole entry; false when the id is not live. fn must not call the registry.
  template <class F>
  bool read_agent_entry(const AgentId& id, F&& fn) const {
    return agents_.read(id, std::forward<F>(fn));
  }
  // Runs fn on every live entry in the listing order, each in place under the registry's read
  // lock (no entry is copied); an entry removed during the walk is passed over. fn must not call
  // the registry.
  template <class F>
  void read_each_entry(F&& fn) const {
    // The listing is held for the walk: a change meanwhile replaces the kept one.
    const auto listed = summaries();
    for (const auto& summary : *listed) agents_.read(summary.id, fn);
  }
  // Exact, case-sensitive name.
  std::optional<AgentEntry> find_agent_entry_by_name(std::string_view name) const;
  // Every entry, ordered by creation time (then id), so listings are stable.
  std::vector<AgentEntry> list() const;
  // The same entries in the same order, each only as its summary. Every turn's prompt reads
  // them, so they are made again only after a change that could alter them (see version) and
  // shared read-only until then. A walk holds the returned pointer: `*summaries()` in a range
  // for would walk a listing that the next change frees.
  std::shared_ptr<const std::vector<AgentSummary>> summaries() const;
  // Counts the changes that could alter the summaries or what a prompt says of an agent:
  // registration, removal, rename, a state that differs, model, description, a replaced
  // manifest or model. Bumped after the change is in the map, so summaries made after reading
  // a version hold at least every change counted up to it.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  std::vector<AgentId> agents_with_tag(const std::string& tag) const;
  std::size_t size() const { return agents_.size(); }

  // Height of the parent's subtree after one more child, in edges; none without the parent.
  std::optional<std::uint32_t> projected_spawn_height(const AgentId& parent) const;
  // Height of the agent's spawn subtree in edges: 0 unregistered or without children.
  std::uint32_t spawn_subtree_height(const AgentId& id) const;
  // The agent whose quota the agent's work is charged to: up the parent links while the agent
  // is registered, inherits its parent's quota and has a parent. The owner may be a parent that
  // is no longer registered. A parent link that leads back into the walk ends it there.
  AgentId resolve_inherited_quota(const AgentId& id) const;
  void add_child(const AgentId& parent, const AgentId& child);

  // Each setter also stamps `last_active`; AgentNotFound when the id is not live. `touch`, and
  // `set_agent_state` with the state the agent already has (every finished turn sets Running
  // again), stamp it under the shared lock, beside readers, instead of waiting for them all.
  KernelResult<void> set_agent_state(const AgentId& id, types::AgentState state);
  KernelResult<void> set_agent_mode(const AgentId& id, AgentMode mode);
  KernelResult<void> set_agent_session(const AgentId& id, const base::Uuid& session_id);
  KernelResult<void> touch(const AgentId& id);
  KernelResult<void> update_agent_skills(const AgentId& id, std::vector<std::string> skills);
  KernelResult<void> update_agent_mcp_servers(const AgentId& id, std::vector<std::string> servers);
  KernelResult<void> update_agent_tool_filters(const AgentId& id,
                                               std::optional<std::vector<std::string>> allowlist,
                                               std::optional<std::vector<std::string>> blocklist);
  KernelResult<void> update_agent_model(const AgentId& id, std::string model);
  KernelResult<void> update_agent_model_and_provider(const AgentId& id, std::string model,
                                                     std::string provider,
                                                     std::optional<std::string> api_key_env,
                                                     std::optional<std::string> base_url);
  // Turn statistics: a finished turn with a reply, and a failed one with its error summary.
  KernelResult<void> note_agent_message(const AgentId& id, std::optional<std::uint64_t> latency_ms,
                                        std::optional<std::string> fallback_note,
                                        std::uint64_t input_tokens, std::uint64_t output_tokens);
  KernelResult<void> note_agent_activity(const AgentId& id, std::string summary);
  KernelResult<void> update_agent_workspace(const AgentId& id,
                                            std::optional<std::filesystem::path> workspace);
  // Replaces the manifest and the entry's tags, and moves the id between tag lists.
  KernelResult<void> replace_agent_manifest(const AgentId& id, types::AgentManifest manifest);

  // Renames the agent: refuses a name that is no plain folder name (InvalidInput) or that another
  // agent holds, moves `<home>/agents/<old>` to `<home>/agents/<new>` when that is a folder
  // (refused when anything is at the new path), then the entry and the name index. Renaming to
  // the current name changes nothing.
  KernelResult<void> rename_agent(const AgentId& id, const std::string& new_name,
                                  const std::filesystem::path& home);
  // Setters of one manifest field each; nothing checks the value, nothing is persisted.
  KernelResult<void> set_agent_description(const AgentId& id, std::string description);
  KernelResult<void> set_agent_resources(const AgentId& id, types::ResourceQuota resources);
  KernelResult<void> set_agent_system_prompt(const AgentId& id, std::string prompt);
  // Creates the autonomous section with its defaults when the manifest has none.
  KernelResult<void> set_agent_max_iterations(const AgentId& id, std::uint32_t max_iterations);
  KernelResult<void> set_agent_fallback_models(const AgentId& id,
                                               std::vector<types::FallbackModel> models);
  KernelResult<void> set_agent_vesk_runtime_engine(const AgentId& id, bool enabled);
  // The metadata key `planner_mode`: "on" or "off".
  KernelResult<void> set_agent_planner_mode(const AgentId& id, bool enabled);
  // Replaces the manifest's whole model settings (a hand instance's own settings).
  KernelResult<void> replace_agent_model_config(const AgentId& id, types::ModelConfig model);
  // Appends to the manifest's `hand_allowed_env` list each name it does not hold yet (an entry
  // that is no list of texts is replaced).
  KernelResult<void> allow_agent_env_names(const AgentId& id,
                                           const std::vector<std::string>& names);
  // Replaces the whole identity.
  KernelResult<void> set_agent_identity(const AgentId& id, types::AgentIdentity identity);
  // Stores each limit that is given; the others keep their values.
  KernelResult<void> set_agent_budget_limits(const AgentId& id, std::optional<double> hourly_usd,
                                             std::optional<double> daily_usd,
                                             std::optional<double> monthly_usd,
                                             std::optional<std::uint64_t> tokens_per_hour);

 private:
  // Runs fn on the live entry under its lock and stamps last_active.
  template <class F>
  KernelResult<void> change(const AgentId& id, F&& fn);
  // change() for a setter whose change could alter the summaries; the version moves on success.
  template <class F>
  KernelResult<void> change_summary(const AgentId& id, F&& fn);
  // Counts a change of the agent `id` and notes the agent for the next summaries.
  void bump_version(const AgentId& id);

  LifecycleSink lifecycle_;
  base::ConcurrentMap<AgentId, AgentEntry> agents_;
  base::ConcurrentMap<std::string, AgentId> names_;
  base::ConcurrentMap<std::string, std::vector<AgentId>> tags_;
  std::atomic<std::uint64_t> version_{0};
  // The summaries of kept_version_, or none yet.
  mutable std::mutex kept_mutex_;
  mutable std::shared_ptr<const std::vector<AgentSummary>> kept_summaries_;
  mutable std::uint64_t kept_version_ = 0;
  // The agents changed after kept_version_, each with the version its change was counted as,
  // in that order: the next summaries are the kept ones with only these read again. A change
  // that finds the list full empties it and is noted as lost_version_ instead; summaries older
  // than that are then made again from every entry.
  static constexpr std::size_t kMaxChangesNoted = 64;
  mutable std::vector<std::pair<std::uint64_t, AgentId>> changed_;
  mutable std::uint64_t lost_version_ = 0;
};

}  // namespace velmiros::kernel
