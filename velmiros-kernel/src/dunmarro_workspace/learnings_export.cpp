// The skills-workspace learnings export.
#include "velmiros/kernel/dunmarro_workspace/learnings_export.hpp"

#include <time.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/dunmarro_workspace.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;
// Turns the workspace's three learning logs into a dated digest and a small JSON state file.
// export_learnings makes the directories, counts pending entries, rewrites the state file, then
// appends a digest to the day's memory file unless that day's marker is already there.
// run_startup_learnings_export resolves the root from environment, config or home and calls it,
// logging a failure instead of passing it on. read_pipeline_state reads the state file back and
// adds up its counts, so the keys written and read must agree.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::dunmarro_workspace");
  return instance;
}

// Matched byte for byte, so a status with other spacing or capitals is not counted.
constexpr std::string_view kPending = "**Status**: pending";
constexpr std::size_t kExcerptLines = 80;
// The order here is the order of the excerpts in the digest.
constexpr std::array<std::string_view, 3> kLogs{"LEARNINGS.md", "ERRORS.md", "FEATURE_REQUESTS.md"};

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream out;
  // For an empty file this sets the fail bit on out, not the bad bit on in, so the result is an
  // empty string rather than nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The whole file when it reads as UTF-8 text; a log that cannot be read counts as empty.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_whole(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string io_error_text(const std::error_code& ec) {
  return ec.message();
}

// The text of the last failed stream operation, read from errno.
std::string errno_text() {
  // Must run straight after the failure, because a later library call may overwrite errno.
  return io_error_text(std::error_code(errno, std::generic_category()));
}

}  // namespace

fs::path default_skills_workspace_dir(const fs::path& home) {
  return home / "skills-workspace";
}

