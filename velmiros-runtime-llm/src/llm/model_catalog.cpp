// The model catalog: built-in, custom and discovered models, looked up as users write their names.
#include "velmiros/runtime/llm/model_catalog.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/runtime/child_process/cli_programs.hpp"
#include "velmiros/runtime/llm/builtin_catalog.hpp"
#include "velmiros/runtime/llm/codex_auth.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Short names that lead to a model id; they win over the aliases of the model rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 69> kFixedAliases{{
    {"sonnet", "claude-sonnet-4-6"},
    {"claude-sonnet", "claude-sonnet-4-6"},
    {"haiku", "claude-haiku-4-5-20251001"},
    {"claude-haiku", "claude-haiku-4-5-20251001"},
    {"opus", "claude-opus-4-6"},
    {"claude-opus", "claude-opus-4-6"},
    {"gpt4", "gpt-4o"},
    {"gpt4o", "gpt-4o"},
    {"gpt4-mini", "gpt-4o-mini"},
    {"gpt5", "gpt-5.2"},
    {"gpt5-mini", "gpt-5-mini"},
    {"flash", "gemini-2.5-flash"},
    {"gemini-pro", "gemini-3.1-pro-preview"},
    {"gemini-flash", "gemini-3-flash-preview"},
    {"deepseek", "deepseek-chat"},
    {"deepseek-v3", "deepseek-chat"},
    {"deepseek-r1", "deepseek-reasoner"},
    {"llama", "llama-3.3-70b-versatile"},
    {"llama-70b", "llama-3.3-70b-versatile"},
    {"mixtral", "mixtral-8x7b-32768"},
    {"mistral", "mistral-large-latest"},
    {"codestral", "codestral-latest"},
    {"mistral-nemo", "open-mistral-nemo"},
    {"pixtral", "pixtral-large-latest"},
    {"grok", "grok-4-0709"},
    {"grok-4", "grok-4-0709"},
    {"grok-mini", "grok-2-mini"},
    {"grok3", "grok-3"},
    {"grok-fast", "grok-4-1-fast-reasoning"},
    {"sonar", "sonar-pro"},
    {"jamba", "jamba-1.5-large"},
    {"command-r", "command-r-plus"},
    {"command", "command-a"},
    {"copilot", "copilot/gpt-4o"},
    {"copilot-4o", "copilot/gpt-4o"},
    {"copilot-gpt4o", "copilot/gpt-4o"},
    {"copilot-4", "copilot/gpt-4"},
    {"copilot-gpt4", "copilot/gpt-4"},
    {"qwen", "qwen-plus"},
    {"glm", "glm-5-20250605"},
    {"ernie", "ernie-4.5-8k"},
    {"kimi", "kimi-k2"},
    {"moonshot", "moonshot-v1-128k"},
    {"minimax", "MiniMax-M2.7"},
    {"minimax-m2.7", "MiniMax-M2.7"},
    {"minimax-m2.5", "MiniMax-M2.5"},
    {"minimax-m2.5-highspeed", "MiniMax-M2.5-highspeed"},
    {"minimax-highspeed", "MiniMax-M2.5-highspeed"},
    {"minimax-m2.1", "MiniMax-M2.1"},
    {"codegeex", "codegeex-4"},
    {"codex", "codex/gpt-5.4"},
    {"codex-5.4", "codex/gpt-5.4"},
    {"codex-4.1", "codex/gpt-4.1"},
    {"codex-o4", "codex/o4-mini"},
    {"nemotron", "nvidia/llama-3.1-nemotron-70b-instruct"},
    {"venice", "venice-uncensored"},
    {"opencode-go", "kimi-k2.6"},
    {"go", "kimi-k2.6"},
    {"claude-code", "claude-code/sonnet"},
    {"claude-code-sonnet", "claude-code/sonnet"},
    {"claude-code-opus", "claude-code/opus"},
    {"claude-code-haiku", "claude-code/haiku"},
    {"qwen-code", "qwen-code/qwen3-coder"},
    {"qwen-coder", "qwen-code/qwen3-coder"},
    {"qwen-coder-plus", "qwen-code/qwen-coder-plus"},
    {"qwq", "qwen-code/qwq-32b"},
    {"openrouter/free", "openrouter/meta-llama/llama-3.1-8b-instruct:free"},
    {"free", "openrouter/meta-llama/llama-3.1-8b-instruct:free"},
    {"free-reasoning", "openrouter/deepseek/deepseek-r1:free"},
}};

// The two tiers that find_catalog_model prefers over the other rows when ids collide.
bool is_local_or_custom(const ModelCatalogEntry& entry) {
  return entry.tier == ModelTier::Local || entry.tier == ModelTier::Custom;
}

