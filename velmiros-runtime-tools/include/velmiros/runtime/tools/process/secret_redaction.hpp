// Masking of credentials in text that is shown or stored again: the recent lines of a
// terminal's output, and the failure records the agent loop keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::tools {

// The last `max_lines` lines of `output`, each redacted, oldest first, as many as fit into
// `max_bytes` (a line costs its length plus one).
std::vector<std::string> redact_secret_assignments(std::string_view output, std::size_t max_lines,
                                                   std::size_t max_bytes);

// Every bearer token replaced by "Bearer <redacted>".
std::string redact_bearer_tokens(std::string_view text);

}  // namespace velmiros::runtime::tools
