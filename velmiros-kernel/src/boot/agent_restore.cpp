// Agents restored at boot: each stored agent reconciled with its `agent.toml` on disk (structural
// fields from the file, the fields the dashboard edits from the store), the legacy runtime switch
// migrated, then brought into the registry with the configuration's policy and limits; a default
// assistant when no agent exists.
#include <fstream>
#include <iterator>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// Compares the paths as text only, without touching the disk: "a/./b" equals "a/b", but a symbolic
// link and its target count as different. Two absent workspaces are equal; an absent one never
// equals a present one.
bool same_workspace(const std::optional<std::filesystem::path>& a,
                    const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->lexically_normal() == b->lexically_normal();
}

// The top-level `vesk_runtime_engine` of the file when it is a boolean.
std::optional<bool> explicit_runtime_switch(std::string_view text) {
  // Text that is not TOML, a missing key and a value of another type all give nullopt. An explicit
  // false comes back as a value, which is how migrate_runtime_switch tells it from a file that
  // says nothing.
  auto table = document::parse_toml(text);
  if (!table || !table->is_table()) return std::nullopt;
  const auto* value = table->find("vesk_runtime_engine");
  if (!value || value->kind() != document::Value::Kind::Boolean) return std::nullopt;
  return value->as_bool();
}

}  // namespace

// Decides only whether reconcile_with_disk merges and saves. A difference in a field that is not
// compared here, such as fallback_models or routing, does not start a merge by itself. A compared
// field that the merge keeps from the store, such as the description, goes on differing, so the
// merge runs again at the next boot.
bool manifests_differ(const types::AgentManifest& disk, const types::AgentManifest& stored) {
  return disk.name != stored.name || disk.description != stored.description ||
         disk.model.provider != stored.model.provider || disk.model.model != stored.model.model ||
         disk.model.system_prompt != stored.model.system_prompt ||
         disk.capabilities.tools != stored.capabilities.tools ||
         disk.capabilities.shell != stored.capabilities.shell ||
         disk.tool_allowlist != stored.tool_allowlist ||
         disk.tool_blocklist != stored.tool_blocklist || disk.skills != stored.skills ||
         disk.mcp_servers != stored.mcp_servers || disk.exec_policy != stored.exec_policy ||
         disk.tags != stored.tags ||
         disk.generate_identity_files != stored.generate_identity_files ||
         disk.vesk_runtime_engine != stored.vesk_runtime_engine ||
         !same_workspace(disk.workspace, stored.workspace) || disk.priority != stored.priority;
}

types::AgentManifest merge_disk_manifest(const types::AgentManifest& disk,
                                         const types::AgentManifest& stored) {
  // Starting from the file's manifest means that each field not assigned below, such as
  // capabilities or exec_policy, takes the file's value. A new manifest field that the store
  // should own therefore needs a line of its own here.
  types::AgentManifest merged = disk;
  merged.name = stored.name;
  merged.description = stored.description;
  // The whole model block comes from the store, so a system prompt edited in the file does not
  // replace the stored one.
  merged.model = stored.model;
  merged.fallback_models = stored.fallback_models;
  merged.resources = stored.resources;
  merged.priority = stored.priority;
  merged.profile = stored.profile;
  // Tools are merged entry by entry and the stored settings win: with a and b in the file and b
  // and c in the store, the result has a from the file, and b and c from the store.
  for (const auto& [tool, settings] : stored.tools) merged.tools.insert_or_assign(tool, settings);
  merged.skills = stored.skills;
  merged.mcp_servers = stored.mcp_servers;
  merged.tags = stored.tags;
  merged.metadata = stored.metadata;
  merged.routing = stored.routing;
  merged.autonomous = stored.autonomous;
  merged.pinned_model = stored.pinned_model;
  merged.workspace = stored.workspace;
  merged.generate_identity_files = stored.generate_identity_files;
  merged.vesk_runtime_engine = stored.vesk_runtime_engine;
  merged.tool_allowlist = stored.tool_allowlist;
  merged.tool_blocklist = stored.tool_blocklist;
  return merged;
}

