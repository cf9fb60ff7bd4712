// The configuration loader: file to tree, repairs and includes, tree to record, upgrades.
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/boot/home_dir_setup.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "../text_file.hpp"
#include "config_log.hpp"
#include "velmiros/base/env_map.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/kernel/config/config_includes.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

using base::LogLevel;
using document::Value;
using types::KernelConfig;

constexpr std::array<std::string_view, 3> kKeysMovedFromApi = {"api_key", "api_listen",
                                                               "log_level"};
constexpr std::array<std::string_view, 4> kLegacyOpenRouterModels = {
    "elephant-alpha", "openrouter/elephant-alpha", "google/gemini-2.5-flash",
    "openrouter/google/gemini-2.5-flash"};
constexpr std::string_view kBundledFreeModel = "nvidia/nemotron-3-super-120b-a12b:free";
constexpr std::string_view kFreeFallbackModel = "meta-llama/llama-3.1-8b-instruct:free";

void log_config(LogLevel level, std::string_view message,
                std::initializer_list<base::LogField> fields = {}) {
  base::log(level, kConfigLogTarget, message, fields);
}

// What stopped the file from becoming the configuration.
enum class FailureStage { not_found, read, parse, include, deserialize };

struct LoadFailure {
  FailureStage stage;
  std::string error;
  std::string key_path;  // the faulty key, for a record that does not fit
};

enum class IncludeFailure { continue_without, fail };

std::string text_with_place(const document::ReadError& error) {
  std::string text = error.message;
  if (error.position.known()) {
    text += " at line " + std::to_string(error.position.line) + " column " +
            std::to_string(error.position.column);
  }
  return text;
}

// Step 8: the root loses `include`, and gains copies of the three keys found under [api].
void move_misplaced_api_keys(Value& tree) {
  if (!tree.is_table()) return;
  auto& root = tree.as_table();
  std::erase_if(root, [](const document::TableEntry& entry) { return entry.first == "include"; });
  const Value* api = tree.find("api");
  if (api == nullptr || !api->is_table()) return;
  std::vector<document::TableEntry> moved;
  for (std::string_view key : kKeysMovedFromApi) {
    if (tree.find(key) != nullptr) continue;
    if (const Value* value = api->find(key)) {
      log_config(LogLevel::info, "Migrating misplaced config field from [api] to root level",
                 {{"key", key}});
      moved.emplace_back(std::string(key), *value);
    }
  }
  for (auto& entry : moved) root.push_back(std::move(entry));
}

// Step 10: the upgrade from the version on disk to this build's.
void upgrade_schema(KernelConfig& config, const std::filesystem::path& path) {
  const std::uint32_t on_disk = config.config_schema_version;
  if (on_disk > CONFIG_SCHEMA_VERSION) {
    log_config(LogLevel::warn,
               "config.toml schema version is newer than this binary; newer keys may be ignored",
               {{"file", path.string()}, {"on_disk", on_disk}, {"binary", CONFIG_SCHEMA_VERSION}});
    return;
  }
  if (on_disk == 0 && config.default_model.provider == "openrouter") {
    const std::string_view old_model = text::trim_white_space(config.default_model.model);
    if (std::ranges::find(kLegacyOpenRouterModels, old_model) != kLegacyOpenRouterModels.end()) {
      log_config(LogLevel::info,
                 "Migrating legacy OpenRouter default model to current bundled default",
                 {{"old", old_model}, {"new", kBundledFreeModel}});
      config.default_model.model = std::string(kBundledFreeModel);
    }
  }
  config.config_schema_version = CONFIG_SCHEMA_VERSION;
  if (on_disk != 0 || !has_metadata(path)) return;
  if (auto bumped = bump_config_schema_version(path, CONFIG_SCHEMA_VERSION)) {
    log_config(LogLevel::info, "Updated config.toml schema version",
               {{"path", path.string()}, {"from", 0}, {"to", CONFIG_SCHEMA_VERSION}});
  } else {
    log_config(LogLevel::warn,
               "Could not persist config_schema_version to config.toml (in-memory migrations "
               "still applied)",
               {{"error", bumped.error().message}, {"path", path.string()}});
  }
}

