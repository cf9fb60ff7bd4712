// The Vertex AI driver: access token, request building, request cycle and the completion.
#include "velmiros/runtime/drivers/vertex.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

// Sends completion requests to Vertex AI with an OAuth access token and turns the first candidate
// of the reply into a CompletionResponse. complete calls send, which builds the body, asks
// vertex_access_token for a token and posts, repeating while the status is 429 or 503 and the wait
// succeeds. The token comes from a cache guarded by a shared mutex, or else from fetch_token,
// which tries an environment variable and then two gcloud commands.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::vertex");
  return log;
}

// What `gcloud` may need of the environment; nothing else of it is passed on.
constexpr std::string_view kGcloudVariables[] = {"PATH",
                                                 "HOME",
                                                 "USER",
                                                 "LANG",
                                                 "TMPDIR",
                                                 "CLOUDSDK_CONFIG",
                                                 "CLOUDSDK_PYTHON",
                                                 "CLOUDSDK_CORE_PROJECT",
                                                 "GOOGLE_APPLICATION_CREDENTIALS",
                                                 "HTTPS_PROXY",
                                                 "https_proxy",
                                                 "NO_PROXY",
                                                 "no_proxy"};

using CB = types::ContentBlock;

// Strips the line end that gcloud prints after a token, which must not get into the Authorization
// header. Text of white space alone comes back empty, which fetch_token relies on to detect a
// missing token.
std::string trimmed_text(const std::string& bytes) {
  std::string text = text::to_valid_utf8(bytes);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// A block of another kind gives nullopt, and build_vertex_request then leaves it out.
std::optional<VertexPart> part_of(const CB& block) {
  if (const auto* text = std::get_if<CB::Text>(&block.value)) return VertexTextPart{text->text};
  if (const auto* image = std::get_if<CB::Image>(&block.value)) {
    return VertexInlineDataPart{{image->media_type, image->data}};
  }
  if (const auto* use = std::get_if<CB::ToolUse>(&block.value)) {
    return VertexFunctionCallPart{{use->name, use->input}};
  }
  if (const auto* result = std::get_if<CB::ToolResult>(&block.value)) {
    // The API expects an object as a function's response, so the plain content is wrapped as
    // {"result": ...}. A result without a tool name gets a placeholder, since the function name is
    // part of this message.
    return VertexFunctionResponsePart{
        {result->tool_name.empty() ? "unknown_function" : result->tool_name,
         nlohmann::json{{"result", result->content}}}};
  }
  return std::nullopt;
}

}  // namespace

// Overwrites the token before its memory is released.
VertexTokenCache::~VertexTokenCache() {
  if (token) wipe_text(*token);
}

// Takes the first 8 characters of a random UUID, all hex digits, as in "call_1a2b3c4d". complete
// needs such an id because it takes just a name and arguments from a function call in the reply.
std::string new_vertex_call_id() {
  return "call_" + base::to_string(base::new_uuid_v4()).substr(0, 8);
}

VertexDriver::VertexDriver(std::string project_id, std::string region, SharedHttpClient client,
                           VertexDriverOptions options)
    : project_id_(std::move(project_id)),
      region_(std::move(region)),
      token_cache_(std::make_shared<SharedCache>()),
      client_(std::move(client)),
      options_(std::move(options)) {}

