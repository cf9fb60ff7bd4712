// The model catalogue in a temporary folder: built-in tables, aliases, lookups, custom models and
// their file, provider URLs, and the providers' auth status.
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/base/files/read_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/llm/builtin_catalog.hpp"
#include "velmiros/runtime/llm/codex_auth.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Builds the model catalogue from its built-in tables and checks the ways it is read and changed:
// look-up by name, custom models and their file, provider URLs, credentials and discovered models.
// Tests that change a catalogue build their own, so no change reaches another test. Those that
// need files work in a TempDir, a fresh folder that is removed with its contents at the end of the
// scope. Credentials come from an environment passed in as a value, so the expected status follows
// from the test's own variables. The fixed counts, such as 220 built-in models, have to change
// together with the tables.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("velmiros-catalog-" + std::to_string(::getpid()) + "-" +
            std::to_string(base::now_unix_millis()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // The process id keeps parallel runs apart, and this count keeps apart two folders made in the
  // same millisecond by one process. Being a static inside a function, it needs no definition
  // outside the type.
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Replaces a file of the same name, so a test can write one name again and again. The stream is
  // a temporary that closes at the end of the statement, so the text is on its way to the file
  // before the next line reads it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// Gives a reference into the catalogue's own list, so it shows later changes to that entry, but
// adding or removing a provider can make it invalid. An unknown id throws, which fails the test at
// once instead of comparing against an empty entry.
const ProviderInfo& provider(const ModelCatalog& catalog, std::string_view id) {
  for (const auto& p : catalog.providers) {
    if (p.id == id) return p;
  }
  throw std::runtime_error("no provider " + std::string(id));
}

// The tier is Fast on purpose: upsert_custom_model has to turn it into Custom whatever the caller
// put there. Fields not named here keep their defaults.
ModelCatalogEntry custom(std::string id, std::string provider_id) {
  return ModelCatalogEntry{.id = std::move(id),
                           .display_name = "Custom",
                           .provider = provider_id,
                           .tier = ModelTier::Fast,
                           .context_window = 1000};
}

TEST(BuiltinTables, ShapeOfTheModelTableAndProviderList) {
  const auto models = builtin_models();
  ASSERT_EQ(models.size(), 220u);
  // A capacity equal to the size means the table holds no spare room, so a change in the number of
  // models must keep the two in step.
  EXPECT_EQ(models.capacity(), 220u);
  // The first and last entry pin the order of the table, which counts in a look-up because the
  // first of several equal matches wins.
  EXPECT_EQ(models.front().id, "claude-opus-4-6");
  EXPECT_EQ(models.back().id, "deepseek-v4-flash");
  EXPECT_EQ(models, builtin_models());

  const auto providers = builtin_providers();
  ASSERT_EQ(providers.size(), 45u);
  // Sets drop duplicates, so 45 entries in each show that no two providers share an id or a
  // display name.
  std::set<std::string> ids, names;
  for (const auto& p : providers) {
    ids.insert(p.id);
    names.insert(p.display_name);
  }
  EXPECT_EQ(ids.size(), 45u);
  EXPECT_EQ(names.size(), 45u);
  // A model whose provider is not in the list would be counted under none, and the sum of the
  // counts would fall short of 220.
  for (const auto& m : models) EXPECT_TRUE(ids.contains(m.provider)) << m.id;

  std::size_t aliases = 0, not_required = 0;
  // Rules for the numbers in the table: a model can't put out more tokens than its context holds,
  // and output costs at least as much as input.
  for (const auto& m : models) {
    aliases += m.aliases.size();
    EXPECT_LE(m.max_output_tokens, m.context_window) << m.id;
    EXPECT_GE(m.output_cost_per_m, m.input_cost_per_m) << m.id;
    EXPECT_TRUE(m.supports_streaming);
  }
  // The comparison adds 0 or 1, so this counts the providers that need no key.
  for (const auto& p : providers) not_required += p.auth_status == AuthStatus::NotRequired;
  EXPECT_EQ(aliases, 91u);
  EXPECT_EQ(not_required, 7u);
}

TEST(BuildModelCatalog, AliasesAndCounts) {
  const ModelCatalog catalog = build_model_catalog();
  // The models list 91 aliases of their own, so at least 14 of these 105 come from elsewhere.
  EXPECT_EQ(catalog.aliases.size(), 105u);
  EXPECT_EQ(catalog.aliases.at("qwen-coder"), "qwen-code/qwen3-coder");
  EXPECT_EQ(catalog.aliases.at("glm"), "glm-5-20250605");
  // The counts add up to the number of models, so no model is left out or counted twice.
  std::uint64_t total = 0;
  for (const auto& p : catalog.providers) total += p.model_count;
  EXPECT_EQ(total, 220u);
  // A provider without built-in models stays in the list with a count of 0.
  for (std::string_view id : {"lemonade", "zai", "volcengine_coding"}) {
    EXPECT_EQ(provider(catalog, id).model_count, 0u) << id;
  }
  EXPECT_EQ(provider(catalog, "openrouter").model_count, 23u);
  EXPECT_EQ(provider(catalog, "opencode-go").model_count, 12u);
}

TEST(FindCatalogModel, LookupRules) {
  const ModelCatalog catalog = build_model_catalog();
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string_view provider;
  };
  // A name can be an id, a display name or an alias, in any case of letters. A provider in front
  // of a slash is not taken apart: "opencode-go/kimi-k2.5" finds the moonshot entry, and
  // "anthropic/claude-sonnet-4-6" below finds nothing.
  const Case cases[] = {
      {"sonnet", "claude-sonnet-4-6", "anthropic"},
      {"SONNET", "claude-sonnet-4-6", "anthropic"},
      {"Claude Sonnet 4.6", "claude-sonnet-4-6", "anthropic"},
      {"MiniMax-M2.5", "MiniMax-M2.5", "minimax"},
      {"minimax-m2.5", "minimax-m2.5", "opencode-go"},  // byte-exact id beats case-insensitive
      {"qwen-coder-plus", "qwen-coder-plus", "qwen"},
      {"kimi-k2.5", "kimi-k2.5", "moonshot"},
      {"opencode-go/kimi-k2.5", "kimi-k2.5", "moonshot"},
      {"qwen-coder", "qwen-code/qwen3-coder", "qwen-code"},
      {"free", "openrouter/meta-llama/llama-3.1-8b-instruct:free", "openrouter"},
      {"claude-code", "claude-code/sonnet", "claude-code"},
      {"GPT-4O", "gpt-4o", "openai"},
  };
  for (const auto& c : cases) {
    const ModelCatalogEntry* found = find_catalog_model(catalog, c.name);
    // Must stop the test on null, because the next lines read through the pointer.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->id, c.id) << c.name;
    EXPECT_EQ(found->provider, c.provider) << c.name;
  }
  // Blanks are not trimmed, the beginning of a name is not enough, and an empty name matches
  // nothing.
  for (std::string_view name : {" sonnet", "anthropic/claude-sonnet-4-6", "sonn", ""}) {
    EXPECT_EQ(find_catalog_model(catalog, name), nullptr) << name;
  }
}

