// Foreign agents written as agent manifests: the agents of the JSON5 configuration and the
// agent folders of the older YAML layout, both in one fixed text layout in which every foreign
// text is an escaped TOML string, so that it reads back unchanged and adds no key or table.
#include "dunmarro/import_steps.hpp"
#include "velmiros/migrate/dunmarro/import_rules.hpp"
#include "velmiros/types/config/legacy_yaml_records.hpp"

namespace velmiros::migrate {
namespace {

constexpr std::string_view kDefaultReference = "anthropic/claude-sonnet-4-20250514";
constexpr std::string_view kDefaultProvider = "anthropic";
constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";

struct ManifestModel {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
};

struct ManifestText {
  std::string comment_name;  // the name in the header comment
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  ManifestModel model;
  std::string system_prompt;
  std::vector<ManifestModel> fallbacks;
  std::vector<std::string> tools;
};

std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += toml_basic_string(items[i]);
  }
  return out + "]";
}

// The prompt as a multi-line basic string: line feeds and tabs as they are, everything else
// that needs it escaped as in a basic string.
std::string multiline_prompt(std::string_view prompt) {
  std::string out;
  for (char c : prompt) {
    if (c == '\n' || c == '\t') {
      out.push_back(c);
    } else {
      std::string escaped = toml_basic_string(std::string_view(&c, 1));
      out += escaped.substr(1, escaped.size() - 2);
    }
  }
  return out;
}

std::string key_line(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + toml_basic_string(value) + "\n";
}

void model_lines(std::string& out, const ManifestModel& model) {
  out += key_line("provider", model.provider);
  out += key_line("model", model.model);
}

std::string manifest_text(const ManifestText& m) {
  const std::string quoted = toml_basic_string(m.comment_name);
  std::string out = "# Marlquin agent manifest\n# Migrated from Dunmarro agent '" +
                    quoted.substr(1, quoted.size() - 2) + "'\n\n";
  out += key_line("name", m.name);
  out += key_line("version", "0.1.0");
  out += key_line("description", m.description);
  out += key_line("author", "marlquin");
  out += key_line("module", "builtin:chat");
  if (!m.tags.empty()) out += "tags = " + toml_list(m.tags) + "\n";
  out += "\n[model]\n";
  model_lines(out, m.model);
  out += "system_prompt = \"\"\"\n" + multiline_prompt(m.system_prompt) + "\n\"\"\"\n";
  if (m.model.api_key_env) out += key_line("api_key_env", *m.model.api_key_env);
  if (m.model.base_url) out += key_line("base_url", *m.model.base_url);
  for (const auto& fallback : m.fallbacks) {
    out += "\n[[fallback_models]]\n";
    model_lines(out, fallback);
    if (fallback.api_key_env) out += key_line("api_key_env", *fallback.api_key_env);
    if (fallback.base_url) out += key_line("base_url", *fallback.base_url);
  }
  const ToolCapabilityGrants grants = capability_grants_for_tools(m.tools);
  out += "\n[capabilities]\n";
  out += "tools = " + toml_list(m.tools) + "\n";
  out += "memory_read = [\"*\"]\nmemory_write = [\"self.*\"]\n";
  if (!grants.network.empty()) out += "network = " + toml_list(grants.network) + "\n";
  if (!grants.shell.empty()) out += "shell = " + toml_list(grants.shell) + "\n";
  if (!grants.agent_message.empty()) {
    out += "agent_message = " + toml_list(grants.agent_message) + "\n";
  }
  if (grants.agent_spawn) out += "agent_spawn = true\n";
  return out;
}

ManifestModel resolved_model(std::string_view reference, const JsonMap* providers) {
  ResolvedModelRef resolved = resolve_model_ref(reference, providers);
  ManifestModel model{resolved.provider, resolved.model, std::nullopt, resolved.base_url};
  std::string env = api_key_env_for_provider(resolved.provider);
  if (!env.empty()) model.api_key_env = std::move(env);
  return model;
}

std::vector<std::string> fallback_references(const DunmarroAgentEntry& entry,
                                             const DunmarroAgentDefaults* defaults) {
  if (entry.model && entry.model->detailed() && !entry.model->fallbacks.empty()) {
    return entry.model->fallbacks;
  }
  if (defaults && defaults->model && defaults->model->detailed()) return defaults->model->fallbacks;
  return {};
}