namespace {

// Reconciles the stored agent with its agent.toml, when one exists: structural fields from the
// file, the dashboard's from the store. The file's explicit runtime switch, when it has one.
std::optional<bool> reconcile_with_disk(memory::StoredAgent& stored,
                                        const std::filesystem::path& toml_path,
                                        const memory::AgentStore& store) {
  const std::string& name = stored.name;
  std::error_code ec;
  // With the error code the check does not throw; a check that fails counts as a missing file, and
  // the stored manifest stays as it is.
  if (!std::filesystem::exists(toml_path, ec)) return std::nullopt;
  auto read = base::read_bounded_file(toml_path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!read) {
    logger().warn("Failed to read agent TOML: " + read.error().text(), {{"agent", name}});
    return std::nullopt;
  }
  const std::string text = std::move(*read);
  // Read from the raw text before the manifest is parsed, so a file that is valid TOML but is
  // refused as a manifest still has its say on the switch.
  const std::optional<bool> explicit_switch = explicit_runtime_switch(text);
  auto disk = types::parse_agent_manifest_toml(text);
  if (!disk) {
    logger().warn("Invalid agent TOML on disk, using DB version: " + disk.error().toml_text(),
                  {{"agent", name}, {"path", toml_path.string()}});
  } else if (manifests_differ(*disk, stored.manifest)) {
    logger().info(
        "Agent TOML on disk differs from DB, merging (structural fields from disk, "
        "dashboard-held manifest fields preserved from DB)",
        {{"agent", name}});
    // The merged manifest is used for this boot even when the save below fails, since the failure
    // is only logged.
    stored.manifest = merge_disk_manifest(*disk, stored.manifest);
    if (auto saved = store.save_agent(stored); !saved) {
      logger().warn("Failed to persist TOML merge update: " + saved.error().text(),
                    {{"agent", name}});
    }
  }
  return explicit_switch;
}

// An agent stored before the runtime switch existed, with no switch of its own on disk, turns
// it on.
void migrate_runtime_switch(memory::StoredAgent& stored, std::optional<bool> explicit_switch,
                            const memory::AgentStore& store) {
  // This tests whether the file has the switch, not its value: an explicit false also stops the
  // migration.
  if (explicit_switch || stored.manifest.vesk_runtime_engine) return;
  stored.manifest.vesk_runtime_engine = true;
  if (auto saved = store.save_agent(stored); saved) {
    logger().info(
        "Migrated legacy agent to vesk_runtime_engine=true (no explicit on-disk setting found)",
        {{"agent", stored.name}});
  } else {
    logger().warn("Failed to persist vesk_runtime_engine legacy migration: " + saved.error().text(),
                  {{"agent", stored.name}});
  }
}

// The registry entry of a stored agent, under the configuration's exec policy, budget and (for
// a model left unset, or the stock assistant) default model; its grants and quota are
// registered.
AgentEntry restored_entry(memory::StoredAgent& stored, const types::KernelConfig& config,
                          AgentTable& agents) {
  AgentEntry entry;
  entry.id = stored.id;
  entry.name = stored.name;
  // The manifest is moved out, so stored.manifest must not be read after this call. The name is
  // copied, because the caller still logs through a reference to stored.name.
  entry.manifest = std::move(stored.manifest);
  entry.tags = entry.manifest.tags;
  entry.created_at = stored.created_at;
  entry.session_id = stored.session_id;
  entry.identity = stored.identity;
  auto& manifest = entry.manifest;
  agents.grant_capabilities(entry.id, derive_manifest_capabilities(manifest));
  agents.register_agent_quota(entry.id, manifest.resources);
  entry.state = types::AgentState::Running;
  entry.last_active = std::chrono::system_clock::now();
  // Replaces whatever policy the file or the store gave. This and the changes below touch only the
  // registry entry; nothing here writes them back to the store.
  manifest.exec_policy = config.exec_policy;
  merge_shell_capabilities(manifest);
  agents.apply_budget_defaults(manifest);
  // Provider and model must both be empty or "default" for the first case: provider "groq" with
  // model "default" is left alone. The stock assistant is known by its name and description
  // together, so it follows a changed default model at each boot until its description is edited.
  const auto unset = [](const std::string& v) { return v.empty() || v == "default"; };
  const bool stock_assistant =
      entry.name == "assistant" && manifest.description == "General-purpose assistant";
  if ((unset(manifest.model.provider) && unset(manifest.model.model)) || stock_assistant) {
    const auto& d = config.default_model;
    manifest.model.provider = d.provider;
    manifest.model.model = d.model;
    if (!d.api_key_env.empty()) manifest.model.api_key_env = d.api_key_env;
    if (d.base_url) manifest.model.base_url = d.base_url;
  }
  return entry;
}

}  // namespace

