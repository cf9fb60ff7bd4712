// Parsing a patch and placing its hunks.
#include "velmiros/runtime/tools/process/patch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/text/lines.hpp"

namespace velmiros::runtime::tools {
namespace {

// Turns patch text into a list of add, update and delete operations, and separately applies an
// update's hunks to a file's text. Parsing finds the outer markers, then one cursor walks the
// lines between them; each section reader moves it on and leaves it at the next section, so the
// readers depend on handing it over correctly. Applying works in memory and returns the new text
// or an error, so a failed hunk yields no partial result. Reading and writing files is left to the
// caller, as is filling the tally that becomes the summary.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::apply_patch");
  return log;
}

std::string unexpected_line(std::string_view trimmed) {
  return "Unexpected line in patch: " + std::string(trimmed);
}

// Removes white space at the end only, by locating the fully trimmed view inside the line: a tab,
// "foo" and two spaces give start 1 and size 3, so the first 4 characters stay. An empty result
// returns early because its pointer need not lie within the line.
std::string_view trim_end_space(std::string_view line) {
  std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return {};
  auto start = static_cast<std::size_t>(trimmed.data() - line.data());
  return line.substr(0, start + trimmed.size());
}

}  // namespace

namespace {

using Lines = std::vector<std::string_view>;

struct PatchBounds {
  std::size_t begin;  // the Begin Patch line
  std::size_t end;    // the End Patch line
};

// The first Begin Patch marker and the last End Patch marker, in that order.
std::expected<PatchBounds, std::string> find_patch_bounds(const Lines& lines) {
  std::size_t begin = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::trim_white_space(lines[i]) == "*** Begin Patch") {
      begin = i;
      break;
    }
  }
  if (begin == lines.size())
    return std::unexpected(std::string("Missing '*** Begin Patch' marker"));
  std::optional<std::size_t> end;
  // Searched from the back, so text after the last end marker is ignored, as is text before the
  // first begin marker.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (text::trim_white_space(lines[i]) == "*** End Patch") {
      end = i;
      break;
    }
  }
  if (!end) return std::unexpected(std::string("Missing '*** End Patch' marker"));
  // Happens when the only end marker stands above the begin marker.
  if (*end <= begin) {
    return std::unexpected(std::string("'*** End Patch' must come after '*** Begin Patch'"));
  }
  return PatchBounds{begin, *end};
}

// Leading white space is ignored, so an indented marker also starts a section. A line such as
// "+***" does not, since its prefix comes first.
bool starts_section(std::string_view line) {
  return text::trim_white_space(line).starts_with("***");
}

// The '+' lines of an added file up to the next section; `i` ends on that section.
std::expected<AddFile, std::string> read_add_file(const Lines& lines, std::size_t& i,
                                                  std::size_t end, std::string path) {
  std::vector<std::string_view> content;
  for (++i; i < end && !starts_section(lines[i]); ++i) {
    std::string_view line = lines[i];
    // Only the first '+' is removed. A bare '+' therefore stands for an empty line, while a blank
    // line without the prefix is skipped and adds nothing.
    if (!line.empty() && line.front() == '+') {
      content.push_back(line.substr(1));
    } else if (text::trim_white_space(line).empty()) {
      continue;
    } else {
      return std::unexpected("Expected '+' prefix in Add File content, got: " + std::string(line));
    }
  }
  std::string joined;
  // Newlines go between lines only: "+a" and "+b" give "a\nb" with no newline at the end, and a
  // last bare '+' is what adds one.
  for (std::size_t k = 0; k < content.size(); ++k) {
    if (k > 0) joined += '\n';
    joined += content[k];
  }
  return AddFile{std::move(path), std::move(joined)};
}

