// The client of the remote memory service: a health check, storing one memory and searching
// memories, each one blocking HTTP request with a JSON body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::base {
class EnvMap;
}

namespace velmiros::memory {

struct MemoryApiError {
  enum class Kind { Http, Api, Parse };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Api only
  std::string message;

  // "HTTP error: ...", "API error (status 503): ..." or "Parse error: ...".
  std::string text() const;
};

template <class T>
using MemoryApiResult = std::expected<T, MemoryApiError>;

struct StoreMemoryRequest {
  std::string content;
  std::optional<std::string> category;
  std::optional<std::string> agent_id;
  std::optional<std::string> source;
  std::optional<std::uint8_t> importance;
  std::optional<std::vector<std::string>> tags;
};

struct StoreResponse {
  nlohmann::json id;  // whatever JSON value the service gave
  bool deduplicated = false;
};

struct SearchResult {
  nlohmann::json id;
  std::string content;
  std::optional<std::string> category;
  double score = 0.0;
  std::optional<double> created_at;  // milliseconds since the Unix epoch
  // The owning agent, when the service says; recall leaves out a result labelled with another
  // agent than the one it asked for, and keeps an unlabelled one.
  std::optional<std::string> agent_id;
};

class MemoryApiClient {
 public:
  // Reads the token from `token_env` in the environment map once (an empty name: no token; a
  // named variable that is unset or not UTF-8: a warning and no token). Trailing slashes of the
  // URL are removed; the URL is not checked here.
  static MemoryApiResult<std::shared_ptr<MemoryApiClient>> create(std::string_view base_url,
                                                                  std::string_view token_env);
  static MemoryApiResult<std::shared_ptr<MemoryApiClient>> create(std::string_view base_url,
                                                                  std::string_view token_env,
                                                                  const base::EnvMap& env);

  // GET /health without the token; succeeds when the reply's `status` is "ok".
  MemoryApiResult<void> check_health() const;
  // POST /memory/store; 200 and 201 are accepted.
  MemoryApiResult<StoreResponse> store_memory(const StoreMemoryRequest& request) const;
  // POST /memory/search; 200 is accepted. `agent_id` asks the service for that agent's
  // memories only.
  MemoryApiResult<std::vector<SearchResult>> search_memories(
      std::string_view query, std::size_t limit, const std::optional<std::string>& category,
      const std::optional<std::string>& agent_id = std::nullopt) const;

  const std::string& base_url() const { return base_url_; }

 private:
  MemoryApiClient(std::string base_url, std::string token)
      : base_url_(std::move(base_url)), token_(std::move(token)) {}

  MemoryApiResult<std::pair<long, std::string>> post(std::string_view path,
                                                     const nlohmann::ordered_json& body) const;

  std::string base_url_;
  std::string token_;
};

// True when the URL's host is the local machine (localhost, 127.0.0.0/8 or ::1).
bool is_loopback_url(std::string_view url);

}  // namespace velmiros::memory
