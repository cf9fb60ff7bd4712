// Provider inference from model names and the catalog lookup by provider.
#include "velmiros/kernel/agents/agent_model.hpp"

#include <algorithm>
#include <array>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Works out what a driver needs from plain names: the provider a model name implies, the catalog
// entry it refers to, and the environment variable that holds the key. The lookups go from the
// most exact match to the loosest and stop at the first that answers, so the order of the tests is
// part of the result. Catalog and configuration are passed in, and the key functions yield the
// variable's name while its value is read elsewhere.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// A configured variable name is honoured only when it names a provider key: one the drivers
// know, or one of the form NAME_API_KEY. Any other variable (a database password, a cloud
// secret) would be read and sent to the provider as its key.
bool names_provider_key(std::string_view name) {
  if (runtime::is_provider_key_variable(name)) return true;
  constexpr std::string_view kSuffix = "_API_KEY";
  // The suffix alone names no provider, so _API_KEY is refused while GROQ_API_KEY passes;
  // my_API_KEY then fails on its lower-case letters.
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool honoured_key_name(std::string_view provider, const std::string& name) {
  if (names_provider_key(name)) return true;
  logger().warn("Configured API key variable is not a provider key variable; ignored",
                {{"provider", provider}, {"variable", name}});
  return false;
}

constexpr std::array<std::string_view, 38> kKnownProviders = {"xai",
                                                              "zai",
                                                              "groq",
                                                              "ai21",
                                                              "qwen",
                                                              "kimi",
                                                              "codex",
                                                              "zhipu",
                                                              "gemini",
                                                              "openai",
                                                              "cohere",
                                                              "ollama",
                                                              "doubao",
                                                              "minimax",
                                                              "mistral",
                                                              "copilot",
                                                              "deepseek",
                                                              "together",
                                                              "cerebras",
                                                              "moonshot",
                                                              "anthropic",
                                                              "fireworks",
                                                              "sambanova",
                                                              "replicate",
                                                              "dashscope",
                                                              "perplexity",
                                                              "openrouter",
                                                              "volcengine",
                                                              "huggingface",
                                                              "claude-code",
                                                              "ollama-cloud",
                                                              "ollama_cloud",
                                                              "github-copilot",
                                                              "",
                                                              "",
                                                              "",
                                                              "",
                                                              ""};

// A rule without a provider marks a family that several providers serve: the name is recognised,
// but no provider is inferred from it.
struct FamilyRule {
  std::string_view prefix;
  std::optional<std::string_view> provider;
};
// Tried from the top on the lower-cased name, and the first match wins; a new prefix that extends
// an existing one must stand above it.
const FamilyRule kFamilyRules[] = {
    {"minimax", "minimax"},  {"gemini", "gemini"},     {"claude", "anthropic"},
    {"gpt", "openai"},       {"o1", "openai"},         {"o3", "openai"},
    {"o4", "openai"},        {"llama", std::nullopt},  {"mixtral", std::nullopt},
    {"qwen", std::nullopt},  {"grok", "xai"},          {"deepseek", "deepseek"},
    {"mistral", "mistral"},  {"codestral", "mistral"}, {"pixtral", "mistral"},
    {"command", "cohere"},   {"embed-", "cohere"},     {"jamba", "ai21"},
    {"sonar", "perplexity"}, {"glm", "zhipu"},         {"ernie", "qianfan"},
    {"abab", "minimax"},     {"moonshot", "moonshot"}, {"kimi", "moonshot"},
};

bool known_provider(std::string_view name) {
  return !name.empty() && std::ranges::find(kKnownProviders, name) != kKnownProviders.end();
}

}  // namespace

