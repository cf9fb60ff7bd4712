// The hand registry: the known hands, their running instances, the state file that restores
// them, and the requirement checks.
#include "velmiros/hands/hand_registry.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::hands {
namespace {

// Keeps two maps, hand definitions by id and running instances by UUID, each behind its own shared
// mutex. Definitions come in by parsing TOML, activate turns one into an instance, and pause,
// resume, set_agent and update_config change that instance through one locked helper. Lookups
// return copies, so callers hold no reference into the maps. Saving writes the active instances as
// JSON; load_state only hands back entries and leaves it to the caller to activate them. The
// requirement checks look at the process environment, PATH and the file system anew on each call.
const base::Logger& logger() {
  static const base::Logger log("velmiros_hands::registry");
  return log;
}

HandError error(HandErrorKind kind, std::string detail) {
  return {kind, std::move(detail), {}};
}

HandError instance_not_found(const base::Uuid& id) {
  return error(HandErrorKind::InstanceNotFound, base::to_string(id));
}

// A variable that is present with a non-empty UTF-8 value.
bool variable_set(std::string_view name) {
  auto value = base::process_env().get(name);
  // Nothing is trimmed, so a value of one space counts as set.
  return value && !value->empty() && text::is_valid_utf8(*value);
}

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Tries the cheap and explicit places first: a path named by a variable, then well-known program
// names on PATH, then the browsers Playwright keeps in the user's cache. A variable that points at
// nothing does not end the search.
bool browser_found() {
  for (const char* name : {"CHROME_PATH", "CHROMIUM_PATH"}) {
    if (variable_set(name) && something_at(*base::process_env().get(name))) return true;
  }
  for (const char* name : {"chromium-browser", "google-chrome", "google-chrome-stable", "chrome"}) {
    if (find_on_path(name)) return true;
  }
  auto home = base::process_env().get("HOME");
  // USERPROFILE, the Windows counterpart, also steps in when HOME is present but not UTF-8.
  if (!home || !text::is_valid_utf8(*home)) home = base::process_env().get("USERPROFILE");
  if (!home || !text::is_valid_utf8(*home)) return false;
  std::error_code ec;
  // A missing cache folder is the usual case on a machine without Playwright; it arrives in ec
  // here and not as an exception.
  std::filesystem::directory_iterator it(std::filesystem::path(*home) / ".cache" / "ms-playwright",
                                         ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The dash is part of the match: `chromium-1100` counts, `chromium_headless_shell-1100` does
    // not. The name is made valid UTF-8 first because file names may hold any bytes.
    if (text::to_valid_utf8(it->path().filename().string()).starts_with("chromium-")) return true;
  }
  return false;
}

}  // namespace

std::string HandStatus::text() const {
  switch (kind) {
    case HandStatusKind::Active:
      return "Active";
    case HandStatusKind::Paused:
      return "Paused";
    case HandStatusKind::Error:
      return "Error: " + message;
    case HandStatusKind::Inactive:
      return "Inactive";
  }
  // Reached only by a kind outside the enumerators; it gives the function a result on that path
  // too.
  return "Inactive";
}

// Safe to repeat: a definition with the same id is replaced, so a second call returns the same
// count while the map does not grow. The result counts the rows that parsed, and a broken row
// costs only its own hand.
std::size_t HandRegistry::load_bundled_hands() {
  std::size_t count = 0;
  for (const auto& row : bundled_hands()) {
    auto definition = parse_hand_definition(row.toml, row.skill);
    if (!definition) {
      logger().warn("Failed to parse bundled hand",
                    {{"hand", std::string(row.id)}, {"error", definition.error().text()}});
      continue;
    }
    logger().info("Loaded bundled hand", {{"hand", definition->id}, {"name", definition->name}});
    // Taken per row and after parsing, so readers wait only for the insert.
    std::unique_lock lock(definitions_mutex_);
    std::string id = definition->id;
    definitions_[id] = std::move(*definition);
    ++count;
  }
  return count;
}

// Refuses an id that is already present, bundled hands included; upsert_hand_from_content is the
// variant that replaces. Parsing needs no lock and runs before it.
std::expected<HandDefinition, HandError> HandRegistry::install_hand_from_content(
    std::string_view toml_text, std::string_view skill_text) {
  auto definition = parse_hand_definition(toml_text, skill_text);
  if (!definition) return std::unexpected(definition.error());
  std::unique_lock lock(definitions_mutex_);
  // The check and the insert share one exclusive lock, so of two simultaneous installs of the same
  // id one is refused. The error reuses the AlreadyActive kind, and its text therefore starts with
  // `Hand already active:`.
  if (definitions_.contains(definition->id)) {
    return std::unexpected(
        error(HandErrorKind::AlreadyActive, "Hand '" + definition->id + "' already registered"));
  }
  logger().info("Installed hand from content",
                {{"hand", definition->id}, {"name", definition->name}});
  // The map gets a copy and the caller gets the local object, so the two are independent.
  definitions_[definition->id] = *definition;
  return std::move(*definition);
}