std::uint64_t count_models(const ModelCatalog& catalog, std::string_view provider) {
  return static_cast<std::uint64_t>(
      std::count_if(catalog.models.begin(), catalog.models.end(),
                    [&](const ModelCatalogEntry& m) { return m.provider == provider; }));
}

// Must follow every change to the models of a provider, because model_count is stored, not
// computed on reading. An id that no provider has changes nothing.
void recount(ModelCatalog& catalog, std::string_view provider) {
  for (ProviderInfo& p : catalog.providers) {
    if (p.id == provider) p.model_count = count_models(catalog, provider);
  }
}

// The pointer leads into the providers vector, so adding or erasing a provider can make it
// invalid. The id is compared with its case.
ProviderInfo* find_provider(ModelCatalog& catalog, std::string_view id) {
  for (ProviderInfo& p : catalog.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// An empty std::function would throw when called, so a detector that was not set counts as a
// program not found.
bool cli_found(const std::function<bool()>& detector) {
  return detector && detector();
}

}  // namespace

std::string_view auth_status_name(AuthStatus status) {
  switch (status) {
    case AuthStatus::Configured:
      return "configured";
    case AuthStatus::Missing:
      return "missing";
    case AuthStatus::NotRequired:
      return "not_required";
  }
  return "missing";
}

// The detectors are stored, not run: programs and the token are looked for when
// refresh_provider_auth_status calls them.
CredentialDetection default_credential_detection() {
  return CredentialDetection{
      .env = process_env(),
      .claude_cli_found = detect_claude_cli,
      .qwen_cli_found = detect_qwen_cli,
      .codex_auth_token = [] { return read_codex_auth_token(process_env()); },
  };
}

ModelCatalog build_model_catalog() {
  ModelCatalog catalog;
  catalog.models = builtin_models();
  // These go in before the aliases of the models because emplace keeps the key already there;
  // swapping the two loops would let a model row take over a short name. The keys must be lower
  // case, since lookups use the lowered name.
  for (const auto& [alias, id] : kFixedAliases) catalog.aliases.emplace(alias, id);
  catalog.providers = builtin_providers();
  for (const ModelCatalogEntry& model : catalog.models) {
    for (const std::string& alias : model.aliases) {
      catalog.aliases.emplace(text::unicode_lower(alias), model.id);  // an earlier key stays
    }
  }
  // Counting needs both lists filled, so it comes last.
  for (ProviderInfo& provider : catalog.providers) {
    provider.model_count = count_models(catalog, provider.id);
  }
  return catalog;
}

namespace {

// Whether unicode_lower(text) is `lowered`. Most ids and display names are ASCII, whose lower
// case is their ASCII letters lowered byte for byte, so they are compared in place, up to the
// first byte that differs; a text with a byte beyond ASCII is lowered as it always was, unless
// its ASCII start already differs (every ASCII character lowers to one ASCII character on its
// own, so that start of the lowered text is known).
bool lowers_to(std::string_view text, std::string_view lowered) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c & 0x80) != 0) return text::unicode_lower(text) == lowered;
    // The text is longer than the lowered name, and without this test the next line would read
    // past its end.
    if (i >= lowered.size()) return false;
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowered[i]) return false;
  }
  // All bytes of the text matched, but the other may go on: "GPT-4" against "gpt-4o" gets this far
  // and is still no match.
  return text.size() == lowered.size();
}

}  // namespace

// Tries ids first, then display names, then aliases. Among equal ids a local or custom row wins,
// then a row spelled exactly as asked, then the first one. So "gpt-4o" finds a custom "GPT-4O"
// ahead of the built-in "gpt-4o". The pointer leads into catalog.models and lasts only until that
// vector changes; null means no match.
const ModelCatalogEntry* find_catalog_model(const ModelCatalog& catalog, std::string_view name) {
  const std::string lower = text::unicode_lower(name);

  const ModelCatalogEntry* local_match = nullptr;
  const ModelCatalogEntry* exact_match = nullptr;
  const ModelCatalogEntry* any_match = nullptr;
  for (const ModelCatalogEntry& model : catalog.models) {
    if (!lowers_to(model.id, lower)) continue;
    const bool exact = model.id == name;
    if (is_local_or_custom(model)) {
      // Nothing ranks above an exact local or custom id, so the search can stop; the weaker
      // matches must wait, because a later row may beat them.
      if (exact) return &model;
      if (local_match == nullptr) local_match = &model;
    } else {
      if (exact && exact_match == nullptr) exact_match = &model;
      if (any_match == nullptr) any_match = &model;
    }
  }
  if (local_match != nullptr) return local_match;
  if (exact_match != nullptr) return exact_match;
  if (any_match != nullptr) return any_match;

  for (const ModelCatalogEntry& model : catalog.models) {
    if (lowers_to(model.display_name, lower)) return &model;
  }

  const auto alias = catalog.aliases.find(lower);
  if (alias == catalog.aliases.end()) return nullptr;
  for (const ModelCatalogEntry& model : catalog.models) {
    // The target of an alias is compared with its case, and an alias whose model is not in the
    // catalog gives null.
    if (model.id == alias->second) return &model;
  }
  return nullptr;
}

