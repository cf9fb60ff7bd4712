// The feature graph check and the conflict-slot plan of one layer of ready features.
#include "vesk/mission/feature_graph.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "velmiros/text/unicode_text.hpp"

namespace vesk::mission {

// Checks that features and their preconditions form a graph without cycles, and plans batches for
// one layer of features by the files they touch. validate_feature_dag looks only at preconditions
// and assign_conflict_slots only at paths, so neither stands in for the other. Paths are
// normalized before they are compared, both in the planner and in paths_overlap. Failures come
// back as error values, whose wording is built by their text methods.
std::string FeatureDagError::text() const {
  switch (kind) {
    case Kind::UnknownPrecondition:
      return "unknown precondition feature " + detail;
    case Kind::Cycle:
      return "cycle detected involving features: " + detail;
    case Kind::DuplicateFeature:
      return "duplicate feature id " + detail;
    case Kind::NoFeatures:
      break;
  }
  return "no features provided";
}

// Counts the preconditions each feature waits for, then repeatedly takes a feature that waits for
// none and releases its dependents. If every feature gets taken there is no cycle. With B needing
// A and C needing B, the order is A, B, C and all 3 are counted; if A also needed C, none could
// start and the count would stay 0.
std::expected<void, FeatureDagError> validate_feature_dag(const std::vector<Feature>& features) {
  using Kind = FeatureDagError::Kind;
  if (features.empty()) return std::unexpected(FeatureDagError{Kind::NoFeatures, {}});
  std::unordered_map<std::string, std::size_t> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const auto& feature : features) {
    // A repeated id would leave the ordering one short with no cycle to show for it.
    if (!in_degree.emplace(feature.feature_id, 0).second) {
      return std::unexpected(FeatureDagError{Kind::DuplicateFeature, feature.feature_id});
    }
    // Creates an empty list even for a feature nobody depends on, because the next loop uses the
    // presence of a key here as proof that a precondition exists.
    dependents[feature.feature_id];
  }
  // This needs a second pass, since a feature may name a precondition that comes later in the
  // list.
  for (const auto& feature : features) {
    for (const auto& precondition : feature.preconditions) {
      auto found = dependents.find(precondition);
      if (found == dependents.end()) {
        return std::unexpected(FeatureDagError{Kind::UnknownPrecondition, precondition});
      }
      // A precondition listed twice adds two here and two entries in the dependents list, so the
      // later decrements still bring the count to exactly zero.
      ++in_degree[feature.feature_id];
      found->second.push_back(feature.feature_id);
    }
  }
  std::deque<std::string> ready;
  for (const auto& feature : features) {
    if (in_degree[feature.feature_id] == 0) ready.push_back(feature.feature_id);
  }
  std::size_t ordered = 0;
  while (!ready.empty()) {
    const std::string id = std::move(ready.front());
    ready.pop_front();
    ++ordered;
    for (const auto& dependent : dependents[id]) {
      if (--in_degree[dependent] == 0) ready.push_back(dependent);
    }
  }
  if (ordered == features.size()) return {};
  std::vector<std::string> waiting;
  // What is left includes features that merely depend on a cycle, not just its members: if A and B
  // need each other and C needs A, all three are named.
  for (const auto& [id, degree] : in_degree) {
    if (degree > 0) waiting.push_back(id);
  }
  // The map's iteration order is unspecified, so sorting keeps the error text the same from run to
  // run.
  std::ranges::sort(waiting);
  std::string joined;
  for (const auto& id : waiting) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  return std::unexpected(FeatureDagError{Kind::Cycle, std::move(joined)});
}

namespace {

// The path with white space trimmed, repeated slashes folded, "." segments dropped, ".."
// folded into the segment before it where there is one, and a trailing slash dropped, so that
// "src/./a", "src//a" and "src/b/../a" name what "src/a" names. Empty when nothing is left.
std::string normalized_path(std::string_view raw) {
  const std::string_view path = velmiros::text::trim_white_space(raw);
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The bound includes the size itself, so a trailing slash yields one last empty segment, which
  // is folded away. For "src/b/../a" the list grows to src, b, drops b at "..", then takes a,
  // giving "src/a".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // folded away
    } else if (segment == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
    } else if (segment == ".." && absolute) {
      // the root has no parent
    } else {
      // A ".." lands here only in a relative path with no named segment left to drop, so "../../a"
      // keeps both.
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // A path such as "a/.." folds to nothing, and "." keeps it apart from the empty string that
  // stands for a blank path.
  if (out.empty()) out = ".";
  return out;
}

bool one_path_overlaps(const std::string& a, const std::string& b) {
  // A blank entry names no file, so it conflicts with nothing.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  // "." is the folder itself: it holds every relative path.
  if (shorter == ".") return longer.front() != '/';
  if (!longer.starts_with(shorter)) return false;
  // A prefix counts only when it ends at a segment boundary: "src" covers "src/a" but not
  // "srcs/a". The first test is for the root, whose normalized form already ends in a slash.
  return shorter.back() == '/' || longer[shorter.size()] == '/';
}

std::vector<std::string> normalized_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(normalized_path(path));
  return out;
}

bool normalized_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (one_path_overlaps(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalized_overlap(normalized_paths(a), normalized_paths(b));
}

std::string ParallelPlanError::text() const {
  return kind == Kind::ZeroParallelism ? "max_parallelism must be >= 1" : "empty feature layer";
}

// Gives each feature, in list order, the lowest slot not used by an earlier feature it overlaps,
// then cuts each slot into batches of at most max_parallelism ids. If A touches "src", B "src/a"
// and C "docs", the slots are 0, 1, 0; a limit of 2 gives {A, C}, {B}, and a limit of 1 gives {A},
// {C}, {B}.
std::expected<std::vector<std::vector<std::string>>, ParallelPlanError> assign_conflict_slots(
    const std::vector<Feature>& features, std::size_t max_parallelism) {
  using Kind = ParallelPlanError::Kind;
  if (max_parallelism == 0) return std::unexpected(ParallelPlanError{Kind::ZeroParallelism});
  if (features.empty()) return std::unexpected(ParallelPlanError{Kind::EmptyLayer});
  std::vector<std::vector<std::string>> paths;
  paths.reserve(features.size());
  // Normalized once up front, because the loop below compares each feature with all those before
  // it.
  for (const auto& feature : features) paths.push_back(normalized_paths(feature.touches_files));
  std::vector<std::size_t> slots(features.size(), 0);
  std::map<std::size_t, std::vector<std::string>> groups;
  for (std::size_t e = 0; e < features.size(); ++e) {
    std::unordered_set<std::size_t> taken;
    for (std::size_t before = 0; before < e; ++before) {
      if (normalized_overlap(paths[before], paths[e])) taken.insert(slots[before]);
    }
    std::size_t slot = 0;
    while (taken.contains(slot)) ++slot;
    slots[e] = slot;
    groups[slot].push_back(features[e].feature_id);
  }
  std::vector<std::vector<std::string>> batches;
  // The ordered map yields lower slots first, and sorting the ids makes the batches within a slot
  // independent of the input order of its members.
  for (auto& [slot, ids] : groups) {
    std::ranges::sort(ids);
    for (std::size_t at = 0; at < ids.size(); at += max_parallelism) {
      const std::size_t end = std::min(ids.size(), at + max_parallelism);
      batches.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                           ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return batches;
}

}  // namespace vesk::mission