// One hunk after its "@@" line: the context before the first change, then the removed and
// added lines; `i` ends on the next "@@" or section line.
PatchHunk read_hunk(const Lines& lines, std::size_t& i, std::size_t end) {
  PatchHunk hunk;
  bool changed = false;
  // The first step passes the "@@" line, whose remaining text is not used; it also guarantees
  // progress for the caller's loop.
  for (++i; i < end; ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.starts_with("@@") || trimmed.starts_with("***")) break;
    char first = line.empty() ? '\0' : line.front();
    if (first == '-') {
      hunk.removed_lines.emplace_back(line.substr(1));
      changed = true;
    } else if (first == '+') {
      hunk.added_lines.emplace_back(line.substr(1));
      // From the first '-' or '+' on, lines with neither prefix are dropped: they are neither
      // matched against the file nor written to it.
      changed = true;
    } else if (!changed) {
      if (first == ' ') {
        hunk.context_before.emplace_back(line.substr(1));
      } else {
        // Context that lacks its leading space is accepted as it stands, and a blank line becomes
        // an empty one.
        hunk.context_before.emplace_back(trimmed.empty() ? std::string_view() : line);
      }
    }
  }
  return hunk;
}

// An updated file ("path" or "path -> new path") with its hunks up to the next section.
std::expected<UpdateFile, std::string> read_update_file(const Lines& lines, std::size_t& i,
                                                        std::size_t end, std::string_view rest) {
  UpdateFile update;
  // The first "->" splits the text: "a.txt -> b.txt" gives the path "a.txt" and the target
  // "b.txt", both trimmed.
  if (auto arrow = rest.find("->"); arrow != std::string_view::npos) {
    update.path = text::trim_white_space(rest.substr(0, arrow));
    update.move_to = std::string(text::trim_white_space(rest.substr(arrow + 2)));
  } else {
    update.path = text::trim_white_space(rest);
  }
  if (update.path.empty()) return std::unexpected(std::string("Empty path in '*** Update File:'"));
  ++i;
  // Lines ahead of the first "@@" are skipped without an error. After a hunk the cursor is on
  // another "@@", a section or the end, so nothing is lost between hunks.
  while (i < end && !starts_section(lines[i])) {
    if (!text::trim_white_space(lines[i]).starts_with("@@")) {
      ++i;
      continue;
    }
    update.hunks.push_back(read_hunk(lines, i, end));
  }
  // This also refuses a move that comes without any "@@" line.
  if (update.hunks.empty()) {
    return std::unexpected("Update File '" + update.path + "' has no hunks");
  }
  return update;
}

// The patch's operations, or the text saying which line or marker does not fit.
std::expected<std::vector<PatchOperation>, std::string> read_patch_operations(
    std::string_view text) {
  auto lines = text::split_lines(text);
  auto bounds = find_patch_bounds(lines);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  const std::size_t end = bounds->end;
  std::vector<PatchOperation> operations;
  std::size_t i = bounds->begin + 1;
  // At the top of each round the cursor is on a blank line or on what must be a section header.
  while (i < end) {
    std::string_view t = text::trim_white_space(lines[i]);
    if (t.empty()) {
      ++i;
      continue;
    }
    // The add header has 13 characters and the other two have 16, so a shorter line cannot be one
    // of them; the same numbers cut off the header to leave the path.
    if (t.size() < 13) return std::unexpected(unexpected_line(t));
    if (t.starts_with("*** Add File:")) {
      std::string path(text::trim_white_space(t.substr(13)));
      if (path.empty()) return std::unexpected(std::string("Empty path in '*** Add File:'"));
      auto added = read_add_file(lines, i, end, std::move(path));
      if (!added) return std::unexpected(std::move(added.error()));
      operations.emplace_back(std::move(*added));
      continue;
    }
    if (t.size() < 16) return std::unexpected(unexpected_line(t));
    if (t.starts_with("*** Update File:")) {
      auto update = read_update_file(lines, i, end, t.substr(16));
      if (!update) return std::unexpected(std::move(update.error()));
      operations.emplace_back(std::move(*update));
      continue;
    }
    if (t.starts_with("*** Delete File:")) {
      std::string path(text::trim_white_space(t.substr(16)));
      if (path.empty()) return std::unexpected(std::string("Empty path in '*** Delete File:'"));
      operations.emplace_back(DeleteFile{std::move(path)});
      ++i;
      continue;
    }
    return std::unexpected(unexpected_line(t));
  }
  if (operations.empty()) return std::unexpected(std::string("Patch contains no operations"));
  return operations;
}

}  // namespace

