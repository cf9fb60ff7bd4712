// Scoring of script candidates: fixed weights for the extension, words in the name, the query
// and the folder the file lies in.
#include "velmiros/runtime/tools/files/script_scoring.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

// One file type: its base score, the reason shown for it and the language hint passed to the
// caller.
struct ExtensionWeight {
  std::string_view extension;
  std::int32_t score;
  std::string_view reason;
  std::string_view hint;
};

// Also serves as the filter: a file whose extension is not listed is no candidate. Entries are
// lower-case and have no dot, as the lookup expects. The rows for mts and cts add no points and no
// reason, yet such files still become candidates and get a hint.
constexpr std::array<ExtensionWeight, 11> kExtensions = {{
    {"py", 20, "python entrypoint", "python"},
    {"sh", 12, "shell script", "shell"},
    {"bash", 12, "shell script", "bash"},
    {"zsh", 12, "shell script", "zsh"},
    {"js", 25, "js/ts entrypoint", "node"},
    {"mjs", 25, "js/ts entrypoint", "node"},
    {"cjs", 25, "js/ts entrypoint", "node"},
    {"ts", 25, "js/ts entrypoint", "typescript"},
    {"tsx", 25, "js/ts entrypoint", "typescript"},
    {"mts", 0, "", "typescript"},
    {"cts", 0, "", "typescript"},
}};

struct NameWeight {
  std::string_view word;
  std::int32_t score;
  std::string_view reason;
};

// Every word found adds its points, not just the first. "start_server.py" scores 20 + 30 + 10 =
// 60. Words match inside longer ones, so "capital.py" earns the points for "api".
constexpr std::array<NameWeight, 6> kNameWords = {{
    {"gateway", 40, "filename contains 'gateway'"},
    {"server", 30, "filename contains 'server'"},
    {"api", 12, "filename contains 'api'"},
    {"start", 10, "filename contains 'start'"},
    {"main", 8, "filename contains 'main'"},
    {"index", 5, "filename contains 'index'"},
}};

// Compared with whole path components and case-sensitively, so "builds" and "Build" are not
// ignored.
constexpr std::array<std::string_view, 7> kIgnoredDirs = {
    ".git", "dist", ".next", "build", "target", "output", "node_modules"};

// Splits at Unicode white space, dropping empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> words;
  while (true) {
    std::string_view rest = text::trim_white_space(text);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size()) {
      // Steps by whole characters because Unicode white space can take several bytes. A character
      // that trims to nothing is white space and ends the word.
      auto ch = text::decode_utf8(rest, end);
      std::string_view one = rest.substr(end, ch.length);
      if (text::trim_white_space(one).empty()) break;
      end += ch.length;
    }
    words.push_back(rest.substr(0, end));
    // The remainder starts at the white space, which the next round trims off. Each word holds at
    // least one character, so the loop always gets shorter and ends.
    text = rest.substr(end);
  }
  return words;
}

// Breaks ties between equal scores. The prefixes keep the two kinds apart and place files before
// package scripts.
std::string sort_key(const ScriptCandidate& candidate) {
  if (const auto* file = std::get_if<ScriptFileCandidate>(&candidate)) return "file:" + file->path;
  return "pkg:" + std::get<PackageScriptCandidate>(candidate).name;
}

std::int32_t score_of(const ScriptCandidate& candidate) {
  return std::visit([](const auto& row) { return row.score; }, candidate);
}

}  // namespace

