// The script_detect tool: the workspace's likely entry scripts, best first.
#include "velmiros/runtime/tools/files/script_detect.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/tools/files/script_scoring.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both the default and the upper bound of max_results.
constexpr std::size_t kMaxResults = 20;
// Bounds the entries looked at, not the candidates found, so that a huge workspace can't keep the
// tool busy without end.
constexpr std::size_t kMaxWalkEntries = 8000;

// Never fails and never exceeds kMaxResults: 5 gives 5, 100 gives 20, and -3, 2.5 or a string
// gives 20. An explicit 0 is kept and yields an empty result list.
std::size_t result_limit(const json& input) {
  auto it = input.find("max_results");
  if (it == input.end()) return kMaxResults;
  if (it->is_number_unsigned()) {
    // The minimum is taken in 64 bits, before the cast, so a huge number can't be cut down to a
    // small one.
    return static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxResults));
  }
  // The JSON parser stores non-negative integers as unsigned. This branch covers non-negative
  // values that were put into the JSON as signed.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(std::min<std::int64_t>(it->get<std::int64_t>(), kMaxResults));
  }
  return kMaxResults;
}

// A package.json that is missing, unreadable as JSON or without a scripts object gives no
// candidates instead of an error. The query must already be lower-cased, since it is compared with
// lower-cased names and commands.
std::vector<ScriptCandidate> collect_package_scripts(const fs::path& root, std::string_view query) {
  std::vector<ScriptCandidate> out;
  std::ifstream in(root / "package.json", std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = base::parse_json_or_discarded(text.str());
  if (!doc.is_object()) return out;
  auto scripts = doc.find("scripts");
  if (scripts == doc.end() || !scripts->is_object()) return out;
  for (const auto& [name, value] : scripts->items()) {  // keys in byte order
    if (!value.is_string()) continue;
    const std::string command = value.get<std::string>();
    const std::string lname = text::to_ascii_lower(name);
    const std::string lcommand = text::to_ascii_lower(command);
    auto mentions = [&](std::string_view word) {
      return lname.find(word) != std::string::npos || lcommand.find(word) != std::string::npos;
    };
    std::int32_t score = 0;
    std::vector<std::string> reasons;
    // Compares the whole name, so "dev:watch" does not earn these points. The script "start" with
    // command "node server.js" scores 45 + 20 = 65, and a query of "node" raises it to 105.
    if (lname == "dev" || lname == "start" || lname == "serve" || lname == "gateway") {
      score += 45;
      reasons.emplace_back("common start script");
    }
    if (mentions("gateway")) {
      score += 35;
      reasons.emplace_back("mentions gateway");
    }
    if (mentions("server")) {
      score += 20;
      reasons.emplace_back("mentions server");
    }
    // The test for an empty query is needed because an empty string is found in every name, which
    // would give every script 40 points.
    if (!query.empty() && mentions(query)) {
      score += 40;
      reasons.emplace_back("matches query");
    }
    // A script that matched nothing is left out, so unrelated build or lint scripts don't fill the
    // list.
    if (score == 0) continue;
    std::string reason;
    for (std::size_t i = 0; i < reasons.size(); ++i) reason += (i ? ", " : "") + reasons[i];
    out.emplace_back(PackageScriptCandidate{name, command, score, std::move(reason)});
  }
  return out;
}

}  // namespace

// Gathers package scripts and files into one list, sorts it, and only then cuts it to the limit.
// The answer is a JSON text that also repeats the query and the number of entries scanned.
ToolResult script_detect(const json& input, const ToolContext& context) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("script_detect: workspace_root is required"));
  }
  const fs::path& root = *context.workspace_root;
  std::string query;
  if (auto q = input.find("query"); q != input.end() && q->is_string()) {
    // A query of nothing but white space becomes empty and then counts as no query. The trimmed
    // form keeps its letter case for the answer; a lower-cased copy does the matching.
    query = std::string(text::trim_white_space(q->get<std::string>()));
  }
  const std::string lower_query = text::to_ascii_lower(query);
  const std::size_t limit = result_limit(input);

  auto candidates = collect_package_scripts(root, lower_query);
  std::size_t scanned = 0;
  std::error_code ec;
  // The root itself is the first entry of the walk.
  auto examine = [&](const fs::directory_entry& entry) {
    std::error_code type_error;
    // Directories are no candidates themselves. A link to a directory goes on to be judged by its
    // name, and the walk does not descend through it.
    if (entry.is_directory(type_error) && !entry.is_symlink(type_error)) return;
    if (is_ignored_scan_dir(entry.path())) return;
    auto match = score_script_candidate(entry.path(), lower_query);
    if (!match) return;
    auto relative = entry.path().lexically_relative(root);
    // Shows the path relative to the workspace, as "src/a.py" for /w/src/a.py under /w. The full
    // path is the fallback where no relative form exists or it would climb out of the root.
    const fs::path shown =
        relative.empty() || relative.native().starts_with("..") ? entry.path() : relative;
    candidates.emplace_back(ScriptFileCandidate{text::to_valid_utf8(shown.string()), match->score,
                                                match->reason, match->language_hint});
  };
  // If the root does not exist, the walk is skipped and the answer reports 0 scanned entries.
  if (fs::exists(root, ec)) {
    ++scanned;  // the root
    examine(fs::directory_entry(root, ec));
    // A folder without read permission is skipped instead of ending the walk. Any other error ends
    // it, and the candidates found so far are still returned.
    const auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(root, options, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Tested before counting, so the total stops at exactly 8000. The root is one of them, which
      // leaves 7999 for entries below it.
      if (scanned >= kMaxWalkEntries) break;
      ++scanned;
      examine(*it);
    }
  }
  // Has to run before the cut, or the limit would keep the first candidates found instead of the
  // best.
  sort_script_candidates(candidates);
  if (candidates.size() > limit) candidates.resize(limit);
  // Ordered, so that each candidate keeps its members' order; the outer keys are in byte order.
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& candidate : candidates) results.push_back(script_candidate_to_json(candidate));
  nlohmann::ordered_json out = {
      {"next_step_hint",
       "Pick a `file` result and call `script_run` with that path. If you pick a "
       "`package_script`, run it with `process_start` (e.g. command: 'npm', args: "
       "['run', '<name>'])."},
      {"query", query},
      {"results", std::move(results)},
      {"scanned_entries", scanned},
      {"workspace", text::to_valid_utf8(root.string())}};
  // dump throws on invalid UTF-8, which is why the file and workspace paths were converted before
  // they went in.
  return out.dump();
}

}  // namespace velmiros::runtime::tools
