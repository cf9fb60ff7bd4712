// The OpenAI-compatible driver: request building and the attempt loop that both completions
// share, with its retries and body adaptations.
#include "velmiros/runtime/drivers/openai.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/openai_repairs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::openai");
  return log;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The rewritten parameters text of each tool schema this thread has offered, found by the
// schema's shared value: a turn offers the same schemas as the last one, and rewriting and
// writing them again was most of the cost of a body that offers tools. An entry holds its
// schema, so its value is neither changed in place (a holder's edit copies a shared value) nor
// its address reused while it is kept. Emptied when it would grow past its bound.
class KeptSchemaTexts {
 public:
  std::shared_ptr<const std::string> text_of(const types::SharedJson& schema) {
    const nlohmann::json* key = &schema.get();
    if (auto it = kept_.find(key);
        it != kept_.end() && it->second.schema.shares_value_with(schema)) {
      return it->second.text;
    }
    auto text = std::make_shared<std::string>();
    append_compact_json(*text, types::resolve_schema_refs(schema));
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.insert_or_assign(key, Entry{schema, text});
    return text;
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  struct Entry {
    types::SharedJson schema;
    std::shared_ptr<const std::string> text;
  };
  std::unordered_map<const nlohmann::json*, Entry> kept_;
};

// A message whose text is lent, made in its place at the end of `out` (a history's messages are
// mostly such).
void push_lent(std::vector<OaiMessage>& out, std::string_view role, std::string_view text,
               bool like_before = false) {
  OaiMessage& message = out.emplace_back();
  message.role = role;
  message.lent_text = text;
  message.lent_like_before = like_before;
}

std::string image_data_url(const types::ContentBlock::Image& image) {
  return "data:" + image.media_type + ";base64," + image.data;
}

}  // namespace

OpenAiDriver::OpenAiDriver(std::string api_key, std::string base_url, HeaderList extra_headers,
                           SharedHttpClient client, bool azure)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      extra_headers_(std::move(extra_headers)),
      client_(std::move(client)),
      azure_(azure) {}

OpenAiDriver::~OpenAiDriver() {
  wipe_text(api_key_);
}

std::shared_ptr<OpenAiDriver> OpenAiDriver::with_extra_headers(HeaderList headers) const {
  return std::make_shared<OpenAiDriver>(api_key_, base_url_, std::move(headers), client_, azure_);
}

namespace {

// The checks of a model's name, on the name already in lower case: a request makes all three.
bool takes_max_completion_tokens(std::string_view lower) {
  return starts_with_any(lower, {"gpt-5", "gpt5", "o1", "o3", "o4"});
}

bool refuses_temperature(std::string_view lower) {
  return starts_with_any(
             lower, {"o1", "o3", "o4", "gpt-5-mini", "gpt-5-nano", "gpt5-mini", "gpt5-nano"}) ||
         contains(lower, "deepseek-r1") || contains(lower, "reasoner") ||
         contains(lower, "-reasoning");
}

bool reasoner_at(std::string_view base_url, std::string_view lower) {
  return contains(base_url, "moonshot") || contains(lower, "kimi") || contains(lower, "reasoner");
}

}  // namespace

bool uses_max_completion_tokens(std::string_view model) {
  return takes_max_completion_tokens(text::unicode_lower(model));
}

bool rejects_temperature(std::string_view model) {
  return refuses_temperature(text::unicode_lower(model));
}

bool OpenAiDriver::is_reasoner_model(std::string_view model) const {
  return reasoner_at(base_url_, text::unicode_lower(model));
}

std::string OpenAiDriver::chat_completions_url(std::string_view model) const {
  if (!azure_) return base_url_ + "/chat/completions";
  std::string base = base_url_;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(model) +
         "/chat/completions?api-version=" + std::string(kAzureApiVersion);
}

std::optional<base::HttpHeader> OpenAiDriver::openai_auth_header() const {
  if (api_key_.empty()) return std::nullopt;
  if (azure_) return base::HttpHeader{"api-key", api_key_};
  return base::HttpHeader{"authorization", "Bearer " + api_key_};
}

std::vector<base::HttpHeader> OpenAiDriver::headers() const {
  std::vector<base::HttpHeader> out = {{"content-type", "application/json"}};
  if (auto auth = openai_auth_header()) out.push_back(std::move(*auth));
  for (const auto& [name, value] : extra_headers_) out.push_back({name, value});
  return out;
}

