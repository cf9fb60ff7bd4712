// The boot's choice of the embedding driver, in its fixed order, with a log line for each try.
#include "velmiros/kernel/kernel/embedding_choice.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/provider_address.hpp"
#include "velmiros/runtime/llm/llm_client_settings.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// The logger is built on the first call and shared by the log helpers below; initialization of a
// function-local static is thread-safe.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// The generic default of `embedding_model`: it stands for each provider's own default.
constexpr std::string_view kGenericModel = "all-MiniLM-L6-v2";

// Pairs of key variable and provider name, in order of priority: the first one that is present,
// not skipped and yields a driver wins. With both OPENAI_API_KEY and GROQ_API_KEY set, openai is
// tried first and groq only if openai is skipped or fails.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCloudProviders{{
    {"OPENAI_API_KEY", "openai"},
    {"GROQ_API_KEY", "groq"},
    {"MISTRAL_API_KEY", "mistral"},
    {"TOGETHER_API_KEY", "together"},
    {"FIREWORKS_API_KEY", "fireworks"},
    {"COHERE_API_KEY", "cohere"},
}};
// Tried in this order after the cloud list, without a key variable.
constexpr std::array<std::string_view, 3> kLocalProviders{"ollama", "vllm", "lmstudio"};

// The variables named here repeat those of kCloudProviders, so a provider added there has to be
// added to this text too.
constexpr std::string_view kNoProvider =
    "No embedding provider available. Memory recall will use text search only. Configure "
    "[memory] embedding_provider in config.toml or set an API key (OPENAI_API_KEY, "
    "GROQ_API_KEY, MISTRAL_API_KEY, TOGETHER_API_KEY, FIREWORKS_API_KEY, COHERE_API_KEY).";

void log_configured(std::string_view provider, std::string_view model) {
  logger().info("Embedding driver configured from memory config",
                {{"provider", provider}, {"model", model}});
}
void log_configured_failed(std::string_view provider, const runtime::EmbeddingError& error) {
  logger().warn("Embedding driver init failed \u2014 falling back to text search",
                {{"provider", provider}, {"error", error.text()}});
}
void log_detected(std::string_view variable, std::string_view provider, std::string_view model) {
  logger().info("Embedding driver auto-detected via " + std::string(variable),
                {{"provider", provider}, {"model", model}});
}
void log_detect_failed(std::string_view provider, const runtime::EmbeddingError& error) {
  logger().warn("Embedding auto-detect failed for " + std::string(provider),
                {{"provider", provider}, {"error", error.text()}});
}
void log_detect_skipped(std::string_view variable, std::string_view provider) {
  logger().info("Embedding auto-detect via " + std::string(variable) +
                    " skipped: the default model is local and no address is configured for " +
                    std::string(provider),
                {{"provider", provider}});
}
void log_local(std::string_view provider, std::string_view model) {
  logger().info("Embedding driver auto-detected: " + std::string(provider) + " (local)",
                {{"provider", provider}, {"model", model}});
}
void log_local_missing(std::string_view provider, const runtime::EmbeddingError& error) {
  logger().debug("Local embedding provider " + std::string(provider) + " not available",
                 {{"provider", provider}, {"error", error.text()}});
}

// Holds what stays the same from one try to the next, so that a try needs only a provider and the
// name of its key variable. The config and the lookup are kept by reference and must outlive the
// object; the HTTP client is handed to each driver made.
class Attempts {
 public:
  Attempts(const types::KernelConfig& config, const runtime::EnvLookup& env,
           runtime::SharedHttpClient client)
      : config_(config), env_(env), client_(std::move(client)) {}

  // Only the generic name is replaced: with it groq gets "nomic-embed-text" and mistral
  // "mistral-embed". Any other configured name goes unchanged to whichever provider is tried, so
  // it has to be one that provider knows.
  std::string model_for(std::string_view provider) const {
    const auto& configured = config_.memory.embedding_model;
    if (configured == kGenericModel) return std::string(default_embedding_model(provider));
    return configured;
  }