std::string read_and_repair(const std::filesystem::path& path, std::string text) {
  std::string repaired = repair_config_toml(text);
  if (repaired == text) return text;
  if (auto written = write_config_atomically(path, repaired)) {
    log_config(LogLevel::info,
               "Repaired stale MCP env array fragments in config.toml (invalid TOML from older "
               "VESK bootstrap)",
               {{"path", path.string()}});
  } else {
    log_config(LogLevel::warn,
               "Could not persist repaired config.toml; continuing with in-memory repair",
               {{"error", written.error().message}, {"path", path.string()}});
  }
  return repaired;
}

// The variables a configuration names as the place of a value (`api_key_env`, `token_env`, the
// `env` lists of MCP servers, ...): credentials whatever their names.
void collect_named_variables(const document::Value& value, std::vector<std::string>& names) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_named_variables(element, names);
    return;
  }
  if (!value.is_table()) return;
  for (const auto& [key, member] : value.as_table()) {
    const bool names_variables = key == "env" || key.ends_with("_env");
    if (names_variables && member.is_string()) names.push_back(member.as_string());
    if (names_variables && member.is_array()) {
      for (const auto& element : member.as_array()) {
        if (element.is_string()) names.push_back(element.as_string());
      }
    }
    collect_named_variables(member, names);
  }
}

std::expected<KernelConfig, LoadFailure> load_from_file(const std::filesystem::path& path,
                                                        IncludeFailure on_include_failure) {
  if (!has_metadata(path)) return std::unexpected(LoadFailure{FailureStage::not_found, {}, {}});
  auto text = read_text_file(path);
  if (!text) return std::unexpected(LoadFailure{FailureStage::read, std::move(text.error()), {}});
  const std::string repaired = read_and_repair(path, std::move(*text));

  auto tree = document::parse_toml(repaired);
  if (!tree) {
    return std::unexpected(LoadFailure{FailureStage::parse, text_with_place(tree.error()), {}});
  }
  // The values stay in the process map the credential chain reads; the daemon's own
  // environment, which children and other processes of the user can read, keeps none.
  std::vector<std::string> named;
  collect_named_variables(*tree, named);
  base::seal_environment_names(named);

  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  ConfigVisitedSet visited;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  visited.insert(ec ? path : canonical);
  if (auto resolved = resolve_config_includes(*tree, directory, visited, 0); !resolved) {
    if (on_include_failure == IncludeFailure::fail) {
      return std::unexpected(LoadFailure{FailureStage::include, std::move(resolved.error()), {}});
    }
    log_config(LogLevel::warn, "Config include resolution failed, using root config only",
               {{"error", resolved.error()}});
  }

  move_misplaced_api_keys(*tree);
  auto config = types::read_kernel_config(*tree);
  if (!config) {
    return std::unexpected(LoadFailure{FailureStage::deserialize, config.error().message,
                                       config.error().dotted_path()});
  }
  upgrade_schema(*config, path);
  merge_security_shell_guards(*config);
  log_config(LogLevel::info, "Loaded configuration", {{"path", path.string()}});
  return std::move(*config);
}

KernelConfig built_in_defaults() {
  auto defaults = types::default_kernel_config();
  if (defaults) return std::move(*defaults);
  // Without a home directory there is nothing better than the record's own values.
  log_config(LogLevel::error, "Cannot resolve the home directory for the default configuration",
             {{"error", defaults.error().message}});
  KernelConfig config;
  config.config_schema_version = CONFIG_SCHEMA_VERSION;
  return config;
}

