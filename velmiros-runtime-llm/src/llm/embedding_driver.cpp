// The OpenAI-compatible embedding driver for semantic memory.
#include "velmiros/runtime/llm/embedding_driver.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"

namespace velmiros::runtime {
namespace {

// The vectors of one batch as JSON text fit well within this.
constexpr std::size_t kMaxEmbeddingAnswerBytes = std::size_t{32} << 20;

// The reply body of the embeddings endpoint; other keys are ignored.
struct EmbedData {
  std::vector<float> embedding;
};
VELMIROS_RECORD(EmbedData, embedding)
inline document::RecordRules velmiros_record_rules(const EmbedData*) {
  return {.required = {"embedding"}};
}

struct EmbedResponse {
  std::vector<EmbedData> data;
};
VELMIROS_RECORD(EmbedResponse, data)
inline document::RecordRules velmiros_record_rules(const EmbedResponse*) {
  return {.required = {"data"}};
}

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::embedding");
  return instance;
}

struct DefaultEndpoint {
  std::string_view provider;
  std::string_view base_url;
};

constexpr std::array<DefaultEndpoint, 10> kDefaultEndpoints{{
    {"openai", "https://api.openai.com/v1"},
    {"groq", "https://api.groq.com/openai/v1"},
    {"mistral", "https://api.mistral.ai/v1"},
    {"together", "https://api.together.xyz/v1"},
    {"fireworks", "https://api.fireworks.ai/inference/v1"},
    {"ollama-cloud", "https://ollama.com/v1"},
    {"ollama_cloud", "https://ollama.com/v1"},
    {"ollama", "http://localhost:11434/v1"},
    {"vllm", "http://localhost:8000/v1"},
    {"lmstudio", "http://localhost:1234/v1"},
}};

// Providers whose override gains "/v1" when it lacks it.
constexpr std::array<std::string_view, 10> kV1Providers{
    "groq",     "vllm",     "openai",    "ollama",       "mistral",
    "together", "lmstudio", "fireworks", "ollama-cloud", "ollama_cloud"};

std::optional<std::string> choose_base_url(std::string_view provider,
                                           const std::optional<std::string>& override_url) {
  if (override_url && !override_url->empty()) {
    std::string url = *override_url;
    while (url.ends_with('/')) url.pop_back();
    const bool wants_v1 =
        std::find(kV1Providers.begin(), kV1Providers.end(), provider) != kV1Providers.end();
    if (wants_v1 && !url.ends_with("/v1")) url += "/v1";
    return url;
  }
  for (const DefaultEndpoint& endpoint : kDefaultEndpoints) {
    if (endpoint.provider == provider) return std::string(endpoint.base_url);
  }
  return std::nullopt;
}

}  // namespace

std::string EmbeddingError::text() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return "API error (status " + std::to_string(status) + "): " + message;
    case Kind::Parse:
      return "Parse error: " + message;
    case Kind::MissingApiKey:
      return "Missing API key: " + message;
  }
  return message;
}

std::size_t infer_embedding_dimensions(std::string_view model) {
  if (model == "text-embedding-3-small") return 1536;
  if (model == "text-embedding-3-large") return 3072;
  if (model == "all-MiniLM-L6-v2" || model == "all-MiniLM-L12-v2") return 384;
  if (model == "all-mpnet-base-v2" || model == "nomic-embed-text") return 768;
  if (model == "mxbai-embed-large") return 1024;
  return 1536;
}

OpenAiEmbeddingDriver::OpenAiEmbeddingDriver(EmbeddingConfig config, SharedHttpClient client)
    : api_key_(std::move(config.api_key)),
      base_url_(std::move(config.base_url)),
      model_(std::move(config.model)),
      client_(std::move(client)),
      dims_(infer_embedding_dimensions(model_)),
      unreachable_retry_(config.unreachable_retry) {}

