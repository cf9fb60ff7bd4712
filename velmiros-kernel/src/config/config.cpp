// The configuration loader: file to tree, repairs and includes, tree to record, upgrades.
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "config_log.hpp"
#include "text_file.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/config/config_includes.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/unknown_config_keys.hpp"

namespace velmiros::kernel {
namespace {

using document::Value;
using types::KernelConfig;

constexpr std::array<std::string_view, 3> kKeysMovedFromApi = {"api_key", "api_listen",
                                                               "log_level"};
constexpr std::array<std::string_view, 4> kLegacyOpenRouterModels = {
    "elephant-alpha", "openrouter/elephant-alpha", "google/gemini-2.5-flash",
    "openrouter/google/gemini-2.5-flash"};
constexpr std::string_view kLastGoodSuffix = ".last-good";
constexpr std::string_view kUsingDefaults = "defaults";
constexpr std::string_view kUsingLastGood = "the last configuration that loaded";
constexpr std::string_view kBundledFreeModel = "nvidia/nemotron-3-super-120b-a12b:free";
constexpr std::string_view kFreeFallbackModel = "meta-llama/llama-3.1-8b-instruct:free";

const base::Logger& logger() {
  static const base::Logger instance{std::string(kConfigLogTarget)};
  return instance;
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
      logger().info("Migrating misplaced config field from [api] to root level", {{"key", key}});
      moved.emplace_back(std::string(key), *value);
    }
  }
  for (auto& entry : moved) root.push_back(std::move(entry));
}

// Whether the schema upgrade may write the new version into the file: never when the
// configuration comes from the kept copy while the file itself cannot be used.
enum class SchemaBump { write_file, in_memory };

// Step 10: the upgrade from the version on disk to this build's.
void upgrade_schema(KernelConfig& config, const std::filesystem::path& path, SchemaBump bump) {
  const std::uint32_t on_disk = config.config_schema_version;
  if (on_disk > CONFIG_SCHEMA_VERSION) {
    logger().warn(
        "config.toml schema version is newer than this binary; newer keys may be ignored",
        {{"file", path.string()}, {"on_disk", on_disk}, {"binary", CONFIG_SCHEMA_VERSION}});
    return;
  }
  if (on_disk == 0 && config.default_model.provider == "openrouter") {
    const std::string_view old_model = text::trim_white_space(config.default_model.model);
    if (std::ranges::find(kLegacyOpenRouterModels, old_model) != kLegacyOpenRouterModels.end()) {
      logger().info("Migrating legacy OpenRouter default model to current bundled default",
                    {{"old", old_model}, {"new", kBundledFreeModel}});
      config.default_model.model = std::string(kBundledFreeModel);
    }
  }
  config.config_schema_version = CONFIG_SCHEMA_VERSION;
  if (on_disk != 0 || bump == SchemaBump::in_memory || !has_metadata(path)) return;
  if (auto bumped = bump_config_schema_version(path, CONFIG_SCHEMA_VERSION)) {
    logger().info("Updated config.toml schema version",
                  {{"path", path.string()}, {"from", 0}, {"to", CONFIG_SCHEMA_VERSION}});
  } else {
    logger().warn(
        "Could not persist config_schema_version to config.toml (in-memory migrations "
        "still applied)",
        {{"error", bumped.error().message}, {"path", path.string()}});
  }
}