  // The provider's driver, or why it could not be made.
  std::expected<std::shared_ptr<const runtime::EmbeddingDriver>, runtime::EmbeddingError> make(
      std::string_view provider, std::string_view key_variable) const {
    // The key travels as the name of its variable, not as its value; the lookup is passed along
    // with it.
    auto driver = runtime::create_embedding_driver(provider, model_for(provider), key_variable,
                                                   configured_provider_address(config_, provider),
                                                   client_, env_);
    if (!driver) return std::unexpected(std::move(driver.error()));
    return std::shared_ptr<const runtime::EmbeddingDriver>(std::move(*driver));
  }

  // A value that is not valid UTF-8 counts as absent, so its provider is passed over without a log
  // line.
  bool variable_present(std::string_view name) const {
    auto value = env_(name);
    return value && text::is_valid_utf8(*value);
  }

 private:
  const types::KernelConfig& config_;
  const runtime::EnvLookup& env_;
  runtime::SharedHttpClient client_;
};

}  // namespace

// Names are compared exactly, case included. "openai" has no line of its own: it gets the final
// default, as does any unknown name.
std::string_view default_embedding_model(std::string_view provider) {
  if (provider == "groq") return "nomic-embed-text";
  if (provider == "mistral") return "mistral-embed";
  if (provider == "together") return "togethercomputer/m2-bert-80M-8k-retrieval";
  if (provider == "fireworks") return "nomic-ai/nomic-embed-text-v1.5";
  if (provider == "cohere") return "embed-english-v3.0";
  if (provider == "ollama" || provider == "vllm" || provider == "lmstudio" ||
      provider == "ollama-cloud" || provider == "ollama_cloud") {
    return "nomic-embed-text";
  }
  return "text-embedding-3-small";
}

// Returns the first driver that can be made, or null when there is none, which leaves memory
// recall with text search. A configured provider settles the matter alone; otherwise the cloud
// list is walked before the local one.
std::shared_ptr<const runtime::EmbeddingDriver> choose_embedding_driver(
    const types::KernelConfig& config, const runtime::EnvLookup& env) {
  // Building the client keeps settings only and does not fail.
  auto client = runtime::build_llm_http_client(config.llm);
  // After this block the client always holds a value, which the dereference below relies on.
  if (!client) {
    logger().warn(
        "Embedding: build_llm_http_client failed, using a client with default settings instead",
        {{"error", client.error().text()}});
    client = std::make_shared<const runtime::LlmHttpClient>();
  }
  const Attempts attempts(config, env, *client);

  // Both outcomes return from here: a configured provider that fails is not replaced by a detected
  // one.
  if (const auto& provider = config.memory.embedding_provider) {
    auto driver = attempts.make(*provider, config.memory.embedding_api_key_env.value_or(""));
    if (!driver) {
      log_configured_failed(*provider, driver.error());
      return nullptr;
    }
    log_configured(*provider, attempts.model_for(*provider));
    return *driver;
  }
  // A key in the environment does not say that the user wants memory text sent to that
  // provider's public service while the model they chose runs locally.
  const bool local_model = default_model_is_local(config);
  for (const auto& [variable, provider] : kCloudProviders) {
    if (!attempts.variable_present(variable)) continue;
    // With a local default model, a set GROQ_API_KEY is not enough: groq is tried only if the
    // configuration also gives an address for it.
    if (local_model && !configured_provider_address(config, provider)) {
      log_detect_skipped(variable, provider);
      continue;
    }
    auto driver = attempts.make(provider, variable);
    if (driver) {
      log_detected(variable, provider, attempts.model_for(provider));
      return *driver;
    }
    // A failure here only moves on to the next provider, unlike one of the configured provider.
    log_detect_failed(provider, driver.error());
  }
  // Reached when no cloud provider gave a driver; whether the default model is local plays no part
  // here.
  for (const auto provider : kLocalProviders) {
    auto driver = attempts.make(provider, "");
    if (driver) {
      log_local(provider, attempts.model_for(provider));
      return *driver;
    }
    log_local_missing(provider, driver.error());
  }
  logger().warn(kNoProvider);
  return nullptr;
}

}  // namespace velmiros::kernel