// Touches definitions only: instances that already run keep the agent name they copied at
// activation.
std::expected<HandDefinition, HandError> HandRegistry::upsert_hand_from_content(
    std::string_view toml_text, std::string_view skill_text) {
  auto definition = parse_hand_definition(toml_text, skill_text);
  if (!definition) return std::unexpected(definition.error());
  std::unique_lock lock(definitions_mutex_);
  // Has to be read before the assignment below, after which the id is present in either case.
  const bool existed = definitions_.contains(definition->id);
  logger().info(std::string(existed ? "Updated" : "Installed") + " hand from content",
                {{"hand", definition->id}, {"name", definition->name}});
  definitions_[definition->id] = *definition;
  return std::move(*definition);
}

// Returns a copy, which stays valid after the lock is released and the definition is replaced.
std::optional<HandDefinition> HandRegistry::get_definition(std::string_view hand_id) const {
  std::shared_lock lock(definitions_mutex_);
  auto it = definitions_.find(std::string(hand_id));
  if (it == definitions_.end()) return std::nullopt;
  return it->second;
}

std::vector<HandDefinition> HandRegistry::list_definitions() const {
  std::shared_lock lock(definitions_mutex_);
  std::vector<HandDefinition> out;
  out.reserve(definitions_.size());
  for (const auto& [id, definition] : definitions_) out.push_back(definition);
  return out;
}

std::expected<HandInstance, HandError> HandRegistry::activate(const std::string& hand_id,
                                                              std::string config_json) {
  // Definitions before instances, always; the scan and the insert are one step.
  std::shared_lock definitions(definitions_mutex_);
  // `it` is used again for the agent name further down; the shared lock held to the end keeps the
  // entry from being replaced in between.
  auto it = definitions_.find(hand_id);
  if (it == definitions_.end()) return std::unexpected(error(HandErrorKind::NotFound, hand_id));
  std::unique_lock instances(instances_mutex_);
  for (const auto& [id, instance] : instances_) {
    // Only an Active instance blocks. After a pause the same hand can be activated again, which
    // leaves two instances of it.
    if (instance.hand_id == hand_id && instance.status.kind == HandStatusKind::Active) {
      return std::unexpected(error(HandErrorKind::AlreadyActive, hand_id));
    }
  }
  // The status is not set here, so the struct's default has to be Active; the scan above relies on
  // it to refuse a second activation.
  HandInstance instance;
  instance.instance_id = base::new_uuid_v4();
  instance.hand_id = hand_id;
  instance.agent_name = it->second.agent.name;
  // Stored unparsed. Text that is not a JSON object is accepted here and becomes `{}` when the
  // state is saved.
  instance.config_json = std::move(config_json);
  // One clock reading for both fields, so a fresh instance has equal times.
  instance.activated_at = instance.updated_at = std::chrono::system_clock::now();
  instances_[instance.instance_id] = instance;
  logger().info("Hand activated",
                {{"hand", hand_id}, {"instance", base::to_string(instance.instance_id)}});
  return instance;
}

std::expected<HandInstance, HandError> HandRegistry::deactivate(const base::Uuid& instance_id) {
  std::unique_lock lock(instances_mutex_);
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) return std::unexpected(instance_not_found(instance_id));
  // Moved out before the erase, which destroys the map's element; the caller and the log line
  // still need its content.
  HandInstance removed = std::move(it->second);
  instances_.erase(it);
  logger().info("Hand deactivated",
                {{"hand", removed.hand_id}, {"instance", base::to_string(instance_id)}});
  return removed;
}

namespace {

// Finds, changes and stamps an instance under one exclusive lock. `change` runs with that lock
// held, so it must not call a registry method that locks the instances: std::shared_mutex is not
// recursive. An unknown id returns the error without running `change` or touching the time.
template <typename Change>
std::expected<void, HandError> change_instance(std::shared_mutex& mutex,
                                               std::map<base::Uuid, HandInstance>& instances,
                                               const base::Uuid& id, Change change) {
  std::unique_lock lock(mutex);
  auto it = instances.find(id);
  if (it == instances.end()) return std::unexpected(instance_not_found(id));
  change(it->second);
  it->second.updated_at = std::chrono::system_clock::now();
  return {};
}

}  // namespace

