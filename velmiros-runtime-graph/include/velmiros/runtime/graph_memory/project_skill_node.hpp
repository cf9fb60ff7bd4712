// The trace a project-local skill leaves in its agent's memory graph each time a turn loads it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"

namespace velmiros::runtime {

// The first 12 lower-case hexadecimal digits of the SHA-256 of the folder's path as text (an
// invalid UTF-8 sequence counts as U+FFFD).
std::string workspace_path_hash(const std::filesystem::path& workspace);

// Writes one semantic fact "Project-local skill loaded: <name>" into the memory graph of
// `agent_id` under `home`, tagged "skill:project-local", "skill:<name>" and
// "cwd:<workspace hash>". Every call adds a node. The store's error text on failure.
GraphMemoryResult<void> record_project_skill_node(const std::filesystem::path& home,
                                                  const std::string& agent_id,
                                                  std::string_view skill_name,
                                                  const std::filesystem::path& workspace);

}  // namespace velmiros::runtime
