// The Anthropic driver: request building, the request cycle and the non-streaming completion.
#include "velmiros/runtime/drivers/anthropic.hpp"

#include <cmath>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::anthropic");
  return log;
}

using CB = types::ContentBlock;

}  // namespace

AnthropicDriver::AnthropicDriver(std::string api_key, std::string base_url, SharedHttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {
  // Reads the member, since the parameter has been moved from by now. The host is searched for
  // anywhere in the URL; a match makes send() pass the key as a bearer token instead of in
  // x-api-key.
  bearer_auth_ = base_url_.find(endpoints::kOpenRouterHost) != std::string::npos ||
                 base_url_.find(endpoints::kOpenCodeHost) != std::string::npos;
}

AnthropicDriver::~AnthropicDriver() {
  // Runs before the string is destroyed, so the key is overwritten while its memory still belongs
  // to the driver.
  wipe_text(api_key_);
}

// Shared by complete() and stream(), which differ only in `streaming`. That flag ends up in the
// body, where send() reads it back to choose its log texts.
ApiRequest build_api_request(const CompletionRequest& request, bool streaming) {
  const std::optional<std::string> system = system_text_of(request.system, request.messages);
  ApiRequest body;
  for (const auto& message : request.messages) {
    // System messages are left out of the list because their text travels in the separate `system`
    // field, gathered above by system_text_of.
    if (message.role != types::Role::system) body.messages.push_back(to_api_message(message));
  }
  // Has to follow the loop, as it works on the finished list of messages.
  mark_cache_breakpoint(body.messages);
  body.tools = to_api_tools(request.tools);
  body.system = system_with_cache_control(system);
  body.model = request.model;
  body.max_tokens = request.max_tokens;
  body.temperature = request.temperature;
  body.stream = streaming;
  return body;
}

// The order of the tests is the rule. "max_tokens" wins even when tool calls are present, so a
// cut-off reply is not reported as a plain tool call; "end_turn" with tool calls becomes ToolUse;
// an empty or unknown reason reads as EndTurn.
StopReason anthropic_stop_reason(std::string_view stop_reason, bool has_tool_calls) {
  if (stop_reason == "max_tokens") return StopReason::MaxTokens;
  if (stop_reason == "tool_use" || has_tool_calls) return StopReason::ToolUse;
  if (stop_reason == "stop_sequence") return StopReason::StopSequence;
  return StopReason::EndTurn;
}

// The share of prompt tokens read from the cache, in whole percent: input 100, write 100 and read
// 800 give 800 / 1000, so 80. Adding as doubles keeps huge counts from wrapping round, and no
// tokens at all give 0 instead of a division by zero.
std::uint8_t cache_hit_rate(std::uint64_t input, std::uint64_t cache_write,
                            std::uint64_t cache_read) {
  const double total = static_cast<double>(input) + static_cast<double>(cache_write) +
                       static_cast<double>(cache_read);
  if (total <= 0) return 0;
  const double rate = std::round(static_cast<double>(cache_read) / total * 100.0);
  return static_cast<std::uint8_t>(std::clamp(rate, 0.0, 255.0));
}

// Repeats the post until it gets an answer other than 429 or 529, or until wait_to_retry returns
// an error, which ends the call. A failed post is returned at once and not repeated here.
std::expected<base::HttpResponse, LlmError> AnthropicDriver::send(
    const ApiRequest& body, const DriverCall& call,
    std::function<bool(std::string_view)> on_chunk) const {
  const bool streaming = body.stream;
  const std::string url = base_url_ + "/v1/messages";
  // Written once before the loop, so each attempt sends the same bytes. The headers are built anew
  // every time because the post consumes them.
  const std::string text = write_api_request(body);
  for (std::uint32_t attempt = 0;; ++attempt) {
    logger().debug(
        streaming ? "Sending Anthropic streaming request" : "Sending Anthropic API request",
        {{"url", base::url_for_log(url)}, {"attempt", attempt}});
    std::vector<base::HttpHeader> headers;
    if (bearer_auth_) {
      headers.push_back({"authorization", "Bearer " + api_key_});
    } else {
      headers.push_back({"x-api-key", api_key_});
    }
    headers.push_back({"anthropic-version", std::string(kAnthropicApiVersion)});
    headers.push_back({"content-type", "application/json"});
    auto response = call.post(url, std::move(headers), text, on_chunk);
    if (!response) return std::unexpected(std::move(response.error()));
    const long status = response->status;
    if (status == 429 || status == 529) {
      auto waited =
          wait_to_retry(call, *response, attempt, status == 529, logger(),
                        streaming ? "Rate limited (stream), retrying" : "Rate limited, retrying");
      if (!waited) return std::unexpected(std::move(waited.error()));
      continue;
    }
    // Here the status is neither 429 nor 529. The error carries the provider's own message when
    // the body can be parsed, else the raw body.
    if (status < 200 || status >= 300) {
      auto error = read_api_error_response(response->body);
      return std::unexpected(LlmError::api(static_cast<std::uint16_t>(status),
                                           error ? error->error.message : response->body));
    }
    return response;
  }
}

// Sends without a chunk callback and reads the whole body at the end. The reply's blocks keep
// their order in `content`.
std::expected<CompletionResponse, LlmError> AnthropicDriver::complete(
    const CompletionRequest& request) const {
  DriverCall call(client_);
  auto answer = send(build_api_request(request, false), call, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto reply = read_api_response(answer->body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));

  CompletionResponse response;
  for (auto& block : reply->content) {
    if (auto* text = std::get_if<ResponseTextBlock>(&block)) {
      response.content.push_back({CB::Text{std::move(text->text), std::nullopt}});
    } else if (auto* use = std::get_if<ResponseToolUseBlock>(&block)) {
      // A tool call is recorded twice, in `content` and in `tool_calls`, so its fields are copied
      // here where the text and thinking are moved.
      response.content.push_back({CB::ToolUse{use->id, use->name, use->input, std::nullopt}});
      response.tool_calls.push_back({use->id, use->name, use->input});
    } else if (auto* thinking = std::get_if<ResponseThinkingBlock>(&block)) {
      response.content.push_back({CB::Thinking{std::move(thinking->thinking)}});
    }
  }
  // Needs the loop to be done: whether there are tool calls can turn the stop reason into ToolUse.
  response.stop_reason = anthropic_stop_reason(reply->stop_reason, !response.tool_calls.empty());
  const ApiUsage& usage = reply->usage;
  // Filled by position: input, output, cache write, cache read. Swapping two of these counts would
  // still compile.
  response.usage = {usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens,
                    usage.cache_read_input_tokens};
  response.vitals = response_text_vitals(response.content, response.tool_calls.size());
  if (usage.cache_creation_input_tokens != 0 || usage.cache_read_input_tokens != 0) {
    logger().debug(
        "Anthropic prompt caching active",
        {{"cache_write", usage.cache_creation_input_tokens},
         {"cache_read", usage.cache_read_input_tokens},
         {"cache_hit_rate", cache_hit_rate(usage.input_tokens, usage.cache_creation_input_tokens,
                                           usage.cache_read_input_tokens)},
         {"input", usage.input_tokens},
         {"output", usage.output_tokens}});
  }
  return response;
}

}  // namespace velmiros::runtime