TEST(FindCatalogModel, CustomModelBeatsBuiltinEvenInAnotherCase) {
  ModelCatalog catalog = build_model_catalog();
  // The built-in id "gpt-4o" fits the question below byte for byte, yet the custom "GPT-4O" wins:
  // the tier is weighed before the spelling. A custom entry can therefore take over a built-in
  // name.
  ASSERT_TRUE(upsert_custom_model(catalog, custom("GPT-4O", "my-gateway")));
  const ModelCatalogEntry* found = find_catalog_model(catalog, "gpt-4o");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->provider, "my-gateway");
  EXPECT_EQ(found->tier, ModelTier::Custom);
}

// The look-up as it was written first: every id and display name lowered, then compared.
const ModelCatalogEntry* find_lowering_each_name(const ModelCatalog& catalog,
                                                 std::string_view name) {
  const std::string lower = text::unicode_lower(name);
  // One pass over the ids keeps the first candidate of each rank: Local or Custom, then the exact
  // spelling, then any spelling. A Local or Custom entry with the exact spelling returns at once,
  // as nothing ranks above it.
  const ModelCatalogEntry* local_match = nullptr;
  const ModelCatalogEntry* exact_match = nullptr;
  const ModelCatalogEntry* any_match = nullptr;
  for (const ModelCatalogEntry& model : catalog.models) {
    if (text::unicode_lower(model.id) != lower) continue;
    const bool exact = model.id == name;
    if (model.tier == ModelTier::Local || model.tier == ModelTier::Custom) {
      if (exact) return &model;
      if (local_match == nullptr) local_match = &model;
    } else {
      if (exact && exact_match == nullptr) exact_match = &model;
      if (any_match == nullptr) any_match = &model;
    }
  }
  // For "minimax-m2.5" two built-in ids match once lowered. The one spelt the same is in
  // exact_match and wins, whichever of them comes first in the table.
  if (local_match != nullptr) return local_match;
  if (exact_match != nullptr) return exact_match;
  if (any_match != nullptr) return any_match;
  // Reached only when no id matched, so a display name can't hide another model's id.
  for (const ModelCatalogEntry& model : catalog.models) {
    if (text::unicode_lower(model.display_name) == lower) return &model;
  }
  // The map is asked with the lowered name, so an alias stored with capitals would not be found
  // here. Its target is then compared byte by byte, and if several providers have that id the
  // first entry wins.
  const auto alias = catalog.aliases.find(lower);
  if (alias == catalog.aliases.end()) return nullptr;
  for (const ModelCatalogEntry& model : catalog.models) {
    if (model.id == alias->second) return &model;
  }
  return nullptr;
}

