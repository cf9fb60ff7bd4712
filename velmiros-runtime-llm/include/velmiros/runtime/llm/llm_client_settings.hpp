// The [llm] section as the driver factory applies it: normalised limits, the isolation switch
// and the HTTP client built from them.
#pragma once

#include <expected>

#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/types/config/llm.hpp"

namespace velmiros::runtime {

// "isolated" stays (trimmed, any case), any other text becomes "shared"; a zero limit takes its
// default and one above its bound the bound (time-outs 600000 and 120000 ms, 4096 drivers).
void normalize_llm_config(types::LlmConfig& config);

bool is_driver_isolation_isolated(const types::LlmConfig& config);

// A client with the LLM user agent and the section's two time-outs.
std::expected<SharedHttpClient, LlmError> build_llm_http_client(const types::LlmConfig& config);

}  // namespace velmiros::runtime
