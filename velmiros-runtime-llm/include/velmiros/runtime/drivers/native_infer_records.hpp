// Sub-records of the native inference request: chat messages, the graph context, constraints
// and tool contracts, written as compact JSON with their members in declaration order, nothing
// left out (absent values as null, empty lists as empty arrays).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

struct InferChatMessage {
  std::string role;
  std::string content;
};

struct InferGraphContext {
  std::vector<std::string> episodic;
  std::vector<std::string> semantic;
  std::vector<std::string> procedural;
};

// A generic JSON value that may be absent (null pointer).
using InferJsonValue = std::shared_ptr<const nlohmann::json>;

struct InferToolContract {
  std::string name;
  InferJsonValue input_schema;
};

struct InferConstraints {
  InferJsonValue json_schema;
  std::optional<std::string> grammar;
  std::vector<InferToolContract> tool_contracts;
};

// Compact JSON text of each record.
std::string infer_chat_message_json(const InferChatMessage& message);
std::string infer_graph_context_json(const std::optional<InferGraphContext>& context);
std::string infer_constraints_json(const InferConstraints& constraints);
// The three members of a request these records fill: `messages`, `graph_context`,
// `constraints`, in that order, as one object.
std::string infer_request_parts_json(const std::vector<InferChatMessage>& messages,
                                     const std::optional<InferGraphContext>& context,
                                     const InferConstraints& constraints);

}  // namespace velmiros::runtime