// At boot every failure but a missing file is an error the user must see: their settings are
// not in force.
void log_fallback(const LoadFailure& failure, const std::filesystem::path& path) {
  const std::string shown = path.string();
  switch (failure.stage) {
    case FailureStage::not_found:
      log_config(LogLevel::info, "Config file not found, using defaults", {{"path", shown}});
      return;
    case FailureStage::read:
      log_config(LogLevel::error, "Failed to read config file, using defaults",
                 {{"error", failure.error}, {"path", shown}});
      return;
    case FailureStage::parse:
      log_config(LogLevel::error, "Failed to parse config, using defaults",
                 {{"error", failure.error}, {"path", shown}});
      return;
    case FailureStage::include:  // at boot the root file alone is used instead
    case FailureStage::deserialize:
      log_config(LogLevel::error, "Failed to deserialize merged config, using defaults",
                 {{"error", failure.error}, {"key_path", failure.key_path}, {"path", shown}});
      return;
  }
}

std::string reload_error_text(const LoadFailure& failure) {
  switch (failure.stage) {
    case FailureStage::not_found:
      return "Config file not found";
    case FailureStage::read:
      return "Failed to read config file: " + failure.error;
    case FailureStage::parse:
      return "Failed to parse config: " + failure.error;
    case FailureStage::include:
      return "Config include resolution failed: " + failure.error;
    case FailureStage::deserialize:
      return "Failed to deserialize merged config: " + failure.error +
             (failure.key_path.empty() ? "" : " (in `" + failure.key_path + "`)");
  }
  return failure.error;
}

}  // namespace

std::expected<std::filesystem::path, types::HomeDirError> default_config_path() {
  auto home = types::velmiros_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "config.toml";
}

KernelConfig load_config(const std::optional<std::filesystem::path>& path) {
  prepare_home_dir();
  std::filesystem::path file;
  if (path) {
    file = *path;
  } else if (auto found = default_config_path()) {
    file = std::move(*found);
  } else {
    log_config(LogLevel::error, "Failed to locate config file, using defaults",
               {{"error", found.error().message}});
    return built_in_defaults();
  }
  auto loaded = load_from_file(file, IncludeFailure::continue_without);
  if (loaded) return std::move(*loaded);
  log_fallback(loaded.error(), file);
  return built_in_defaults();
}

std::expected<KernelConfig, ConfigLoadError> load_config_checked(
    const std::filesystem::path& path) {
  prepare_home_dir();
  auto loaded = load_from_file(path, IncludeFailure::fail);
  if (!loaded) return std::unexpected(ConfigLoadError{reload_error_text(loaded.error())});
  return std::move(*loaded);
}

void fill_default_model(KernelConfig& config) {
  config.default_model = types::DefaultModelConfig{.provider = "openrouter",
                                                   .model = std::string(kBundledFreeModel),
                                                   .api_key_env = "OPENROUTER_API_KEY",
                                                   .base_url = std::nullopt};
  config.fallback_providers = {
      types::FallbackProviderConfig{.provider = "openrouter",
                                    .model = std::string(kFreeFallbackModel),
                                    .api_key_env = "",
                                    .base_url = std::nullopt}};
}

void merge_security_shell_guards(KernelConfig& config) {
  const types::SecurityShellGuards& security = config.security;
  types::ExecPolicy& policy = config.exec_policy;
  if (security.shell_path_guard) policy.shell_path_guard = *security.shell_path_guard;
  if (security.shell_pid_guard) policy.shell_pid_guard = *security.shell_pid_guard;
  for (const std::string& prefix : security.extra_allowed_path_prefixes) {
    if (prefix.empty()) continue;
    if (std::ranges::find(policy.extra_allowed_path_prefixes, prefix) !=
        policy.extra_allowed_path_prefixes.end()) {
      continue;
    }
    policy.extra_allowed_path_prefixes.push_back(prefix);
  }
}

}  // namespace velmiros::kernel
