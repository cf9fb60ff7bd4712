// Turning texts into vectors for semantic memory through an OpenAI-compatible embeddings
// endpoint (POST <base>/embeddings). The kernel holds at most one driver for its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

struct EmbeddingError {
  enum class Kind : std::uint8_t { Http, Api, Parse, MissingApiKey };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Api
  std::string message;

  // "HTTP error: ...", "API error (status 500): ...", "Parse error: ...", "Missing API key: ..."
  std::string text() const;

  friend bool operator==(const EmbeddingError&, const EmbeddingError&) = default;
};

using Embedding = std::vector<float>;

class EmbeddingDriver {
 public:
  virtual ~EmbeddingDriver() = default;
  // One request for all texts; vectors in the order of the reply. No request for none.
  virtual std::expected<std::vector<Embedding>, EmbeddingError> embed(
      const std::vector<std::string>& texts) const = 0;
  virtual std::expected<Embedding, EmbeddingError> embed_one(std::string_view text) const = 0;
  virtual std::size_t dimensions() const = 0;
};

struct EmbeddingConfig {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
  // How long an endpoint that could not be reached (its name did not resolve, its port
  // refused) is not asked again: every turn asks for a vector twice, and a local server that
  // is not running would cost each of them a failed connection, a missing resolver a wait of
  // seconds. The texts go to text search meanwhile, as after the failed call.
  std::chrono::milliseconds unreachable_retry{std::chrono::seconds(30)};
};

// The vector length of a known embedding model; 1536 for every other name.
std::size_t infer_embedding_dimensions(std::string_view model);

class OpenAiEmbeddingDriver final : public EmbeddingDriver {
 public:
  OpenAiEmbeddingDriver(EmbeddingConfig config, SharedHttpClient client);

  std::expected<std::vector<Embedding>, EmbeddingError> embed(
      const std::vector<std::string>& texts) const override;
  std::expected<Embedding, EmbeddingError> embed_one(std::string_view text) const override;
  std::size_t dimensions() const override { return dims_; }

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  bool sends_key() const { return !api_key_.empty(); }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  SharedHttpClient client_;
  std::size_t dims_;
  std::chrono::milliseconds unreachable_retry_;
  // The last failure to reach the endpoint and when the next request may be sent.
  mutable std::mutex unreachable_mutex_;
  mutable std::chrono::steady_clock::time_point retry_at_{};
  mutable std::string unreachable_message_;
};

// Chooses the endpoint (the override, else the provider's default) and the key (the variable
// named by `api_key_env`, Ollama's key rule applied), and warns when texts will leave the
// machine. A provider name without a known endpoint and without an override is refused.
std::expected<std::shared_ptr<OpenAiEmbeddingDriver>, EmbeddingError> create_embedding_driver(
    std::string_view provider, std::string_view model, std::string_view api_key_env,
    const std::optional<std::string>& base_url_override, SharedHttpClient client,
    const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
