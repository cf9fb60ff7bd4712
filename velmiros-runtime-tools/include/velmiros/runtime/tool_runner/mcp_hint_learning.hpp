// What the agent learns from the guidance of the language MCP server (tools "mcp_vesk_..."): a
// changed capabilities answer, recommended-next-tools list or wizard state of the session
// becomes a semantic fact tagged with its kind and a digest of its version.
#pragma once

#include <string_view>

#include "velmiros/base/uuid.hpp"

namespace velmiros::runtime {

class GraphMemoryWriter;

// At least 9 bytes and beginning with "mcp_vesk_".
bool is_language_mcp_tool(std::string_view tool_name);

// After a tool call that did not fail: records the answer in the session's language-MCP state
// (always) and, unless learning is off or there is no writer, writes one fact per block of the
// answer that changed for the session. Error results are the failure learner's.
void learn_from_mcp_hints(GraphMemoryWriter* writer, bool learning_off, const base::Uuid& session,
                          std::string_view tool_name, std::string_view result);

}  // namespace velmiros::runtime
