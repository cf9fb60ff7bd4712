// The daily journal an agent's turns leave in its workspace: one Markdown file per UTC day in
// the workspace's `memory` folder, each completed turn adding one short timestamped note.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmiros::kernel {

inline constexpr std::size_t kDailyNoteMaxBytes = 500;
inline constexpr std::uintmax_t kDailyFileMaxBytes = 1'048'576;

// Appends "\n## HH:MM:SS\n<text>\n\n" to memory/YYYY-MM-DD.md (UTC). Best effort: a blank
// text, a missing `memory` folder, a file past 1 MiB or any failure writes nothing and reports
// nothing. The text is trimmed and cut to 500 bytes at a character boundary.
void append_daily_memory_note(const std::filesystem::path& workspace, std::string_view text);

// The same with the clock given, for tests.
void append_daily_memory_note(const std::filesystem::path& workspace, std::string_view text,
                              std::chrono::system_clock::time_point now);

}  // namespace velmiros::kernel
