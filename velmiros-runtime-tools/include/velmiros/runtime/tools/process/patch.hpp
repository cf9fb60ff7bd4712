// The patch format of apply_patch ("*** Begin Patch" ... "*** End Patch" with Add, Update and
// Delete sections), its parser, the placement of an update's hunks by content, and the one-line
// summary of a run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/runtime/tools/process/process_tool_error.hpp"

namespace velmiros::runtime::tools {

struct PatchHunk {
  std::vector<std::string> context_before;
  std::vector<std::string> removed_lines;
  std::vector<std::string> added_lines;
};

struct AddFile {
  std::string path;
  std::string content;  // the added lines joined by line feeds, no final one
};
struct UpdateFile {
  std::string path;
  std::optional<std::string> move_to;
  std::vector<PatchHunk> hunks;
};
struct DeleteFile {
  std::string path;
};
using PatchOperation = std::variant<AddFile, UpdateFile, DeleteFile>;

std::expected<std::vector<PatchOperation>, ProcessToolError> parse_patch(std::string_view text);

// The new text of a file, or "Hunk N failed: could not find context/old lines in file".
std::expected<std::string, ProcessToolError> apply_patch_hunks(std::string_view text,
                                                               const std::vector<PatchHunk>& hunks);

struct PatchTally {
  std::vector<std::string> errors;
  std::uint32_t added = 0, updated = 0, deleted = 0, moved = 0;
};

// "1 added, 2 updated", or "No changes applied".
std::string format_patch_summary(const PatchTally& tally);

}  // namespace velmiros::runtime::tools