std::expected<void, HandError> HandRegistry::pause(const base::Uuid& instance_id) {
  return change_instance(instances_mutex_, instances_, instance_id, [](HandInstance& i) {
    // Replaces the whole status, so the message of an earlier error goes too.
    i.status = {HandStatusKind::Paused, {}};
  });
}

std::expected<void, HandError> HandRegistry::resume(const base::Uuid& instance_id) {
  return change_instance(instances_mutex_, instances_, instance_id, [](HandInstance& i) {
    i.status = {HandStatusKind::Active, {}};
  });
}

std::expected<void, HandError> HandRegistry::set_agent(const base::Uuid& instance_id,
                                                       const base::Uuid& agent_id) {
  return change_instance(instances_mutex_, instances_, instance_id,
                         [&](HandInstance& i) { i.agent_id = agent_id; });
}

std::expected<void, HandError> HandRegistry::update_config(const base::Uuid& instance_id,
                                                           std::string config_json) {
  return change_instance(instances_mutex_, instances_, instance_id,
                         [&](HandInstance& i) { i.config_json = std::move(config_json); });
}

std::optional<HandInstance> HandRegistry::get_instance(const base::Uuid& instance_id) const {
  std::shared_lock lock(instances_mutex_);
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) return std::nullopt;
  return it->second;
}

// A snapshot. persist_state and hand_readiness work on it so that no lock is held during file
// writing or while they go through the list.
std::vector<HandInstance> HandRegistry::list_instances() const {
  std::shared_lock lock(instances_mutex_);
  std::vector<HandInstance> out;
  for (const auto& [id, instance] : instances_) out.push_back(instance);
  return out;
}

std::optional<HandInstance> HandRegistry::find_by_agent(const base::Uuid& agent_id) const {
  std::shared_lock lock(instances_mutex_);
  for (const auto& [id, instance] : instances_) {
    // An instance without an agent holds an empty optional, which equals no UUID. If several share
    // an agent, the first in UUID order is returned.
    if (instance.agent_id == agent_id) return instance;
  }
  return std::nullopt;
}

