// The driver of Vertex AI's generateContent API: a short-lived Google Cloud access token (from
// VERTEX_AI_ACCESS_TOKEN or the `gcloud` program, cached for 3000 seconds), the request built
// from a conversation, and the two completions.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "velmiros/runtime/drivers/vertex_wire.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

class DriverCall;

// The Vertex AI platform API domain that follows "<region>-" in the host.
inline constexpr std::string_view kVertexApiDomain = "aiplatform.googleapis.com";
// How long an obtained token is used.
inline constexpr std::chrono::seconds kVertexTokenLifetime{3000};

struct VertexDriverOptions {
  // Where VERTEX_AI_ACCESS_TOKEN and the variables that `gcloud` needs are read.
  EnvLookup env = process_env();
  // The program asked for tokens: a name looked up on the PATH of `env`, or a path.
  std::string gcloud_program = "gcloud";
  // A `gcloud` run that has not ended by then is ended and counts as failed.
  std::chrono::milliseconds gcloud_timeout{std::chrono::seconds(30)};
  // "https://<region>-<domain>" unless set (tests point it at a local server).
  std::optional<std::string> api_root;
};

// The last token obtained and until when it is used; the bytes of a token are wiped when it is
// replaced or the cache goes.
struct VertexTokenCache {
  std::optional<std::string> token;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
  ~VertexTokenCache();
};

class VertexDriver final : public LlmDriver {
 public:
  VertexDriver(std::string project_id, std::string region, SharedHttpClient client,
               VertexDriverOptions options = {});

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  // A usable token: the cached one while it is valid, else a fresh one (no lock is held while
  // it is fetched).
  std::expected<std::string, LlmError> vertex_access_token() const;

  // The endpoint of a call; one leading "models/" of the model name is dropped.
  std::string endpoint_url(std::string_view model, bool streaming) const;

 private:
  std::expected<std::string, LlmError> fetch_token() const;
  std::expected<base::HttpResponse, LlmError> send(
      const CompletionRequest& request, bool streaming, const DriverCall& call,
      std::function<bool(std::string_view)> on_chunk) const;

  struct SharedCache {
    std::shared_mutex mutex;
    VertexTokenCache cache;
  };

  std::string project_id_;
  std::string region_;
  std::shared_ptr<SharedCache> token_cache_;
  SharedHttpClient client_;
  VertexDriverOptions options_;
};

struct VertexContents {
  std::vector<VertexContent> contents;
  std::optional<VertexContent> system_instruction;
};

// One content per message (system messages left out, no merging, no pairing of calls and
// results); no thought signature is ever sent.
VertexContents build_vertex_request(std::span<const types::Message> messages,
                                    const std::optional<std::string>& system);
VertexRequest build_vertex_body(const CompletionRequest& request);

// "call_" and the first eight hex digits of a fresh random UUID.
std::string new_vertex_call_id();

}  // namespace velmiros::runtime