TEST(FindCatalogModel, FindsWhatLoweringEachNameFinds) {
  ModelCatalog catalog = build_model_catalog();
  // Ids and display names whose lower case is not their ASCII letters lowered: letters beyond
  // ASCII, one whose lower case is longer (U+0130), bytes that are no UTF-8.
  struct Entry {
    std::string id;
    std::string display_name;
    ModelTier tier;
  };
  // The rows also clash with each other. "MiXeD-Case" is there as Fast and in lower case as Local,
  // so the rank has to decide, and its display name equals the first row's id apart from case, so
  // the id has to win.
  const Entry added[] = {
      {"\xC3\x9Cn\xC3\xAF-Model", "Gro\xC3\x9F Display", ModelTier::Custom},
      {"\xC4\xB0STANBUL-1", "\xC3\x84rger", ModelTier::Fast},
      {"bad\xFFId", "Bad\xFE Display", ModelTier::Fast},
      {"MiXeD-Case", "\xC3\x9Cn\xC3\xAF-model", ModelTier::Fast},
      {"mixed-case", "mixed-case-shown", ModelTier::Local},
      {"Caf\xC3\x89-Model", "Caf\xC3\xA9 shown", ModelTier::Fast},
  };
  for (const auto& entry : added) {
    // Put straight into the list, because upsert_custom_model would change the tier to Custom.
    catalog.models.push_back(ModelCatalogEntry{.id = entry.id,
                                               .display_name = entry.display_name,
                                               .provider = "my-gateway",
                                               .tier = entry.tier,
                                               .context_window = 1000});
  }
  // Near misses stand beside real names. The characters @, [, ` and { are the direct neighbours of
  // A, Z, a and z in ASCII, where a range check that is off by one would show, and "cag" differs
  // from "caf" in one letter.
  std::vector<std::string> names = {"",
                                    "-",
                                    "\xC3\xBCn\xC3\xAF-model",
                                    "\xC3\x9CN\xC3\x8F-MODEL",
                                    "\xC3\x9Cn\xC3\xAF-Model",
                                    "i\xCC\x87stanbul-1",
                                    "\xC4\xB0stanbul-1",
                                    "ISTANBUL-1",
                                    "istanbul-1",
                                    "bad\xFFid",
                                    "BAD\xFFID",
                                    "bad\xFFId",
                                    "gro\xC3\x9F display",
                                    "GROSS DISPLAY",
                                    "\xC3\xA4rger",
                                    "\xC3\x84RGER",
                                    "bad\xFE display",
                                    "mixed-case",
                                    "MIXED-CASE",
                                    "MiXeD-Case",
                                    "mixed-case-shown",
                                    "MiXeD-CaSe-ShOwN",
                                    "mixed-cas",
                                    "mixed-casex",
                                    "[",
                                    "@",
                                    "`",
                                    "{",
                                    "caf\xC3\xA9-model",
                                    "CAF\xC3\x89-MODEL",
                                    "cag\xC3\xA9-model",
                                    "ca",
                                    "caf\xC3\xA9 SHOWN",
                                    "cafe-model"};
  // Each id and display name is asked as it stands, lowered, raised, with a letter too many and
  // with a byte too few, so matches and near misses are tried over the whole table.
  for (const auto& model : catalog.models) {
    for (const std::string& text : {model.id, model.display_name}) {
      names.push_back(text);
      names.push_back(text::unicode_lower(text));
      names.push_back(text::unicode_upper(text));
      names.push_back(text + "x");
      if (!text.empty()) names.push_back(text.substr(0, text.size() - 1));
    }
  }
  for (const auto& [alias, id] : catalog.aliases) names.push_back(text::unicode_upper(alias));
  for (const auto& name : names) {
    // Compares pointers, not contents, so both must pick the very same entry even where several
    // share an id.
    EXPECT_EQ(find_catalog_model(catalog, name), find_lowering_each_name(catalog, name)) << name;
  }
}