// One agent's failure is logged and the loop goes on with the next. The probe agent clean-up at
// the end runs even when loading failed. This has to come before spawn_default_assistant, which
// looks at whether the registry is empty.
void Kernel::restore_persisted_agents() {
  const auto& config = agents_->config();
  auto loaded = memory_->agents().load_all_agents();
  if (!loaded) {
    logger().warn("Failed to load persisted agents: " + loaded.error().text());
  } else {
    for (auto& stored : *loaded) {
      // Refers to the loaded record, not to the entry, so it can still be logged after the entry
      // has been moved into the registry.
      const std::string& name = stored.name;
      const auto toml_path = config.home_dir / "agents" / name / "agent.toml";
      const auto explicit_switch = reconcile_with_disk(stored, toml_path, memory_->agents());
      migrate_runtime_switch(stored, explicit_switch, memory_->agents());
      AgentEntry entry = restored_entry(stored, config, *agents_);
      // The id is turned into text now because the next statement moves the entry away.
      const std::string id_text = base::to_string(entry.id);
      if (auto registered = agents_->registry().register_agent(std::move(entry)); registered) {
        logger().debug("Restored agent", {{"agent", name}, {"id", id_text}});
      } else {
        logger().warn("Failed to restore agent: " + registered.error().text(), {{"agent", name}});
      }
    }
    if (!loaded->empty()) {
      logger().info("Restored " + std::to_string(loaded->size()) +
                    " agent(s) from persistent storage");
    }
  }
  if (auto merged = consolidate_probe_agents(); merged != 0) {
    logger().info("Consolidated duplicate internal probe agents (per prefix family)",
                  {{"count", static_cast<std::uint64_t>(merged)}});
  }
  if (auto pruned = gc_probe_agents(); pruned != 0) {
    logger().info("Pruned unreferenced internal automation/probe agent(s)",
                  {{"count", static_cast<std::uint64_t>(pruned)}});
  }
}

void Kernel::spawn_default_assistant() {
  // Any registered agent is enough to skip the spawn, whatever its name. When loading failed and
  // the registry stayed empty, a new assistant is spawned.
  if (agents_->registry().size() != 0) return;
  logger().info("No agents found — spawning default assistant");
  const auto& d = agents_->config().default_model;
  auto manifest = types::default_agent_manifest();
  // restored_entry recognises the stock assistant by exactly this name and description; changing
  // either string here without changing it there ends that match.
  manifest.name = "assistant";
  manifest.description = "General-purpose assistant";
  manifest.model.provider = d.provider;
  manifest.model.model = d.model;
  manifest.model.system_prompt = "You are a helpful AI assistant.";
  // An empty variable name becomes nullopt, so the manifest holds no key variable instead of one
  // with an empty name.
  manifest.model.api_key_env =
      d.api_key_env.empty() ? std::nullopt : std::optional<std::string>(d.api_key_env);
  manifest.model.base_url = d.base_url;
  manifest.model.max_tokens = 4096;
  manifest.model.temperature = 0.7f;
  auto spawned = agents_->spawn_agent(std::move(manifest));
  if (spawned) {
    logger().info("Default assistant spawned", {{"id", base::to_string(*spawned)}});
  } else {
    logger().warn("Failed to spawn default assistant: " + spawned.error().text());
  }
}

// Only logs: the agents keep their routing whatever the check finds. Agents without routing are
// skipped, and a null catalog gives an empty list, so nothing is reported then.
void Kernel::warn_unknown_routing_models() const {
  for (const auto& entry : agents_->registry().list()) {
    if (!entry.manifest.routing) continue;
    // The callback returns the warnings as strings of their own, so they are logged after the
    // catalog read has ended and the catalog pointer is not used outside it.
    const auto warnings = agents_->read_model_catalog([&](const runtime::ModelCatalog* catalog) {
      return catalog ? validate_routing_models(*entry.manifest.routing, *catalog)
                     : std::vector<std::string>{};
    });
    for (const auto& warning : warnings) logger().warn(warning, {{"agent", entry.name}});
  }
}

}  // namespace velmiros::kernel
