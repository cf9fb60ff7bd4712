// The VESK MCP session store. Rendering, parsing and hashing happen before the lock; under it
// only the pruning, one lookup and one move.
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_blocks.hpp"
#include "velmiros/runtime/key_digest.hpp"

namespace velmiros::runtime {
namespace {

// This is one day, counted from a session's last write. Reading through blocks or
// inject_wizard_state does not renew it.
constexpr auto kLifetime = std::chrono::seconds(86400);

bool is_object_with(const nlohmann::json& value, const char* key) {
  return value.is_object() && !value.empty() && value.contains(key);
}

}  // namespace

// The caller must hold mutex_, since this erases from the shared map. The age is cut down to whole
// seconds, so an entry goes once it is a full 86400 seconds old and stays at 86399.9.
void VeskMcpSessionStore::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.updated_at) >=
           kLifetime;
  });
}

// Answers whether the slot's content changed, judged by hash alone, so the old text is not
// compared. The lock is taken in here and the callers must not already hold it.
bool VeskMcpSessionStore::store(const base::Uuid& session, Slot slot, std::string text) {
  const std::uint64_t hash = hash_block_text(text);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Pruning has to come before the lookup. Otherwise an expired session would be found and renewed
  // with its old blocks instead of starting afresh.
  prune(now);
  auto [it, inserted] = sessions_.try_emplace(session);
  VeskMcpSessionState& state = it->second;
  if (inserted) state.updated_at = now;
  // The two pointers start at the capabilities pair and must be redirected together, or a hash
  // would be kept beside another slot's text.
  auto* hash_slot = &state.capabilities_hash;
  auto* text_slot = &state.capabilities_block;
  switch (slot) {
    case Slot::Capabilities:
      break;
    case Slot::Recommended:
      hash_slot = &state.recommended_hash;
      text_slot = &state.recommended_block;
      break;
    case Slot::Contract:
      hash_slot = &state.contract_hash;
      text_slot = &state.contract_block;
      break;
    case Slot::Wizard:
      hash_slot = &state.wizard_hash;
      text_slot = &state.wizard_block;
      break;
  }
  const bool changed = *hash_slot != hash;
  if (changed) {
    *hash_slot = hash;
    *text_slot = std::move(text);
  }
  // The time is renewed even when the text is unchanged, so a session that keeps getting the same
  // answers stays alive.
  state.updated_at = now;
  return changed;
}

// One answer can fill several slots, as the checks are mostly independent. Each store call locks
// for itself, so another thread may see the session between two of them.
VeskBlockChanges VeskMcpSessionStore::record(const base::Uuid& session, std::string_view tool_name,
                                             std::string_view result) {
  VeskBlockChanges changes;
  if (tool_name.size() < 9 || !tool_name.starts_with("mcp_vesk_")) return changes;
  const nlohmann::json answer = base::parse_json_or_discarded(result);
  if (answer.is_discarded()) return changes;

  if (tool_name == "mcp_vesk_vesk_capabilities") {
    // When rendering gives nothing, the slot is left alone and its earlier block stays. The same
    // holds for the other slots below.
    if (auto block = render_vesk_capabilities_block(answer)) {
      changes.capabilities_changed = store(session, Slot::Capabilities, std::move(*block));
    }
  }
  // Recommended tools and the wizard state JSON are taken from any tool with the prefix, not just
  // from the one that owns a block.
  if (is_object_with(answer, "recommended_next_tools")) {
    if (auto block = render_vesk_recommended_tools_block(answer)) {
      changes.recommended_changed = store(session, Slot::Recommended, std::move(*block));
    }
  }
  if (tool_name == "mcp_vesk_vesk_compile" || tool_name == "mcp_vesk_vesk_validate") {
    if (auto block = render_vesk_contract_alignment_block(answer)) {
      store(session, Slot::Contract, std::move(*block));
    }
  } else if (tool_name == "mcp_vesk_vesk_get_started") {
    if (auto block = render_vesk_wizard_block(answer)) {
      changes.wizard_changed = store(session, Slot::Wizard, std::move(*block));
    }
  }
  // A null is ignored, so it does not wipe a state stored earlier.
  if (is_object_with(answer, "wizard_state_json") && !answer["wizard_state_json"].is_null()) {
    // The copy is made before the lock, which leaves only a move to do under it.
    nlohmann::json wizard = answer["wizard_state_json"];
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    prune(now);
    // This creates the session when needed, so a wizard state can be kept for a session that has
    // no blocks yet.
    VeskMcpSessionState& state = sessions_[session];
    state.wizard_state_json = std::move(wizard);
    state.updated_at = now;
  }
  return changes;
}

// Carries the state saved by record into the next call of a listed tool. Arguments that are not an
// object, and a session with nothing saved, are left as they are.
void VeskMcpSessionStore::inject_wizard_state(const base::Uuid& session, std::string_view tool_name,
                                              nlohmann::json& arguments) {
  static constexpr std::array<std::string_view, 7> kCarriers = {"mcp_vesk_vesk_run",
                                                                "mcp_vesk_vesk_compile",
                                                                "mcp_vesk_vesk_validate",
                                                                "mcp_vesk_vesk_get_started",
                                                                "mcp_vesk_vesk_capabilities",
                                                                "mcp_vesk_vesk_adapter_contract",
                                                                "mcp_vesk_vesk_wizard_checkpoint"};
  if (std::find(kCarriers.begin(), kCarriers.end(), tool_name) == kCarriers.end()) return;
  if (!arguments.is_object()) return;
  // A state given by the caller wins. An explicit null counts as not given and is replaced below.
  if (auto it = arguments.find("wizard_state_json"); it != arguments.end() && !it->is_null())
    return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.wizard_state_json) return;
  arguments["wizard_state_json"] = *it->second.wizard_state_json;
}

// An unknown or expired session gives default blocks and is not created by the question.
VeskMcpBlocks VeskMcpSessionStore::blocks(const base::Uuid& session) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return {};
  const auto& state = it->second;
  return {state.capabilities_block, state.recommended_block, state.contract_block,
          state.wizard_block};
}

// The store is built on the first call, which the language makes safe across threads, and is then
// shared by the whole process. Its sessions live in memory only and end with it.
VeskMcpSessionStore& vesk_mcp_session_store() {
  static VeskMcpSessionStore store;
  return store;
}

}  // namespace velmiros::runtime
