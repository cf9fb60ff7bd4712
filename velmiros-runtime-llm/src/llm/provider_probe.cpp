// Probing a provider's model list, and the time-limited cache of the probe results.
#include "velmiros/runtime/llm/provider_probe.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// The largest model lists of the hosted routers are a few megabytes.
constexpr std::size_t kMaxModelListBytes = std::size_t{8} << 20;

using Clock = std::chrono::steady_clock;

// Asks a provider's server for its model list and turns the answer into a result with
// reachability, latency, error text and model names. probe_provider settles which key an Ollama
// target may get, then probe_provider_models sends the request; failures come back as results and
// not as exceptions of their own. The cached variants look up a key built from provider, URL and
// sometimes a key digest, and store whatever the probe returned, failures included. Local targets
// are probed in parallel through the same cache.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  // A negative value cast to unsigned would turn into a huge latency.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string models_url(bool ollama_server, std::string_view base_url) {
  std::string url(base_url);
  text::remove_trailing_repeated(url, "/");
  if (!ollama_server) return url + "/models";
  text::remove_trailing_repeated(url, "/v1");
  text::remove_trailing_repeated(url, "/v1/");
  return url + "/api/tags";
}

// The strings at `member` of every element of the array `list` of the document.
std::vector<std::string> listed_models(const document::Value& document, std::string_view list,
                                       std::string_view member) {
  std::vector<std::string> models;
  if (!document.is_table()) return models;
  const document::Value* array = document.find(list);
  if (array == nullptr || !array->is_array()) return models;
  for (const document::Value& element : array->as_array()) {
    if (!element.is_table()) continue;
    const document::Value* value = element.find(member);
    if (value != nullptr && value->is_string()) models.push_back(value->as_string());
  }
  return models;
}

std::string cache_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    // The NUL between parts keeps different splits apart: {"ab", "c"} and {"a", "bc"} would
    // otherwise both give "abc".
    if (!first) key.push_back('\0');
    key.append(part);
    first = false;
  }
  return key;
}

// The result is engaged on both paths, which probe_provider_models_cached relies on when it
// dereferences it. Nothing here joins concurrent misses: two callers that miss on the same key
// each run the probe, and the later put replaces the earlier one.
std::optional<ProviderProbeResult> cached_listing(
    ProviderProbeCache& cache, std::string key, const std::function<ProviderProbeResult()>& probe) {
  if (auto hit = cache.get(key)) return hit;
  ProviderProbeResult result = probe();
  cache.put(std::move(key), result);
  return result;
}

}  // namespace

