// Whole-file reads and writes of skill folders, with failures as input/output skill errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmiros/skills/skill_error.hpp"

namespace velmiros::skills {

// No file of a skill folder is larger than this: the folder may come from anyone.
inline constexpr std::uint64_t kMaxSkillFileBytes = 1ull << 20;
// The file as UTF-8 text; missing, unreadable, not a regular file, past kMaxSkillFileBytes or
// not UTF-8 is an input/output error.
std::expected<std::string, SkillError> read_utf8_file(const std::filesystem::path& path);
// Creates or replaces the file; the folder must exist.
std::expected<void, SkillError> write_text_file(const std::filesystem::path& path,
                                                std::string_view text);

}  // namespace velmiros::skills