// The region appears in both the host and the path. A configured api_root replaces the scheme and
// host only; the path is still appended.
std::string VertexDriver::endpoint_url(std::string_view model, bool streaming) const {
  // The path below already names the models collection, so "models/gemini-pro" becomes
  // "gemini-pro"; 7 is the length of the prefix.
  if (model.starts_with("models/")) model.remove_prefix(7);
  std::string root =
      options_.api_root.value_or("https://" + region_ + "-" + std::string(kVertexApiDomain));
  // "alt=sse" asks for server-sent events; without it the streaming method answers with a JSON
  // array.
  return root + "/v1/projects/" + project_id_ + "/locations/" + region_ +
         "/publishers/google/models/" + std::string(model) +
         (streaming ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

std::expected<std::string, LlmError> VertexDriver::fetch_token() const {
  // A preset token wins and no process is started; an empty value counts as unset.
  if (auto preset = options_.env("VERTEX_AI_ACCESS_TOKEN"); preset && !preset->empty()) {
    logger().debug("Using pre-set VERTEX_AI_ACCESS_TOKEN");
    return *preset;
  }
  base::ChildOptions child;
  child.program = options_.gcloud_program;
  for (std::string_view name : kGcloudVariables) {
    // An unset variable is left out and not passed on as an empty one.
    if (auto value = options_.env(name)) child.environment.emplace(std::string(name), *value);
  }
  child.timeout = options_.gcloud_timeout;
  child.max_output_bytes = 64 * 1024;
  child.stop = current_driver_stop();

  child.args = {"auth", "application-default", "print-access-token"};
  // A failure here is not reported: a failed start, a bad exit or empty output all fall through to
  // the second command, whose error the caller sees.
  if (auto run = base::run_child(child); run && run->success()) {
    if (std::string token = trimmed_text(run->stdout_text); !token.empty()) {
      logger().debug("Successfully obtained Vertex AI access token via application-default");
      return token;
    }
  }

  child.args = {"auth", "print-access-token"};
  auto run = base::run_child(child);
  // This covers a command that could not be run; one that ran and failed is handled next, with its
  // standard error as the detail.
  if (!run)
    return std::unexpected(LlmError::missing_api_key(
        "Failed to run gcloud: " +
        (run.error().code ? run.error().code.message() : run.error().text())));
  if (!run->success()) {
    return std::unexpected(LlmError::missing_api_key(
        "gcloud auth failed: " + trimmed_text(run->stderr_text) +
        ". Ensure GOOGLE_APPLICATION_CREDENTIALS is set and run: gcloud auth "
        "activate-service-account --key-file=$GOOGLE_APPLICATION_CREDENTIALS"));
  }
  std::string token = trimmed_text(run->stdout_text);
  // A successful exit with blank output is still an error, as it would otherwise give a header
  // with no token.
  if (token.empty())
    return std::unexpected(LlmError::missing_api_key("Empty access token from gcloud"));
  logger().debug("Successfully obtained Vertex AI access token");
  return token;
}

std::expected<std::string, LlmError> VertexDriver::vertex_access_token() const {
  {
    // Readers share the lock, and the block ends before the fetch, so a slow gcloud run does not
    // hold up other threads.
    std::shared_lock lock(token_cache_->mutex);
    const VertexTokenCache& cache = token_cache_->cache;
    if (cache.token && cache.expires_at && std::chrono::steady_clock::now() < *cache.expires_at) {
      logger().debug("Using cached Vertex AI access token");
      return *cache.token;
    }
  }
  logger().info("Refreshing Vertex AI OAuth access token");
  // With no lock held, callers that find the token expired at the same moment each fetch one, and
  // the last to finish sets the cache.
  auto token = fetch_token();
  // A failed fetch leaves the cache as it was, so the next call tries again.
  if (!token) return token;
  std::unique_lock lock(token_cache_->mutex);
  VertexTokenCache& cache = token_cache_->cache;
  // Wiped before the assignment, which may free the old memory with the token still in it.
  if (cache.token) wipe_text(*cache.token);
  cache.token = *token;
  // The lifetime is counted from the end of the fetch on the steady clock, so a change of the
  // system time does not affect it. A preset token is cached for the same period.
  cache.expires_at = std::chrono::steady_clock::now() + kVertexTokenLifetime;
  return token;
}

VertexContents build_vertex_request(std::span<const types::Message> messages,
                                    const std::optional<std::string>& system) {
  VertexContents out;
  const std::optional<std::string> system_text = system_text_of(system, messages);
  if (system_text)
    out.system_instruction = VertexContent{std::nullopt, {VertexTextPart{*system_text}}};
  for (const auto& message : messages) {
    // System messages are not turns here: system_text_of has already been given them, and its text
    // goes into system_instruction.
    if (message.role == types::Role::system) continue;
    // The API calls the assistant's side "model"; the remaining roles are sent as "user".
    VertexContent content{message.role == types::Role::assistant ? "model" : "user", {}};
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      content.parts.push_back(VertexTextPart{*text});
    } else {
      for (const auto& block : std::get<std::vector<CB>>(message.content)) {
        if (auto part = part_of(block)) content.parts.push_back(std::move(*part));
      }
      // A message whose blocks all gave no part is dropped, not sent with an empty list.
      if (content.parts.empty()) continue;
    }
    out.contents.push_back(std::move(content));
  }
  return out;
}

VertexRequest build_vertex_body(const CompletionRequest& request) {
  VertexContents contents = build_vertex_request(request.messages, request.system);
  VertexRequest body;
  body.contents = std::move(contents.contents);
  body.system_instruction = std::move(contents.system_instruction);
  body.tools = gemini_tools(request.tools);
  body.generation_config = VertexGenerationConfig{request.temperature, request.max_tokens};
  return body;
}

std::expected<base::HttpResponse, LlmError> VertexDriver::send(
    const CompletionRequest& request, bool streaming, const DriverCall& call,
    std::function<bool(std::string_view)> on_chunk) const {
  // The body and the token are made once, before the loop, and are the same for all attempts.
  const std::string body = write_vertex_request(build_vertex_body(request));
  auto token = vertex_access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string url = endpoint_url(request.model, streaming);
  // The loop sets no limit itself; repeated 429 or 503 answers end when wait_to_retry returns an
  // error for the attempt number.
  for (std::uint32_t attempt = 0;; ++attempt) {
    logger().debug(streaming ? "Sending Vertex AI streaming request" : "Sending Vertex AI request",
                   {{"url", base::url_for_log(url)}, {"attempt", attempt}});
    auto response = call.post(
        url, {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}}, body,
        on_chunk);
    if (!response) return std::unexpected(std::move(response.error()));
    const long status = response->status;
    // Must come before the general status test, which would turn these two into a final error.
    if (status == 429 || status == 503) {
      auto waited = wait_to_retry(call, *response, attempt, status == 503, logger(),
                                  streaming ? "Rate limited/overloaded (stream), retrying"
                                            : "Rate limited/overloaded, retrying");
      if (!waited) return std::unexpected(std::move(waited.error()));
      continue;
    }
    if (status < 200 || status >= 300) {
      auto error = read_vertex_error_response(response->body);
      // The server's own message is preferred, and the raw body is used when it can't be read as a
      // Vertex error.
      return std::unexpected(LlmError::api(static_cast<std::uint16_t>(status),
                                           error ? error->error.message : response->body));
    }
    return response;
  }
}