// Reads a provider out of a model name, or none. groq:llama3 gives groq by its prefix, claude-x
// gives anthropic by its family, and llama3 alone gives none. An unknown prefix such as foo/bar
// falls through to the family rules, which test the whole name, prefix included.
std::optional<std::string> provider_from_model_name(std::string_view model) {
  const std::string lower = text::unicode_lower(model);
  auto sep = lower.find('/');
  // The colon counts as the separator if there is no slash at all, so in a:b/c the head is a:b.
  if (sep == std::string::npos) sep = lower.find(':');
  if (sep != std::string::npos) {
    const std::string head = lower.substr(0, sep);
    // Two slashes are read as provider/vendor/model, so the head is taken even when
    // kKnownProviders lacks it: acme/meta/llama gives acme.
    if (std::ranges::count(lower, '/') >= 2) return head;
    if (known_provider(head)) return head == "kimi" ? std::string("moonshot") : head;
  }
  for (const auto& rule : kFamilyRules) {
    if (lower.starts_with(rule.prefix)) {
      if (!rule.provider) return std::nullopt;
      return std::string(*rule.provider);
    }
  }
  return std::nullopt;
}

// Looks among one provider's entries first: exact id, id without regard to case, display name,
// then alias. If none fits, the catalog-wide lookup answers, so the result can belong to another
// provider, or be null. The pointer leads into the catalog passed in and is good for as long as
// that catalog stays unchanged.
const runtime::ModelCatalogEntry* find_catalog_model_for_provider(
    const runtime::ModelCatalog& catalog, std::string_view model, std::string_view provider) {
  const std::string lower = text::unicode_lower(model);
  const runtime::ModelCatalogEntry* folded = nullptr;
  for (const auto& entry : catalog.models) {
    if (entry.provider != provider) continue;
    if (entry.id == model) return &entry;
    // Kept rather than returned, since an entry further on may match exactly; the first match by
    // case folding stands.
    if (!folded && text::unicode_lower(entry.id) == lower) folded = &entry;
  }
  if (folded) return folded;
  for (const auto& entry : catalog.models) {
    if (entry.provider == provider && text::unicode_lower(entry.display_name) == lower) {
      return &entry;
    }
  }
  if (auto alias = catalog.aliases.find(lower); alias != catalog.aliases.end()) {
    for (const auto& entry : catalog.models) {
      if (entry.provider == provider && entry.id == alias->second) return &entry;
    }
  }
  return runtime::find_catalog_model(catalog, model);
}

// Removes one leading provider name and its separator: openrouter/meta/llama for openrouter
// becomes meta/llama. The comparison is case-sensitive, and a name without the prefix comes back
// unchanged.
std::string strip_provider_prefix(std::string_view model, std::string_view provider) {
  if (provider.empty()) return std::string(model);
  for (char sep : {'/', ':'}) {
    std::string prefix = std::string(provider) + sep;
    if (model.starts_with(prefix)) return std::string(model.substr(prefix.size()));
  }
  return std::string(model);
}

// Picks the variable name from provider_api_keys, then from the provider's auth profiles, then by
// convention. A configured name that honoured_key_name refuses is logged and the search goes on to
// the next source.
std::string api_key_env_for_provider(const types::KernelConfig& config, std::string_view provider) {
  if (auto it = config.provider_api_keys.find(std::string(provider));
      it != config.provider_api_keys.end() && honoured_key_name(provider, it->second)) {
    return it->second;
  }
  if (auto it = config.auth_profiles.find(std::string(provider));
      it != config.auth_profiles.end() && !it->second.empty()) {
    const auto* best = &it->second.front();
    for (const auto& profile : it->second) {
      // The lowest number wins, and among equals the profile listed first, because the comparison
      // is strict.
      if (profile.priority < best->priority) best = &profile;
    }
    // The best profile alone is tested; if its variable is refused, the others are not tried.
    if (honoured_key_name(provider, best->api_key_env)) return best->api_key_env;
  }
  // github-copilot becomes GITHUB_COPILOT_API_KEY.
  std::string name = text::unicode_upper(provider);
  std::ranges::replace(name, '-', '_');
  return name + "_API_KEY";
}

std::vector<std::string> validate_routing_models(const types::ModelRoutingConfig& routing,
                                                 const runtime::ModelCatalog& catalog) {
  std::vector<std::string> warnings;
  // A model missing from the catalog yields a warning and no error, and one used for two tiers is
  // reported twice.
  for (const auto* model : {&routing.simple_model, &routing.medium_model, &routing.complex_model}) {
    if (!runtime::find_catalog_model(catalog, *model)) {
      warnings.push_back("Model '" + *model + "' not found in catalog");
    }
  }
  return warnings;
}

}  // namespace velmiros::kernel