bool usable_folder_name(std::string_view id) {
  return id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void warn_unmapped(const ImportRun& run, std::string_view agent,
                   const std::vector<std::string>& unmapped) {
  for (const auto& tool : unmapped) {
    run.warn("Agent '" + std::string(agent) + "': tool '" + tool +
             "' has no Marlquin equivalent and was skipped");
  }
}

void warn_base_urls(const ImportRun& run, std::string_view agent, const ManifestText& manifest) {
  const std::string who = "Agent '" + std::string(agent) + "'";
  if (manifest.model.base_url) {
    warn_key_travels(run, who, *manifest.model.base_url, manifest.model.api_key_env.value_or(""));
  }
  for (const auto& fallback : manifest.fallbacks) {
    if (fallback.base_url) {
      warn_key_travels(run, who, *fallback.base_url, fallback.api_key_env.value_or(""));
    }
  }
}

// Writes one manifest (nothing in a dry run). A manifest that cannot be written ends the import:
// the target cannot hold the agents, and a report that went on would list fewer of them than
// the source has without saying so.
Step write_manifest(const ImportRun& run, const fs::path& file, const std::string& text) {
  if (run.dry_run) return {};
  return write_text(file, text);
}

ManifestText json5_manifest(const DunmarroAgentEntry& entry, const DunmarroRoot& root,
                            AgentToolList& tools) {
  const DunmarroAgentDefaults* defaults = root.agents->defaults ? &*root.agents->defaults : nullptr;
  const JsonMap* providers =
      root.models && root.models->providers ? &*root.models->providers : nullptr;
  ManifestText m;
  m.comment_name = entry.id;
  m.name = entry.name.value_or(entry.id);
  m.description = "Migrated from Dunmarro agent '" + entry.id + "'";
  m.model = resolved_model(
      primary_model_reference(entry, defaults).value_or(std::string(kDefaultReference)), providers);
  for (const auto& reference : fallback_references(entry, defaults)) {
    m.fallbacks.push_back(resolved_model(reference, providers));
  }
  if (entry.identity) {
    m.system_prompt = *entry.identity;
  } else if (defaults && defaults->identity) {
    m.system_prompt = *defaults->identity;
  } else {
    m.system_prompt = "You are " + m.name +
                      ", an AI agent running on the Marlquin Agent OS. You are helpful, concise, "
                      "and accurate.";
  }
  tools = agent_tool_list(entry.tools, defaults);
  m.tools = tools.tools;
  return m;
}

ManifestText legacy_manifest(const types::LegacyYamlAgent& agent, AgentToolList& tools) {
  ManifestText m;
  m.comment_name = agent.name;
  m.name = agent.name;
  m.description = agent.description;
  m.tags = agent.tags;
  m.model.provider =
      normalize_provider_name(agent.provider.value_or(std::string(kDefaultProvider)));
  m.model.model = agent.model.value_or(std::string(kDefaultModel));
  if (agent.system_prompt) {
    m.system_prompt = *agent.system_prompt;
  } else {
    m.system_prompt =
        "You are " + agent.name + ", an AI agent running on the Marlquin Agent OS. " +
        (agent.description.empty() ? "You are helpful, concise, and accurate." : agent.description);
  }
  if (agent.api_key_env) {
    m.model.api_key_env = agent.api_key_env;
  } else if (auto env = api_key_env_for_provider(m.model.provider); !env.empty()) {
    m.model.api_key_env = std::move(env);
  }
  m.model.base_url = agent.base_url;
  if (!agent.tools.empty()) {
    for (const auto& name : agent.tools) map_foreign_tool(name, tools);
  } else if (agent.tool_profile) {
    tools.tools = tools_for_profile_name(*agent.tool_profile);
  } else {
    tools.tools = {"file_read", "file_list", "web_fetch"};
  }
  m.tools = tools.tools;
  return m;
}

// A legacy agent that fails to read or parse is reported as skipped; the others go on.
void skip_failed_agent(const ImportRun& run, const std::string& agent, const MigrateError& error) {
  const std::string reason = error.text();
  import_logger().warn("Failed to migrate agent " + agent + ": " + reason);
  run.skipped(MigrateReportItemKind::Agent, agent, reason);
}

}  // namespace

Step convert_dunmarro_agents(const ImportRun& run, const DunmarroRoot& root) {
  if (!root.agents) {
    run.warn("No agents section found in dunmarro.json");
    return {};
  }
  for (const auto& entry : root.agents->list) {
    if (entry.id.empty()) continue;
    if (!usable_folder_name(entry.id)) {
      const std::string reason = "agent id is not a usable folder name";
      import_logger().warn("Failed to migrate agent " + entry.id + ": " + reason);
      run.skipped(MigrateReportItemKind::Agent, entry.id, reason);
      continue;
    }
    AgentToolList tools;
    const ManifestText manifest = json5_manifest(entry, root, tools);
    const fs::path file = run.target / "agents" / entry.id / "agent.toml";
    if (auto written = write_manifest(run, file, manifest_text(manifest)); !written) return written;
    run.imported(MigrateReportItemKind::Agent, entry.id, path_text(file));
    warn_unmapped(run, entry.id, tools.unmapped);
    warn_base_urls(run, entry.id, manifest);
    import_logger().info("Migrated agent: " + entry.id);
  }
  return {};
}

Step migrate_legacy_agents(const ImportRun& run) {
  const fs::path agents = run.source / "agents";
  if (!path_exists(agents)) {
    run.warn("No agents/ directory found");
    return {};
  }
  std::error_code ec;
  auto entries = list_folder(agents, ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  for (const auto& folder : entries) {
    // A linked agent folder may lead out of the foreign home: it is not followed.
    if (is_link(folder) || !is_folder(folder) || !path_exists(folder / "agent.yaml")) continue;
    std::string name = name_of(folder);
    if (name.empty()) name = "unknown";
    auto text = read_text(folder / "agent.yaml");
    if (!text) {
      skip_failed_agent(run, name, text.error());
      continue;
    }
    auto agent = types::read_legacy_yaml_agent(*text);
    if (!agent) {
      skip_failed_agent(
          run, name, {MigrateErrorKind::AgentParse, name + ": " + yaml_error_text(agent.error())});
      continue;
    }
    AgentToolList tools;
    const ManifestText manifest = legacy_manifest(*agent, tools);
    const fs::path file = run.target / "agents" / name / "agent.toml";
    if (auto written = write_manifest(run, file, manifest_text(manifest)); !written) return written;
    run.imported(MigrateReportItemKind::Agent, name, path_text(file));
    warn_unmapped(run, name, tools.unmapped);
    warn_base_urls(run, name, manifest);
    import_logger().info("Migrated agent: " + name);
  }
  return {};
}

}  // namespace velmiros::migrate