std::expected<CompletionResponse, LlmError> VertexDriver::complete(
    const CompletionRequest& request) const {
  DriverCall call(client_);
  auto answer = send(request, false, call, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto reply = read_vertex_response(answer->body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));
  // Checked first because front() on an empty list is undefined.
  if (reply->candidates.empty()) {
    return std::unexpected(LlmError::parse("No candidates in Vertex AI response"));
  }
  const VertexCandidate& candidate = reply->candidates.front();
  CompletionResponse response;
  // A candidate may come without content; the response then has no blocks, but the finish reason
  // and token counts are still settled below.
  if (candidate.content) {
    for (const auto& part : candidate.content->parts) {
      if (const auto* text = std::get_if<VertexTextPart>(&part)) {
        response.content.push_back({CB::Text{text->text, std::nullopt}});
      } else if (const auto* call_part = std::get_if<VertexFunctionCallPart>(&part)) {
        // The call also goes into the content, so that the stored assistant message holds the
        // tool use that the next message's result answers.
        std::string id = new_vertex_call_id();
        // The id is copied here and moved into tool_calls afterwards; in the reverse order the
        // content block would get a moved-from id.
        response.content.push_back({CB::ToolUse{id, call_part->function_call.name,
                                                call_part->function_call.args, std::nullopt}});
        response.tool_calls.push_back(
            {std::move(id), call_part->function_call.name, call_part->function_call.args});
      }
    }
  }
  // Runs after the parts are read, so it sees the finished content and tool calls. Missing usage
  // data counts as 0 tokens.
  settle_google_response(response, candidate.finish_reason,
                         reply->usage_metadata ? reply->usage_metadata->prompt_token_count : 0,
                         reply->usage_metadata ? reply->usage_metadata->candidates_token_count : 0);
  return response;
}

}  // namespace velmiros::runtime
