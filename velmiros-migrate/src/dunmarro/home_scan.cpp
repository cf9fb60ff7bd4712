// The two looks at a foreign home before an import: finding one in its usual places, and the
// inventory of one folder. Both only read and never fail.
#include <array>

#include "dunmarro/import_steps.hpp"
#include "velmiros/migrate/dunmarro/import_rules.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/legacy_yaml_records.hpp"

namespace velmiros::migrate {
namespace {

constexpr std::size_t kDefaultToolCount = 3;

constexpr std::array<std::string_view, 14> kLegacyChannelFiles{
    "telegram",   "discord", "slack",      "whatsapp", "signal",   "matrix",      "irc",
    "mattermost", "feishu",  "googlechat", "msteams",  "imessage", "bluebubbles", "email"};

std::uint64_t json5_tool_count(const std::optional<DunmarroAgentTools>& tools) {
  if (!tools) return kDefaultToolCount;
  if (tools->allow) return string_list_from_value(*tools->allow).size();
  if (tools->profile) {
    if (auto name = tool_profile_name(*tools->profile)) return tools_for_profile_name(*name).size();
  }
  return kDefaultToolCount;
}

void scan_json5(MigrateScanResult& result, const fs::path& folder, const fs::path& config) {
  auto text = read_text(config);
  if (!text) return;
  auto root = read_dunmarro_root(*text);
  if (!root) return;
  const bool sessions = path_exists(folder / "sessions");
  if (root->agents) {
    const DunmarroAgentDefaults* defaults =
        root->agents->defaults ? &*root->agents->defaults : nullptr;
    const JsonMap* providers =
        root->models && root->models->providers ? &*root->models->providers : nullptr;
    for (const auto& entry : root->agents->list) {
      MigrateScanAgent agent;
      agent.name = entry.name.value_or(entry.id);
      if (auto reference = primary_model_reference(entry, defaults)) {
        ResolvedModelRef resolved = resolve_model_ref(*reference, providers);
        agent.provider = std::move(resolved.provider);
        agent.model = std::move(resolved.model);
      } else {
        agent.provider = "anthropic";
      }
      agent.tool_count = json5_tool_count(entry.tools);
      agent.has_memory = path_exists(folder / "memory" / entry.id / "MEMORY.md");
      result.has_memory = result.has_memory || agent.has_memory;
      agent.has_sessions = sessions;
      agent.has_workspace = path_exists(folder / "workspaces" / entry.id);
      result.agents.push_back(std::move(agent));
    }
  }
  if (root->channels) {
    const DunmarroChannels& c = *root->channels;
    const std::pair<bool, std::string_view> present[] = {
        {c.telegram.has_value(), "telegram"},
        {c.discord.has_value(), "discord"},
        {c.slack.has_value(), "slack"},
        {c.whatsapp.has_value(), "whatsapp"},
        {c.signal.has_value(), "signal"},
        {c.matrix.has_value(), "matrix"},
        {c.google_chat.has_value(), "google_chat"},
        {c.teams.has_value(), "teams"},
        {c.irc.has_value(), "irc"},
        {c.mattermost.has_value(), "mattermost"},
        {c.feishu.has_value(), "feishu"},
        {c.imessage.has_value(), "imessage"},
        {c.bluebubbles.has_value(), "bluebubbles"}};
    for (const auto& [has, name] : present) {
      if (has) result.channels.emplace_back(name);
    }
    for (const auto& [name, value] : c.other_channels) result.channels.push_back(name);
  }
  if (root->skills && root->skills->entries) {
    for (const auto& [name, value] : *root->skills->entries) result.skills.push_back(name);
  }
  std::error_code ec;
  for (const auto& entry : list_folder(folder / "memory", ec)) {
    if (is_folder(entry) && path_exists(entry / "MEMORY.md")) {
      result.has_memory = true;
      break;
    }
  }
}

void scan_legacy(MigrateScanResult& result, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : list_folder(folder / "agents", ec)) {
    if (!is_folder(entry) || !path_exists(entry / "agent.yaml")) continue;
    MigrateScanAgent agent;
    agent.name = name_of(entry);
    agent.has_memory = path_exists(entry / "MEMORY.md");
    result.has_memory = result.has_memory || agent.has_memory;
    agent.has_sessions = path_exists(entry / "sessions");
    agent.has_workspace = path_exists(entry / "workspace");
    auto text = read_text(entry / "agent.yaml");
    auto parsed = text ? types::read_legacy_yaml_agent(*text)
                       : std::expected<types::LegacyYamlAgent, document::ReadError>(
                             std::unexpected(document::read_errors::custom("unreadable")));
    if (parsed) {
      agent.description = parsed->description;
      agent.provider = parsed->provider.value_or("");
      agent.model = parsed->model.value_or("");
      if (!parsed->tools.empty()) {
        agent.tool_count = parsed->tools.size();
      } else if (parsed->tool_profile) {
        agent.tool_count = tools_for_profile_name(*parsed->tool_profile).size();
      } else {
        agent.tool_count = kDefaultToolCount;
      }
    }
    result.agents.push_back(std::move(agent));
  }
  if (path_exists(folder / "messaging")) {
    for (auto name : kLegacyChannelFiles) {
      if (path_exists(folder / "messaging" / (std::string(name) + ".yaml"))) {
        result.channels.emplace_back(name);
      }
    }
  }
  if (path_exists(folder / "skills")) {
    for (const char* kind : {"community", "custom"}) {
      ec.clear();
      for (const auto& entry : list_folder(folder / "skills" / kind, ec)) {
        if (!is_folder(entry)) continue;
        if (std::string name = name_of(entry); !name.empty()) result.skills.push_back(name);
      }
    }
  }
}

// A usual place holds a foreign home when it is a folder with a configuration file, a
// "sessions" entry or a "memory" entry.
bool looks_like_home(const fs::path& candidate) {
  return is_folder(candidate) &&
         (find_source_config(candidate) || path_exists(candidate / "sessions") ||
          path_exists(candidate / "memory"));
}

}  // namespace

MigrateScanResult scan_dunmarro_home(const fs::path& folder) {
  MigrateScanResult result;
  result.path = path_text(folder);
  auto config = find_source_config(folder);
  result.has_config = config.has_value();
  if (config && config->extension() == ".json") {
    scan_json5(result, folder, *config);
  } else {
    scan_legacy(result, folder);
  }
  return result;
}

std::optional<fs::path> detect_dunmarro_home(const HomeLookup& lookup) {
  // A value that is not valid UTF-8 counts as unset, whatever folder its bytes name.
  auto variable = [&](std::string_view name) -> std::optional<std::string> {
    if (!lookup.variable) return std::nullopt;
    auto value = lookup.variable(name);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  if (auto state = variable("DUNMARRO_STATE_DIR"); state && !state->empty() && is_folder(*state)) {
    return fs::path(*state);
  }
  std::vector<fs::path> candidates;
  if (lookup.profile_dir) {
    const fs::path& profile = *lookup.profile_dir;
    for (const char* name : {".dunmarro", ".pellworn", ".gristane", ".fenwhile", "dunmarro"}) {
      candidates.push_back(profile / name);
    }
    candidates.push_back(profile / ".config" / "dunmarro");
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto value = variable(name); value && !value->empty()) {
      candidates.push_back(fs::path(*value) / "dunmarro");
    }
  }
  for (const auto& candidate : candidates) {
    if (looks_like_home(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmiros::migrate