std::expected<std::vector<PatchOperation>, ProcessToolError> parse_patch(std::string_view text) {
  auto operations = read_patch_operations(text);
  if (!operations) return std::unexpected(ProcessToolError::invalid_input(operations.error()));
  return std::move(*operations);
}

// Hunks are applied in order, each to the lines the earlier ones produced. Context and removed
// lines form one block that must be found as a run of adjacent lines.
std::expected<std::string, ProcessToolError> apply_patch_hunks(
    std::string_view text, const std::vector<PatchHunk>& hunks) {
  auto views = text::split_lines(text);
  std::vector<std::string> lines(views.begin(), views.end());
  // Remembered here because the lines are later joined with newlines only between them.
  const bool final_newline = !text.empty() && text.back() == '\n';
  for (std::size_t number = 1; number <= hunks.size(); ++number) {
    const PatchHunk& hunk = hunks[number - 1];
    std::vector<std::string> pattern = hunk.context_before;
    pattern.insert(pattern.end(), hunk.removed_lines.begin(), hunk.removed_lines.end());
    auto failed = [&] {
      return std::unexpected(ProcessToolError::of(
          ProcessToolErrorKind::Mismatch,
          "Hunk " + std::to_string(number) + " failed: could not find context/old lines in file"));
    };
    // With nothing to look for, the added lines go to the end of the file.
    if (pattern.empty()) {
      lines.insert(lines.end(), hunk.added_lines.begin(), hunk.added_lines.end());
      continue;
    }
    if (pattern.size() > lines.size()) return failed();
    // Returns the first position from the top where the whole block fits. The loose form ignores
    // white space at line ends but not indentation: "foo  " equals "foo", " foo" does not.
    auto find = [&](bool loose) -> std::optional<std::size_t> {
      for (std::size_t p = 0; p + pattern.size() <= lines.size(); ++p) {
        bool all = true;
        for (std::size_t k = 0; k < pattern.size() && all; ++k) {
          all = loose ? trim_end_space(lines[p + k]) == trim_end_space(pattern[k])
                      : lines[p + k] == pattern[k];
        }
        if (all) return p;
      }
      return std::nullopt;
    };
    // The exact search covers the whole file first, so an exact match further down wins over a
    // loose one above it.
    auto at = find(false);
    if (!at) {
      at = find(true);
      if (!at) return failed();
      logger().warn("Patch hunk matched with fuzzy whitespace at line " + std::to_string(*at + 1));
    }
    // The context is written back from the patch, so after a loose match the file takes over the
    // patch's white space in those lines. With 2 context, 1 removed and 3 added lines, 3 lines are
    // replaced by 5.
    std::vector<std::string> replacement = hunk.context_before;
    replacement.insert(replacement.end(), hunk.added_lines.begin(), hunk.added_lines.end());
    auto first = lines.begin() + static_cast<std::ptrdiff_t>(*at);
    lines.erase(first, first + static_cast<std::ptrdiff_t>(pattern.size()));
    // The position is computed again from the index because the erase has invalidated the earlier
    // iterator.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at), replacement.begin(),
                 replacement.end());
  }
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  if (final_newline && (out.empty() || out.back() != '\n')) out += '\n';
  return out;
}

// Counts of zero are left out: 2 added and 1 error give "2 added, 1 errors".
std::string format_patch_summary(const PatchTally& tally) {
  std::string out;
  auto part = [&](std::size_t count, std::string_view word) {
    if (count == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(count) + " " + std::string(word);
  };
  part(tally.added, "added");
  part(tally.updated, "updated");
  part(tally.deleted, "deleted");
  part(tally.moved, "moved");
  part(tally.errors.size(), "errors");
  return out.empty() ? "No changes applied" : out;
}

}  // namespace velmiros::runtime::tools
