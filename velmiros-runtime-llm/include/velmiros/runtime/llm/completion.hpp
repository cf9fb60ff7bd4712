// What a driver is asked (CompletionRequest) and what it answers (CompletionResponse): one
// shape for every provider, whatever each driver makes of it on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/llm/tool_list.hpp"
#include "velmiros/types/config/thinking.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/models/cognitive_vitals.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

struct CompletionRequest {
  std::string model;                     // the provider's model id as the provider expects it
  std::vector<types::Message> messages;  // oldest first
  ToolList tools;                        // empty for calls that must not use tools
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7f;
  std::optional<std::string> system;  // kept apart from the messages
  std::optional<types::ThinkingConfig> thinking;

  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
};

// Why the model stopped; EndTurn stands for a reason that is missing or unknown.
enum class StopReason : std::uint8_t { EndTurn, ToolUse, MaxTokens, StopSequence };

// One tool call of an answer, as the driver read it from the provider.
struct ToolCall {
  std::string id;  // the provider's tool-use id
  std::string name;
  nlohmann::json input;  // the parsed arguments

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct CompletionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;  // written to the provider's prompt cache
  std::uint64_t cache_read_input_tokens = 0;      // served from it

  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

struct CompletionResponse {
  std::vector<types::ContentBlock> content;  // in the order the model produced them
  StopReason stop_reason = StopReason::EndTurn;
  std::vector<ToolCall> tool_calls;
  CompletionUsage usage;
  // The charge the provider itself reported for the call, in US dollars.
  std::optional<double> provider_charged_usd;
  std::optional<types::CognitiveVitals> vitals;

  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

// The texts of the response's text blocks, in order, joined without a separator.
std::string completion_text(const CompletionResponse& response);

}  // namespace velmiros::runtime
