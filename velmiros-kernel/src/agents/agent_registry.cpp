// The agent registry's maps and setters.
#include "velmiros/kernel/agents/agent_registry.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::kernel {
namespace {

// A key variable the agent's manifest names (its model's, its fallbacks'), whatever the name,
// leaves the daemon's own environment, where children and other processes of the user can read
// it; the credential chain reads it from the process map, which keeps it.
void seal_key_variables(const types::ModelConfig* model,
                        const std::vector<types::FallbackModel>& fallbacks) {
  std::vector<std::string> names;
  if (model && model->api_key_env) names.push_back(*model->api_key_env);
  for (const auto& fallback : fallbacks) {
    if (fallback.api_key_env) names.push_back(*fallback.api_key_env);
  }
  base::seal_environment_names(names);
}

void seal_key_variables(const types::AgentManifest& manifest) {
  seal_key_variables(&manifest.model, manifest.fallback_models);
}

}  // namespace

void LastActive::stamp_now() {
  auto seen = ticks_.load(std::memory_order_acquire);
  // Each retry reads the clock again, so the stamp stored is taken after the one it replaces was
  // read. Threads that stamp the same agent under the shared lock therefore do not put an older
  // reading over a newer one.
  while (!ticks_.compare_exchange_weak(
      seen, std::chrono::system_clock::now().time_since_epoch().count(),
      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

std::string_view agent_mode_name(AgentMode mode) {
  switch (mode) {
    case AgentMode::Observe:
      return "observe";
    case AgentMode::Assist:
      return "assist";
    case AgentMode::Full:
      break;
  }
  return "full";
}

// Claims the name first: insert fails on a name already held, which is what keeps names unique
// when two threads register at once. Between that claim and the insertion into agents_ the name
// leads to an id without an entry, and find_agent_entry_by_name then answers none.
KernelResult<void> AgentRegistry::register_agent(AgentEntry entry) {
  if (!names_.insert(entry.name, entry.id)) {
    return std::unexpected(KernelError::of(KernelErrorKind::AgentAlreadyExists, entry.name));
  }
  for (const auto& tag : entry.tags) {
    tags_.get_or_insert_with(tag, [] { return std::vector<AgentId>{}; });
    tags_.update(tag, [&](std::vector<AgentId>& ids) { ids.push_back(entry.id); });
  }
  const AgentMode mode = entry.mode;
  const AgentId id = entry.id;
  seal_key_variables(entry.manifest);
  agents_.insert_or_assign(id, std::move(entry));
  // Counted after the map holds the entry. The other way round, summaries() could walk the old map
  // and keep that list under the new version.
  bump_version(id);
  if (lifecycle_) lifecycle_("register", mode);
  return {};
}

// The removal from agents_ decides: of two callers one gets the entry and the other not found, so
// the name and tags are cleared once. A tag whose last agent goes keeps an empty list.
KernelResult<AgentEntry> AgentRegistry::remove_agent_entry(const AgentId& id) {
  auto removed = agents_.remove(id);
  if (!removed) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  bump_version(id);
  names_.remove(removed->name);
  for (const auto& tag : removed->tags) {
    tags_.update(tag, [&](std::vector<AgentId>& ids) { std::erase(ids, id); });
  }
  if (lifecycle_) lifecycle_("remove", removed->mode);
  return std::move(*removed);
}

std::optional<AgentEntry> AgentRegistry::agent_entry_snapshot(const AgentId& id) const {
  return agents_.get(id);
}

std::optional<AgentEntry> AgentRegistry::find_agent_entry_by_name(std::string_view name) const {
  auto id = names_.get(std::string(name));
  if (!id) return std::nullopt;
  return agents_.get(*id);
}

std::vector<AgentEntry> AgentRegistry::list() const {
  std::vector<AgentEntry> out;
  out.reserve(agents_.size());
  agents_.for_each([&](const AgentId&, const AgentEntry& entry) { out.push_back(entry); });
  // The order is found on positions and the entries then moved once each along its cycles: an
  // entry is a large record, and sorting the entries themselves moved each through every swap,
  // which cost about as much as copying them.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order,
                    [&](std::size_t a, std::size_t b) { return listed_before(out[a], out[b]); });
  // order[i] is the position of the entry that belongs at i; a place is done once filled.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    // With C, A, B in out, order is 1, 2, 0. C is held, A moves to place 0, B to place 1, and C is
    // put down at place 2, where the chain leads back to the start.
    AgentEntry held = std::move(out[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      out[at] = std::move(out[from]);
      order[at] = at;
      at = from;
    }
    out[at] = std::move(held);
    order[at] = at;
  }
  return out;
}

namespace {

// The part of an entry that summaries() serves. A setter that changes one of these fields has to
// move the version too, through change_summary or bump_version; otherwise the kept list goes on
// showing the old value.
AgentSummary summary_of(const AgentEntry& entry) {
  return {entry.id, entry.name, entry.state, entry.manifest.model.model, entry.created_at};
}

}  // namespace

// Counts a change and notes whose it was, both under kept_mutex_, so changed_ stays in counting
// order. When the notes are full they are dropped and lost_version_ records the count: if the kept
// list is at version 10 and that happens at 300, the list can no longer be patched, since 300 is
// above 10, and summaries() walks the whole map.
void AgentRegistry::bump_version(const AgentId& id) {
  std::lock_guard lock(kept_mutex_);
  const std::uint64_t counted = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (changed_.size() < kMaxChangesNoted) {
    changed_.emplace_back(counted, id);
  } else {
    changed_.clear();
    lost_version_ = counted;
  }
}

// Returns the kept list if nothing has changed, a patched copy if the changes are still noted, and
// a list built from the whole map otherwise. The vector is shared and not altered once handed out:
// a newer one replaces the pointer, so a caller can go on reading its own while agents change.
std::shared_ptr<const std::vector<AgentSummary>> AgentRegistry::summaries() const {
  // Read before the walk: a change counted after it may be in the walk too, and only makes the
  // next call walk again.
  const std::uint64_t seen = version();
  std::shared_ptr<const std::vector<AgentSummary>> before;
  std::vector<AgentId> changed;
  {
    std::lock_guard lock(kept_mutex_);
    if (kept_summaries_ && kept_version_ >= seen) return kept_summaries_;
    // Every change after the kept summaries is noted: only those agents are read again.
    if (kept_summaries_ && lost_version_ <= kept_version_) {
      before = kept_summaries_;
      for (const auto& [counted, id] : changed_) {
        // Changes counted after seen stay noted for a later call. With the kept list at 10 and
        // seen at 12, the ids noted at 11 and 12 are read again and 13 is left.
        if (counted > kept_version_ && counted <= seen) changed.push_back(id);
      }
    }
  }
  std::shared_ptr<std::vector<AgentSummary>> out;
  if (before) {
    // Room for every agent added: an insertion never moves the copy to a block twice its size.
    out = std::make_shared<std::vector<AgentSummary>>();
    out->reserve(before->size() + changed.size());
    out->assign(before->begin(), before->end());
    std::ranges::sort(changed);
    const auto repeated = std::ranges::unique(changed);
    changed.erase(repeated.begin(), repeated.end());
    for (const auto& id : changed) {
      std::optional<AgentSummary> now;
      agents_.read(id, [&](const AgentEntry& entry) { now = summary_of(entry); });
      const auto was = std::ranges::find(*out, id, &AgentSummary::id);
      // The same creation time means the place in the list still holds, so a new name, state or
      // model is written over in place. This relies on listed_before not ordering by those fields;
      // if it did, the patched list would fall out of order.
      if (was != out->end() && now && was->created_at == now->created_at) {
        *was = std::move(*now);
        continue;
      }
      // Reached when the agent is gone, is new, or came back under the same id with another
      // creation time. Taking the old summary out first keeps the list sorted for the binary
      // search.
      if (was != out->end()) out->erase(was);
      if (now) {
        out->insert(std::ranges::upper_bound(*out, *now, listed_before<AgentSummary>),
                    std::move(*now));
      }
    }
  } else {
    out = std::make_shared<std::vector<AgentSummary>>();
    out->reserve(agents_.size());
    agents_.for_each(
        [&](const AgentId&, const AgentEntry& entry) { out->push_back(summary_of(entry)); });
    std::ranges::sort(*out, listed_before<AgentSummary>);
  }
  std::shared_ptr<const std::vector<AgentSummary>> made = std::move(out);
  std::lock_guard lock(kept_mutex_);
  // A slower thread may finish after one that saw a later version, and must not put its older list
  // back.
  if (!kept_summaries_ || kept_version_ < seen) {
    kept_summaries_ = made;
    kept_version_ = seen;
    std::erase_if(changed_, [&](const auto& change) { return change.first <= seen; });
  }
  return made;
}

std::vector<AgentId> AgentRegistry::agents_with_tag(const std::string& tag) const {
  return tags_.get(tag).value_or(std::vector<AgentId>{});
}

bool inherits_parent_quota(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("inherit_parent_quota");
  // A JSON true is required; the text "true" or a number does not switch the inheritance on.
  return it != manifest.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Follows parents for as long as the agents ask to inherit, and returns the one whose quota
// counts. If C inherits from B and B from A, which does not inherit, the answer is A; without the
// flag on C it is C itself.
AgentId AgentRegistry::resolve_inherited_quota(const AgentId& id) const {
  AgentId current = id;
  std::vector<AgentId> seen{current};
  while (true) {
    // Each step reads its entry in place (every turn walks this); no lock is held across the
    // walk.
    std::optional<AgentId> parent;
    agents_.read(current, [&](const AgentEntry& entry) {
      if (inherits_parent_quota(entry.manifest)) parent = entry.parent;
    });
    if (!parent) return current;
    // Parents that lead in a circle end the walk at the last agent before the repeat.
    if (std::ranges::find(seen, *parent) != seen.end()) return current;
    current = *parent;
    seen.push_back(current);
  }
}

namespace {

// `path`: the agents above this one; a child list that leads back among them adds nothing.
std::uint32_t subtree_height(const base::ConcurrentMap<AgentId, AgentEntry>& agents,
                             const AgentId& id, std::vector<AgentId>& path) {
  auto entry = agents.get(id);  // copied; no lock is held across the walk
  if (!entry || entry->children.empty()) return 0;
  if (std::ranges::find(path, id) != path.end()) return 0;
  path.push_back(id);
  std::uint32_t height = 0;
  for (const auto& child : entry->children) {
    // The added 1 is the child's own level: a leaf gives 0, its parent 1, its grandparent 2.
    height = std::max(height, subtree_height(agents, child, path) + 1);
  }
  // Taken off again so that path holds the ancestors alone; an agent reached through two branches
  // is measured in both.
  path.pop_back();
  return height;
}

}  // namespace

std::uint32_t AgentRegistry::spawn_subtree_height(const AgentId& id) const {
  std::vector<AgentId> path;
  return subtree_height(agents_, id, path);
}

// The height of the tree under parent once it has one more child. A new child is a leaf one level
// down, so the result is the present height but at least 1; none when the parent is not
// registered.
std::optional<std::uint32_t> AgentRegistry::projected_spawn_height(const AgentId& parent) const {
  auto entry = agents_.get(parent);
  if (!entry) return std::nullopt;
  if (entry->children.empty()) return 1;
  std::uint32_t height = 0;
  for (const auto& child : entry->children)
    height = std::max(height, spawn_subtree_height(child) + 1);
  return std::max<std::uint32_t>(height, 1);
}

// Appends without looking for a duplicate, and does nothing when the parent is not registered. The
// child's own parent field is not set here.
void AgentRegistry::add_child(const AgentId& parent, const AgentId& child) {
  agents_.update(parent, [&](AgentEntry& entry) { entry.children.push_back(child); });
}

// Common path of the setters: fn runs on the entry inside agents_.update, followed by the activity
// stamp, so an edit also counts as activity. For an unknown id fn does not run and the caller gets
// agent not found.
template <class F>
KernelResult<void> AgentRegistry::change(const AgentId& id, F&& fn) {
  const bool found = agents_.update(id, [&](AgentEntry& entry) {
    fn(entry);
    entry.last_active.stamp_now();
  });
  if (!found) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  return {};
}

// For edits that touch what summary_of reads. The version moves after change has succeeded, so a
// failed call does not make summaries() do its work again.
template <class F>
KernelResult<void> AgentRegistry::change_summary(const AgentId& id, F&& fn) {
  auto changed = change(id, std::forward<F>(fn));
  if (changed) bump_version(id);
  return changed;
}

KernelResult<void> AgentRegistry::set_agent_state(const AgentId& id, types::AgentState state) {
  // Every finished turn sets Running again: the state it already has is only a stamp, made under
  // the shared lock (the state changes only under the exclusive one).
  bool same = false;
  const bool found = agents_.update_shared(id, [&](AgentEntry& e) {
    same = e.state == state;
    if (same) e.last_active.stamp_now();
  });
  if (!found) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  if (same) return {};
  // Only a state that differs moves the version; another thread may have set it meanwhile.
  bool differs = false;
  auto set = change(id, [&](AgentEntry& e) {
    differs = e.state != state;
    e.state = state;
  });
  if (set && differs) bump_version(id);
  return set;
}
KernelResult<void> AgentRegistry::set_agent_mode(const AgentId& id, AgentMode mode) {
  return change(id, [&](AgentEntry& e) { e.mode = mode; });
}
KernelResult<void> AgentRegistry::set_agent_session(const AgentId& id,
                                                    const base::Uuid& session_id) {
  return change(id, [&](AgentEntry& e) { e.session_id = session_id; });
}
KernelResult<void> AgentRegistry::touch(const AgentId& id) {
  // At every step of every turn: under the shared lock, so turns never queue for the map.
  const bool found = agents_.update_shared(id, [](AgentEntry& e) { e.last_active.stamp_now(); });
  if (!found) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  return {};
}
KernelResult<void> AgentRegistry::update_agent_skills(const AgentId& id,
                                                      std::vector<std::string> skills) {
  return change(id, [&](AgentEntry& e) { e.manifest.skills = std::move(skills); });
}
KernelResult<void> AgentRegistry::update_agent_mcp_servers(const AgentId& id,
                                                           std::vector<std::string> servers) {
  return change(id, [&](AgentEntry& e) { e.manifest.mcp_servers = std::move(servers); });
}
// An absent list leaves the present filter alone, while an empty one replaces it with an empty
// filter.
KernelResult<void> AgentRegistry::update_agent_tool_filters(
    const AgentId& id, std::optional<std::vector<std::string>> allowlist,
    std::optional<std::vector<std::string>> blocklist) {
  return change(id, [&](AgentEntry& e) {
    if (allowlist) e.manifest.tool_allowlist = std::move(*allowlist);
    if (blocklist) e.manifest.tool_blocklist = std::move(*blocklist);
  });
}
KernelResult<void> AgentRegistry::update_agent_model(const AgentId& id, std::string model) {
  return change_summary(id, [&](AgentEntry& e) { e.manifest.model.model = std::move(model); });
}
KernelResult<void> AgentRegistry::update_agent_model_and_provider(
    const AgentId& id, std::string model, std::string provider,
    std::optional<std::string> api_key_env, std::optional<std::string> base_url) {
  if (api_key_env) base::seal_environment_names({*api_key_env});
  return change_summary(id, [&](AgentEntry& e) {
    e.manifest.model.model = std::move(model);
    e.manifest.model.provider = std::move(provider);
    // Written even when absent: the key variable and address of the old provider would otherwise
    // stay on with the new one.
    e.manifest.model.api_key_env = std::move(api_key_env);
    e.manifest.model.base_url = std::move(base_url);
  });
}

// Replaces the manifest and brings the tag lists in line with it. The entry's own name and the
// name index stay as they are; rename_agent changes those.
KernelResult<void> AgentRegistry::replace_agent_manifest(const AgentId& id,
                                                         types::AgentManifest manifest) {
  std::vector<std::string> old_tags;
  std::vector<std::string> new_tags = manifest.tags;
  seal_key_variables(manifest);
  auto result = change_summary(id, [&](AgentEntry& e) {
    old_tags = std::move(e.tags);
    e.tags = new_tags;
    e.manifest = std::move(manifest);
  });
  if (!result) return result;
  // Removal comes before the additions: a tag in both the old and the new manifest loses the id
  // here and gets it back below. The other order would erase what was just added.
  for (const auto& tag : old_tags) {
    tags_.update(tag, [&](std::vector<AgentId>& ids) { std::erase(ids, id); });
  }
  for (const auto& tag : new_tags) {
    tags_.get_or_insert_with(tag, [] { return std::vector<AgentId>{}; });
    tags_.update(tag, [&](std::vector<AgentId>& ids) { ids.push_back(id); });
  }
  return {};
}

}  // namespace velmiros::kernel

namespace velmiros::kernel {

// Records a turn that succeeded. The latency and the fallback note are overwritten even when
// absent, so a note from an earlier turn does not linger.
KernelResult<void> AgentRegistry::note_agent_message(const AgentId& id,
                                                     std::optional<std::uint64_t> latency_ms,
                                                     std::optional<std::string> fallback_note,
                                                     std::uint64_t input_tokens,
                                                     std::uint64_t output_tokens) {
  const auto now = std::chrono::system_clock::now();
  return change(id, [&](AgentEntry& e) {
    e.last_latency_ms = latency_ms;
    e.last_fallback_note = std::move(fallback_note);
    // Stops at the maximum instead of wrapping round to 0.
    if (e.turns_ok != UINT64_MAX) ++e.turns_ok;
    e.last_input_tokens = input_tokens;
    e.last_output_tokens = output_tokens;
    e.last_turn_at = now;
    e.last_success_at = now;
  });
}

// Records a turn that failed; the latency, token counts and last success stay those of the last
// good turn.
KernelResult<void> AgentRegistry::note_agent_activity(const AgentId& id, std::string summary) {
  const auto now = std::chrono::system_clock::now();
  return change(id, [&](AgentEntry& e) {
    e.last_turn_at = now;
    e.last_error_at = now;
    e.last_error_summary = std::move(summary);
    if (e.turns_err != UINT64_MAX) ++e.turns_err;
  });
}

KernelResult<void> AgentRegistry::update_agent_workspace(
    const AgentId& id, std::optional<std::filesystem::path> workspace) {
  return change(id, [&](AgentEntry& e) { e.manifest.workspace = std::move(workspace); });
}

}  // namespace velmiros::kernel

#include <system_error>

#include <nlohmann/json.hpp>

#include "velmiros/kernel/agents/agent_names.hpp"

namespace velmiros::kernel {

// Claims the new name, moves the folder, changes the entry, then gives up the old name. Until that
// last step the agent is found under both names, so a lookup by the old name does not fail midway.
KernelResult<void> AgentRegistry::rename_agent(const AgentId& id, const std::string& new_name,
                                               const std::filesystem::path& home) {
  if (auto valid = validate_agent_name(new_name); !valid) return valid;
  if (auto holder = names_.get(new_name)) {
    if (*holder == id) return {};
    return std::unexpected(KernelError::of(KernelErrorKind::AgentAlreadyExists, new_name));
  }
  auto current = agents_.get(id);
  if (!current) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  const std::string old_name = current->name;
  if (old_name == new_name) return {};
  // The new name is taken before the folder moves, so two renames to one name never both move.
  if (!names_.insert(new_name, id)) {
    return std::unexpected(KernelError::of(KernelErrorKind::AgentAlreadyExists, new_name));
  }
  const auto release = [&](KernelError error) -> KernelResult<void> {
    names_.remove(new_name);
    return std::unexpected(std::move(error));
  };
  // A name restored from an older store that could leave the agents folder never has its
  // folder moved.
  if (is_plain_folder_name(old_name)) {
    const auto old_dir = home / "agents" / old_name;
    const auto new_dir = home / "agents" / new_name;
    std::error_code ec;
    // symlink_status does not follow links: a link in place of the folder is not a directory here
    // and stays where it is. An agent without a folder just changes its name.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(old_dir, ec))) {
      // Checked before the move because a POSIX rename replaces an empty directory without an
      // error.
      if (std::filesystem::exists(std::filesystem::symlink_status(new_dir, ec))) {
        return release(KernelError::of(KernelErrorKind::AgentAlreadyExists,
                                       "agents/" + new_name + " already exists on disk"));
      }
      std::filesystem::rename(old_dir, new_dir, ec);
      if (ec) {
        return release(KernelError::of(
            KernelErrorKind::Config,
            "rename agent directory " + old_name + " → " + new_name + ": " + ec.message()));
      }
    }
  }
  auto renamed = change_summary(id, [&](AgentEntry& e) {
    e.name = new_name;
    e.manifest.name = new_name;
  });
  if (!renamed) return release(renamed.error());
  // Name and holder must both match, so the old name is left alone if another agent has taken it
  // since.
  names_.retain([&](const std::string& name, const AgentId& holder) {
    return !(name == old_name && holder == id);
  });
  return {};
}

KernelResult<void> AgentRegistry::set_agent_description(const AgentId& id,
                                                        std::string description) {
  return change_summary(id,
                        [&](AgentEntry& e) { e.manifest.description = std::move(description); });
}
KernelResult<void> AgentRegistry::set_agent_resources(const AgentId& id,
                                                      types::ResourceQuota resources) {
  return change(id, [&](AgentEntry& e) { e.manifest.resources = std::move(resources); });
}
KernelResult<void> AgentRegistry::set_agent_system_prompt(const AgentId& id, std::string prompt) {
  return change(id, [&](AgentEntry& e) { e.manifest.model.system_prompt = std::move(prompt); });
}
KernelResult<void> AgentRegistry::set_agent_max_iterations(const AgentId& id,
                                                           std::uint32_t max_iterations) {
  return change(id, [&](AgentEntry& e) {
    // Setting the limit on an agent without autonomous settings gives it those settings with their
    // defaults.
    if (!e.manifest.autonomous) e.manifest.autonomous = types::AutonomousConfig{};
    e.manifest.autonomous->max_iterations = max_iterations;
  });
}
KernelResult<void> AgentRegistry::set_agent_fallback_models(
    const AgentId& id, std::vector<types::FallbackModel> models) {
  seal_key_variables(nullptr, models);
  return change(id, [&](AgentEntry& e) { e.manifest.fallback_models = std::move(models); });
}
KernelResult<void> AgentRegistry::set_agent_vesk_runtime_engine(const AgentId& id, bool enabled) {
  return change(id, [&](AgentEntry& e) { e.manifest.vesk_runtime_engine = enabled; });
}
KernelResult<void> AgentRegistry::set_agent_planner_mode(const AgentId& id, bool enabled) {
  return change(
      id, [&](AgentEntry& e) { e.manifest.metadata["planner_mode"] = enabled ? "on" : "off"; });
}
// Replaces the whole model block, system prompt included, so a prompt set through
// set_agent_system_prompt is lost unless model carries it.
KernelResult<void> AgentRegistry::replace_agent_model_config(const AgentId& id,
                                                             types::ModelConfig model) {
  seal_key_variables(&model, {});
  return change_summary(id, [&](AgentEntry& e) { e.manifest.model = std::move(model); });
}
KernelResult<void> AgentRegistry::allow_agent_env_names(const AgentId& id,
                                                        const std::vector<std::string>& names) {
  return change(id, [&](AgentEntry& e) {
    auto& allowed = e.manifest.metadata["hand_allowed_env"];
    // A missing key arrives here as JSON null and, like an array with something other than text in
    // it, is replaced by an empty array. With A present, adding A and B leaves A, B.
    const bool texts = allowed.is_array() && std::ranges::all_of(allowed, [](const auto& name) {
                         return name.is_string();
                       });
    if (!texts) allowed = nlohmann::json::array();
    for (const auto& name : names) {
      if (std::ranges::find(allowed, nlohmann::json(name)) == allowed.end())
        allowed.push_back(name);
    }
  });
}
KernelResult<void> AgentRegistry::set_agent_identity(const AgentId& id,
                                                     types::AgentIdentity identity) {
  return change(id, [&](AgentEntry& e) { e.identity = std::move(identity); });
}
// Changes the limits that are given and leaves the others: with hourly_usd alone, the daily,
// monthly and token limits keep their values. The quota window in AgentTable carries its own limit
// and is not touched here.
KernelResult<void> AgentRegistry::set_agent_budget_limits(
    const AgentId& id, std::optional<double> hourly_usd, std::optional<double> daily_usd,
    std::optional<double> monthly_usd, std::optional<std::uint64_t> tokens_per_hour) {
  return change(id, [&](AgentEntry& e) {
    auto& r = e.manifest.resources;
    if (hourly_usd) r.max_cost_per_hour_usd = *hourly_usd;
    if (daily_usd) r.max_cost_per_day_usd = *daily_usd;
    if (monthly_usd) r.max_cost_per_month_usd = *monthly_usd;
    if (tokens_per_hour) r.max_llm_tokens_per_hour = *tokens_per_hour;
  });
}

}  // namespace velmiros::kernel
