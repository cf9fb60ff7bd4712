// JSON forms of the native inference request's sub-records.
#include "velmiros/runtime/drivers/native_infer_records.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using ordered = nlohmann::ordered_json;

// Builds the JSON text for the messages, graph context and constraints of a native inference
// request. Each part has one builder that returns an ordered value, and the public functions only
// choose builders and dump the result, so a part has the same shape alone as inside the combined
// object. Keys come out in the order they are assigned, since the ordered JSON type keeps
// insertion order. Optional parts that are absent are written as null, not left out.
ordered optional_value(const InferJsonValue& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

ordered message_value(const InferChatMessage& message) {
  ordered out = ordered::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

ordered context_value(const std::optional<InferGraphContext>& context) {
  // An absent context is a bare null, while a present but empty one is an object with three empty
  // arrays.
  if (!context) return nullptr;
  ordered out = ordered::object();
  out["episodic"] = context->episodic;
  out["semantic"] = context->semantic;
  out["procedural"] = context->procedural;
  return out;
}

ordered constraints_value(const InferConstraints& constraints) {
  ordered out = ordered::object();
  out["json_schema"] = optional_value(constraints.json_schema);
  out["grammar"] = constraints.grammar ? ordered(*constraints.grammar) : ordered(nullptr);
  ordered contracts = ordered::array();
  for (const auto& contract : constraints.tool_contracts) {
    ordered item = ordered::object();
    item["name"] = contract.name;
    item["input_schema"] = optional_value(contract.input_schema);
    contracts.push_back(std::move(item));
  }
  out["tool_contracts"] = std::move(contracts);
  return out;
}

std::string compact(const ordered& value) {
  // An indent of -1 keeps the text on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string infer_chat_message_json(const InferChatMessage& message) {
  return compact(message_value(message));
}

std::string infer_graph_context_json(const std::optional<InferGraphContext>& context) {
  return compact(context_value(context));
}

std::string infer_constraints_json(const InferConstraints& constraints) {
  return compact(constraints_value(constraints));
}

std::string infer_request_parts_json(const std::vector<InferChatMessage>& messages,
                                     const std::optional<InferGraphContext>& context,
                                     const InferConstraints& constraints) {
  ordered out = ordered::object();
  ordered list = ordered::array();
  for (const auto& message : messages) list.push_back(message_value(message));
  out["messages"] = std::move(list);
  out["graph_context"] = context_value(context);
  out["constraints"] = constraints_value(constraints);
  return compact(out);
}

}  // namespace velmiros::runtime
