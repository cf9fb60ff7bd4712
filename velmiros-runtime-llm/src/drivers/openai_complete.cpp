// The non-streaming completion of the OpenAI-compatible driver: one JSON reply becomes one
// response, with its reasoning, repaired text, tool calls, usage and log-probability vitals.
#include "velmiros/base/log/log.hpp"

#include <nlohmann/json.hpp>
#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/logprob_vitals.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/openai_repairs.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  // Built on first use and shared by later calls; C++ makes this initialisation thread-safe. The
  // name equals the one in the request code, so both log under it.
  static const base::Logger log("velmiros_runtime::drivers::openai");
  return log;
}

using CB = types::ContentBlock;

// `kind` is passed only for its type, as in `has_block(blocks, CB::Text{})`; its value is not
// read.
bool has_block(const std::vector<CB>& blocks, auto kind) {
  for (const auto& block : blocks) {
    if (std::holds_alternative<decltype(kind)>(block.value)) return true;
  }
  return false;
}

// The stop reason of a finish value. A reply with tool calls asks for them whatever else the
// provider says, except when it was cut off at the token limit.
StopReason openai_stop_reason(const std::optional<std::string>& finish, bool has_tool_calls) {
  // The order decides: "length" with tool calls gives MaxTokens, "stop" with tool calls gives
  // ToolUse, and an absent finish value without calls falls through to EndTurn, since an empty
  // optional equals no string.
  if (finish == "length") return StopReason::MaxTokens;
  if (finish == "tool_calls" || has_tool_calls) return StopReason::ToolUse;
  return StopReason::EndTurn;
}

}  // namespace

std::expected<CompletionResponse, LlmError> OpenAiDriver::complete(
    const CompletionRequest& request) const {
  DriverCall call(client_);
  OaiRequest body = build_oai_request(request);
  // Asks for the log-probabilities that the vitals at the end are computed from.
  body.logprobs = true;
  body.top_logprobs = 5;

  // The body is passed by reference because the attempt loop edits it between tries, for example
  // dropping the temperature or the tools.
  auto answer = send_with_repairs(body, call, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Must come before `answer->response` is read: a recovered answer carries no HTTP response, and
  // dereferencing the empty optional would be undefined.
  if (answer->recovered) return std::move(*answer->recovered);

  auto reply = read_oai_response(answer->response->body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));
  // Guards `front()`, which is undefined on an empty vector. Only the first choice is used.
  if (reply->choices.empty()) return std::unexpected(LlmError::parse("No choices in response"));
  const OaiChoice& choice = reply->choices.front();
  const OaiResponseMessage& message = choice.message;

  CompletionResponse response;
  if (message.reasoning_content && !message.reasoning_content->empty()) {
    logger().debug("Captured reasoning_content from response",
                   {{"len", message.reasoning_content->size()}});
    response.content.push_back({CB::Thinking{*message.reasoning_content}});
  }
  if (message.content && !message.content->empty()) {
    ThinkSplit split = split_think_tags(*message.content);
    // The provider's own reasoning field takes precedence, so a reply with both does not get two
    // thinking blocks. The tags are cut from the visible text either way.
    if (split.thinking && !message.reasoning_content) {
      response.content.push_back({CB::Thinking{std::move(*split.thinking)}});
    }
    if (!split.visible.empty()) {
      response.content.push_back({CB::Text{std::move(split.visible), std::nullopt}});
    }
  }
  // A reply that only thought still gets a text block. With content `<think>a\n\nb</think>` the
  // visible part is empty, the thinking is `a\n\nb`, and the text added is its last paragraph,
  // `b`.
  if (has_block(response.content, CB::Thinking{}) && !has_block(response.content, CB::Text{}) &&
      !message.tool_calls) {
    // Refers into `response.content`, so it must not be used after the `push_back` below, which
    // may move the blocks. The static fallback gives the lambda something that outlives it to
    // return.
    const std::string& thought = [&]() -> const std::string& {
      for (const auto& block : response.content) {
        if (const auto* t = std::get_if<CB::Thinking>(&block.value)) return t->thinking;
      }
      static const std::string kNone;
      return kNone;
    }();
    std::string text = synthesize_text_from_reasoning(thought);
    logger().debug("Synthesizing text from thinking-only response", {{"summary_len", text.size()}});
    response.content.push_back({CB::Text{std::move(text), std::nullopt}});
  }
  if (message.tool_calls) {
    for (const auto& call_record : *message.tool_calls) {
      nlohmann::json input = base::parse_json_or_discarded(call_record.function.arguments);
      // Arguments that do not parse, such as `{"a":`, become an empty object, so the call is kept
      // rather than failing the whole reply.
      if (input.is_discarded()) input = nlohmann::json::object();
      // The input is copied here and moved into `tool_calls` below; swapping the two would leave
      // this block with a moved-from value.
      response.content.push_back(
          {CB::ToolUse{call_record.id, call_record.function.name, input, std::nullopt}});
      response.tool_calls.push_back({call_record.id, call_record.function.name, std::move(input)});
    }
  }
  response.stop_reason = openai_stop_reason(choice.finish_reason, !response.tool_calls.empty());
  if (reply->usage) {
    response.usage.input_tokens = reply->usage->prompt_tokens;
    response.usage.output_tokens = reply->usage->completion_tokens;
    response.provider_charged_usd = reply->usage->cost;
  }
  // Covers both a missing usage record and one that reports zeros. A reply without content keeps
  // its zero counts.
  if (!response.content.empty() && response.usage.input_tokens == 0 &&
      response.usage.output_tokens == 0) {
    logger().debug(
        "Response has content but no usage stats \u2014 setting synthetic output_tokens=1");
    response.usage.output_tokens = 1;
  }
  if (choice.logprobs) response.vitals = compute_cognitive_vitals(choice.logprobs->content);
  return response;
}

}  // namespace velmiros::runtime