// Saves what is needed to start the hands again: instance ids, times and paused instances are left
// out, so a paused hand is not restored.
std::string hand_state_text(const std::vector<HandInstance>& instances) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& instance : instances) {
    if (instance.status.kind != HandStatusKind::Active) continue;
    auto config = base::parse_json_or_discarded(instance.config_json);
    // Covers both text that does not parse and valid JSON of another kind, such as a list.
    if (!config.is_object()) config = nlohmann::json::object();
    nlohmann::ordered_json entry;
    // The key is left out and not written as null. Keys of an entry appear in the order they are
    // set here.
    if (instance.agent_id) entry["agent_id"] = base::to_string(*instance.agent_id);
    entry["config"] = nlohmann::ordered_json(config);  // a sorted map: keys in byte order
    entry["hand_id"] = instance.hand_id;
    list.push_back(std::move(entry));
  }
  // With the default handler, dump throws on a string that is not UTF-8; `replace` writes U+FFFD
  // for the bad bytes, so one odd value does not prevent saving.
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, HandError> HandRegistry::persist_state(
    const std::filesystem::path& path) const {
  const std::string text = hand_state_text(list_instances());
  // Written beside the old file and renamed over it: a crash while saving keeps the last state
  // whole instead of leaving a cut file that the next start cannot read. The hands' settings
  // hold their API keys: the file is the owner's alone, also when an older one was not.
  if (auto written = base::write_file_atomic(
          path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      !written) {
    return std::unexpected(
        error(HandErrorKind::Config, "write hand state: " + written.error().code.message()));
  }
  return {};
}

// Strict about the file as a whole, lenient about its elements: an unusable element is skipped and
// the others are still restored.
std::vector<HandRestoreEntry> HandRegistry::load_state(const std::filesystem::path& path) {
  // The read is bounded, so an oversized file is refused and not loaded into memory.
  auto read = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  // A file that cannot be read as text (missing, refused, not UTF-8) restores nothing, silently;
  // only one that reads but does not parse warns.
  if (!read || !text::is_valid_utf8(*read)) return {};
  const std::string text = std::move(*read);
  nlohmann::json list;
  try {
    list = base::parse_json_or_throw(text);
  } catch (const nlohmann::json::exception& e) {
    logger().warn(std::string("Failed to parse hand state file: ") + e.what());
    return {};
  }
  if (!list.is_array()) {
    logger().warn("Failed to parse hand state file: invalid type: expected a sequence");
    return {};
  }
  std::vector<HandRestoreEntry> entries;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    auto hand = element.find("hand_id");
    // hand_id is the one key an entry cannot do without; a number there, as in `{"hand_id": 5}`,
    // drops the element.
    if (hand == element.end() || !hand->is_string()) continue;
    HandRestoreEntry entry;
    entry.hand_id = hand->get<std::string>();
    // A missing config or one that is not an object leaves the entry's default, `{}`.
    if (auto config = element.find("config"); config != element.end() && config->is_object()) {
      entry.config_json = config->dump();
    }
    if (auto agent = element.find("agent_id"); agent != element.end() && agent->is_string()) {
      // Text that is no UUID gives an empty optional; the entry is kept without its previous
      // agent.
      entry.previous_agent = base::parse_uuid(agent->get<std::string>());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Walks the colon-separated list in order and stops at the first regular file of that name.
// Folders do not count.
bool find_on_path(std::string_view program) {
  auto path = base::process_env().get("PATH");
  std::string list = path && text::is_valid_utf8(*path) ? *path : std::string();
  std::size_t start = 0;
  while (true) {
    auto stop = list.find(':', start);
    std::string folder =
        list.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    // An empty entry means the current folder: `/a::/b` tries /a/x, then x, then /b/x. An unset
    // PATH is an empty list, which is one empty entry.
    const std::filesystem::path candidate =
        folder.empty() ? std::filesystem::path(program) : std::filesystem::path(folder) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return true;
    if (stop == std::string::npos) return false;
    start = stop + 1;
  }
}

// Runs the command, because the name alone does not tell the version: `python` may be Python 2.
// The time and output limits keep a program that hangs or floods its output from holding up the
// check.
bool probe_python(std::string_view command) {
  base::ChildOptions options;
  options.program = std::string(command);
  options.args = {"--version"};
  options.environment = base::process_env().snapshot();
  options.timeout = std::chrono::seconds(10);
  options.max_output_bytes = 4096;
  auto result = base::run_child(options);
  if (!result || !result->success()) return false;
  // Both streams are searched because older Python releases print their version to stderr.
  return text::to_valid_utf8(result->stdout_text).find("Python 3") != std::string::npos ||
         text::to_valid_utf8(result->stderr_text).find("Python 3") != std::string::npos;
}

bool check_requirement(const HandRequirement& requirement) {
  // Every type other than Binary is checked as a variable, so an API key and a plain variable are
  // treated alike.
  if (requirement.requirement_type != RequirementType::Binary) {
    return variable_set(requirement.check_value);
  }
  if (requirement.check_value == "python3" || requirement.check_value == "python") {
    // Either command satisfies either name: a requirement for `python` is met where only `python3`
    // exists.
    return probe_python("python3") || probe_python("python");
  }
  if (find_on_path(requirement.check_value)) return true;
  // Chromium goes by several program names and may be installed outside PATH, so a miss on the
  // plain name is not yet the answer.
  if (requirement.check_value == "chromium") return browser_found();
  return false;
}

// Both conditions have to hold, and an absent one holds by itself; an option with neither is
// available.
bool option_available(const std::optional<std::string>& provider_env,
                      const std::optional<std::string>& binary) {
  if (provider_env && !variable_set(*provider_env)) {
    // Google's API key is accepted under either name, but only for an option that asks for
    // GEMINI_API_KEY.
    if (!(*provider_env == "GEMINI_API_KEY" && variable_set("GOOGLE_API_KEY"))) return false;
  }
  return !binary || find_on_path(*binary);
}

std::expected<std::vector<RequirementStatus>, HandError> HandRegistry::check_hand_requirements(
    std::string_view hand_id) const {
  auto definition = get_definition(hand_id);
  if (!definition) return std::unexpected(error(HandErrorKind::NotFound, std::string(hand_id)));
  std::vector<RequirementStatus> out;
  for (const auto& requirement : definition->requires_list) {
    // Optional requirements are listed with their real result; weighing them is left to
    // hand_readiness.
    out.push_back({requirement, check_requirement(requirement)});
  }
  return out;
}

std::optional<HandReadiness> HandRegistry::hand_readiness(std::string_view hand_id) const {
  auto statuses = check_hand_requirements(hand_id);
  if (!statuses) return std::nullopt;
  HandReadiness readiness;
  // An unmet optional requirement does not count here, but it does count for `degraded` below: a
  // hand whose sole requirement is optional and unmet has its requirements met, and is degraded
  // once active.
  readiness.requirements_met = std::ranges::all_of(
      *statuses, [](const RequirementStatus& s) { return s.satisfied || s.requirement.optional; });
  for (const auto& instance : list_instances()) {
    if (instance.hand_id == hand_id && instance.status.kind == HandStatusKind::Active) {
      readiness.active = true;
    }
  }
  readiness.degraded = readiness.active &&
                       std::ranges::any_of(*statuses, [](const auto& s) { return !s.satisfied; });
  return readiness;
}

}  // namespace velmiros::hands
