// The calls of the VESK MCP server's tools ("mcp_vesk_..."): argument names models commonly get
// wrong rewritten before the call, and a result that does not prove success (`ok` false, no
// boolean `ok`, no JSON at all) turned into an error text that says what to fix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

// `source` into `code` and, for the run tool, `input` into `frame`, in place.
void normalize_vesk_mcp_args(std::string_view tool_name, nlohmann::json& arguments);

// The error text for a result that does not stand as a success; nothing when it does or the
// tool is not one of the VESK server's.
std::optional<std::string> vesk_mcp_failure_text(std::string_view tool_name,
                                                 std::string_view result_text);

}  // namespace velmiros::runtime
