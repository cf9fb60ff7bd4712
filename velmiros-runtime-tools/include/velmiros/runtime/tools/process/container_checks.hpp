// The checks of the three texts docker_exec puts on the container engine's command lines: the
// image name, the container name and the command.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmiros/runtime/tools/process/process_tool_error.hpp"

namespace velmiros::runtime::tools {

// A letter (Alphabetic) or a number (Nd, Nl, No) of any script.
bool is_container_alphanumeric(char32_t c);

std::expected<void, ProcessToolError> validate_container_spec(std::string_view image);
// Every character that is not a letter or digit (any script) becomes "-".
std::expected<std::string, ProcessToolError> sanitize_container_name(std::string_view name);
std::expected<void, ProcessToolError> validate_container_command(std::string_view command);

}  // namespace velmiros::runtime::tools