std::string read_and_repair(const std::filesystem::path& path, std::string text) {
  std::string repaired = repair_config_toml(text);
  if (repaired == text) return text;
  if (auto written = write_config_atomically(path, repaired)) {
    logger().info(
        "Repaired stale MCP env array fragments in config.toml (invalid TOML from older "
        "VESK bootstrap)",
        {{"path", path.string()}});
  } else {
    logger().warn("Could not persist repaired config.toml; continuing with in-memory repair",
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

// The problem config_load_problem reports, set by every load.
struct LoadProblem {
  std::mutex mutex;
  std::optional<std::string> text;
};

LoadProblem& load_problem() {
  static LoadProblem problem;
  return problem;
}

void set_load_problem(std::optional<std::string> text) {
  auto& problem = load_problem();
  std::lock_guard lock(problem.mutex);
  problem.text = std::move(text);
}

// The warnings config_key_warnings reports, set by every load that reads a tree.
struct KeyWarnings {
  std::mutex mutex;
  std::vector<std::string> texts;
};

KeyWarnings& key_warnings() {
  static KeyWarnings warnings;
  return warnings;
}

void set_key_warnings(std::vector<std::string> texts) {
  auto& warnings = key_warnings();
  std::lock_guard lock(warnings.mutex);
  warnings.texts = std::move(texts);
}

std::string unknown_key_text(const std::string& path, bool table) {
  if (table) return "Unknown section [" + path + "] in config.toml is ignored";
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return "Unknown key `" + path + "` in config.toml is ignored";
  return "Unknown key `" + path.substr(dot + 1) + "` in [" + path.substr(0, dot) +
         "] of config.toml is ignored";
}

// A misspelt section is read as absent without a word, and its settings give way to defaults
// (a [defualt_model] lets the model be detected from whatever key the environment holds): each
// section and key that no setting reads is named. [api] is read for the three keys moved from it.
std::vector<std::string> unknown_key_warnings(const Value& tree) {
  std::vector<std::string> texts;
  for (const auto& unknown : types::unknown_kernel_config_keys(tree)) {
    const Value* api = unknown.path == "api" ? tree.find("api") : nullptr;
    if (api == nullptr || !api->is_table()) {
      texts.push_back(unknown_key_text(unknown.path, unknown.table));
      continue;
    }
    for (const auto* entry : api->sorted_entries()) {
      if (std::ranges::find(kKeysMovedFromApi, entry->first) != kKeysMovedFromApi.end()) continue;
      texts.push_back(unknown_key_text("api." + entry->first, entry->second.is_table()));
    }
  }
  return texts;
}

// Names the unread sections and keys of a tree that became the configuration.
void report_unknown_keys(const Value& tree) {
  auto texts = unknown_key_warnings(tree);
  for (const auto& text : texts) logger().warn("Config: " + text);
  set_key_warnings(std::move(texts));
}

// The copy of a tree that read, kept for a later load whose file cannot be used. Rewritten only
// when it changed; a copy that cannot be written leaves the one before.
void keep_last_good(const std::filesystem::path& path, const Value& tree) {
  auto text = document::write_toml_text(tree);
  if (!text) return;
  const std::filesystem::path copy = last_good_config_path(path);
  if (auto kept = read_text_file(copy); kept && *kept == *text) return;
  using std::filesystem::perms;
  if (auto written = base::write_file_atomic(copy, *text, perms::owner_read | perms::owner_write);
      !written) {
    logger().warn("Could not keep a copy of the configuration that loaded",
                  {{"error", written.error().text()}, {"path", copy.string()}});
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
      return std::unexpected(
          LoadFailure{FailureStage::include, std::move(resolved.error().message), {}});
    }
    logger().warn("Config include resolution failed, using root config only",
                  {{"error", resolved.error().text()}});
  }

  move_misplaced_api_keys(*tree);
  auto config = types::read_kernel_config(*tree);
  if (!config) {
    return std::unexpected(LoadFailure{FailureStage::deserialize, config.error().message,
                                       config.error().dotted_path()});
  }
  upgrade_schema(*config, path, SchemaBump::write_file);
  merge_security_shell_guards(*config);
  report_unknown_keys(*tree);
  keep_last_good(path, *tree);
  logger().info("Loaded configuration", {{"path", path.string()}});
  return std::move(*config);
}

// The configuration kept by the last load that read the file, read as that load read it (its
// includes are merged in already); none when there is no copy or it does not read either.
std::optional<KernelConfig> load_last_good(const std::filesystem::path& path) {
  const std::filesystem::path copy = last_good_config_path(path);
  if (!has_metadata(copy)) return std::nullopt;
  auto text = read_text_file(copy);
  if (!text) return std::nullopt;
  auto tree = document::parse_toml(*text);
  if (!tree) return std::nullopt;
  std::vector<std::string> named;
  collect_named_variables(*tree, named);
  base::seal_environment_names(named);
  auto config = types::read_kernel_config(*tree);
  if (!config) return std::nullopt;
  upgrade_schema(*config, path, SchemaBump::in_memory);
  merge_security_shell_guards(*config);
  report_unknown_keys(*tree);
  return std::move(*config);
}

KernelConfig built_in_defaults() {
  auto defaults = types::default_kernel_config();
  if (defaults) return std::move(*defaults);
  // Without a home directory there is nothing better than the record's own values.
  logger().error("Cannot resolve the home directory for the default configuration",
                 {{"error", defaults.error().message}});
  KernelConfig config;
  config.config_schema_version = CONFIG_SCHEMA_VERSION;
  return config;
}

// At boot every failure but a missing file is a warning the user must see: the file's
// settings are not in force, those of `in_use` are.
void log_fallback(const LoadFailure& failure, const std::filesystem::path& path,
                  std::string_view in_use) {
  const std::string shown = path.string();
  const std::string using_text = ", using " + std::string(in_use);
  switch (failure.stage) {
    case FailureStage::not_found:
      logger().info("Config file not found, using defaults", {{"path", shown}});
      return;
    case FailureStage::read:
      logger().warn("Failed to read config file" + using_text,
                    {{"error", failure.error}, {"path", shown}});
      return;
    case FailureStage::parse:
      logger().warn("Failed to parse config" + using_text,
                    {{"error", failure.error}, {"path", shown}});
      return;
    case FailureStage::include:  // at boot the root file alone is used instead
    case FailureStage::deserialize:
      logger().warn("Failed to deserialize merged config" + using_text,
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

// The configuration warning of a file that could not be used.
std::string problem_text(const std::filesystem::path& path, const std::string& reason,
                         std::string_view in_use) {
  return path.string() + " could not be used (" + reason + "); the daemon runs on " +
         std::string(in_use) + " until the file is mended";
}

}  // namespace

std::filesystem::path last_good_config_path(const std::filesystem::path& config_path) {
  std::filesystem::path copy = config_path;
  copy += kLastGoodSuffix;
  return copy;
}

std::optional<std::string> config_load_problem() {
  auto& problem = load_problem();
  std::lock_guard lock(problem.mutex);
  return problem.text;
}

std::vector<std::string> config_key_warnings() {
  auto& warnings = key_warnings();
  std::lock_guard lock(warnings.mutex);
  return warnings.texts;
}

std::expected<std::filesystem::path, types::HomeDirError> default_config_path() {
  auto home = types::velmiros_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "config.toml";
}

std::expected<KernelConfig, ConfigLoadError> load_config(
    const std::optional<std::filesystem::path>& path) {
  prepare_home_dir();
  std::filesystem::path file;
  if (path) {
    file = *path;
  } else if (auto found = default_config_path()) {
    file = std::move(*found);
  } else {
    logger().error("Failed to locate config file, using defaults",
                   {{"error", found.error().message}});
    return built_in_defaults();
  }
  auto loaded = load_from_file(file, IncludeFailure::continue_without);
  if (loaded || loaded.error().stage == FailureStage::not_found) set_load_problem(std::nullopt);
  if (!loaded && loaded.error().stage == FailureStage::not_found) set_key_warnings({});
  if (loaded) return std::move(*loaded);
  if (loaded.error().stage == FailureStage::not_found) {
    log_fallback(loaded.error(), file, kUsingDefaults);
    return built_in_defaults();
  }
  const std::string reason = reload_error_text(loaded.error());
  auto kept = load_last_good(file);
  if (!kept) {
    // Nothing the user wrote ever loaded here: the defaults would run the daemon on another
    // address, another model and without the key the file asks for. The start stops instead.
    logger().error("Config file could not be used and no configuration loaded before; not starting",
                   {{"error", reason}, {"path", file.string()}});
    return std::unexpected(ConfigLoadError{file.string() + ": " + reason});
  }
  log_fallback(loaded.error(), file, kUsingLastGood);
  set_load_problem(problem_text(
      file, reason,
      std::string(kUsingLastGood) + " (" + last_good_config_path(file).string() + ")"));
  return std::move(*kept);
}

std::expected<KernelConfig, ConfigLoadError> load_config_checked(
    const std::filesystem::path& path) {
  prepare_home_dir();
  auto loaded = load_from_file(path, IncludeFailure::fail);
  if (!loaded) {
    std::string reason = reload_error_text(loaded.error());
    if (loaded.error().stage != FailureStage::not_found) {
      set_load_problem(problem_text(path, reason, "the configuration it runs on now"));
    }
    return std::unexpected(ConfigLoadError{std::move(reason)});
  }
  set_load_problem(std::nullopt);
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
