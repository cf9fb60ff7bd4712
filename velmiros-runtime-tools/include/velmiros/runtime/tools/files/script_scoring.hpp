// Which files of a workspace look like runnable entry points, and how they rank: the scorer of
// one path, the folders a scan leaves out, and the candidate rows with their JSON form and
// their order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime::tools {

struct ScriptFileScore {
  std::int32_t score = 0;
  std::string reason;
  std::optional<std::string> language_hint;
};

struct ScriptFileCandidate {
  std::string path;
  std::int32_t score = 0;
  std::string reason;
  std::optional<std::string> language_hint;
};

struct PackageScriptCandidate {
  std::string name;
  std::string command;
  std::int32_t score = 0;
  std::string reason;
};

using ScriptCandidate = std::variant<ScriptFileCandidate, PackageScriptCandidate>;

// `query` is already trimmed and lower-cased; nothing when the file is no candidate. Looks at
// the path only.
std::optional<ScriptFileScore> score_script_candidate(const std::filesystem::path& path,
                                                      std::string_view query);

// True when a component of the path is a build, dependency or version-control folder.
bool is_ignored_scan_dir(const std::filesystem::path& path);

nlohmann::ordered_json script_candidate_to_json(const ScriptCandidate& candidate);

// Higher scores first; equal scores by "file:<path>" or "pkg:<name>" in byte order.
void sort_script_candidates(std::vector<ScriptCandidate>& candidates);

}  // namespace velmiros::runtime::tools
