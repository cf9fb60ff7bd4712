// The agent table's tables and its lifecycle and settings operations.
#include "velmiros/kernel/agents/agent_table.hpp"

#include "velmiros/kernel/agents/agent_names.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/printed_form.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/handle_errors.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/agents/signed_manifest.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// How deep the current thread sits in a chain of trigger-started turns.
thread_local std::uint32_t t_trigger_depth = 0;

}  // namespace

// The {{event}} mark is left in the text as it stands; only the condition and the name are filled
// in here. Condition "disk full" gives "[PROACTIVE ALERT] Condition 'disk full' matched:
// {{event}}." and so on.
std::string proactive_prompt(const std::string& condition, const std::string& name) {
  return "[PROACTIVE ALERT] Condition '" + condition +
         "' matched: {{event}}. Review and take appropriate action. Agent: " + name;
}

// Picks the fields of an entry that go to the agent store. The mode, the parent and the children
// are not passed, so a change to one of those alone does not reach the store this way.
memory::StoredAgent stored_form(const AgentEntry& entry) {
  return memory::StoredAgent{entry.id,         entry.name,        entry.manifest,   entry.state,
                             entry.created_at, entry.last_active, entry.session_id, entry.identity};
}

AgentInfo agent_info(const AgentEntry& entry) {
  return AgentInfo{base::to_string(entry.id),
                   entry.name,
                   std::string(document::printed_name(entry.state)),
                   entry.manifest.model.provider,
                   entry.manifest.model.model,
                   entry.manifest.description,
                   entry.tags,
                   entry.manifest.capabilities.tools};
}

std::vector<types::Capability> derive_manifest_capabilities(const types::AgentManifest& manifest) {
  return types::manifest_to_capabilities(manifest);
}

// Turns the error of the types function into a Config kernel error. The types:: qualifier keeps
// the call from reaching this function itself, which has the same name.
KernelOpResult<std::string> verify_agent_manifest_signature(std::string_view json_text,
                                                            types::TrustedSignerKeys trusted) {
  auto text = types::verify_agent_manifest_signature(json_text, trusted);
  if (!text) return std::unexpected(KernelError::of(KernelErrorKind::Config, text.error().message));
  return *text;
}

// Brings the exec policy in line with what the capabilities declare. Without a policy there is
// nothing to merge into, which is why resolve_exec_policy fills one in first. Running it twice
// adds nothing, because words already listed are skipped.
void merge_shell_capabilities(types::AgentManifest& manifest) {
  if (!manifest.exec_policy) return;
  auto& policy = *manifest.exec_policy;
  const auto& caps = manifest.capabilities;
  const auto has = [](const std::vector<std::string>& list, std::string_view v) {
    return std::ranges::find(list, v) != list.end();
  };
  // A wildcard in the tools or the shell list, or the shell_exec tool, switches the mode to Full.
  // The list of commands is then left as it was.
  if (has(caps.tools, "*") || has(caps.tools, "shell_exec") || has(caps.shell, "*")) {
    policy.mode = types::ExecSecurityMode::Full;
    return;
  }
  // Only the first word of a shell entry counts, without trailing asterisks: "git *" gives "git"
  // and "npm*" gives "npm". A blank entry comes down to nothing and is skipped, and so is a
  // command that safe_bins or allowed_commands already holds.
  for (const auto& entry : caps.shell) {
    std::string_view word = entry;
    // For a blank entry find_first_not_of gives npos. The min turns that into the full length,
    // since removing more than the view holds is undefined.
    word.remove_prefix(std::min(word.find_first_not_of(" \t\r\n"), word.size()));
    word = word.substr(0, word.find_first_of(" \t\r\n"));
    while (!word.empty() && word.back() == '*') word.remove_suffix(1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) {
      word.remove_suffix(1);
    }
    if (word.empty() || has(policy.safe_bins, word) || has(policy.allowed_commands, word)) {
      continue;
    }
    policy.allowed_commands.emplace_back(word);
  }
}

// runtime_limits_ and bindings_ start as copies of what config_ holds, so config_ has to be
// declared ahead of them in the class: members are initialised in declaration order, not in the
// order written here. Later changes go to the copies, under their own locks, and are not written
// back to config_.
AgentTable::AgentTable(Options options)
    : config_(std::move(options.config)),
      memory_(std::move(options.memory)),
      services_(std::move(options.services)),
      catalog_(std::move(options.catalog)),
      embeddings_(std::move(options.embeddings)),
      drivers_(std::move(options.drivers)),
      boot_driver_(std::move(options.boot_driver)),
      credential_chain_(std::move(options.resolve_credential)),
      registry_([this](std::string_view action, AgentMode mode) {
        // The registry reports an action and the agent's mode through this callback, which turns
        // them into one telemetry line. It captures this, so it is usable only while the table
        // lives.
        nlohmann::json record;
        record["action"] = action;
        record["agent_mode"] = agent_mode_name(mode);
        append_product_telemetry("agent_lifecycle.jsonl", std::move(record));
      }),
      runtime_limits_(config_.runtime_limits),
      bindings_(config_.bindings) {}

// The tasks are waited for while the members still exist. The task list and its mutex are members
// too, so this cannot be left until they are destroyed.
AgentTable::~AgentTable() {
  wait_for_trigger_tasks();
}

// A connected approval service decides alone. The configured list is read only when there is no
// service; the two are not combined.
bool AgentTable::requires_approval(std::string_view tool_name) const {
  if (services_.requires_approval) return services_.requires_approval(tool_name);
  const auto& list = config_.approval.require_approval;
  return std::ranges::find(list, tool_name) != list.end();
}

// A missing dispatcher is an error here because the caller expects a reply. publish_event and
// append_audit_entry have nothing to return and simply do nothing when their service is missing.
KernelOpResult<std::string> AgentTable::send_message(
    const AgentId& id, const std::string& message,
    std::optional<types::OrchestrationContext> context, std::stop_token stop) {
  if (!services_.dispatch_message) {
    return std::unexpected(KernelError::internal("message dispatch is not running"));
  }
  return services_.dispatch_message(id, message, std::move(context), std::move(stop));
}

void AgentTable::publish_event(const KernelEvent& event) {
  if (services_.publish_event) services_.publish_event(KernelEvent(event));
}

void AgentTable::append_audit_entry(std::string agent, std::string action, std::string detail,
                                    std::string outcome) {
  if (services_.audit) {
    services_.audit(std::move(agent), std::move(action), std::move(detail), std::move(outcome));
  }
}

