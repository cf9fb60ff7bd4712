#include "velmiros/kernel/dunmarro_workspace/learnings_digest.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "velmiros/base/atomic_file.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

constexpr std::string_view kPending = "**Status**: pending";
constexpr std::array<std::string_view, 3> kLogs = {"LEARNINGS.md", "ERRORS.md",
                                                   "FEATURE_REQUESTS.md"};

std::optional<std::string> read_utf8(const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::is_directory(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

std::string formatted_time(const char* format, bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&now, &parts);
  } else {
    ::localtime_r(&now, &parts);
  }
  char out[64] = {};
  std::strftime(out, sizeof out, format, &parts);
  return out;
}

}  // namespace

std::string io_error_text(const std::error_code& error) {
  return error.message();
}

std::size_t count_pending_entries(const std::filesystem::path& file) {
  auto text = read_utf8(file);
  if (!text) return 0;
  std::size_t count = 0;
  for (auto at = text->find(kPending); at != std::string::npos;
       at = text->find(kPending, at + kPending.size())) {
    ++count;
  }
  return count;
}

std::string tail_file_lines(const std::filesystem::path& file) {
  auto text = read_utf8(file);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t first = lines.size() > 80 ? lines.size() - 80 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<void, std::string> append_learnings_digest(
    const std::filesystem::path& daily_file, std::string_view marker, std::string_view stamp,
    std::size_t learnings, std::size_t errors, std::size_t features,
    const std::filesystem::path& learnings_dir) {
  std::FILE* file = std::fopen(daily_file.c_str(), "ab");
  if (file == nullptr) {
    return std::unexpected("open daily memory: " +
                           io_error_text(std::error_code(errno, std::generic_category())));
  }
  std::string text =
      "\n" + std::string(marker) + "\n## Skills workspace / .learnings digest (auto " +
      std::string(stamp) + ")\n\nPending counts \u2014 learnings: " + std::to_string(learnings) +
      ", errors: " + std::to_string(errors) + ", features: " + std::to_string(features) +
      ".\n\nSee `.learnings/` and promotion rules in your workspace `INTEGRATION.md` "
      "(if present).\n\n";
  for (auto name : kLogs) {
    const auto path = learnings_dir / name;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    text +=
        "### " + std::string(name) + " (excerpt)\n\n```\n" + tail_file_lines(path) + "\n```\n\n";
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(
        io_error_text(std::error_code(written ? errno : write_error, std::generic_category())));
  }
  return {};
}

std::expected<LearningsDigestRun, std::string> run_learnings_digest(
    const std::filesystem::path& root) {
  std::error_code error;
  const auto learnings_dir = root / ".learnings";
  const auto memory_dir = root / "memory";
  if (std::filesystem::create_directories(root, error); error) {
    return std::unexpected("create workspace root: " + io_error_text(error));
  }
  if (std::filesystem::create_directories(learnings_dir, error); error) {
    return std::unexpected("create .learnings: " + io_error_text(error));
  }
  if (std::filesystem::create_directories(memory_dir, error); error) {
    return std::unexpected("create memory dir: " + io_error_text(error));
  }
  const std::string date = formatted_time("%Y-%m-%d", false);
  const auto daily = memory_dir / (date + ".md");
  const std::string marker = "<!-- dunmarro-learnings-digest " + date + " -->";
  const std::size_t learnings = count_pending_entries(learnings_dir / "LEARNINGS.md");
  const std::size_t errors = count_pending_entries(learnings_dir / "ERRORS.md");
  const std::size_t features = count_pending_entries(learnings_dir / "FEATURE_REQUESTS.md");
  const std::string stamp = formatted_time("%Y-%m-%dT%H:%M:%SZ", true);
  nlohmann::ordered_json state;
  state["last_daily_path"] = daily.string();
  state["pending"] = {{"errors", errors}, {"features", features}, {"learnings", learnings}};
  state["schema"] = "dunmarro-pipeline-state-v1";
  state["updated_at"] = stamp;
  state["workspace_root"] = root.string();
  if (auto saved =
          base::write_file_atomic(learnings_dir / ".pipeline-state.json", state.dump(2) + "\n");
      !saved) {
    return std::unexpected(saved.error().text());
  }
  if (auto existing = read_utf8(daily); existing && existing->find(marker) != std::string::npos) {
    return LearningsDigestRun{daily, false};
  }
  if (auto appended =
          append_learnings_digest(daily, marker, stamp, learnings, errors, features, learnings_dir);
      !appended) {
    return std::unexpected(appended.error());
  }
  return LearningsDigestRun{daily, true};
}

}  // namespace velmiros::kernel