// Returns nothing for a path that is no script, and otherwise a score with its reasons. The query
// must come in lower-cased, because the file name is lower-cased before the comparison.
std::optional<ScriptFileScore> score_script_candidate(const fs::path& path,
                                                      std::string_view query) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = text::to_ascii_lower(text::to_valid_utf8(path.filename().native()));
  // Only the last extension counts, so "a.test.ts" is judged as ts. A name such as ".bashrc" has
  // no extension in this sense and is turned down.
  fs::path extension_part = path.extension();
  if (extension_part.empty()) return std::nullopt;
  // Drops the dot. A name that ends in a dot leaves an empty string, which the table does not
  // contain.
  std::string extension = extension_part.native().substr(1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  extension = text::to_ascii_lower(extension);
  auto weight = std::ranges::find(kExtensions, extension, &ExtensionWeight::extension);
  if (weight == kExtensions.end()) return std::nullopt;

  ScriptFileScore result;
  std::vector<std::string> reasons;
  result.score = weight->score;
  if (!weight->reason.empty()) reasons.emplace_back(weight->reason);
  result.language_hint = std::string(weight->hint);

  for (const auto& hint : kNameWords) {
    if (name.find(hint.word) != std::string::npos) {
      result.score += hint.score;
      reasons.emplace_back(hint.reason);
    }
  }
  if (!query.empty()) {
    // The whole query in the name earns 50, and only if it is absent do single words earn 15 each.
    // For "api server" and the name "server_api.js" both words match: 25 + 30 + 12 + 30 = 97.
    if (name.find(query) != std::string::npos) {
      result.score += 50;
      reasons.emplace_back("matches query");
    } else {
      std::int32_t found = 0;
      for (std::string_view word : words_of(query)) {
        if (name.find(word) != std::string::npos) ++found;
      }
      if (found > 0) {
        result.score += 15 * found;
        reasons.emplace_back("partially matches query");
      }
    }
  }
  // Looks at the whole path, with both kinds of separator. The surrounding separators demand a
  // full folder name, so "/myscripts/" does not match. /w/scripts/run.sh scores 12 + 6 = 18.
  std::string full = text::to_ascii_lower(text::to_valid_utf8(path.native()));
  if (full.find("/scripts/") != std::string::npos ||
      full.find("\\scripts\\") != std::string::npos) {
    result.score += 6;
    reasons.emplace_back("under scripts/");
  }
  if (full.find("/src/") != std::string::npos || full.find("\\src\\") != std::string::npos) {
    result.score += 4;
    reasons.emplace_back("under src/");
  }

  // unique drops only neighbouring duplicates, so the sort must come first. As a result the
  // reasons appear in byte order, not in the order the points were given.
  std::ranges::sort(reasons);
  auto unique = std::ranges::unique(reasons);
  reasons.erase(unique.begin(), unique.end());
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) result.reason += ", ";
    result.reason += reasons[i];
  }
  return result;
}

// Tests every component, so a file at any depth below such a folder is ignored:
// /w/node_modules/x/index.js is caught by its third component.
bool is_ignored_scan_dir(const fs::path& path) {
  for (const auto& part : path) {
    std::string text = part == "/" ? std::string("\\") : text::to_valid_utf8(part.native());
    if (std::ranges::find(kIgnoredDirs, text) != kIgnoredDirs.end()) return true;
  }
  return false;
}

nlohmann::ordered_json script_candidate_to_json(const ScriptCandidate& candidate) {
  // Members in the record's own order: kind first, then the fields of that kind.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* file = std::get_if<ScriptFileCandidate>(&candidate)) {
    out["kind"] = "file";
    out["path"] = file->path;
    out["score"] = file->score;
    out["reason"] = file->reason;
    // The member is always written, as null when there is no hint, so file entries keep the same
    // set of members.
    out["language_hint"] = file->language_hint ? nlohmann::ordered_json(*file->language_hint)
                                               : nlohmann::ordered_json();
  } else {
    const auto& script = std::get<PackageScriptCandidate>(candidate);
    out["kind"] = "package_script";
    out["name"] = script.name;
    out["command"] = script.command;
    out["score"] = script.score;
    out["reason"] = script.reason;
  }
  return out;
}

// Puts the highest score first and settles ties by sort_key in byte order, which makes the list
// independent of the order in which the walk met the files. With 45 points each, a file comes
// before a package script.
void sort_script_candidates(std::vector<ScriptCandidate>& candidates) {
  std::ranges::stable_sort(candidates, [](const ScriptCandidate& a, const ScriptCandidate& b) {
    if (score_of(a) != score_of(b)) return score_of(a) > score_of(b);
    return sort_key(a) < sort_key(b);
  });
}

}  // namespace velmiros::runtime::tools