// Adds one JSON value as one line to a file in the telemetry folder, on a best-effort basis: a
// refused name, an empty home folder, or a folder or file that cannot be opened ends the call
// without an error.
void AgentTable::append_product_telemetry(const std::string& file_name,
                                          nlohmann::json record) const {
  // A name of letters, digits, "-", "." and "_" only: nothing a caller passes leaves the folder.
  const bool plain_name = std::ranges::all_of(file_name, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
  // "." and ".." consist of allowed characters and would pass the test above, so they are turned
  // away by name. A name such as "a/b.jsonl" already fails on its slash.
  if (file_name.empty() || !plain_name || file_name == "." || file_name == ".." ||
      config_.home_dir.empty()) {
    return;
  }
  // A record that carries its own day keeps it.
  if (record.is_object() && !record.contains("day")) {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day day{now};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    record["day"] = text;
  }
  const auto dir = config_.home_dir / "product_telemetry";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::ofstream out(dir / file_name, std::ios::app | std::ios::binary);
  if (!out) return;
  // A record holding text that is not UTF-8 cannot be written as JSON: it is dropped whole.
  std::string line;
  try {
    // The record is turned into text before anything is written, so a record that is dropped
    // leaves no half line in the file.
    line = record.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  out << line << '\n';
}

// An override wins over the configured model once one is set. The result is a copy made under the
// lock, so the caller can go on using it while another thread sets a new override.
types::DefaultModelConfig AgentTable::current_default_model() const {
  std::shared_lock lock(default_model_mutex_);
  return default_model_override_ ? *default_model_override_ : config_.default_model;
}

void AgentTable::set_default_model_override(types::DefaultModelConfig model) {
  std::unique_lock lock(default_model_mutex_);
  default_model_override_ = std::move(model);
}

void AgentTable::replace_runtime_limits(types::RuntimeLimitsConfig limits) {
  std::unique_lock lock(limits_mutex_);
  runtime_limits_ = std::move(limits);
}

types::RuntimeLimitsConfig AgentTable::runtime_limits() const {
  std::shared_lock lock(limits_mutex_);
  return runtime_limits_;
}

// Reads the one field under the lock and so spares the copy of the whole structure that
// runtime_limits() makes.
std::optional<std::uint64_t> AgentTable::orchestration_default_budget_ms() const {
  std::shared_lock lock(limits_mutex_);
  return runtime_limits_.orchestration_default_budget_ms;
}

// A money cap of zero in the manifest counts as not set and takes the kernel's cap; a cap of the
// agent's own stays. With max_daily_usd at 5, an agent at 0 gets 5 and an agent at 2 keeps 2. A
// kernel cap of zero or less changes nothing.
void AgentTable::apply_budget_defaults(types::AgentManifest& manifest) const {
  const auto& budget = config_.budget;
  auto& r = manifest.resources;
  if (budget.max_hourly_usd > 0 && r.max_cost_per_hour_usd == 0) {
    r.max_cost_per_hour_usd = budget.max_hourly_usd;
  }
  if (budget.max_daily_usd > 0 && r.max_cost_per_day_usd == 0) {
    r.max_cost_per_day_usd = budget.max_daily_usd;
  }
  if (budget.max_monthly_usd > 0 && r.max_cost_per_month_usd == 0) {
    r.max_cost_per_month_usd = budget.max_monthly_usd;
  }
  // Token limits follow another rule than the money caps: a default other than zero replaces the
  // manifest's figure even when it has one. A manifest at 1000 with a default of 500 ends at 500.
  if (budget.default_max_llm_tokens_per_hour != 0) {
    r.max_llm_tokens_per_hour = budget.default_max_llm_tokens_per_hour;
  }
}

// Registers one trigger for each condition of a Proactive schedule; the other kinds of schedule
// fall out at the get_if and register nothing. spawn_agent calls it directly, while restart_agent
// and update_agent_manifest use it when register_proactive_triggers is not connected.
void AgentTable::register_proactive(const AgentId& id, const types::AgentManifest& manifest) {
  const auto* proactive = std::get_if<types::ScheduleMode::Proactive>(&manifest.schedule.value);
  if (!proactive || !services_.register_trigger) return;
  for (const auto& condition : proactive->conditions) {
    services_.register_trigger(id, condition, proactive_prompt(condition, manifest.name));
  }
}

// Each capability the child's manifest asks for must be covered by at least one grant of the
// parent. The first one that is not ends the check and is named in the error. A parent without
// grants covers nothing, so its child may ask for nothing.
KernelResult<void> AgentTable::check_parent_covers_child(const AgentId& parent,
                                                         const types::AgentManifest& child) const {
  const auto granted = granted_capabilities(parent);
  auto wanted_list = derive_manifest_capabilities(child);
  // A Python agent runs a script as a program of its own, so only a parent that may run
  // programs may make one.
  if (child.module.starts_with("python:")) {
    // The extra demand is tested against the parent's grants like a declared one. It lives only in
    // this local list, so the child is not granted it here.
    wanted_list.push_back(
        types::Capability::with_text(types::CapabilityKind::ShellExec, "python3"));
  }
  for (const auto& wanted : wanted_list) {
    const bool covered = std::ranges::any_of(
        granted, [&](const types::Capability& g) { return types::capability_covers(g, wanted); });
    if (!covered) {
      return std::unexpected(KernelError::of(KernelErrorKind::CapabilityDenied,
                                             "Privilege escalation denied: child requests " +
                                                 types::printed_capability(wanted) +
                                                 " but parent does not have a matching grant"));
    }
  }
  return {};
}

namespace {

// A child under `parent` stays within the parent's subagent count and spawn depth.
KernelResult<void> check_parent_limits(const AgentRegistry& registry, const AgentId& parent,
                                       const AgentEntry& parent_entry) {
  const auto& limits = parent_entry.manifest.resources;
  // Zero means no limit. The children are counted before the new one is added: with max_subagents
  // at 3, a parent with two children passes and a parent with three is refused.
  if (limits.max_subagents != 0 && parent_entry.children.size() >= limits.max_subagents) {
    return std::unexpected(KernelError::of(KernelErrorKind::QuotaExceeded,
                                           "Parent agent " + base::to_string(parent) +
                                               " reached max_subagents (" +
                                               std::to_string(limits.max_subagents) + ")"));
  }
  if (limits.max_spawn_depth != 0) {
    // A height equal to the limit still passes: with max_spawn_depth at 2, a height of 2 is
    // allowed and 3 is refused. When the registry gives no height, this limit refuses nothing.
    auto height = registry.projected_spawn_height(parent);
    if (height && *height > limits.max_spawn_depth) {
      return std::unexpected(KernelError::of(
          KernelErrorKind::QuotaExceeded,
          "Spawn would exceed max_spawn_depth (" + std::to_string(limits.max_spawn_depth) +
              ") under parent " + base::to_string(parent) + " (projected height " +
              std::to_string(*height) + ")"));
    }
  }
  return {};
}

// A child whose manifest leaves its tools open would be offered every tool; it takes the
// restriction its parent lives under instead (its tool list, else its narrowing profile),
// so it never sees more than the parent does.
void narrow_child_tools(types::AgentManifest& manifest,
                        const types::AgentManifest& parent_manifest) {
  // A missing profile, Full and Custom do not count as narrowing, so none of them keeps a child
  // from taking over its parent's restriction, and none is handed down.
  const auto narrowing = [](const std::optional<types::ToolProfile>& p) {
    return p && *p != types::ToolProfile::Full && *p != types::ToolProfile::Custom;
  };
  // An empty list and a list holding "*" mean the same here: nothing is held back.
  const auto open_list = [](const std::vector<std::string>& tools) {
    return tools.empty() || std::ranges::find(tools, "*") != tools.end();
  };
  const auto& parent_tools = parent_manifest.capabilities.tools;
  // A child whose own profile narrows is left alone. Otherwise a closed parent list is copied only
  // onto an empty child list. A child that lists tools itself, "*" included, keeps them, and
  // spawn_agent then has check_parent_covers_child test them.
  if (!narrowing(manifest.profile)) {
    if (!open_list(parent_tools) && manifest.capabilities.tools.empty()) {
      manifest.capabilities.tools = parent_tools;
    } else if (open_list(parent_tools) && narrowing(parent_manifest.profile) &&
               open_list(manifest.capabilities.tools)) {
      manifest.profile = parent_manifest.profile;
    }
  }
}

// The configuration's exec policy when the manifest names none, with the configuration's extra
// path prefixes added to the agent's.
void resolve_exec_policy(types::AgentManifest& manifest, const types::KernelConfig& config,
                         const AgentId& id) {
  // A policy has to be in place first: merge_shell_capabilities does nothing without one, and the
  // loop and the log line below dereference it without a test.
  if (!manifest.exec_policy) manifest.exec_policy = config.exec_policy;
  merge_shell_capabilities(manifest);
  // A prefix is added only when no equal one is present, so a policy just taken from the
  // configuration gains nothing here and the list collects no duplicates.
  for (const auto& prefix : config.exec_policy.extra_allowed_path_prefixes) {
    auto& mine = manifest.exec_policy->extra_allowed_path_prefixes;
    if (std::ranges::find(mine, prefix) == mine.end()) mine.push_back(prefix);
  }
  logger().info("Agent exec_policy resolved",
                {{"agent", manifest.name},
                 {"id", base::to_string(id)},
                 {"exec_mode", std::string(document::written_name(manifest.exec_policy->mode))}});
}

// A model left at "default" takes the kernel's default model; a name the catalog knows takes
// the catalog's provider and id; the key variable follows the provider.
void resolve_agent_model(const AgentTable& table, types::ModelConfig& model) {
  const auto& config = table.config();
  const auto is_default = [](const std::string& v) { return v.empty() || v == "default"; };
  // Provider and model must both be left open to take the default. An agent that names one of them
  // does not get the other from the default model, as the two might not belong together. Empty
  // fields of the default overwrite nothing.
  if (is_default(model.provider) && is_default(model.model)) {
    const auto fallback = table.current_default_model();
    if (!fallback.provider.empty()) model.provider = fallback.provider;
    if (!fallback.model.empty()) model.model = fallback.model;
    if (!model.api_key_env && !fallback.api_key_env.empty())
      model.api_key_env = fallback.api_key_env;
    if (!model.base_url && fallback.base_url) model.base_url = fallback.base_url;
  }
  table.read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    // The catalog's entry is used only when the provider is open or is the same one, so a model
    // name listed under one provider does not move an agent that chose another. The entry points
    // into the catalog and must not be kept beyond this callback.
    if (const auto* entry = runtime::find_catalog_model(*catalog, model.model)) {
      if (is_default(model.provider) || model.provider == entry->provider) {
        model.provider = entry->provider;
        model.model = strip_provider_prefix(entry->id, entry->provider);
        if (!model.api_key_env)
          model.api_key_env = api_key_env_for_provider(config, model.provider);
      }
    }
  });
  // Covers models that the catalog did not settle. A key variable named in the manifest or set
  // above is kept.
  if (!model.api_key_env && !is_default(model.provider)) {
    model.api_key_env = api_key_env_for_provider(config, model.provider);
  }
  model.model = strip_provider_prefix(model.model, model.provider);
}

std::filesystem::path agent_workspace_dir(const types::AgentManifest& manifest,
                                          const types::KernelConfig& config) {
  // A workspace named in the manifest wins. Otherwise the folder carries the agent's name: with no
  // workspaces_dir and the home folder /srv/v, agent "ops" gets /srv/v/workspaces/ops.
  if (manifest.workspace) return *manifest.workspace;
  return config.workspaces_dir.value_or(config.home_dir / "workspaces") / manifest.name;
}

// A schedule as the reload log names it: its kind and, in braces, what it runs by.
std::string printed_schedule(const types::ScheduleMode& schedule) {
  using S = types::ScheduleMode;
  // Each get_if gives null unless the schedule holds that kind, so at most one of these branches
  // runs, and a schedule that matches none of them prints as Reactive.
  if (const auto* periodic = std::get_if<S::Periodic>(&schedule.value)) {
    return "Periodic { cron: " + document::printed_text(periodic->cron) + " }";
  }
  if (const auto* proactive = std::get_if<S::Proactive>(&schedule.value)) {
    std::string out = "Proactive { conditions: [";
    for (std::size_t i = 0; i < proactive->conditions.size(); ++i) {
      if (i) out += ", ";
      out += document::printed_text(proactive->conditions[i]);
    }
    return out + "] }";
  }
  if (const auto* continuous = std::get_if<S::Continuous>(&schedule.value)) {
    return "Continuous { check_interval_secs: " + std::to_string(continuous->check_interval_secs) +
           " }";
  }
  return "Reactive";
}

AgentEntry new_agent_entry(const AgentId& id, types::AgentManifest manifest,
                           std::optional<AgentId> parent, const base::Uuid& session) {
  const auto now = std::chrono::system_clock::now();
  AgentEntry entry;
  entry.id = id;
  // The name and tags are copied before the manifest is moved into the entry; the other way round
  // they would be read from an object already emptied.
  entry.name = manifest.name;
  entry.tags = manifest.tags;
  entry.manifest = std::move(manifest);
  entry.state = types::AgentState::Running;
  entry.mode = AgentMode::Full;
  entry.created_at = now;
  entry.last_active = now;
  entry.parent = parent;
  entry.session_id = session;
  return entry;
}

}  // namespace