// Returns false only for a provider that is not in the catalog. A built-in one gets its own URL
// back; another is kept with an empty URL while models still refer to it, and is removed
// otherwise.
bool reset_provider_url(ModelCatalog& catalog, std::string_view provider) {
  auto it = std::find_if(catalog.providers.begin(), catalog.providers.end(),
                         [&](const ProviderInfo& p) { return p.id == provider; });
  if (it == catalog.providers.end()) return false;
  for (const ProviderInfo& builtin : builtin_providers()) {
    if (builtin.id == provider) {
      it->base_url = builtin.base_url;
      return true;
    }
  }
  if (count_models(catalog, provider) > 0) {
    it->base_url.clear();
    return true;
  }
  // This ends the use of the iterator and of pointers to the providers behind it.
  catalog.providers.erase(it);
  return true;
}

// Works out the standing of each provider anew and overwrites what was there, including a standing
// that apply_provider_url_overrides had raised.
void refresh_provider_auth_status(ModelCatalog& catalog, const CredentialDetection& detection) {
  // A provider without a variable name counts as not set, and the environment is not asked.
  auto is_set = [&](std::string_view name) { return !name.empty() && detection.env(name); };
  for (ProviderInfo& p : catalog.providers) {
    bool configured = false;
    if (p.id == "ollama") {
      p.auth_status = AuthStatus::NotRequired;
      continue;
    }
    // For these two the installed program stands for the credential, so they are settled before
    // key_required is looked at.
    if (p.id == "qwen-code" || p.id == "claude-code") {
      configured =
          cli_found(p.id == "qwen-code" ? detection.qwen_cli_found : detection.claude_cli_found);
      p.auth_status = configured ? AuthStatus::Configured : AuthStatus::Missing;
      continue;
    }
    if (!p.key_required) {
      p.auth_status = AuthStatus::NotRequired;
      continue;
    }
    configured = is_set(p.api_key_env);
    // The further sources are asked only while nothing was found, so the codex token is not read
    // when one of its variables is set.
    if (!configured && p.id == "gemini") configured = is_set("GOOGLE_API_KEY");
    if (!configured && p.id == "codex") {
      configured = is_set("OPENAI_API_KEY") ||
                   (detection.codex_auth_token && detection.codex_auth_token().has_value());
    }
    p.auth_status = configured ? AuthStatus::Configured : AuthStatus::Missing;
  }
}

// A known provider gets only the new URL and keeps its standing. An unknown one is added with a
// variable name made from its id: "my-host" gives MY_HOST_API_KEY.
bool set_provider_url(ModelCatalog& catalog, std::string_view provider, std::string_view base_url,
                      const CredentialDetection& detection) {
  if (ProviderInfo* existing = find_provider(catalog, provider)) {
    existing->base_url = std::string(base_url);
    return true;
  }
  std::string key_env = text::ascii_upper(provider);
  std::replace(key_env.begin(), key_env.end(), '-', '_');
  catalog.providers.push_back(ProviderInfo{
      .id = std::string(provider),
      .display_name = std::string(provider),
      .api_key_env = key_env + "_API_KEY",
      .base_url = std::string(base_url),
      .model_count = 0,
      .key_required = true,
      .auth_status = AuthStatus::Missing,
  });
  // The new row starts as Missing and gets its real standing here, together with all the others.
  refresh_provider_auth_status(catalog, detection);
  return true;
}

void apply_provider_url_overrides(ModelCatalog& catalog,
                                  const std::map<std::string, std::string>& provider_urls,
                                  const CredentialDetection& detection) {
  for (const auto& [provider, url] : provider_urls)
    set_provider_url(catalog, provider, url, detection);
  // Only once every endpoint is in: adding an unknown provider detects every provider's
  // credentials again, which would undo an earlier entry's standing.
  for (const auto& [provider, url] : provider_urls) {
    // Only Missing is raised, so NotRequired stays as it is. An endpoint set by the user thereby
    // makes the provider's models appear in available_models even when no key was found.
    if (ProviderInfo* p = find_provider(catalog, provider);
        p != nullptr && p->auth_status == AuthStatus::Missing) {
      p->auth_status = AuthStatus::Configured;
    }
  }
}

