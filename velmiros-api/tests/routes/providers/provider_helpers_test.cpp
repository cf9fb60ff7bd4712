// Provider and model helpers over small catalogs and tables of names, URLs and config texts.
#include "velmiros/api/routes/providers/provider_helpers.hpp"

#include <gtest/gtest.h>

#include "velmiros/api/routes/providers/provider_routes.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"

namespace velmiros::api {
namespace {

using runtime::AuthStatus;
using runtime::ModelTier;

// Locality is judged from two sides here: by provider name, and by the host of a provider URL. The
// checks are separate functions, so each gets its own table.
TEST(ProviderHelpers, LocalProvidersByNameAndUrl) {
  struct Name {
    std::string name;
    bool local;
  };
  // Case is folded, so "Ollama" and "LMStudio" match. Both spellings of the cloud variant, with a
  // dash or an underscore, stay non-local. The name " ollama" is refused, so a leading space is
  // not trimmed away before the match.
  for (const auto& c :
       {Name{"Ollama", true}, Name{"LMStudio", true}, Name{"vllm", true},
        Name{"OLLAMA-CLOUD", false}, Name{"ollama_cloud", false}, Name{" ollama-cloud ", false},
        Name{" ollama", false}, Name{"openai", false}}) {
    EXPECT_EQ(is_local_provider_name(c.name), c.local) << c.name;
  }
  // Case and the underscore make no difference to the match, while the shorter "opencode" is a
  // different provider.
  EXPECT_TRUE(is_opencode_go_provider("OpenCode_Go"));
  EXPECT_FALSE(is_opencode_go_provider("opencode"));

  struct Url {
    std::string url;
    bool local;
  };
  for (const auto& c : {Url{"", true}, Url{"/", true}, Url{"http://localhost:11434/v1", true},
                        Url{"http://127.0.0.1:8000", true}, Url{"http://192.168.1.20", true},
                        Url{"http://172.20.0.5:1234", true}, Url{"http://172.32.0.5", false},
                        Url{"http://ollama:11434", true}, Url{"https://api.openai.com/v1", false},
                        Url{"http://[::1]:8080/v1", true}, Url{"http://[fe80::1]/", true},
                        Url{"http://printer.local", true}}) {
    EXPECT_EQ(runtime::is_local_provider_url(c.url), c.local) << c.url;
  }
}

TEST(ProviderHelpers, CatalogLookupsRemovalAndTheModelFilter) {
  runtime::ModelCatalog catalog;
  // No record is made for "Orphan", which a model below names, so the filter also meets a model
  // without a provider record.
  catalog.providers = {{.id = "groq", .model_count = 2, .auth_status = AuthStatus::Missing},
                       {.id = "ollama", .model_count = 1, .auth_status = AuthStatus::NotRequired}};
  catalog.models = {{.id = "a", .provider = "groq", .tier = ModelTier::Fast},
                    {.id = "b", .provider = "ollama", .tier = ModelTier::Local},
                    {.id = "c", .provider = "groq", .tier = ModelTier::Custom},
                    {.id = "d", .provider = "Orphan", .tier = ModelTier::Smart}};
  // The result points into the catalog's own vector rather than at a copy, so a change that
  // reallocates the vector would leave it dangling. The id must match in case.
  EXPECT_EQ(find_catalog_provider(catalog, "ollama"), &catalog.providers[1]);
  EXPECT_EQ(find_catalog_provider(catalog, "Ollama"), nullptr);

  struct Filter {
    std::optional<std::string> provider, tier;
    bool available;
    std::string kept;
  };
  // Each row lists the ids that survive, joined in catalog order. With the availability switch on,
  // "a" and "c" drop out because groq's key is Missing, while "b" stays because ollama needs none.
  const Filter filters[] = {
      {std::nullopt, std::nullopt, false, "abcd"},
      {"groq", std::nullopt, false, "ac"},
      {"orphan", std::nullopt, false, "d"},  // the entry's provider is lower-cased
      {std::nullopt, "local", false, "b"},
      {std::nullopt, std::nullopt, true, "bd"},  // no record: passes
      {"groq", "custom", false, "c"},
  };
  for (const auto& f : filters) {
    std::string kept;
    for (const auto& model : catalog.models) {
      if (model_matches_filter(model, f.provider, f.tier, f.available, catalog)) kept += model.id;
    }
    EXPECT_EQ(kept, f.kept) << f.provider.value_or("-") << " " << f.tier.value_or("-");
  }

  // Removal returns the number of models erased and resets the provider's own count, but keeps the
  // provider record. The remaining models are "b" and "d", still in order.
  EXPECT_EQ(remove_provider_models(catalog, "groq"), 2u);
  EXPECT_EQ(catalog.providers[0].model_count, 0u);
  ASSERT_EQ(catalog.models.size(), 2u);
  EXPECT_EQ(catalog.models[0].id, "b");
  EXPECT_EQ(remove_provider_models(catalog, "GROQ"), 0u);

  EXPECT_EQ(model_tier_name(ModelTier::Frontier), "frontier");
  EXPECT_EQ(model_tier_name(ModelTier::Custom), "custom");
  EXPECT_EQ(runtime::auth_status_name(AuthStatus::NotRequired), "not_required");
}

TEST(ProviderHelpers, TheModelThatStandsForAProvider) {
  runtime::ModelCatalog catalog;
  // The preferred openrouter model is placed after another openrouter model, so picking it proves
  // that a known id beats catalog order there.
  catalog.models = {{.id = "groq/slow", .provider = "groq", .tier = ModelTier::Smart},
                    {.id = "groq/fast", .provider = "groq", .tier = ModelTier::Balanced},
                    {.id = "openrouter/other", .provider = "openrouter"},
                    {.id = "or/nvidia/nemotron-3-super-120b-a12b:free", .provider = "openrouter"},
                    {.id = "veskcode/other", .provider = "veskcode"}};
  catalog.aliases = {{"mistral", "groq/slow"}};
  struct Case {
    std::string provider;
    std::optional<std::string> model;
  };
  for (const auto& c : {Case{"groq", "groq/slow"},     // the first in catalog order
                        Case{"mistral", "groq/slow"},  // an alias wins
                        Case{"openrouter", "or/nvidia/nemotron-3-super-120b-a12b:free"},
                        Case{"veskcode", std::nullopt},  // no fall back to another model
                        Case{"nobody", std::nullopt}}) {
    EXPECT_EQ(default_model_for_provider(catalog, c.provider), c.model) << c.provider;
  }
  // The new entry comes after "veskcode/other" and is still the one chosen, so this provider is
  // resolved by id, not by position.
  catalog.models.push_back({.id = "veskcode/veskcode", .provider = "veskcode"});
  EXPECT_EQ(default_model_for_provider(catalog, "veskcode"), "veskcode/veskcode");
}

TEST(ProviderHelpers, RemovingATableFromConfigText) {
  struct Case {
    std::string text, kept;
  };
  // Lines are rejoined with "\n", so CRLF endings vanish and a missing last newline is added,
  // while empty text stays empty. Notes and blank lines under the header go with the table, up to
  // the next header, whose indentation is kept. Spaces around the header are tolerated, but spaces
  // inside the brackets or doubled brackets make it a different header.
  const Case cases[] = {
      {"", ""},
      {"a = 1\r\nb = 2", "a = 1\nb = 2\n"},
      {"x = 1\n[default_model]\nprovider = \"groq\"\n# note\n\n  [other]\ny = 2\n",
       "x = 1\n  [other]\ny = 2\n"},
      // Every occurrence goes; a dotted sub-table ends the skipping and stays.
      {"[default_model]\na = 1\n[default_model.extra]\nb = 2\n [default_model] \nc = 3\n",
       "[default_model.extra]\nb = 2\n"},
      {"[ default_model ]\na = 1\n", "[ default_model ]\na = 1\n"},
      {"[[default_model]]\na = 1\n", "[[default_model]]\na = 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_toml_table(c.text, "default_model"), c.kept) << c.text;
  }
}

}  // namespace
}  // namespace velmiros::api