TEST(CustomModels, UpsertRemoveAndCounts) {
  ModelCatalog catalog = build_model_catalog();
  EXPECT_TRUE(upsert_custom_model(catalog, custom("my-model", "ollama")));
  EXPECT_FALSE(upsert_custom_model(catalog, custom("MY-MODEL", "Ollama")));  // same, other case
  EXPECT_FALSE(upsert_custom_model(catalog, custom("gpt-4o", "openai")));    // never replaces
  // The 8 built-in models and "my-model" make 9; the refused second spelling was not counted.
  EXPECT_EQ(provider(catalog, "ollama").model_count, 9u);
  auto with_alias = custom("aliased", "ollama");
  with_alias.aliases = {"shortname"};
  upsert_custom_model(catalog, with_alias);
  EXPECT_EQ(find_catalog_model(catalog, "shortname"), nullptr);  // not entered in the map

  EXPECT_TRUE(remove_custom_model(catalog, "My-Model"));
  EXPECT_FALSE(remove_custom_model(catalog, "gpt-4o"));  // built-in models stay
  EXPECT_EQ(find_catalog_model(catalog, "my-model"), nullptr);
  // The provider that lost a model counts the ones left (the built-in 8 and "aliased").
  EXPECT_EQ(provider(catalog, "ollama").model_count, 9u);

  // One id under two providers: both entries go, and each provider is counted again.
  upsert_custom_model(catalog, custom("twin", "ollama"));
  // The same id under another provider is a new entry and no duplicate, since id and provider are
  // compared together.
  upsert_custom_model(catalog, custom("twin", "groq"));
  // Read after the twin was added, so losing it must bring the count one below this.
  const auto groq_before = provider(catalog, "groq").model_count;
  EXPECT_TRUE(remove_custom_model(catalog, "TWIN"));
  EXPECT_EQ(provider(catalog, "ollama").model_count, 9u);
  EXPECT_EQ(provider(catalog, "groq").model_count, groq_before - 1);
}

TEST(CustomModels, LoadAndSaveThroughTheFile) {
  TempDir dir;
  const auto file = dir.path / "custom_models.json";
  // The entry says "fast", has an unknown field "color" and lists no aliases. It is taken all the
  // same: the tier becomes Custom, the unknown field is ignored and the aliases stay empty.
  dir.write("custom_models.json", R"([
    {"id":"a","display_name":"A","provider":"ollama","tier":"fast","context_window":1,
     "max_output_tokens":1,"input_cost_per_m":0,"output_cost_per_m":0,"supports_tools":true,
     "supports_vision":false,"supports_streaming":true,"color":"blue"}])");
  ModelCatalog catalog = build_model_catalog();
  load_custom_models(catalog, file);
  const ModelCatalogEntry* a = find_catalog_model(catalog, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tier, ModelTier::Custom);
  EXPECT_TRUE(a->aliases.empty());

  ASSERT_TRUE(save_custom_models(catalog, file));
  // A new catalogue shows what the file alone brings: the 220 built-in models and one more, equal
  // to the saved entry in each field.
  ModelCatalog reloaded = build_model_catalog();
  load_custom_models(reloaded, file);
  EXPECT_EQ(reloaded.models.size(), 221u);
  // The pointer into the first catalogue is still good, because nothing was added to or removed
  // from that list since the look-up.
  EXPECT_EQ(reloaded.models.back(), *a);
}

