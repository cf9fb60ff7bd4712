// The error record of a failed driver call and its texts.
#include "velmiros/runtime/llm/llm_error.hpp"

namespace velmiros::runtime {

// Words an error by its kind; format_llm_error later cuts the "API error (status): " lead off
// again, and parse_retry_after reads the delay back from "retry after 1500ms".
std::string LlmError::text() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return "API error (" + std::to_string(status) + "): " + message;
    case Kind::RateLimited:
      return "Rate limited, retry after " + std::to_string(retry_after_ms) + "ms";
    case Kind::Parse:
      return "Parse error: " + message;
    case Kind::MissingApiKey:
      return "Missing API key: " + message;
    case Kind::Overloaded:
      return "Model overloaded, retry after " + std::to_string(retry_after_ms) + "ms";
    case Kind::AuthenticationFailed:
      return "Authentication failed: " + message;
    case Kind::ModelNotFound:
      return "Model not found: " + message;
  }
  // Reached only when kind holds a value outside the enumerators; the bare message is then
  // returned.
  return message;
}

}  // namespace velmiros::runtime