void convert_user_blocks(const std::vector<types::ContentBlock>& blocks,
                         std::vector<OaiMessage>& out) {
  using CB = types::ContentBlock;
  // Tool results become tool messages, in order; the text and images beside them (a user's
  // message folded into a tool-result message, a note of the loop) follow as one user message,
  // since a tool message may only follow the call's answer or another tool message.
  std::vector<OaiContentPart> parts;
  bool has_image = false;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<CB::Text>(&block.value)) {
      parts.push_back(OaiTextPart{text->text});
    } else if (const auto* image = std::get_if<CB::Image>(&block.value)) {
      parts.push_back(OaiImagePart{{image_data_url(*image)}});
      has_image = true;
    } else if (const auto* result = std::get_if<CB::ToolResult>(&block.value)) {
      OaiMessage tool{.role = "tool"};
      tool.content = result->content.empty() ? std::string("(empty)") : result->content;
      tool.tool_call_id = result->tool_use_id;
      out.push_back(std::move(tool));
    }
  }
  if (parts.empty()) return;
  OaiMessage user{.role = "user"};
  if (has_image) {
    user.content = std::move(parts);
  } else {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += std::get<OaiTextPart>(parts[i]).text;
    }
    user.content = std::move(joined);
  }
  out.push_back(std::move(user));
}

std::vector<OaiMessage> OpenAiDriver::build_oai_messages(const CompletionRequest& request) const {
  return build_oai_messages(request, is_reasoner_model(request.model));
}

std::vector<OaiMessage> OpenAiDriver::build_oai_messages(const CompletionRequest& request,
                                                         bool reasoner) const {
  using CB = types::ContentBlock;
  std::vector<OaiMessage> out;
  // A message each, the system prompt first; only a user message of tool results makes more.
  out.reserve(request.messages.size() + 1);
  // The prompt and the plain texts are lent: the request they are written into lives only as
  // long as the call.
  if (request.system) {
    push_lent(out, "system", *request.system, /*like_before=*/true);
  }
  bool started = false;
  for (const auto& message : request.messages) {
    const auto* text = std::get_if<std::string>(&message.content);
    const auto* blocks = std::get_if<std::vector<CB>>(&message.content);
    started = started || message.role != types::Role::system;
    switch (message.role) {
      case types::Role::system:
        // A leading system message stands in for a prompt the request does not carry; one added
        // after the conversation started (a redirect) is an instruction kept in its place.
        if (text && (started || !request.system)) {
          push_lent(out, "system", *text);
        }
        break;
      case types::Role::user:
        if (text) {
          push_lent(out, "user", *text);
        } else {
          convert_user_blocks(*blocks, out);
        }
        break;
      case types::Role::assistant: {
        if (text) {
          push_lent(out, "assistant", *text);
          break;
        }
        std::string joined;
        bool has_text = false;
        std::vector<OaiToolCall> calls;
        std::optional<std::string> thinking;
        for (const auto& block : *blocks) {
          if (const auto* t = std::get_if<CB::Text>(&block.value)) {
            joined += t->text;
            has_text = true;
          } else if (const auto* use = std::get_if<CB::ToolUse>(&block.value)) {
            calls.push_back({use->id, "function", {use->name, compact_json(use->input)}});
          } else if (const auto* think = std::get_if<CB::Thinking>(&block.value)) {
            thinking = think->thinking;
          }
        }
        OaiMessage assistant{.role = "assistant"};
        if (has_text) {
          assistant.content = std::move(joined);
        } else if (!calls.empty()) {
          assistant.content = std::string();
        }
        if (!calls.empty()) assistant.tool_calls = std::move(calls);
        if (reasoner) assistant.reasoning_content = thinking.value_or(std::string());
        out.push_back(std::move(assistant));
        break;
      }
    }
  }
  return out;
}

OaiRequest OpenAiDriver::build_oai_request(const CompletionRequest& request) const {
  OaiRequest body;
  body.model = request.model;
  const std::string lower = text::unicode_lower(request.model);
  const bool reasoner = reasoner_at(base_url_, lower);
  body.messages = build_oai_messages(request, reasoner);
  thread_local KeptSchemaTexts kept_schemas;
  body.tools.reserve(request.tools.size());
  for (const auto& tool : request.tools) {
    body.tools.push_back(
        {"function",
         {tool.name, tool.description, nullptr, kept_schemas.text_of(tool.input_schema)}});
  }
  if (!body.tools.empty()) body.tool_choice = "auto";
  if (takes_max_completion_tokens(lower)) {
    body.max_completion_tokens = request.max_tokens;
  } else {
    body.max_tokens = request.max_tokens;
  }
  if (reasoner) {
    body.temperature = 0.6f;
  } else if (!refuses_temperature(lower)) {
    body.temperature = request.temperature;
  }
  if (reasoner) body.thinking = nlohmann::json{{"type", "disabled"}};
  return body;
}