// Name, limits and grants are checked before anything is stored. Then come the first session, the
// defaults filled into the manifest, the workspace, the grants and quota, the registry entry, the
// stored row and the triggers. A caller may give fixed_id to choose the id; otherwise a new one is
// made.
KernelOpResult<AgentId> AgentTable::spawn_agent(types::AgentManifest manifest,
                                                std::optional<AgentId> parent,
                                                std::optional<AgentId> fixed_id) {
  const AgentId id = fixed_id.value_or(base::new_uuid_v4());
  // The manifest is moved into the entry further down, while the log, the audit entry and the
  // Spawned event still need the name.
  const std::string name = manifest.name;
  if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
  logger().info("Spawning agent", {{"agent", name},
                                   {"id", base::to_string(id)},
                                   {"parent", parent ? base::to_string(*parent) : "None"}});
  if (parent) {
    auto parent_entry = registry_.agent_entry_snapshot(*parent);
    if (!parent_entry)
      return std::unexpected(KernelError::agent_not_found(base::to_string(*parent)));
    if (auto within = check_parent_limits(registry_, *parent, *parent_entry); !within) {
      return std::unexpected(within.error());
    }
    // Narrowing comes before the grant check, so tools taken over from the parent are part of what
    // the check and the later grants are derived from.
    narrow_child_tools(manifest, parent_entry->manifest);
    if (auto covered = check_parent_covers_child(*parent, manifest); !covered) {
      return std::unexpected(covered.error());
    }
  }

  // The first session is saved before the entry is made, so the entry can carry its id from the
  // start.
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.agent_id = id;
  if (auto saved = memory_->sessions().save_session(session); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }

  ensure_baseline_tools(manifest.tool_allowlist);
  ensure_default_mcp_servers(manifest.mcp_servers);

  // These three calls change the manifest in place, and the grants and quota below are derived
  // from the result. Were apply_budget_defaults to run after register_agent_quota, the quota would
  // lack the kernel's caps.
  resolve_exec_policy(manifest, config_, id);
  resolve_agent_model(*this, manifest.model);
  apply_budget_defaults(manifest);

  const std::filesystem::path workspace = agent_workspace_dir(manifest, config_);
  if (auto prepared = prepare_agent_workspace(workspace); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (manifest.generate_identity_files) write_identity_files(workspace, manifest);
  // The resolved folder is written into the manifest, so the agent keeps this path even when
  // workspaces_dir later changes.
  manifest.workspace = workspace;

  grant_capabilities(id, derive_manifest_capabilities(manifest));
  register_agent_quota(id, manifest.resources);

  // The manifest is emptied by this move. Code after this line reads entry.manifest or
  // registered_manifest instead.
  AgentEntry entry = new_agent_entry(id, std::move(manifest), parent, session.id);
  const types::AgentManifest registered_manifest = entry.manifest;
  if (auto registered = registry_.register_agent(entry); !registered) {
    return std::unexpected(registered.error());
  }
  if (parent) registry_.add_child(*parent, id);
  if (auto saved = memory_->agents().save_agent(stored_form(entry)); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  logger().info("Agent spawned", {{"agent", name}, {"id", base::to_string(id)}});
  if (services_.audit) {
    services_.audit(base::to_string(id), "AgentSpawn",
                    "name=" + name + ", parent=" +
                        (parent ? "Some(AgentId(" + base::to_string(*parent) + "))" : "None"),
                    "ok");
  }
  register_proactive(id, registered_manifest);
  // register_proactive has already run, so the new agent's own conditions are in place when its
  // Spawned event is evaluated.
  if (services_.evaluate_triggers) {
    KernelEvent arrival{id, std::nullopt,
                        types::LifecycleEvent{types::LifecycleEvent::Spawned{id, name}}};
    // The engine wakes the matched agents itself; the matches are only its report.
    (void)services_.evaluate_triggers(arrival, orchestration_default_budget_ms());
  }
  return id;
}

// The registry entry goes first: an unknown id fails before anything is touched, and lookups stop
// finding the agent while the rest is taken down. The removed entry is kept because its name and
// session id are needed further on.
KernelOpResult<void> AgentTable::kill_agent(const AgentId& id) {
  auto removed = registry_.remove_agent_entry(id);
  if (!removed) return std::unexpected(removed.error());
  if (services_.stop_background_loop) services_.stop_background_loop(id);
  unregister_agent_quota(id);
  revoke_capabilities(id);
  if (services_.remove_agent_channel) services_.remove_agent_channel(id);
  end_agent_terminals(id);
  if (services_.remove_agent_triggers) services_.remove_agent_triggers(id);
  if (services_.remove_cron_jobs) {
    // A cron failure is only logged. The agent is already out of the registry, so the kill goes on
    // with the remaining steps.
    if (auto cron = services_.remove_cron_jobs(id); !cron) {
      logger().warn("Failed to persist cron jobs after agent deletion: " + cron.error().text());
    }
  }
  // The planes come from the session store and are read before delete_agent_sessions runs, as they
  // say which sessions have to be torn down.
  auto planes = memory_->sessions().load_infer_control_plane(id);
  if (services_.teardown_infer_sessions && planes && !planes->empty()) {
    services_.teardown_infer_sessions(std::move(*planes));
  }
  // The agent is gone from the registry either way; rows a failed delete leaves belong to an id
  // that nothing looks up again, and the kill reports nothing about them.
  (void)memory_->sessions().delete_agent_sessions(id);
  (void)memory_->agents().remove_agent(id);
  // The session id comes from the removed entry, since the registry can no longer answer for this
  // agent.
  if (services_.forget_turn_state) services_.forget_turn_state(id, removed->session_id);
  remove_agent_graph(id);
  if (services_.audit)
    services_.audit(base::to_string(id), "AgentKill", "name=" + removed->name, "ok");
  logger().info("Agent killed", {{"agent", removed->name}, {"id", base::to_string(id)}});
  // Nothing in this method says which pools hold the agent, so each one is searched. The lock
  // covers the whole loop, and a pool that becomes empty keeps its key.
  std::lock_guard lock(pool_mutex_);
  for (const auto& pool : pool_workers_.keys()) {
    pool_workers_.update(pool, [&](std::vector<AgentId>& ids) { std::erase(ids, id); });
  }
  return {};
}

void AgentTable::end_agent_terminals(const AgentId& id) {
  const auto& terminals = services_.operator_terminal;
  if (!terminals) return;
  // A shell of a deleted agent would stay open to whoever holds its session id, writing as the
  // daemon's user with nothing left that owns it.
  for (const auto& session : terminals->live_sessions()) {
    // A terminal keeps its owner as text, so the id is compared in its printed form.
    if (session.agent_id != base::to_string(id)) continue;
    if (auto closed = terminals->close_session(session.id); !closed) {
      // Closed by its own socket in the meantime: nothing is left to end.
      logger().debug("The killed agent's terminal was already closed",
                     {{"session", session.id}, {"error", closed.error().text()}});
    }
  }
}

void AgentTable::remove_agent_graph(const AgentId& id) {
  // The writer is released before the folder is deleted, so the store is not still open while its
  // files are removed.
  const auto text = base::to_string(id);
  // The store stays open for an agent's next turn: without this every killed agent's database
  // kept its three descriptors for the life of the process.
  runtime::AgentGraphMemoryWriter::release(config().home_dir, text);
  // `agents/<id>/` holds the memory graph and the files beside it, which only the id reaches:
  // once the id is gone nothing reads them again. A folder with an `agent.toml` is also the
  // folder of an agent whose name is this id's text, and stays.
  const auto folder = config().home_dir / "agents" / text;
  std::error_code ec;
  if (std::filesystem::exists(folder / "agent.toml", ec)) return;
  // remove_all does not treat a missing folder as an error, so killing an agent that has no graph
  // folder logs no warning.
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    logger().warn("Failed to remove the killed agent's memory graph: " + ec.message(),
                  {{"id", text}});
  }
}

// Takes the stop source out of the map and then requests the stop. A second call for the same turn
// finds nothing and returns false. The stop is a request: the turn ends when it looks at its
// token, which can be after this returns.
bool AgentTable::cancel_agent_run(const AgentId& id) {
  auto stop = running_turns_.remove(id);
  if (!stop) return false;
  stop->request_stop();
  logger().info("Agent run cancelled", {{"agent_id", base::to_string(id)}});
  return true;
}

// A new turn replaces the source of an earlier turn of the same agent, which is why
// finish_running_turn compares sources before it removes one.
void AgentTable::register_running_turn(const AgentId& id, std::stop_source stop) {
  running_turns_.insert_or_assign(id, std::move(stop));
}
// Removes the entry only while it still holds this turn's own source. If turn B has replaced turn
// A, the end of A leaves B's source in place and B can still be cancelled. Two stop sources are
// equal when they share one stop state.
void AgentTable::finish_running_turn(const AgentId& id, const std::stop_source& mine) {
  running_turns_.retain(
      [&](const AgentId& key, const std::stop_source& stop) { return key != id || stop != mine; });
}

// Replaces the agent's whole list of grants; nothing of the earlier list is merged in.
void AgentTable::grant_capabilities(const AgentId& id, std::vector<types::Capability> caps) {
  capabilities_.insert_or_assign(id, std::move(caps));
}
void AgentTable::revoke_capabilities(const AgentId& id) {
  capabilities_.remove(id);
}
// No entry and an empty entry look the same to the caller. restart_agent takes both to mean that
// the grants must be derived again.
std::vector<types::Capability> AgentTable::granted_capabilities(const AgentId& id) const {
  return capabilities_.get(id).value_or(std::vector<types::Capability>{});
}

// Starts a new window with both counts at zero, even for an agent that already had a quota. To
// change limits and keep the counts, use update_agent_resources.
void AgentTable::register_agent_quota(const AgentId& id, const types::ResourceQuota& quota) {
  quotas_.insert_or_assign(id, AgentQuota{quota, 0, 0, std::chrono::steady_clock::now()});
}
// The agent's task is aborted before its quota is dropped, so a call to this does more than forget
// numbers. kill_agent relies on it to end the work.
void AgentTable::unregister_agent_quota(const AgentId& id) {
  if (services_.abort_agent_task) services_.abort_agent_task(id);
  quotas_.remove(id);
}
std::optional<AgentQuota> AgentTable::agent_quota(const AgentId& id) const {
  return quotas_.get(id);
}
// The registry is asked first, so a refused change leaves the quota alone. Only the limits are
// replaced; the counts and the window carry on. An agent that has used 900 tokens and gets a limit
// of 800 is past it at once.
KernelResult<void> AgentTable::update_agent_resources(const AgentId& id,
                                                      types::ResourceQuota resources) {
  if (auto set = registry_.set_agent_resources(id, resources); !set) return set;
  quotas_.update(id, [&](AgentQuota& q) { q.quota = resources; });
  return {};
}
// Stores what the registry holds at this moment, not what a caller has in hand. The setters below
// therefore change the registry first and then call this.
KernelOpResult<void> AgentTable::save_entry(const AgentId& id) const {
  auto entry = registry_.agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  if (auto saved = memory_->agents().save_agent(stored_form(*entry)); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  return {};
}

KernelOpResult<void> AgentTable::update_agent_workspace(const AgentId& id,
                                                        const std::filesystem::path& workspace) {
  if (auto r = registry_.update_agent_workspace(id, workspace); !r) {
    return std::unexpected(r.error());
  }
  return save_entry(id);
}

// The whole list is checked before anything changes, so a single unknown skill leaves the agent's
// present list in place. An empty list passes and takes the skills away.
KernelOpResult<void> AgentTable::set_agent_skills(const AgentId& id,
                                                  std::vector<std::string> skills,
                                                  const std::vector<std::string>& known) {
  for (const auto& skill : skills) {
    if (std::ranges::find(known, skill) == known.end()) {
      return std::unexpected(KernelError::internal("Unknown skill: " + skill));
    }
  }
  // The list is copied for the log line, because skills is moved into the registry call below.
  nlohmann::json listed = skills;
  if (auto r = registry_.update_agent_skills(id, std::move(skills)); !r) {
    return std::unexpected(r.error());
  }
  if (auto saved = save_entry(id); !saved) return saved;
  logger().info("Agent skills updated",
                {{"agent_id", base::to_string(id)}, {"skills", listed.dump()}});
  return {};
}

// Names are compared with hyphens turned into underscores on both sides, so "my-server" matches a
// host server "my_server"; the agent keeps the spelling it was given. The default servers are
// added before the check and have to pass it as well.
KernelOpResult<void> AgentTable::set_agent_mcp_servers(
    const AgentId& id, std::vector<std::string> servers,
    const std::vector<std::string>& host_servers) {
  ensure_default_mcp_servers(servers);
  if (!servers.empty()) {
    std::vector<std::string> configured;
    for (const auto& server : host_servers) configured.push_back(hyphens_to_underscores(server));
    for (const auto& name : servers) {
      if (std::ranges::find(configured, hyphens_to_underscores(name)) == configured.end()) {
        return std::unexpected(
            KernelError::internal("Unknown MCP server: " + name + " (not in host MCP config)"));
      }
    }
  }
  nlohmann::json listed = servers;
  if (auto r = registry_.update_agent_mcp_servers(id, std::move(servers)); !r) {
    return std::unexpected(r.error());
  }
  if (auto saved = save_entry(id); !saved) return saved;
  logger().info("Agent MCP servers updated",
                {{"agent_id", base::to_string(id)}, {"servers", listed.dump()}});
  return {};
}

// A list that is not given stays absent and is logged as None. Baseline tools are added only to an
// allowlist that is there, since making one here would turn an absent filter into a real one.
KernelOpResult<void> AgentTable::set_agent_tool_filters(
    const AgentId& id, std::optional<std::vector<std::string>> allowlist,
    std::optional<std::vector<std::string>> blocklist) {
  if (allowlist) ensure_baseline_tools(*allowlist);
  const std::string allow_text = allowlist ? nlohmann::json(*allowlist).dump() : "None";
  const std::string block_text = blocklist ? nlohmann::json(*blocklist).dump() : "None";
  if (auto r = registry_.update_agent_tool_filters(id, std::move(allowlist), std::move(blocklist));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto saved = save_entry(id); !saved) return saved;
  logger().info(
      "Agent tool filters updated",
      {{"agent_id", base::to_string(id)}, {"allowlist", allow_text}, {"blocklist", block_text}});
  return {};
}

// Looks the model up in the catalog, settles the provider, then writes and stores both. An
// explicit provider wins. Without one, an agent with a base_url keeps its provider; for others the
// catalog's provider is taken, then the one read from the model name, then the current one.
KernelOpResult<void> AgentTable::set_agent_model(const AgentId& id, const std::string& model,
                                                 std::optional<std::string> explicit_provider) {
  std::optional<std::string> current;
  std::optional<types::ModelConfig> before;
  if (auto entry = registry_.agent_entry_snapshot(id)) {
    before = entry->manifest.model;
    // A provider of white space alone counts as none, so it is not used for the lookup or as the
    // last choice.
    if (!text::trim_white_space(entry->manifest.model.provider).empty()) {
      current = entry->manifest.model.provider;
    }
  }
  std::optional<runtime::ModelCatalogEntry> found;
  if (catalog_) {
    // The hit points into the catalog, so the entry is copied into found before the lock is given
    // up.
    std::shared_lock lock(catalog_mutex_);
    const runtime::ModelCatalogEntry* hit = nullptr;
    if (explicit_provider) {
      hit = find_catalog_model_for_provider(*catalog_, model, *explicit_provider);
    } else if (current) {
      // The agent's present provider is asked first, so a model that several providers offer stays
      // where it is. The search over the whole catalog comes second. A provider named by the
      // caller has no such second search.
      hit = find_catalog_model_for_provider(*catalog_, model, *current);
      if (!hit) hit = runtime::find_catalog_model(*catalog_, model);
    } else {
      hit = runtime::find_catalog_model(*catalog_, model);
    }
    if (hit) found = *hit;
  }
  std::optional<std::string> provider = explicit_provider;
  bool keep_provider = false;
  if (!provider) {
    auto entry = registry_.agent_entry_snapshot(id);
    if (entry && entry->manifest.model.base_url) {
      keep_provider = true;
    } else if (found) {
      provider = found->provider;
    } else {
      provider = provider_from_model_name(model);
      if (!provider) provider = current;
    }
  }
  if (!keep_provider && provider) {
    // The catalog's id is used only when it belongs to the chosen provider; otherwise the caller's
    // text is taken. This way another provider's id is not stored for this one.
    const std::string base = found && found->provider == *provider ? found->id : model;
    const std::string stored = strip_provider_prefix(base, *provider);
    if (auto r = registry_.update_agent_model_and_provider(
            id, stored, *provider, api_key_env_for_provider(config_, *provider), std::nullopt);
        !r) {
      return std::unexpected(r.error());
    }
    logger().info("Agent model+provider updated",
                  {{"agent_id", base::to_string(id)}, {"model", stored}, {"provider", *provider}});
  } else {
    // Reached when the provider is to stay or none could be settled. The model is stored as the
    // caller wrote it, with no prefix taken off.
    if (auto r = registry_.update_agent_model(id, model); !r) return std::unexpected(r.error());
    logger().info("Agent model updated (provider unchanged)",
                  {{"agent_id", base::to_string(id)}, {"model", model}});
  }
  if (auto saved = save_entry(id); !saved) return saved;
  // The cross-channel history was written under the previous model; a real switch starts it
  // afresh and says so, while setting the model it already has keeps the history.
  auto after = registry_.agent_entry_snapshot(id);
  // The comparison uses what the registry holds after the write, so another spelling that ends in
  // the same stored model does not count as a switch.
  if (after && (!before || before->provider != after->manifest.model.provider ||
                before->model != after->manifest.model.model)) {
    // The history is cleared on a best-effort basis: a failed delete is not reported.
    (void)memory_->canonical_sessions().delete_canonical_session(id);
    logger().debug("Cleared canonical session after model switch",
                   {{"agent_id", base::to_string(id)}});
  }
  return {};
}

// Replaces the manifest and then sets up again what is derived from it: grants, quota, stored row
// and schedule. current keeps the old state for comparison; updated is read back from the registry
// and serves the steps after the change.
KernelOpResult<AgentEntry> AgentTable::update_agent_manifest(const AgentId& id,
                                                             types::AgentManifest manifest) {
  auto current = registry_.agent_entry_snapshot(id);
  if (!current) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  if (manifest.name != current->name) {
    return std::unexpected(
        KernelError::of(KernelErrorKind::Config, "manifest name '" + manifest.name +
                                                     "' must match the agent's registered name '" +
                                                     current->name + "'"));
  }
  // A manifest that names no workspace keeps the present folder, so an edit does not cut the agent
  // off from its files.
  if (!manifest.workspace) manifest.workspace = current->manifest.workspace;
  // The additions made at spawn are made again, because the new manifest replaces the one that
  // carried them.
  ensure_baseline_tools(manifest.tool_allowlist);
  ensure_default_mcp_servers(manifest.mcp_servers);
  apply_budget_defaults(manifest);
  merge_shell_capabilities(manifest);
  if (auto r = registry_.replace_agent_manifest(id, std::move(manifest)); !r) {
    return std::unexpected(r.error());
  }
  // The old grants go before the entry is read back. If the agent has been removed in the
  // meantime, the early return leaves no grants behind for its id.
  revoke_capabilities(id);
  auto updated = registry_.agent_entry_snapshot(id);
  if (!updated) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  grant_capabilities(id, derive_manifest_capabilities(updated->manifest));
  // Registering the quota anew also sets the token and tool counts to zero and opens a new window.
  register_agent_quota(id, updated->manifest.resources);
  if (services_.remove_agent_triggers) services_.remove_agent_triggers(id);
  if (services_.stop_background_loop) services_.stop_background_loop(id);
  if (auto saved = memory_->agents().save_agent(stored_form(*updated)); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  // The cross-channel history only goes when the new manifest talks through another model
  // or prompt; other edits keep it.
  const auto& was = current->manifest.model;
  const auto& now = updated->manifest.model;
  // Only the provider, the model and the system prompt are compared. A change to the key variable
  // alone, for example, leaves the history in place.
  if (was.provider != now.provider || was.model != now.model ||
      was.system_prompt != now.system_prompt) {
    // As after a model switch: a failed delete is not reported, and the clearing says nothing.
    (void)memory_->canonical_sessions().delete_canonical_session(id);
  }
  const auto& schedule = updated->manifest.schedule;
  if (services_.register_proactive_triggers) {
    // For a Reactive schedule nothing is registered: taking away the old triggers and the old loop
    // above was all the change needed.
    if (!std::holds_alternative<types::ScheduleMode::Reactive>(schedule.value)) {
      services_.register_proactive_triggers(id, updated->name, schedule);
      logger().info("Reloaded background schedule after manifest PUT",
                    {{"agent_id", base::to_string(id)},
                     {"name", updated->name},
                     {"schedule", printed_schedule(schedule)}});
    }
  } else {
    register_proactive(id, updated->manifest);
  }
  if (services_.audit) {
    services_.audit(base::to_string(id), "AgentManifestUpdate",
                    "PUT agent manifest update name=" + updated->name, "ok");
  }
  return *updated;
}

// Returns true when this call turned missions on and false when they were on already. The registry
// and the agent store must both take the change, while a failure to write the agent's TOML file is
// at most logged.
KernelOpResult<bool> AgentTable::enable_agent_missions(const AgentId& id) {
  auto current = registry_.agent_entry_snapshot(id);
  if (!current) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  if (current->manifest.mission.enabled) return false;
  types::AgentManifest manifest = current->manifest;
  manifest.mission.enabled = true;
  manifest.metadata["vesk_tool_surface"] = nlohmann::json{{"patch_profile", "MISSION_FLOOR"}};
  if (auto r = registry_.replace_agent_manifest(id, manifest); !r)
    return std::unexpected(r.error());
  auto updated = registry_.agent_entry_snapshot(id);
  if (!updated) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  if (auto saved = memory_->agents().save_agent(stored_form(*updated)); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  auto path = types::agent_manifest_file(config_.home_dir, updated->name);
  auto text = types::write_agent_manifest_toml(manifest, true);
  if (path && text) {
    std::error_code ignored;
    // An error here is not looked at, because a folder that is still missing makes the write below
    // fail, and that failure is logged.
    std::filesystem::create_directories(path->parent_path(), ignored);
    if (auto written = base::write_file_atomic(*path, *text); !written) {
      logger().warn("Failed to persist mission auto-enable to agent.toml",
                    {{"agent", updated->name}, {"error", written.error().text()}});
    }
  }
  logger().info("Mission substrate auto-enabled for agent", {{"agent_id", base::to_string(id)}});
  return true;
}

// A reference that cannot be resolved counts as off. The flag is read inside the callback without
// copying the entry; if the entry is gone, the callback does not run and false remains.
bool AgentTable::mission_enabled(std::string_view ref) const {
  auto id = resolve_agent(ref);
  if (!id) return false;
  bool enabled = false;
  registry_.read_agent_entry(
      *id, [&](const AgentEntry& entry) { enabled = entry.manifest.mission.enabled; });
  return enabled;
}

// An unknown agent is passed on as an empty entry with missions off.
// effective_llm_tool_definitions answers nullopt in that case, and it also filters the result by
// the agent's mode.
std::vector<types::ToolDefinition> AgentTable::select_agent_tools(const AgentId& id,
                                                                  ToolSources sources) const {
  auto entry = registry_.agent_entry_snapshot(id);
  const bool missions = entry && entry->manifest.mission.enabled;
  return kernel::select_agent_tools(entry, std::move(sources), missions);
}

std::optional<std::vector<types::ToolDefinition>> AgentTable::effective_llm_tool_definitions(
    const AgentId& id, ToolSources sources) const {
  // One snapshot of the entry for its lists, its mission switch and its mode.
  auto entry = registry_.agent_entry_snapshot(id);
  if (!entry) return std::nullopt;
  const bool missions = entry->manifest.mission.enabled;
  return tools_for_agent_mode(entry->mode,
                              kernel::select_agent_tools(entry, std::move(sources), missions));
}

// Answers from a kept list when one fits the entry and the basis. The sources come as a function
// so that they are gathered only on a miss. With keep false, kept lists are neither read nor
// written.
std::optional<runtime::ToolList> AgentTable::turn_tool_list(
    const AgentId& id, const ToolListBasis& basis, const std::function<ToolSources()>& sources,
    bool keep) const {
  std::optional<runtime::ToolList> kept;
  const bool found = registry_.read_agent_entry(id, [&](const AgentEntry& entry) {
    if (keep) kept = kept_tool_lists_.find(entry, basis);
  });
  if (!found) return std::nullopt;
  if (kept) return kept;
  // The entry is looked up again because the agent can be removed between the two reads. The list
  // is built from this copy, outside the registry's callback.
  auto entry = registry_.agent_entry_snapshot(id);
  if (!entry) return std::nullopt;
  const bool missions = entry->manifest.mission.enabled;
  runtime::ToolList made =
      tools_for_agent_mode(entry->mode, kernel::select_agent_tools(entry, sources(), missions));
  // The list is kept under the same snapshot it was built from, so a change made to the agent in
  // the meantime is not paired with the older list.
  if (keep) kept_tool_lists_.keep(*entry, basis, made);
  return made;
}

// Text that reads as an id is taken as one before names are tried, and it is returned without
// asking the registry. A result is therefore no proof that the agent exists, and an agent whose
// name reads as an id is not found by that name.
KernelResult<AgentId> AgentTable::resolve_agent(std::string_view ref) const {
  // The id text parsed last on this thread is kept with its id: a turn names its agent by the
  // same text several times (the graph writes' notices, the mission switch).
  thread_local std::string parsed_text;
  thread_local AgentId parsed_id;
  // The same text gives the same id, so this pair cannot go stale. Names are not kept, since the
  // agent behind a name can change.
  if (!parsed_text.empty() && ref == parsed_text) return parsed_id;
  if (auto id = base::parse_uuid_any_form(ref)) {
    parsed_text.assign(ref);
    parsed_id = *id;
    return *id;
  }
  if (auto entry = registry_.find_agent_entry_by_name(ref)) return entry->id;
  return std::unexpected(KernelError::agent_not_found(std::string(ref)));
}

std::vector<types::AgentBinding> AgentTable::list_bindings() const {
  std::lock_guard lock(bindings_mutex_);
  return bindings_;
}

// An index past the end gives nullopt. The bindings behind the removed one move down by one, so an
// index taken from an earlier list_bindings may now mean another binding.
std::optional<types::AgentBinding> AgentTable::remove_binding(std::size_t index) {
  std::lock_guard lock(bindings_mutex_);
  if (index >= bindings_.size()) return std::nullopt;
  auto removed = std::move(bindings_[index]);
  bindings_.erase(bindings_.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

void AgentTable::add_binding(types::AgentBinding binding) {
  std::lock_guard lock(bindings_mutex_);
  bindings_.push_back(std::move(binding));
}

// --- Orchestration ---

void AgentTable::record_spawn_orchestration_context(
    const AgentId& id, std::optional<std::string> parent,
    std::optional<types::OrchestrationContext> supplied) {
  // A supplied context is continued with this agent as its child. Without one, a readable parent
  // id gets a new root context, and this agent becomes the child in it. Otherwise the agent is its
  // own root, which is also where an unreadable parent text ends.
  types::OrchestrationContext ctx;
  std::optional<base::Uuid> parent_id;
  if (parent) parent_id = base::parse_uuid_any_form(*parent);
  if (supplied) {
    ctx = runtime::child_orchestration_context(std::move(*supplied), id);
  } else if (parent_id) {
    ctx = runtime::child_orchestration_context(
        runtime::new_root_orchestration_context(*parent_id, {types::OrchestrationPattern::AdHoc{}}),
        id);
  } else {
    ctx = runtime::new_root_orchestration_context(id, {types::OrchestrationPattern::AdHoc{}});
  }
  // A budget already in the context is kept. The default can be absent as well, and then the
  // budget stays unset.
  if (!ctx.remaining_budget_ms) ctx.remaining_budget_ms = orchestration_default_budget_ms();
  orchestration_.insert_or_assign(id, std::move(ctx));
}

types::OrchestrationContext AgentTable::workflow_step_orchestration_context(
    const AgentId& id, const base::Uuid& workflow_id, const base::Uuid& run_id,
    std::uint64_t step_index, std::string step_name) const {
  auto ctx = runtime::new_root_orchestration_context(
      id, {types::OrchestrationPattern::Workflow{{workflow_id}, step_index, std::move(step_name)}});
  // The trace id is made from the workflow and the run but not from the step, so the steps of one
  // run share a trace although each has a root context of its own.
  ctx.trace_id = "wf:" + base::to_string(workflow_id) + ":run:" + base::to_string(run_id);
  if (!ctx.remaining_budget_ms) ctx.remaining_budget_ms = orchestration_default_budget_ms();
  return ctx;
}

// Resolves the agent by id or name and replaces a context already waiting for it. Nothing is
// stored when the reference cannot be resolved.
KernelResult<void> AgentTable::set_agent_orchestration_context(
    std::string_view ref, types::OrchestrationContext context) {
  auto id = resolve_agent(ref);
  if (!id) return std::unexpected(id.error());
  if (!context.remaining_budget_ms) context.remaining_budget_ms = orchestration_default_budget_ms();
  orchestration_.insert_or_assign(*id, std::move(context));
  return {};
}

std::optional<types::OrchestrationContext> AgentTable::orchestration_context(
    const AgentId& id) const {
  return orchestration_.get(id);
}

std::optional<types::OrchestrationContext> AgentTable::take_orchestration_context(
    const AgentId& id) {
  // Reading and removing are one step, so a context taken for one turn is not there for the next.
  // orchestration_context leaves it in place.
  return orchestration_.remove(id);
}

void AgentTable::push_trace_event(types::OrchestrationTraceEntry event) {
  std::lock_guard lock(traces_mutex_);
  // Room is made before the new entry is added, so the list stays within its capacity and the
  // oldest entry is the one lost.
  if (traces_.size() >= kOrchestrationTraceCapacity) traces_.pop_front();
  traces_.push_back(std::move(event));
}

// The trace list gets a copy, since the event is moved into the published one below. Publishing
// runs on a thread of its own, so the caller does not wait for it, and the task holds a copy of
// the callback instead of this.
void AgentTable::record_orchestration_trace(types::OrchestrationTraceEntry event) {
  push_trace_event(event);
  if (services_.publish_event) {
    // Values in braces are evaluated from left to right, so agent_id is copied before the event is
    // moved from.
    KernelEvent out{event.agent_id, std::nullopt, std::move(event)};
    auto publish = services_.publish_event;
    run_detached([publish, out = std::move(out)] { publish(KernelEvent(out)); });
  }
}

std::vector<types::OrchestrationTraceEntry> AgentTable::orchestration_trace_snapshot() const {
  std::lock_guard lock(traces_mutex_);
  return {traces_.begin(), traces_.end()};
}

void AgentTable::set_live_orchestration_snapshot(const std::string& trace_id,
                                                 nlohmann::json snapshot) {
  live_orchestrations_.insert_or_assign(trace_id, std::move(snapshot));
}

std::optional<nlohmann::json> AgentTable::live_orchestration_snapshot(
    const std::string& trace_id) const {
  return live_orchestrations_.get(trace_id);
}

// --- Events ---

void AgentTable::run_detached(std::function<void()> task) {
  // The task is detached from its caller but not from the table: its thread stays in the list
  // until a later call or wait_for_trigger_tasks joins it.
  std::lock_guard lock(tasks_mutex_);
  // Tasks that ended are joined here, so the list holds only running ones.
  std::erase_if(tasks_, [](DetachedTask& t) { return t.done->load(); });
  // The flag is shared between the list and the thread. The vector may move its elements, so a
  // pointer to a flag stored inside one could be left dangling.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([task = std::move(task), done] {
                      task();
                      // Set as the thread's last act, so the join made when the list is tidied has
                      // next to nothing to wait for.
                      done->store(true);
                    })});
}

// The list is taken over under the lock and joined without it. A task that is still running may
// call run_detached, and it would wait for that lock while this waits for the task.
void AgentTable::wait_for_trigger_tasks() {
  std::vector<DetachedTask> running;
  {
    std::lock_guard lock(tasks_mutex_);
    running.swap(tasks_);
  }
  // Destroying a jthread joins it, and a thread cannot join itself, so a task that finds itself in
  // the list is detached instead.
  for (auto& t : running) {
    // The last reference to the kernel can go away inside one of its own tasks.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  running.clear();  // joins the others
}

// Gives the larger of this thread's depth and the deepest trigger turn running for origin. With
// the thread at 0 and turns at 1 and 3, the answer is 3. Taking a smaller one would let a chain
// lose count of its length.
std::uint32_t AgentTable::trigger_depth_of(std::optional<AgentId> origin) {
  std::uint32_t depth = t_trigger_depth;
  if (origin) {
    if (auto running = trigger_depth_.get(*origin); running && !running->empty()) {
      depth = std::max(depth, *std::max_element(running->begin(), running->end()));
    }
  }
  return depth;
}

// Evaluates the triggers, publishes the event and then starts one task for each match. The
// returned matches say which triggers fit, not which agents were woken: a chain that is too deep
// or a missing dispatcher still returns them.
std::vector<TriggerMatch> AgentTable::publish_and_fire_triggers(KernelEvent event,
                                                                std::optional<AgentId> origin) {
  // The chain's length travels with the thread of a trigger turn, with the agent that the turn
  // runs (for tools that publish from other threads) and with the event its handle stamped.
  const std::uint32_t depth = std::max(trigger_depth_of(origin), event.trigger_depth);
  std::vector<TriggerMatch> matches;
  if (services_.evaluate_triggers) {
    matches = services_.evaluate_triggers(event, orchestration_default_budget_ms());
  }
  if (services_.publish_event) services_.publish_event(std::move(event));
  // A chain one step below the limit still wakes its agents. Their turns then run at the limit,
  // and what they publish wakes no one.
  if (!matches.empty() && depth >= kMaxTriggerChainDepth) {
    logger().warn("Trigger chain too deep; matching agents not woken",
                  {{"depth", depth}, {"matches", matches.size()}});
    return matches;
  }
  // The tasks hold a weak reference, so one that has not started does not keep the table alive. It
  // is also expired when no shared_ptr owns the table, and then nothing is dispatched.
  std::weak_ptr<AgentTable> self = weak_from_this();
  if (self.expired() || !services_.dispatch_message) return matches;
  for (const auto& match : matches) {
    run_detached([self, match, depth] {
      auto kernel = self.lock();
      if (!kernel) return;
      // The thread was started for this one task and ends with it, so the value need not be put
      // back.
      t_trigger_depth = depth + 1;
      // One step each: turns of the same agent at other depths add and drop their own entries.
      kernel->trigger_depth_.update_or_insert(
          match.agent, [] { return std::vector<std::uint32_t>{}; },
          [&](std::vector<std::uint32_t>& running) { running.push_back(depth + 1); });
      auto result =
          kernel->services_.dispatch_message(match.agent, match.message, match.context, {});
      // Takes away one entry of this depth, not every equal one, because another turn of the same
      // agent can be running at the same depth.
      kernel->trigger_depth_.update(match.agent, [&](std::vector<std::uint32_t>& running) {
        if (auto it = std::find(running.begin(), running.end(), depth + 1); it != running.end()) {
          running.erase(it);
        }
      });
      // Agents with no trigger turn left are dropped, so the map does not grow with each agent
      // that was ever woken.
      kernel->trigger_depth_.retain([](const AgentId&, const std::vector<std::uint32_t>& running) {
        return !running.empty();
      });
      // No one waits for this result, so a failed dispatch shows up only in the log.
      if (!result) {
        logger().warn("Trigger dispatch failed: " + result.error().text(),
                      {{"agent", base::to_string(match.agent)}});
      }
    });
  }
  return matches;
}

// --- Mid-turn channels ---

AgentTable::TurnChannels AgentTable::open_turn_channels(const AgentId& id) {
  // The notes queue holds 32 texts and the redirects queue 8. When one is full, inject_context or
  // inject_redirect returns false instead of waiting for room. A new pair replaces one still
  // registered for the agent.
  TurnChannels channels{std::make_shared<base::BoundedChannel<std::string>>(32),
                        std::make_shared<base::BoundedChannel<std::string>>(8)};
  turn_channels_.insert_or_assign(id, channels);
  return channels;
}

// An ending turn removes only its own pair and leaves that of a newer turn. Comparing notes is
// enough to tell pairs apart, because open_turn_channels makes both queues together.
void AgentTable::close_turn_channels(const AgentId& id, const TurnChannels& mine) {
  turn_channels_.retain([&](const AgentId& key, const TurnChannels& channels) {
    return key != id || channels.notes != mine.notes;
  });
}

void AgentTable::set_conversation_run(const AgentId& id,
                                      std::shared_ptr<memory::ConversationRunHandle> run) {
  conversation_runs_.insert_or_assign(id, std::move(run));
}

void AgentTable::clear_conversation_run(
    const AgentId& id, const std::shared_ptr<memory::ConversationRunHandle>& mine) {
  // Follows the rule of close_turn_channels: a run that a newer turn has set in the meantime
  // stays.
  conversation_runs_.retain(
      [&](const AgentId& key, const auto& run) { return key != id || run != mine; });
}

namespace {
// Records a hand-over in the turn's telemetry run: the text's size when bodies are redacted,
// else its first 4000 bytes.
void record_injection(memory::ConversationRunHandle* run, std::string_view kind,
                      std::string_view text) {
  if (!run) return;
  nlohmann::json payload;
  payload["kind"] = kind;
  if (run->redact) {
    // The size counts characters, while the preview in the other branch is limited in bytes and
    // cut where a character begins.
    payload["chars"] = text::utf8_length(text);
    payload["redacted"] = true;
  } else {
    payload["text_preview"] = std::string(text.substr(0, text::floor_char_boundary(text, 4000)));
  }
  memory::record_conversation_event(*run, "context_injection", std::move(payload));
}
}  // namespace

// False means that the text was not taken, because the agent has no open turn channels or the
// queue refused it. Only a text that was taken is recorded in the telemetry run.
bool AgentTable::inject_context(const AgentId& id, std::string text) {
  auto channels = turn_channels_.get(id);
  if (!channels || !channels->notes->try_send(text)) return false;
  // The shared pointer returned here is a temporary that lives until the end of the statement, so
  // the plain pointer stays valid for the whole call. An agent without a run gives null, which
  // record_injection ignores.
  record_injection(conversation_runs_.get(id).value_or(nullptr).get(), "btw", text);
  return true;
}

// Works as inject_context does but through a queue of its own, so waiting notes do not take up the
// room for redirects.
bool AgentTable::inject_redirect(const AgentId& id, std::string text) {
  auto channels = turn_channels_.get(id);
  if (!channels || !channels->redirects->try_send(text)) return false;
  record_injection(conversation_runs_.get(id).value_or(nullptr).get(), "redirect", text);
  return true;
}

// --- Spawns by text ---

runtime::HandleResult<runtime::SpawnedAgent> AgentTable::spawn_agent_from_text(
    const std::string& manifest_toml, std::optional<std::string> parent) {
  using runtime::KernelHandleError;
  // The hash is taken over the text as it came in, before parsing, so a manifest that is refused
  // below has its hash logged too.
  logger().debug("Manifest SHA-256 computed for integrity tracking",
                 {{"hash", types::sha256_hex(manifest_toml)}});
  auto manifest = types::parse_agent_manifest_toml(manifest_toml);
  if (!manifest) {
    return std::unexpected(
        KernelHandleError::invalid_input("Invalid manifest: " + manifest.error().toml_text()));
  }
  std::optional<AgentId> parent_id;
  if (parent) {
    parent_id = base::parse_uuid_any_form(*parent);
    // A parent that is named but unreadable must not turn the spawn into a top-level one,
    // which would escape the parent's limits and grants.
    if (!parent_id) {
      return std::unexpected(
          KernelHandleError::invalid_input("Spawn failed: Invalid parent agent ID: " + *parent));
    }
  }
  // The name is part of the reply, and the manifest that holds it is moved away on the next line.
  const std::string name = manifest->name;
  auto id = spawn_agent(std::move(*manifest), parent_id);
  if (!id) return std::unexpected(to_handle_error(id.error()).prefixed("Spawn failed: "));
  return std::pair{base::to_string(*id), name};
}

// Checks the child's demands against the parent's grants and then hands the same text to
// spawn_agent_from_text, which parses it again. The check here sees the manifest as written;
// spawn_agent repeats it after narrow_child_tools has filled in the parent's restrictions.
runtime::HandleResult<runtime::SpawnedAgent> AgentTable::spawn_child_agent(
    const std::string& manifest_toml, std::optional<std::string> parent) {
  using runtime::KernelHandleError;
  auto manifest = types::parse_agent_manifest_toml(manifest_toml);
  if (!manifest) {
    return std::unexpected(
        KernelHandleError::invalid_input("Invalid manifest: " + manifest.error().toml_text()));
  }
  const auto child_caps = derive_manifest_capabilities(*manifest);
  std::optional<AgentId> parent_id;
  if (parent) {
    parent_id = base::parse_uuid_any_form(*parent);
    if (!parent_id) {
      return std::unexpected(
          KernelHandleError::invalid_input("Spawn failed: Invalid parent agent ID: " + *parent));
    }
    // The refusal shows the grant check's own words, without the kind's display prefix.
    if (auto covered = check_parent_covers_child(*parent_id, *manifest); !covered) {
      // The kind is taken from the converted error and the text from the original one, so the
      // caller can still tell a refusal from other failures by its kind.
      return std::unexpected(KernelHandleError::of(to_handle_error(covered.error()).kind,
                                                   std::move(covered.error().message)));
    }
  }
  // Without a parent there were no grants to compare with, and the log names the kernel in the
  // parent's place. The derived capabilities serve only for the count given here.
  logger().info("Capability inheritance validated \u2014 spawning child agent",
                {{"parent", parent ? *parent : std::string("kernel")},
                 {"child", manifest->name},
                 {"child_caps", child_caps.size()}});
  return spawn_agent_from_text(manifest_toml, parent);
}

}  // namespace velmiros::kernel