// An unset, non-UTF-8 or blank variable gives nullopt, which lets the caller move on to its next
// source.
std::optional<fs::path> env_workspace_path(const runtime::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

// The first source that yields a path wins: the two environment variables in this order, then the
// configured path, then the directory under home.
fs::path skills_workspace_dir(const types::DunmarroWorkspaceConfig& config, const fs::path& home,
                              const runtime::EnvLookup& env) {
  if (auto path = env_workspace_path(env, "DUNMARRO_WORKSPACE")) return *path;
  if (auto path = env_workspace_path(env, "VELMIROS_SKILLS_WORKSPACE")) return *path;
  if (config.workspace_path) return *config.workspace_path;
  return default_skills_workspace_dir(home);
}

std::uint64_t count_pending_entries(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return 0;
  std::uint64_t count = 0;
  // The search resumes after the whole match and counts occurrences, not lines, so two on one line
  // add 2.
  for (auto at = text->find(kPending); at != std::string::npos;
       at = text->find(kPending, at + kPending.size())) {
    ++count;
  }
  return count;
}

std::string tail_file_lines(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return {};
  // These views point into text, which must stay unchanged until out is built.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Only a line ended by a newline loses its carriage return; an unterminated last line keeps
    // it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // With 100 lines from is 20, so indexes 20 to 99 are kept; with 80 or fewer it is 0 and the
  // whole file is kept.
  const std::size_t from = lines.size() > kExcerptLines ? lines.size() - kExcerptLines : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<void, LearningsExportError> append_learnings_digest(const fs::path& daily,
                                                                  std::string_view marker,
                                                                  std::string_view updated_at,
                                                                  const DigestCounts& counts,
                                                                  const fs::path& learnings) {
  // Append mode creates a missing file and keeps what the day's memory already holds.
  std::ofstream out(daily, std::ios::binary | std::ios::app);
  if (!out) return std::unexpected(LearningsExportError::io("open daily memory: " + errno_text()));
  std::string text = "\n";
  // The marker goes in with the digest because export_learnings searches for it to decide whether
  // the day is done.
  text += marker;
  text += "\n## Skills workspace / .learnings digest (auto ";
  text += updated_at;
  text += ")\n\nPending counts \u2014 learnings: " + std::to_string(counts.learnings) +
          ", errors: " + std::to_string(counts.errors) +
          ", features: " + std::to_string(counts.features) +
          ".\n\nSee `.learnings/` and promotion rules in your workspace `INTEGRATION.md` (if "
          "present).\n\n";
  for (auto name : kLogs) {
    const auto file = learnings / name;
    std::error_code ec;
    // A missing log gets no section, while one that exists but is not valid UTF-8 gets a heading
    // with an empty excerpt.
    if (!fs::exists(file, ec)) continue;
    const std::string stem = fs::path(name).stem().string();
    text += "### " + stem + " (excerpt)\n\n```\n";
    text += tail_file_lines(file);
    text += "\n```\n\n";
  }
  out << text;
  // Flushing before the check brings out write errors that would otherwise surface only in the
  // destructor and be lost.
  out.flush();
  if (!out) return std::unexpected(LearningsExportError::io(errno_text()));
  return {};
}

ExportClock export_clock_now() {
  // Both results come from this one reading, so the local date and the timestamp describe the same
  // instant.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return {date, base::format_rfc3339(now)};
}

std::expected<ExportSummary, LearningsExportError> export_learnings(
    const fs::path& root, const std::function<ExportClock()>& clock) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec)
    return std::unexpected(LearningsExportError::io("create workspace root: " + io_error_text(ec)));
  const auto learnings = root / ".learnings";
  fs::create_directories(learnings, ec);
  if (ec)
    return std::unexpected(LearningsExportError::io("create .learnings: " + io_error_text(ec)));
  fs::create_directories(root / "memory", ec);
  if (ec)
    return std::unexpected(LearningsExportError::io("create memory dir: " + io_error_text(ec)));

  // Read once, so the file name, the marker, the state file and the digest agree even if midnight
  // passes during the export.
  const ExportClock now = clock();
  const auto daily = root / "memory" / (now.local_date + ".md");
  const std::string marker = "<!-- dunmarro-learnings-digest " + now.local_date + " -->";
  const DigestCounts counts{count_pending_entries(learnings / "LEARNINGS.md"),
                            count_pending_entries(learnings / "ERRORS.md"),
                            count_pending_entries(learnings / "FEATURE_REQUESTS.md")};

  fs::create_directories(learnings, ec);
  if (ec)
    return std::unexpected(LearningsExportError::io("create .learnings: " + io_error_text(ec)));
  const nlohmann::json state = {
      {"last_daily_path", daily.string()},
      {"pending",
       {{"errors", counts.errors}, {"features", counts.features}, {"learnings", counts.learnings}}},
      {"schema", "dunmarro-pipeline-state-v1"},
      {"updated_at", now.utc_time},
      {"workspace_root", root.string()}};
  {
    const auto state_file = learnings / ".pipeline-state.json";
    std::ofstream out(state_file, std::ios::binary | std::ios::trunc);
    // The replace handler substitutes invalid UTF-8, for instance in a path, where the default
    // would throw. A failed open skips the write and is reported by the check below.
    if (out) out << state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    out.flush();
    if (!out) return std::unexpected(LearningsExportError::io(errno_text()));
  }

  if (fs::exists(daily, ec)) {
    // The raw bytes are searched, so a daily file that is not valid UTF-8 still counts as done.
    // One that cannot be read counts as having no marker.
    if (read_whole(daily).value_or("").find(marker) != std::string::npos) {
      return ExportSummary{daily, false};
    }
  }
  // The state file is already refreshed by now, so a failure here leaves new counts beside a day
  // without a completed digest.
  if (auto appended = append_learnings_digest(daily, marker, now.utc_time, counts, learnings);
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return ExportSummary{daily, true};
}

// Gives the sum of the three pending counts, or nullopt when the file is unreadable, is not the
// expected shape, or has a count that is absent, negative, fractional or above 32 bits.
std::optional<std::uint32_t> read_pipeline_state(const fs::path& root) {
  auto text = read_whole(root / ".learnings" / ".pipeline-state.json");
  if (!text) return std::nullopt;
  auto state = base::parse_json_or_discarded(*text);
  if (!state.is_object()) return std::nullopt;
  auto pending = state.find("pending");
  if (pending == state.end() || !pending->is_object()) return std::nullopt;
  std::uint64_t total = 0;
  for (const char* key : {"learnings", "errors", "features"}) {
    auto it = pending->find(key);
    if (it == pending->end()) return std::nullopt;
    std::uint64_t value = 0;
    if (it->is_number_unsigned()) {
      value = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (value > kMax) return std::nullopt;  // not an unsigned 32-bit count
    // The sum saturates instead of wrapping: 4294967290 plus 10 gives 4294967295. Both operands
    // are at most kMax, so the 64-bit addition cannot overflow.
    total = std::min(total + value, kMax);
  }
  return static_cast<std::uint32_t>(total);
}

void run_startup_learnings_export(const types::DunmarroWorkspaceConfig& config,
                                  const fs::path& home, const runtime::EnvLookup& env) {
  if (!config.enabled || !config.run_export_on_startup) return;
  const auto root = skills_workspace_dir(config, home, env);
  std::error_code ec;
  // Checked here because export_learnings would create the root; startup must not make a workspace
  // for a user who has none. An error from the check also counts as missing.
  if (!fs::exists(root, ec)) {
    logger().debug("Skills workspace path does not exist; skipping learnings export",
                   {{"path", root.string()}});
    return;
  }
  auto summary = export_learnings(root);
  if (!summary) {
    logger().warn("Skills workspace learnings export failed", {{"error", summary.error().text()}});
    return;
  }
  logger().info("Skills workspace learnings export finished",
                {{"appended", summary->appended}, {"daily", summary->daily.string()}});
}

}  // namespace velmiros::kernel