TEST(CustomModels, BadFileAddsNothing) {
  TempDir dir;
  const std::string good = R"({"id":"a","display_name":"A","provider":"p","tier":"fast",
    "context_window":1,"max_output_tokens":1,"input_cost_per_m":0,"output_cost_per_m":0,
    "supports_tools":true,"supports_vision":false,"supports_streaming":true})";
  std::string bad_tier = good;
  // The 6 is the length of "fast" with its quotes. The new tier is refused, and with it the whole
  // file: the good entry before it isn't loaded either, so a list is taken completely or not at
  // all. The other two texts are no JSON and JSON that isn't an array.
  bad_tier.replace(bad_tier.find("\"fast\""), 6, "\"Custom\"");
  for (const std::string& text :
       {"[" + good + "," + bad_tier + "]", std::string("not json"), std::string("{}")}) {
    dir.write("custom_models.json", text);
    ModelCatalog catalog = build_model_catalog();
    load_custom_models(catalog, dir.path / "custom_models.json");
    EXPECT_EQ(catalog.models.size(), 220u) << text;
  }
  // A file that isn't there is no error; the catalogue just keeps its built-in models.
  ModelCatalog catalog = build_model_catalog();
  load_custom_models(catalog, dir.path / "missing.json");
  EXPECT_EQ(catalog.models.size(), 220u);
  // A named pipe, a device or a file past the limit is left unread: the start goes on, and the
  // file is not reported.
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    test_support::plant_hostile_file(dir.path / "custom_models.json", hostile.kind,
                                     base::kMaxHomeFileBytes);
    // Has to exist before the load, as it is there to catch what the load would log.
    base::LogCapture capture;
    ModelCatalog unread = build_model_catalog();
    load_custom_models(unread, dir.path / "custom_models.json");
    EXPECT_EQ(unread.models.size(), 220u) << hostile.name;
    EXPECT_TRUE(capture.records().empty()) << hostile.name;
  }
}

TEST(ProviderUrls, SetAndResetKeepTheListConsistent) {
  // The only key belongs to the provider added below, so its Configured status must come from
  // MY_GW_API_KEY.
  const auto detection = CredentialDetection{.env = test_env({{"MY_GW_API_KEY", "k"}})};
  ModelCatalog catalog = build_model_catalog();
  // A copy and not a reference, because the next step changes the URL in the list.
  const std::string openai_default = provider(catalog, "openai").base_url;

  set_provider_url(catalog, "openai", "http://proxy:1/v1", detection);
  EXPECT_EQ(provider(catalog, "openai").base_url, "http://proxy:1/v1");
  EXPECT_TRUE(reset_provider_url(catalog, "openai"));
  EXPECT_EQ(provider(catalog, "openai").base_url, openai_default);

  // An unknown id is added as a new provider. The name of its variable is made from the id:
  // "my-gw" in capitals, with an underscore for the hyphen and _API_KEY behind it.
  set_provider_url(catalog, "my-gw", "http://gw/v1", detection);
  // This reference is used only until the list changes again; a later removal could leave it
  // pointing at nothing.
  const ProviderInfo& added = provider(catalog, "my-gw");
  EXPECT_EQ(added.api_key_env, "MY_GW_API_KEY");
  EXPECT_EQ(added.auth_status, AuthStatus::Configured);

  upsert_custom_model(catalog, custom("gw-model", "my-gw"));
  EXPECT_TRUE(reset_provider_url(catalog, "my-gw"));  // models still use it: kept, emptied
  EXPECT_EQ(provider(catalog, "my-gw").base_url, "");
  remove_custom_model(catalog, "gw-model");
  // Taken after the model is gone and before the second reset, so the difference of one is the
  // provider itself.
  const auto before = catalog.providers.size();
  EXPECT_TRUE(reset_provider_url(catalog, "my-gw"));  // no models: removed
  EXPECT_EQ(catalog.providers.size(), before - 1);
  // False tells the caller that there was no such provider to reset.
  EXPECT_FALSE(reset_provider_url(catalog, "not-there"));
}

TEST(ProviderUrls, OverrideMarksAMissingProviderConfigured) {
  ModelCatalog catalog = build_model_catalog();
  const CredentialDetection nothing{.env = test_env({})};
  // Has to come before the overrides: with an empty environment it finds no key for groq, and the
  // override then lifts that result to Configured. openai has no override and stays Missing.
  refresh_provider_auth_status(catalog, nothing);
  apply_provider_url_overrides(catalog, {{"groq", "http://g/v1"}}, nothing);
  EXPECT_EQ(provider(catalog, "groq").auth_status, AuthStatus::Configured);
  EXPECT_EQ(provider(catalog, "openai").auth_status, AuthStatus::Missing);
}