// Adds the entry unless the same id under the same provider is there in any letter case; then it
// returns false and leaves the existing row as it was. The same id under another provider is
// accepted.
bool upsert_custom_model(ModelCatalog& catalog, ModelCatalogEntry entry) {
  const std::string id = text::unicode_lower(entry.id);
  const std::string provider = text::unicode_lower(entry.provider);
  for (const ModelCatalogEntry& model : catalog.models) {
    if (text::unicode_lower(model.id) == id && text::unicode_lower(model.provider) == provider)
      return false;
  }
  // Whatever tier came in is replaced, because saving and removing recognise custom models by this
  // tier.
  entry.tier = ModelTier::Custom;
  // Copied first, since the entry is moved away before the recount needs the name.
  const std::string provider_id = entry.provider;
  catalog.models.push_back(std::move(entry));
  recount(catalog, provider_id);
  return true;
}

// Removes every custom row with this id, under whichever provider and in any letter case; rows of
// other tiers stay even if the id matches. Returns false when nothing was removed.
bool remove_custom_model(ModelCatalog& catalog, std::string_view id) {
  const std::string lower = text::unicode_lower(id);
  // The providers that lose an entry are counted again: a stale count listed models gone.
  std::vector<std::string> losing;
  const auto removed = std::erase_if(catalog.models, [&](const ModelCatalogEntry& m) {
    if (m.tier != ModelTier::Custom || text::unicode_lower(m.id) != lower) return false;
    losing.push_back(m.provider);
    return true;
  });
  // Runs after the erasure so that the rows are gone when counted. A provider listed twice is
  // counted twice with the same result.
  for (const auto& provider : losing) recount(catalog, provider);
  return removed > 0;
}

// A model is left out when its provider is Missing or is not in the catalog at all. The pointers
// lead into catalog.models and become invalid when it changes.
std::vector<const ModelCatalogEntry*> available_models(const ModelCatalog& catalog) {
  std::vector<const ModelCatalogEntry*> out;
  for (const ModelCatalogEntry& model : catalog.models) {
    const bool usable =
        std::any_of(catalog.providers.begin(), catalog.providers.end(), [&](const ProviderInfo& p) {
          return p.id == model.provider && p.auth_status != AuthStatus::Missing;
        });
    if (usable) out.push_back(&model);
  }
  return out;
}

void merge_discovered_models(ModelCatalog& catalog, std::string_view provider,
                             const std::vector<std::string>& names, ModelTier tier) {
  bool added = false;
  for (const std::string& name : names) {
    const std::string lower = text::unicode_lower(name);
    // Rows added in earlier rounds are searched too, so a name repeated in the list, even in
    // another letter case, is added once.
    const bool known =
        std::any_of(catalog.models.begin(), catalog.models.end(), [&](const ModelCatalogEntry& m) {
          return m.provider == provider && text::unicode_lower(m.id) == lower;
        });
    if (known) continue;
    // Only names are known at this point, so each new row gets the same assumed limits and
    // abilities and a cost of 0.
    catalog.models.push_back(ModelCatalogEntry{
        .id = name,
        .display_name = name + " (" + std::string(provider) + ")",
        .provider = std::string(provider),
        .tier = tier,
        .context_window = 131072,
        .max_output_tokens = 16384,
        .input_cost_per_m = 0,
        .output_cost_per_m = 0,
        .supports_tools = true,
        .supports_vision = false,
        .supports_streaming = true,
    });
    added = true;
  }
  if (added) recount(catalog, provider);
}

void load_custom_models(ModelCatalog& catalog, const std::filesystem::path& path) {
  // A file that is missing, cannot be read or is refused by the bounded reader (a pipe, a
  // device, one past the size limit) adds no model, and nothing is said of it.
  auto text = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!text) return;
  auto entries = types::read_model_catalog_entries(*text);
  // Text that cannot be read as entries adds no model either.
  if (!entries) return;
  // Going through upsert_custom_model skips entries that repeat a row already present, so the
  // built-in models should be in the catalog first.
  for (ModelCatalogEntry& entry : *entries) upsert_custom_model(catalog, std::move(entry));
}

std::expected<void, ProviderSetupError> save_custom_models(const ModelCatalog& catalog,
                                                           const std::filesystem::path& path) {
  std::vector<ModelCatalogEntry> custom;
  for (const ModelCatalogEntry& model : catalog.models) {
    // Only the Custom tier is written, so models merged under another tier are not kept in this
    // file.
    if (model.tier == ModelTier::Custom) custom.push_back(model);
  }
  const std::string text = types::write_model_catalog_entries(custom);
  // The list replaces the whole file in one atomic write, so a failed write should not leave half
  // a list for load_custom_models.
  if (auto written = base::write_file_atomic(path, text); !written) {
    return std::unexpected(
        ProviderSetupError::of(ProviderSetupErrorKind::Io,
                               "Failed to write custom models file: " + written.error().text()));
  }
  return {};
}

}  // namespace velmiros::runtime