ProviderProbeCache::ProviderProbeCache(std::chrono::milliseconds ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::optional<ProviderProbeResult> ProviderProbeCache::get(const std::string& key) {
  auto entry = entries_.get(key);
  if (!entry) return std::nullopt;
  // Clamping to zero makes an entry count as new if the injected clock steps back. An entry whose
  // age equals the limit has expired, so a limit of zero never gives a hit.
  const auto age = std::max(clock_() - entry->first, std::chrono::steady_clock::duration{0});
  if (age < ttl_) return std::move(entry->second);
  entries_.remove(key);
  return std::nullopt;
}

void ProviderProbeCache::put(std::string key, ProviderProbeResult result) {
  entries_.insert_or_assign(std::move(key), std::make_pair(clock_(), std::move(result)));
}

// May include expired entries, because get removes one only when its key is asked for.
std::size_t ProviderProbeCache::size() const {
  return entries_.size();
}

ProviderProbeResult probe_provider_models(std::string_view provider, std::string_view base_url,
                                          const std::optional<std::string>& api_key) {
  const auto start = Clock::now();
  HttpClientSettings settings;
  // The presence of a key, not its content, picks the limits. Probes without a key, such as those
  // of local servers, must fail fast when nothing is listening.
  if (api_key) {
    settings.connect_timeout = std::chrono::seconds(5);
    settings.timeout = std::chrono::seconds(25);
  } else {
    settings.connect_timeout = std::chrono::seconds(1);
    settings.timeout = std::chrono::seconds(2);
  }
  const LlmHttpClient client(settings);

  // An exact match: "ollama-cloud" is not included and is asked for "/models" with the "data" and
  // "id" layout.
  const bool ollama_server = provider == "ollama";
  base::HttpRequest request;
  request.method = "GET";
  request.url = models_url(ollama_server, base_url);
  request.max_body_bytes = kMaxModelListBytes;
  // An Ollama server gets the key only if its URL is the hosted service, so a key passed along
  // with a local address is not sent there.
  if (api_key && !api_key->empty() && (!ollama_server || is_ollama_cloud(base_url))) {
    request.headers.push_back({"Authorization", "Bearer " + *api_key});
  }

  ProviderProbeResult result;
  auto response = client.send(std::move(request));
  if (!response) {
    result.error = response.error().message;
    result.latency_ms = elapsed_ms(start);
    return result;
  }
  if (response->status < 200 || response->status > 299) {
    result.error = "HTTP " + std::to_string(response->status) + " " +
                   std::string(http_reason_phrase(response->status));
    result.latency_ms = elapsed_ms(start);
    return result;
  }
  // Set before parsing, so a server that answers 2xx with broken JSON is reported as reachable and
  // with an error.
  result.reachable = true;
  auto document = document::parse_json(response->body);
  result.latency_ms = elapsed_ms(start);
  if (!document) {
    result.error = "Invalid JSON: " + document.error().json_text();
    return result;
  }
  result.models = ollama_server ? listed_models(*document, "models", "name")
                                : listed_models(*document, "data", "id");
  return result;
}

ProviderProbeResult probe_provider_without_key(std::string_view provider,
                                               std::string_view base_url) {
  return probe_provider_models(provider, base_url, std::nullopt);
}

// Narrows the key before probing Ollama targets. A blank key, "ollama-local" or a URL outside the
// hosted service turns into no key at all, which also selects the short timeouts. Other providers
// pass through unchanged.
ProviderProbeResult probe_provider(std::string_view provider, std::string_view base_url,
                                   const std::optional<std::string>& api_key) {
  const bool ollama = text::iequals_ascii(provider, "ollama") || is_ollama_cloud_provider(provider);
  if (!ollama || !api_key) return probe_provider_models(provider, base_url, api_key);
  std::string trimmed(text::trim_white_space(*api_key));
  if (trimmed.empty() || trimmed == "ollama-local" || !is_ollama_cloud(base_url)) {
    return probe_provider_models(provider, base_url, std::nullopt);
  }
  return probe_provider_models(provider, base_url, trimmed);
}

ProviderProbeResult probe_provider_models_cached(ProviderProbeCache& cache,
                                                 std::string_view provider,
                                                 std::string_view base_url,
                                                 const std::optional<std::string>& api_key) {
  std::string key = cache_key({provider, base_url});
  if (api_key) {
    const std::string_view trimmed = text::trim_white_space(*api_key);
    // The digest separates listings made with different keys without storing the key itself in the
    // cache. A blank key shares the entry of a probe without one.
    if (!trimmed.empty()) key = cache_key({provider, base_url, sha256_hex(trimmed)});
  }
  return *cached_listing(cache, std::move(key),
                         [&] { return probe_provider(provider, base_url, api_key); });
}

std::vector<ProviderProbeResult> probe_local_providers(ProviderProbeCache& cache,
                                                       const std::vector<ProbeTarget>& targets) {
  std::vector<std::future<ProviderProbeResult>> running;
  running.reserve(targets.size());
  for (const ProbeTarget& target : targets) {
    // The tasks hold references to the cache and to elements of targets, so both must outlive
    // them; collecting every future before returning ensures this. Results follow the order of
    // targets, whichever probe finishes first.
    running.push_back(std::async(std::launch::async, [&cache, &target] {
      return probe_provider_models_cached(cache, target.provider, target.base_url, std::nullopt);
    }));
  }
  std::vector<ProviderProbeResult> results;
  results.reserve(running.size());
  for (auto& probe : running) results.push_back(probe.get());
  return results;
}

ProviderProbeResult list_openai_compat_models(std::string_view base_url, std::string_view api_key) {
  return probe_provider_models("openai-compat-models", base_url, std::string(api_key));
}

std::optional<ProviderProbeResult> list_nvidia_nim_models(
    ProviderProbeCache& cache, const std::optional<ProbeEndpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return cached_listing(cache, cache_key({"nvidia-nim-models", endpoint->base_url}), [&] {
    return list_openai_compat_models(endpoint->base_url, endpoint->api_key);
  });
}

std::optional<ProviderProbeResult> list_opencode_go_models(
    ProviderProbeCache& cache, const std::optional<ProbeEndpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  // These parts have the same layout as in probe_provider_models_cached, so both share an entry
  // for the same URL and key, provided the key has no surrounding white space.
  return cached_listing(
      cache, cache_key({"opencode-go", endpoint->base_url, sha256_hex(endpoint->api_key)}),
      [&] { return probe_provider_models("opencode-go", endpoint->base_url, endpoint->api_key); });
}

std::optional<OllamaCloudProbeTarget> ollama_cloud_probe_target(std::size_t position,
                                                                const ProviderInfo& provider,
                                                                const EnvLookup& env) {
  // Ids are compared exactly here, so "ollama_cloud" does not qualify.
  const bool hosted = (provider.id == "ollama" && is_ollama_cloud(provider.base_url)) ||
                      provider.id == "ollama-cloud";
  if (!hosted || provider.auth_status != AuthStatus::Configured) return std::nullopt;
  const std::string base_url(text::trim_white_space(provider.base_url));
  if (base_url.empty() || provider.api_key_env.empty()) return std::nullopt;
  auto key = env(provider.api_key_env);
  if (!key || text::trim_white_space(*key).empty()) return std::nullopt;
  // The key is checked for being blank but handed on untrimmed, unlike the URL.
  return OllamaCloudProbeTarget{provider.id, base_url, std::move(*key), position};
}

}  // namespace velmiros::runtime