TEST(RefreshProviderAuthStatus, VariablesCliToolsAndSecondSources) {
  ModelCatalog catalog = build_model_catalog();
  // ZHIPU_API_KEY is present but empty and still counts, and it covers four providers: zhipu,
  // zhipu_coding, zai and zai_coding. GOOGLE_API_KEY covers gemini, OPENAI_API_KEY covers both
  // openai and codex, and claude-code follows from the command-line tool being found.
  CredentialDetection detection{
      .env = test_env({{"ZHIPU_API_KEY", ""}, {"GOOGLE_API_KEY", "g"}, {"OPENAI_API_KEY", "o"}}),
      .claude_cli_found = [] { return true; },
  };
  refresh_provider_auth_status(catalog, detection);
  for (std::string_view id :
       {"zhipu", "zhipu_coding", "zai", "zai_coding", "gemini", "openai", "codex", "claude-code"}) {
    EXPECT_EQ(provider(catalog, id).auth_status, AuthStatus::Configured) << id;
  }
  EXPECT_EQ(provider(catalog, "qwen-code").auth_status, AuthStatus::Missing);
  EXPECT_EQ(provider(catalog, "ollama").auth_status, AuthStatus::NotRequired);
  EXPECT_EQ(provider(catalog, "vllm").auth_status, AuthStatus::NotRequired);
  EXPECT_EQ(provider(catalog, "groq").auth_status, AuthStatus::Missing);

  // No exact number is fixed. Some models must be available and some not, as providers such as
  // groq have no key here.
  std::size_t available = available_models(catalog).size();
  EXPECT_GT(available, 0u);
  EXPECT_LT(available, 220u);
}

TEST(MergeDiscoveredModels, AddsOnlyUnknownNames) {
  ModelCatalog catalog = build_model_catalog();
  // "LLAMA3.2" is already known in another case, and the second "tinyllama" meets the one just
  // added, so the list grows by a single entry.
  merge_discovered_models(catalog, "ollama", {"LLAMA3.2", "tinyllama", "tinyllama"},
                          ModelTier::Local);
  EXPECT_EQ(catalog.models.size(), 221u);
  const ModelCatalogEntry& added = catalog.models.back();
  // Only a name is handed in, so the display name is put together from it and the provider, and
  // both token limits are fixed defaults.
  EXPECT_EQ(added.display_name, "tinyllama (ollama)");
  EXPECT_EQ(added.context_window, 131072u);
  EXPECT_EQ(added.max_output_tokens, 16384u);
  EXPECT_EQ(provider(catalog, "ollama").model_count, 9u);
}

TEST(ReadCodexAuthToken, FileForms) {
  TempDir dir;
  const auto env = test_env({{"CODEX_HOME", dir.path.string()}});
  // An hour ahead in Unix seconds, the unit that expires_at is compared in; the 1 used in another
  // row is long past.
  const auto future = std::to_string(base::now_unix_seconds() + 3600);
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  // An api_key that is present decides, even if it is null or empty: with null the id_token behind
  // it isn't tried and there is no token. The id_token counts when no api_key is given, and an
  // expiry in the past refuses a key that is otherwise good.
  const Case cases[] = {
      {R"({"api_key":"sk-1"})", "sk-1"},
      {R"({"token":"t"})", "t"},
      {R"({"tokens":{"id_token":"id"}})", "id"},
      {R"({"api_key":null,"tokens":{"id_token":"id"}})", std::nullopt},
      {R"({"api_key":""})", std::nullopt},
      {R"({"api_key":"k","expires_at":1})", std::nullopt},
      {R"({"api_key":"k","expires_at":)" + future + "}", "k"},
      {R"({"api_key":"k","expires_at":1.5})", "k"},  // a fraction is ignored
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.write("auth.json", c.text);
    EXPECT_EQ(read_codex_auth_token(env), c.token) << c.text;
  }
  // Without CODEX_HOME the file is looked for in the .codex folder under USERPROFILE. With neither
  // variable there is no place to look, and the result is empty.
  const auto profile = test_env({{"USERPROFILE", dir.path.string()}});
  std::filesystem::create_directories(dir.path / ".codex");
  std::ofstream(dir.path / ".codex" / "auth.json") << R"({"api_key":"p"})";
  EXPECT_EQ(read_codex_auth_token(profile), "p");
  EXPECT_EQ(read_codex_auth_token(test_env({})), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