std::expected<OpenAiDriver::Answer, LlmError> OpenAiDriver::send_with_repairs(
    OaiRequest& body, const DriverCall& call,
    std::function<bool(std::string_view)> on_chunk) const {
  const bool streaming = body.stream;
  // The two completions log the same events; the stream's messages say so.
  auto message = [streaming](std::string_view plain, std::string_view streamed) {
    return streaming ? streamed : plain;
  };
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::string url = chat_completions_url(body.model);
    // The shown address is made only for a line that is written.
    if (logger().enabled(base::LogLevel::debug)) {
      logger().debug(message("Sending OpenAI API request", "Sending OpenAI streaming request"),
                     {{"url", base::url_for_log(url)}, {"attempt", attempt}});
    }
    OaiRequestPieces written = write_oai_request_pieces(body);
    auto response = call.post(url, headers(), std::move(written.text), std::move(written.piece),
                              written.piece_at, on_chunk);
    if (!response) return std::unexpected(std::move(response.error()));
    const long status = response->status;

    if (status == 429) {
      auto waited =
          wait_to_retry(call, *response, attempt, false, logger(),
                        message("Rate limited, retrying", "Rate limited (stream), retrying"));
      if (!waited) return std::unexpected(std::move(waited.error()));
      continue;
    }
    if (status >= 200 && status < 300) return Answer{std::move(*response), std::nullopt};

    const std::string& text = response->body;
    const bool more = attempt < kMaxRetries;
    if (status == 400 && contains(text, "tool_use_failed")) {
      if (auto recovered = recover_groq_failed_generation(text)) {
        logger().warn(message("Recovered tool call from Groq failed_generation",
                              "Recovered tool call from Groq failed_generation (stream)"));
        return Answer{std::nullopt, std::move(*recovered)};
      }
      if (more) {
        const std::uint64_t wait = (attempt + 1) * 1500;
        logger().warn(message("tool_use_failed, retrying", "tool_use_failed (stream), retrying"),
                      {{"status", status}, {"attempt", attempt}, {"retry_ms", wait}});
        if (auto paused = call.pause(std::chrono::milliseconds(wait)); !paused) {
          return std::unexpected(paused.error());
        }
        continue;
      }
    }
    if (more && status == 400 && contains(text, "temperature") &&
        contains(text, "unsupported_parameter") && body.temperature) {
      logger().warn(message("Stripping temperature for this model",
                            "Stripping temperature for this model (stream)"),
                    {{"model", body.model}});
      body.temperature.reset();
      continue;
    }
    if (more && status == 400 && contains(text, "max_tokens") &&
        (contains(text, "unsupported_parameter") || contains(text, "max_completion_tokens")) &&
        body.max_tokens) {
      logger().warn(message("Switching to max_completion_tokens for this model",
                            "Switching to max_completion_tokens for this model (stream)"),
                    {{"model", body.model}});
      body.max_completion_tokens = body.max_tokens;
      body.max_tokens.reset();
      continue;
    }
    if (more && status == 400 && contains(text, "max_tokens")) {
      const std::uint32_t old = body.max_tokens.value_or(body.max_completion_tokens.value_or(4096));
      const std::uint32_t capped = parse_max_tokens_limit(text).value_or(old / 2);
      logger().warn(
          message("Auto-capping max_tokens to model limit", "Auto-capping max_tokens (stream)"),
          {{"old", old}, {"new", capped}});
      if (body.max_completion_tokens) {
        body.max_completion_tokens = capped;
      } else {
        body.max_tokens = capped;
      }
      continue;
    }
    if (more && streaming && status == 400 && body.stream_options &&
        (contains(text, "stream_option") || contains(text, "Unrecognized request argument"))) {
      logger().warn("Stripping stream_options (unsupported by provider)", {{"model", body.model}});
      body.stream_options.reset();
      continue;
    }
    const std::string lower = text::unicode_lower(text);
    if (more && !body.tools.empty() &&
        (status == 500 || contains(lower, "internal error") ||
         (status == 400 && (contains(lower, "does not support tools") ||
                            (contains(lower, "tool") && contains(lower, "not supported")))))) {
      logger().warn(message("Model may not support tools, retrying without tools",
                            "Model may not support tools (stream), retrying without tools"),
                    {{"model", body.model}, {"status", status}});
      body.tools.clear();
      body.tool_choice.reset();
      continue;
    }
    return std::unexpected(LlmError::api(static_cast<std::uint16_t>(status), text));
  }
}

}  // namespace velmiros::runtime
