// The per-project compression profiles of an agent and their JSON file.
#include "vesk/compression/compression_profiles.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"
#include "vesk/compression/eco_mode.hpp"

namespace vesk::compression {
namespace {

namespace fs = std::filesystem;
namespace base = velmiros::base;
namespace types = velmiros::types;
namespace document = velmiros::document;

// Keeps running averages of compression savings and semantic scores per project, with a snapshot
// of the cache policy, in one JSON file per agent. persist_compression_ema and merge_cache_policy
// each load the whole file, change the entry named by the manifest's project_id and write the
// whole file back. Both do nothing unless this switch is on. They report failures only to the
// debug log, so a caller's turn goes on without the figures, while the load and save functions
// return their errors.
constexpr std::string_view kEmaSwitch = "VESK_COMPRESSION_PROJECT_EMA";

const base::Logger& profiles_log() {
  static const base::Logger logger{std::string(kProfilesLogTarget)};
  return logger;
}

// A system clock set before 1970 gives 0 instead of a negative count wrapped to a huge unsigned
// one.
std::uint64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() > 0 ? static_cast<std::uint64_t>(seconds.count()) : 0;
}

ProfilesError io_error(std::string operation, const fs::path& path, std::error_code code) {
  return {ProfilesError::Kind::io, base::IoError{std::move(operation), path.string(), code}.text()};
}

// A share that a bad score cannot turn into a number the file cannot hold.
double unit_share(double value) {
  // NaN is tested first because std::clamp hands it back unchanged: both of its comparisons are
  // false. Infinities end up as 0 or 1.
  return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

std::expected<void, ProfilesError> record_observation(
    const fs::path& home, std::string_view agent_id, const std::string& project,
    std::string_view mode_name, const CompressionMetrics& metrics, float semantic_score,
    const base::EnvMap& env) {
  // Having nothing to record counts as success, and no file is read or written. The token test
  // also keeps empty measurements out of the averages.
  if (!env_switch_enabled(env, kEmaSwitch) || metrics.original_tokens == 0) return {};
  auto path = compression_profiles_path(home, agent_id);
  if (!path) return std::unexpected(path.error());
  // An unreadable file is replaced by the one written below.
  CompressionProjectProfilesFile file =
      load_compression_profiles(home, agent_id).value_or(CompressionProjectProfilesFile{});
  // A version of 0 is raised to 1; a higher one is written back as it was read.
  file.version = std::max<std::uint32_t>(file.version, 1);

  const std::uint64_t saved = metrics.original_tokens > metrics.compressed_tokens
                                  ? metrics.original_tokens - metrics.compressed_tokens
                                  : 0;
  // The saved share of the input, from 0 to 1: 1000 tokens brought down to 600 give 0.4.
  const double x = static_cast<double>(saved) /
                   static_cast<double>(std::max<std::uint64_t>(metrics.original_tokens, 1));
  const double s = unit_share(semantic_score);
  const std::uint64_t now = unix_now();
  // try_emplace leaves an existing entry untouched and tells which case applies. The first
  // observation sets the averages directly, so they are not pulled towards zero by a history that
  // does not exist.
  auto [it, inserted] = file.projects.try_emplace(project);
  ProjectEmaEntry& entry = it->second;
  if (inserted) {
    entry.savings_ema = x;
    entry.semantic_ema = s;
    entry.observations = 1;
  } else {
    // Each new value weighs one fifth: a stored 0.5 and a new 0.4 give 0.8 * 0.5 + 0.2 * 0.4 =
    // 0.48. The weight of an older observation shrinks by a fifth with every later one.
    entry.savings_ema = 0.8 * entry.savings_ema + 0.2 * x;
    entry.semantic_ema = 0.8 * entry.semantic_ema + 0.2 * s;
    // The count stops at its maximum instead of wrapping to zero.
    if (entry.observations < std::numeric_limits<std::uint64_t>::max()) ++entry.observations;
  }
  entry.last_applied_mode = std::string(mode_name);
  entry.updated_at_unix = now;
  return save_compression_profiles(*path, file);
}

}  // namespace

std::expected<fs::path, ProfilesError> compression_profiles_path(const fs::path& home,
                                                                 std::string_view agent_id) {
  const auto uuid = base::parse_uuid(velmiros::text::trim_white_space(agent_id));
  if (!uuid) {
    return std::unexpected(
        ProfilesError{ProfilesError::Kind::invalid_agent_id, std::string(kInvalidAgentIdMessage)});
  }
  // The folder is named by the parsed UUID printed again, not by the caller's text, so the raw
  // agent_id never becomes part of the path and white space around it makes no difference.
  return home / "agents" / base::to_string(*uuid) / kProfilesFileName;
}

std::expected<CompressionProjectProfilesFile, ProfilesError> load_compression_profiles(
    const fs::path& home, std::string_view agent_id) {
  auto path = compression_profiles_path(home, agent_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // An agent without a file simply has no profiles yet, so the result is an empty set and not an
  // error.
  if (!fs::is_regular_file(*path, ec)) return CompressionProjectProfilesFile{};
  std::ifstream in(*path, std::ios::binary);
  if (!in)
    return std::unexpected(
        io_error("open", *path, std::error_code(errno, std::generic_category())));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file is normal and does not set the bad bit; only a real read failure
  // does.
  if (in.bad())
    return std::unexpected(io_error("read", *path, std::make_error_code(std::errc::io_error)));
  auto file = document::read_json_text<CompressionProjectProfilesFile>(text);
  if (!file) {
    // Text that cannot be read as profiles gets its own error kind. Callers differ in what they do
    // with it: record_observation starts afresh, merge_cache_policy leaves the file alone.
    return std::unexpected(
        ProfilesError{ProfilesError::Kind::invalid_data, file.error().json_text()});
  }
  return std::move(*file);
}

std::expected<void, ProfilesError> save_compression_profiles(
    const fs::path& path, const CompressionProjectProfilesFile& file) {
  std::error_code ec;
  // The first save for an agent may find no folder. Folders that already exist are no error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_error("create_dir_all", path.parent_path(), ec));
  const auto json = document::to_ordered_json(document::write_value(file, document::kTomlWriting));
  // With the replace handler, invalid UTF-8 in a project name or mode is written as the
  // replacement character; the default handler would throw from dump.
  const std::string text =
      json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto written = base::write_file_atomic(path, text);
  if (!written)
    return std::unexpected(ProfilesError{ProfilesError::Kind::io, written.error().text()});
  return {};
}

// Gives the trimmed project_id, or nothing when it is missing, not a string or blank. Both writers
// skip the turn in that case, so no entry is ever stored under an empty name by them.
std::optional<std::string> manifest_project_id(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("project_id");
  if (it == manifest.metadata.end() || !it->second.is_string()) return std::nullopt;
  const auto trimmed = velmiros::text::trim_white_space(it->second.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void persist_compression_ema(const fs::path& home, std::string_view agent_id,
                             const types::AgentManifest& manifest, EfficientMode mode,
                             const CompressionMetrics& metrics, std::optional<float> semantic_score,
                             const base::EnvMap& env) {
  // A turn without compression or without a score says nothing about either average, so it ends
  // before the file is touched.
  if (mode == EfficientMode::Off || !semantic_score || manifest.metadata.empty()) return;
  const auto project = manifest_project_id(manifest);
  if (!project) return;
  const std::string_view mode_name = mode == EfficientMode::Aggressive ? "aggressive" : "balanced";
  auto recorded =
      record_observation(home, agent_id, *project, mode_name, metrics, *semantic_score, env);
  if (!recorded) {
    profiles_log().debug("compression_project_ema: persist failed (non-fatal)",
                         {{"agent_id", agent_id}, {"e", recorded.error().message}});
  }
}

void merge_cache_policy(const fs::path& home, std::string_view agent_id,
                        const types::AgentManifest& manifest,
                        const types::AdaptiveEcoTurnSnapshot& decision, const base::EnvMap& env) {
  // Both switches are needed here, while the averages depend on the first one alone.
  if (!env_switch_enabled(env, kEmaSwitch) || !adaptive_compression_enabled(env)) return;
  if (manifest.metadata.empty()) return;
  const auto project = manifest_project_id(manifest);
  if (!project) return;

  const std::uint64_t now = unix_now();
  // Figures absent from the decision are stored as 0 or as empty text, and replace whatever an
  // earlier turn stored.
  const CachePolicySnapshot snapshot{decision.cache_effective_ttl_secs.value_or(0),
                                     decision.cache_prompt_streak.value_or(0),
                                     decision.content_recommendation.value_or(""), now};
  auto loaded = load_compression_profiles(home, agent_id);
  // A failed load ends the merge. Going on with an empty file would overwrite the stored averages
  // of all the agent's projects for the sake of one cache snapshot.
  if (!loaded) {
    profiles_log().debug("compression_project_ema: load for cache merge failed",
                         {{"agent_id", agent_id}, {"e", loaded.error().message}});
    return;
  }
  CompressionProjectProfilesFile& file = *loaded;
  file.version = std::max<std::uint32_t>(file.version, 1);
  ProjectEmaEntry& entry = file.projects[*project];  // a new entry starts at zero
  // Only the snapshot and the time change; the averages, the observation count and the last mode
  // stay as they were loaded.
  entry.cache = snapshot;
  entry.updated_at_unix = now;

  // The path is dereferenced without a test because the load above has already resolved it from
  // the same arguments.
  auto saved = save_compression_profiles(*compression_profiles_path(home, agent_id), file);
  if (!saved) {
    profiles_log().debug("compression_project_ema: cache merge write failed (non-fatal)",
                         {{"agent_id", agent_id}, {"e", saved.error().message}});
  }
}

}  // namespace vesk::compression
