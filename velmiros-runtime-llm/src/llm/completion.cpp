// The provider-neutral completion request and response.
#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {

std::string completion_text(const CompletionResponse& response) {
  std::string text;
  for (const types::ContentBlock& block : response.content) {
    if (const auto* part = std::get_if<types::ContentBlock::Text>(&block.value)) {
      text += part->text;
    }
  }
  return text;
}

}  // namespace velmiros::runtime