std::expected<std::vector<Embedding>, EmbeddingError> OpenAiEmbeddingDriver::embed(
    const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::vector<Embedding>{};
  // A service found unreachable is not asked again before its retry time: the request is not
  // made for it either (an agent's every turn asks it, and would build the JSON for nothing).
  {
    std::lock_guard lock(unreachable_mutex_);
    if (!unreachable_message_.empty() && std::chrono::steady_clock::now() < retry_at_) {
      return std::unexpected(EmbeddingError{EmbeddingError::Kind::Http, 0,
                                            "not asked again yet, " + unreachable_message_});
    }
  }

  nlohmann::ordered_json body;
  body["model"] = model_;
  body["input"] = texts;
  base::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/embeddings";
  request.headers.push_back({"Content-Type", "application/json"});
  if (!api_key_.empty()) request.headers.push_back({"Authorization", "Bearer " + api_key_});
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.max_body_bytes = kMaxEmbeddingAnswerBytes;
  auto response = client_->send(std::move(request));
  if (!response) {
    if (response.error().kind == base::HttpErrorKind::connect) {
      std::lock_guard lock(unreachable_mutex_);
      retry_at_ = std::chrono::steady_clock::now() + unreachable_retry_;
      unreachable_message_ = response.error().message;
    }
    return std::unexpected(EmbeddingError{EmbeddingError::Kind::Http, 0, response.error().message});
  }
  {
    std::lock_guard lock(unreachable_mutex_);
    unreachable_message_.clear();
  }
  if (response->status != 200) {
    return std::unexpected(EmbeddingError{
        EmbeddingError::Kind::Api, static_cast<std::uint16_t>(response->status), response->body});
  }
  auto reply = document::read_json_text<EmbedResponse>(response->body, document::kTextReading);
  if (!reply) {
    return std::unexpected(
        EmbeddingError{EmbeddingError::Kind::Parse, 0, reply.error().json_text()});
  }
  std::vector<Embedding> vectors;
  vectors.reserve(reply->data.size());
  for (EmbedData& element : reply->data) vectors.push_back(std::move(element.embedding));
  logger().debug("Embedded " + std::to_string(vectors.size()) + " texts (dims=" +
                 std::to_string(vectors.empty() ? 0 : vectors.front().size()) + ")");
  return vectors;
}

std::expected<Embedding, EmbeddingError> OpenAiEmbeddingDriver::embed_one(
    std::string_view text) const {
  auto vectors = embed({std::string(text)});
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->empty()) {
    return std::unexpected(
        EmbeddingError{EmbeddingError::Kind::Parse, 0, "Empty embedding response"});
  }
  return std::move(vectors->front());
}

std::expected<std::shared_ptr<OpenAiEmbeddingDriver>, EmbeddingError> create_embedding_driver(
    std::string_view provider, std::string_view model, std::string_view api_key_env,
    const std::optional<std::string>& base_url_override, SharedHttpClient client,
    const EnvLookup& env) {
  // A provider name is never made into a host name: texts and the key would go to whatever
  // server that name resolves to.
  auto base_url = choose_base_url(provider, base_url_override);
  if (!base_url) {
    return std::unexpected(EmbeddingError{
        EmbeddingError::Kind::Api, 0,
        "Unknown embedding provider '" + std::string(provider) +
            "'. Set its base URL in [provider_urls] to use an OpenAI-compatible endpoint."});
  }

  std::string key;
  if (!api_key_env.empty()) key = env(api_key_env).value_or("");
  if (is_ollama_provider(provider)) {
    key = resolve_ollama_api_key(provider, *base_url,
                                 key.empty() ? std::nullopt : std::optional<std::string>(key), env);
  }

  const bool local = base_url->find("localhost") != std::string::npos ||
                     base_url->find("127.0.0.1") != std::string::npos ||
                     base_url->find("[::1]") != std::string::npos;
  if (!local) {
    logger().warn(
        "Embedding driver configured to send data to external API \u2014 text content will leave "
        "this machine",
        {{"provider", provider}, {"base_url", base::url_for_log(*base_url)}});
  }
  return std::make_shared<OpenAiEmbeddingDriver>(
      EmbeddingConfig{std::string(provider), std::string(model), std::move(key),
                      std::move(*base_url)},
      std::move(client));
}

}  // namespace velmiros::runtime
