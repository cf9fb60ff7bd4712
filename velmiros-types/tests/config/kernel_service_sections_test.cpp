// Readers of the service sections: default model, LLM client, thinking, memory, budget, users,
// auth profiles, heartbeat, vault, canvas, broadcast, webhook triggers, OpenAI voice, SearXNG.
#include <bit>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "config/config_section_support.hpp"
#include "velmiros/types/config/auth_profiles.hpp"
#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/budget.hpp"
#include "velmiros/types/config/canvas.hpp"
#include "velmiros/types/config/default_model.hpp"
#include "velmiros/types/config/heartbeat.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/config/memory.hpp"
#include "velmiros/types/config/searxng.hpp"
#include "velmiros/types/config/thinking.hpp"
#include "velmiros/types/config/tts_openai.hpp"
#include "velmiros/types/config/users.hpp"
#include "velmiros/types/config/vault.hpp"
#include "velmiros/types/config/webhook_triggers.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::read_section;

// `users` and `auth_profiles` are lists of records read by the root reader's field types.
std::expected<std::vector<UserConfig>, ReadError> read_users(const Value& v) {
  // The named wrapper gives the list the same shape as the section readers, so it can be passed to
  // `read_section` and `error_text_of` like them.
  return read_value<std::vector<UserConfig>>(v, kConfigReading);
}
// Wraps the map type in the same way. It goes from a provider name such as `openai` to a list of
// profiles, which is why an empty list in its place is an error and not an empty map.
std::expected<AuthProfileLists, ReadError> read_auth_profile_lists(const Value& v) {
  return read_value<AuthProfileLists>(v, kConfigReading);
}

// Nothing is parsed here. The records come straight from their initialisers or their default
// functions, and the reader tests below use such records as the expected result, so a wrong
// default shows up here first.
TEST(KernelServiceSections, RecordDefaults) {
  DefaultModelConfig model = default_default_model_config();
  EXPECT_EQ(model.provider, "openrouter");
  EXPECT_EQ(model.model, "nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(model.api_key_env, "OPENROUTER_API_KEY");
  EXPECT_FALSE(model.base_url);

  // The list on the right is filled by position, so these comparisons also fix the order of the
  // members. The positional form of the section is read in the same order.
  EXPECT_EQ(LlmConfig{}, (LlmConfig{"shared", 120000, 10000, 64}));
  EXPECT_EQ(ThinkingConfig{}, (ThinkingConfig{10000, false}));

  MemoryConfig memory = default_memory_config();
  EXPECT_FALSE(memory.sqlite_path);
  EXPECT_EQ(memory.embedding_model, "all-MiniLM-L6-v2");
  EXPECT_EQ(memory.consolidation_threshold, 10000u);
  // Comparing the bits asks for exactly the float nearest to 0.1, which is 0x3DCCCCCD. A default
  // one step away would print almost alike but fail here.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(memory.decay_rate), 0x3DCCCCCDu);
  // These members are optionals, and the default must leave each of them unset, not filled with an
  // empty string.
  EXPECT_FALSE(memory.embedding_provider || memory.embedding_api_key_env || memory.http_url ||
               memory.http_token_env);
  EXPECT_EQ(memory.consolidation_interval_hours, 24u);
  EXPECT_EQ(memory.backend, "sqlite");
  EXPECT_EQ(memory.max_connections, 16u);
  EXPECT_EQ(memory.acquire_timeout_ms, 30000u);
  EXPECT_EQ(memory.busy_timeout_ms, 5000u);
  EXPECT_EQ(memory.shard_mode, "single");

  BudgetConfig budget;
  EXPECT_EQ(budget, (BudgetConfig{0.0, 0.0, 0.0, 0.8, 0}));
  // The pattern is the double nearest to 0.8. The equality above already asks for that value; the
  // bits make plain that it's a true double. A 0.8 that had passed through a float would be
  // 0x3FE99999A0000000.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(budget.alert_threshold), 0x3FE999999999999Aull);

  EXPECT_EQ(HeartbeatSettings{}, (HeartbeatSettings{180, std::nullopt}));
  EXPECT_EQ(VaultConfig{}, (VaultConfig{true, std::nullopt}));
  // The size limit of 524288 is 512 times 1024 bytes, and the 65536 of the webhook record is 64
  // times 1024.
  EXPECT_EQ(CanvasConfig{}, (CanvasConfig{false, 524288, {}}));
  EXPECT_EQ(BroadcastConfig{}, (BroadcastConfig{BroadcastStrategy::Parallel, {}}));
  EXPECT_EQ(WebhookTriggerConfig{},
            (WebhookTriggerConfig{false, "MARLQUIN_WEBHOOK_TOKEN", 65536, 30}));
  EXPECT_EQ(default_tts_open_ai_config(), (TtsOpenAiConfig{"alloy", "tts-1", "mp3", 1.0f}));
  EXPECT_EQ(SearxngSearchConfig{}.url, "");
}

// An empty table, an empty array and a table of unknown keys all give the record default.
TEST(KernelServiceSections, EmptyFormsGiveTheDefault) {
  // The lambda takes the reader and the expected record as generic parameters, so one body serves
  // every record type. It must return nothing, because a failed `ASSERT_TRUE` leaves through a
  // plain return. That ends only this call, and the records after it are still checked.
  auto expect_default = [](auto reader, auto expected) {
    // The key `s` is arbitrary, since the reader sees only the value under it. The third text
    // nests a table in a list to show that an unknown key is skipped whatever it holds.
    for (std::string_view toml : {"s = {}", "s = []", "s = { unknown = [1, { x = 2 }] }"}) {
      auto r = read_section(reader, "s", toml);
      ASSERT_TRUE(r) << toml << ": " << r.error().config_text();
      EXPECT_TRUE(*r == expected) << toml;
    }
  };
  // A record belongs in this list only if none of its fields is required. `users` and
  // `auth_profiles` are left to their own test, because an empty user or profile lacks its name
  // and is an error.
  expect_default(read_default_model_config, DefaultModelConfig{});
  expect_default(read_llm_config, LlmConfig{});
  expect_default(read_thinking_config, ThinkingConfig{});
  expect_default(read_memory_config, MemoryConfig{});
  expect_default(read_budget_config, BudgetConfig{});
  expect_default(read_heartbeat_settings, HeartbeatSettings{});
  expect_default(read_vault_config, VaultConfig{});
  expect_default(read_canvas_config, CanvasConfig{});
  expect_default(read_broadcast_config, BroadcastConfig{});
  expect_default(read_webhook_trigger_config, WebhookTriggerConfig{});
  expect_default(read_tts_open_ai_config, TtsOpenAiConfig{});
  expect_default(read_searxng_search_config, SearxngSearchConfig{});
}

TEST(KernelServiceSections, KeysLeftOutKeepTheirDefaults) {
  // `temperature` is not a field of the record and is skipped. `base_url` is given as an empty
  // string and stays one, which differs from the unset value that the positional read below
  // expects.
  auto model = read_section(read_default_model_config, "default_model",
                            "[default_model]\nmodel = \"m\"\nbase_url = \"\"\n"
                            "temperature = 0.2");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, (DefaultModelConfig{"openrouter", "m", "OPENROUTER_API_KEY", ""}));

  // Two of four places are filled, and the missing ones at the end take their defaults: the usual
  // key variable and no base URL.
  auto positional = read_section(read_default_model_config, "m", "m = [\"p\", \"x\"]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (DefaultModelConfig{"p", "x", "OPENROUTER_API_KEY", std::nullopt}));

  // An integer is accepted for a float, so 1 becomes 1.0. An empty path counts as given, the
  // backend name isn't checked against known ones, and `decay` is an unknown key that doesn't
  // reach `decay_rate`, although it is the start of that name.
  auto memory = read_section(read_memory_config, "memory",
                             "[memory]\ndecay_rate = 1\nsqlite_path = \"\"\n"
                             "backend = \"carrier-pigeon\"\ndecay = 5");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->decay_rate, 1.0f);
  EXPECT_EQ(memory->sqlite_path, std::filesystem::path(""));
  EXPECT_EQ(memory->backend, "carrier-pigeon");
  EXPECT_EQ(memory->consolidation_interval_hours, 24u);

  auto narrowed = read_section(read_memory_config, "memory", "memory = { decay_rate = 0.3 }");
  ASSERT_TRUE(narrowed);
  // The value must equal the float literal 0.3f, so the reader has to round the number in the file
  // to the nearest float, as the compiler does with the literal.
  EXPECT_EQ(narrowed->decay_rate, 0.3f);

  auto two = read_section(read_memory_config, "memory", "memory = [\"db.sqlite\", \"e5\"]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->sqlite_path, std::filesystem::path("db.sqlite"));
  EXPECT_EQ(two->embedding_model, "e5");
  EXPECT_EQ(two->busy_timeout_ms, 5000u);

  // The text is kept with its capital and its trailing space, so the reader neither trims nor
  // lowers it. A timeout of 0 is a value like any other and isn't replaced by the default of
  // 120000.
  auto llm = read_section(read_llm_config, "llm",
                          "llm = { driver_isolation = \"Isolated \", client_timeout_ms = 0 }");
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->driver_isolation, "Isolated ");
  EXPECT_EQ(llm->client_timeout_ms, 0u);

  auto thinking = read_section(read_thinking_config, "thinking", "thinking = [2048]");
  ASSERT_TRUE(thinking);
  EXPECT_EQ(*thinking, (ThinkingConfig{2048, false}));

  // Integers and floats may be mixed in one list: 1, 2.5 and 3 all arrive as doubles. The last two
  // places are missing and fall back to 0.8 and 0.
  auto budget = read_section(read_budget_config, "budget", "budget = [1, 2.5, 3]");
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, (BudgetConfig{1.0, 2.5, 3.0, 0.8, 0}));

  auto heartbeat = read_section(read_heartbeat_settings, "heartbeat",
                                "heartbeat = { reactive_idle_timeout_secs = 0 }");
  ASSERT_TRUE(heartbeat);
  // The field is an optional, and 0 must arrive as an engaged value. Had the reader taken 0 to
  // mean unset, the comparison with `0u` would fail, since an empty optional equals no number.
  EXPECT_EQ(heartbeat->reactive_idle_timeout_secs, 0u);

  auto vault = read_section(read_vault_config, "vault", "vault = [false]");
  ASSERT_TRUE(vault);
  EXPECT_EQ(*vault, (VaultConfig{false, std::nullopt}));

  // The repeated tag stays: the list keeps its order and its duplicates and isn't treated as a
  // set.
  auto canvas = read_section(read_canvas_config, "canvas", "canvas = [true, 10, [\"b\", \"b\"]]");
  ASSERT_TRUE(canvas);
  EXPECT_EQ(*canvas, (CanvasConfig{true, 10, {"b", "b"}}));

  auto webhook =
      read_section(read_webhook_trigger_config, "webhook_triggers", "webhook_triggers = [true]");
  ASSERT_TRUE(webhook);
  EXPECT_EQ(*webhook, (WebhookTriggerConfig{true, "MARLQUIN_WEBHOOK_TOKEN", 65536, 30}));

  // The keys stand in a different order from the fields, which makes no difference in the keyed
  // form. The integer 2 becomes the float 2.0.
  auto voice =
      read_section(read_tts_open_ai_config, "openai", "openai = { speed = 2, voice = \"nova\" }");
  ASSERT_TRUE(voice);
  EXPECT_EQ(*voice, (TtsOpenAiConfig{"nova", "tts-1", "mp3", 2.0f}));

  auto searxng = read_section(read_searxng_search_config, "s", "s = [\"http://s\"]");
  ASSERT_TRUE(searxng);
  EXPECT_EQ(searxng->url, "http://s");
}

TEST(KernelServiceSections, BroadcastStrategyAndRoutes) {
  // The strategy is given as a table with one key, whose name is the variant and whose value is
  // empty. This form is read the same as the plain string `sequential`.
  auto r = read_section(read_broadcast_config, "broadcast",
                        "[broadcast]\nstrategy = { sequential = {} }\n"
                        "routes = { ops = [\"b\", \"a\", \"b\"], none = [] }");
  ASSERT_TRUE(r) << r.error().config_text();
  EXPECT_EQ(r->strategy, BroadcastStrategy::Sequential);
  // The route keeps its three entries with the repeated `b`, neither sorted nor reduced. The empty
  // route below remains as a key with no entries, so it can still be told from a route that was
  // never given.
  EXPECT_EQ(r->routes.at("ops"), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(r->routes.at("none").empty());
}

TEST(KernelServiceSections, UsersAndAuthProfiles) {
  // One text holds both sections. Each `read_section` call takes only its own key from it, so the
  // other section doesn't disturb the read.
  constexpr std::string_view kText = R"(
users = [["solo"], { name = "ann", role = "Admin", channel_bindings = { slack = "U1" } }]
[[auth_profiles.openai]]
name = "main"
api_key_env = "OPENAI_KEY_1"
[[auth_profiles.openai]]
name = "spare"
api_key_env = "OPENAI_KEY_2"
priority = 2
)";
  auto users = read_section(read_users, "users", kText);
  ASSERT_TRUE(users) << users.error().config_text();
  ASSERT_EQ(users->size(), 2u);
  // A user written as a list with a name alone gets the role `user`, no bindings and no value in
  // the last field. A positional and a keyed record may stand side by side in one list.
  EXPECT_EQ((*users)[0], (UserConfig{"solo", "user", {}, std::nullopt}));
  // The capital is kept. The role is plain text here, not a variant with fixed spellings.
  EXPECT_EQ((*users)[1].role, "Admin");
  EXPECT_EQ((*users)[1].channel_bindings.at("slack"), "U1");

  auto profiles = read_section(read_auth_profile_lists, "auth_profiles", kText);
  ASSERT_TRUE(profiles) << profiles.error().config_text();
  // The first profile has no `priority` and reads as 0. The list stays in the order of the file
  // and isn't sorted by that number.
  EXPECT_EQ(profiles->at("openai"),
            (std::vector<AuthProfile>{{"main", "OPENAI_KEY_1", 0}, {"spare", "OPENAI_KEY_2", 2}}));

  // Two of the three places are enough because only `priority` has a default. With one place the
  // read fails, as the length error in the next test shows.
  auto single = read_section(read_auth_profile, "p", "p = [\"n\", \"E\"]");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (AuthProfile{"n", "E", 0}));
}

TEST(KernelServiceSections, ErrorTexts) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  // Records whose fields all have defaults reject only surplus elements, so the list of 15 is one
  // longer than the 14 fields of `MemoryConfig`. Records with required fields also have a lower
  // bound: an empty user reports length 0, and a profile of one element reports length 1. Whole
  // floats are no integers: 1e6 is refused for a usize and printed as `1000000.0`, although the
  // reverse, an integer for a float, is accepted.
  const Case cases[] = {
      {"memory = 5", "invalid type: integer `5`, expected struct MemoryConfig\nin `memory`\n"},
      {"memory = \"x\"", "invalid type: string \"x\", expected struct MemoryConfig\nin `memory`\n"},
      {"memory = { consolidation_interval_hours = -1 }",
       "invalid value: integer `-1`, expected u64\nin `memory.consolidation_interval_hours`\n"},
      {"memory = { max_connections = -5 }",
       "invalid value: integer `-5`, expected usize\nin `memory.max_connections`\n"},
      {"memory = { sqlite_path = 5 }",
       "invalid type: integer `5`, expected path string\nin `memory.sqlite_path`\n"},
      {"memory = { decay_rate = \"x\" }",
       "invalid type: string \"x\", expected f32\nin `memory.decay_rate`\n"},
      {"memory = [\"a\", \"b\", 1, 0.1, \"p\", \"k\", 1, \"s\", \"u\", \"t\", 1, 1, 1, \"s\", 0]",
       "invalid length 15, expected fewer elements in array\nin `memory`\n"},
      {"llm = { max_cached_drivers = -1 }",
       "invalid value: integer `-1`, expected usize\nin `llm.max_cached_drivers`\n"},
      {"llm = { driver_isolation = 1 }",
       "invalid type: integer `1`, expected a string\nin `llm.driver_isolation`\n"},
      {"llm = [\"shared\", 1, 2, 3, 4]",
       "invalid length 5, expected fewer elements in array\nin `llm`\n"},
      {"thinking = { budget_tokens = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32\nin `thinking.budget_tokens`\n"},
      {"thinking = { stream_thinking = \"true\" }",
       "invalid type: string \"true\", expected a boolean\nin `thinking.stream_thinking`\n"},
      {"thinking = true",
       "invalid type: boolean `true`, expected struct ThinkingConfig\n"
       "in `thinking`\n"},
      {"default_model = { model = 5 }",
       "invalid type: integer `5`, expected a string\nin `default_model.model`\n"},
      {"default_model = 1.0",
       "invalid type: floating point `1.0`, expected struct DefaultModelConfig\n"
       "in `default_model`\n"},
      {"default_model = [\"a\", \"b\", \"c\", \"d\", \"e\"]",
       "invalid length 5, expected fewer elements in array\nin `default_model`\n"},
      {"budget = { max_daily_usd = \"5\" }",
       "invalid type: string \"5\", expected f64\nin `budget.max_daily_usd`\n"},
      {"budget = { default_max_llm_tokens_per_hour = 1000.0 }",
       "invalid type: floating point `1000.0`, expected u64\n"
       "in `budget.default_max_llm_tokens_per_hour`\n"},
      {"budget = [1, 2, 3, 4, 5, 6]",
       "invalid length 6, expected fewer elements in array\nin `budget`\n"},
      {"[users]\nname = \"a\"", "invalid type: map, expected a sequence\nin `users`\n"},
      {"[[users]]\nrole = \"admin\"", "missing field `name`\nin `users`\n"},
      {"users = [[]]",
       "invalid length 0, expected struct UserConfig with 4 elements\n"
       "in `users`\n"},
      {"users = [[\"a\", \"b\", {}, \"h\", 5]]",
       "invalid length 5, expected fewer elements in array\nin `users`\n"},
      {"users = [{ name = \"a\", channel_bindings = { slack = 42 } }]",
       "invalid type: integer `42`, expected a string\nin `users.channel_bindings.slack`\n"},
      {"users = [{ name = \"a\", channel_bindings = [] }]",
       "invalid type: sequence, expected a map\nin `users.channel_bindings`\n"},
      {"auth_profiles = []", "invalid type: sequence, expected a map\nin `auth_profiles`\n"},
      {"[auth_profiles.openai]\nname = \"a\"",
       "invalid type: map, expected a sequence\nin `auth_profiles.openai`\n"},
      {"[[auth_profiles.openai]]\npriority = 1",
       "missing field `name`\nin `auth_profiles.openai`\n"},
      {"[[auth_profiles.openai]]\nname = \"a\"",
       "missing field `api_key_env`\nin `auth_profiles.openai`\n"},
      {"auth_profiles = { openai = [[\"a\"]] }",
       "invalid length 1, expected struct AuthProfile with 3 elements\n"
       "in `auth_profiles.openai`\n"},
      {"auth_profiles = { o = [{ name = \"a\", api_key_env = \"K\", priority = -1 }] }",
       "invalid value: integer `-1`, expected u32\nin `auth_profiles.o.priority`\n"},
      {"heartbeat = { default_timeout_secs = -1 }",
       "invalid value: integer `-1`, expected u64\nin `heartbeat.default_timeout_secs`\n"},
      {"vault = { enabled = \"false\" }",
       "invalid type: string \"false\", expected a boolean\nin `vault.enabled`\n"},
      {"vault = { path = 1 }",
       "invalid type: integer `1`, expected path string\n"
       "in `vault.path`\n"},
      {"canvas = { max_html_bytes = 1.5 }",
       "invalid type: floating point `1.5`, expected usize\nin `canvas.max_html_bytes`\n"},
      {"canvas = { allowed_tags = \"b\" }",
       "invalid type: string \"b\", expected a sequence\nin `canvas.allowed_tags`\n"},
      {"canvas = { allowed_tags = [1] }",
       "invalid type: integer `1`, expected a string\nin `canvas.allowed_tags`\n"},
      {"broadcast = { strategy = \"Sequential\" }",
       "unknown variant `Sequential`, expected `parallel` or `sequential`\n"
       "in `broadcast.strategy`\n"},
      {"broadcast = { strategy = 1 }",
       "invalid type: unit variant, expected string only\nin `broadcast.strategy`\n"},
      {"broadcast = { routes = { ops = \"x\" } }",
       "invalid type: string \"x\", expected a sequence\nin `broadcast.routes.ops`\n"},
      {"broadcast = [\"parallel\", {}, 1]",
       "invalid length 3, expected fewer elements in array\nin `broadcast`\n"},
      {"webhook_triggers = { max_payload_bytes = 1e6 }",
       "invalid type: floating point `1000000.0`, expected usize\n"
       "in `webhook_triggers.max_payload_bytes`\n"},
      {"webhook_triggers = { rate_limit_per_minute = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32\n"
       "in `webhook_triggers.rate_limit_per_minute`\n"},
      {"webhook_triggers = { enabled = \"true\" }",
       "invalid type: string \"true\", expected a boolean\nin `webhook_triggers.enabled`\n"},
      {"webhook_triggers = [true, \"T\", 1, 2, 3]",
       "invalid length 5, expected fewer elements in array\nin `webhook_triggers`\n"},
      {"openai = { speed = \"fast\" }",
       "invalid type: string \"fast\", expected f32\nin `openai.speed`\n"},
      {"openai = [\"a\", \"b\", \"c\", 1, 2]",
       "invalid length 5, expected fewer elements in array\nin `openai`\n"},
      {"searxng = \"http://s\"",
       "invalid type: string \"http://s\", expected struct SearxngSearchConfig\nin `searxng`\n"},
      {"searxng = [\"a\", \"b\"]",
       "invalid length 2, expected fewer elements in array\nin `searxng`\n"},
      // Of two bad keys the one that sorts first is reported.
      {"memory = { shard_mode = 1, backend = 2 }",
       "invalid type: integer `2`, expected a string\nin `memory.backend`\n"},
  };
  // Maps a section key to a function that runs that section's reader on a text and returns its
  // rendered error. `std::less<>` makes the lookup accept the `std::string_view` cut out below
  // without building a string first.
  const std::map<std::string, ErrorText, std::less<>> by_key = {
      {"default_model", error_text_of(read_default_model_config)},
      {"llm", error_text_of(read_llm_config)},
      {"thinking", error_text_of(read_thinking_config)},
      {"memory", error_text_of(read_memory_config)},
      {"budget", error_text_of(read_budget_config)},
      {"users", error_text_of(read_users)},
      {"auth_profiles", error_text_of(read_auth_profile_lists)},
      {"heartbeat", error_text_of(read_heartbeat_settings)},
      {"vault", error_text_of(read_vault_config)},
      {"canvas", error_text_of(read_canvas_config)},
      {"broadcast", error_text_of(read_broadcast_config)},
      {"webhook_triggers", error_text_of(read_webhook_trigger_config)},
      {"openai", error_text_of(read_tts_open_ai_config)},
      {"searxng", error_text_of(read_searxng_search_config)},
  };
  for (const auto& c : cases) {
    // The section's key is the text up to the first space, bracket or dot.
    std::string_view key = c.toml.substr(c.toml.starts_with("[[") ? 2 : c.toml.starts_with("["));
    // Traced on three cases: `[[auth_profiles.openai]]` loses two characters and is cut at the
    // dot, giving `auth_profiles`; `[users]` loses one, as the comparison result counts as 1, and
    // is cut at the bracket; `memory = 5` loses none and is cut at the space.
    key = key.substr(0, key.find_first_of(" .]"));
    auto reader = by_key.find(key);
    // A case for a section that isn't in `by_key` would otherwise dereference the end iterator.
    // The assertion stops the test and prints the key, which means that a new section needs an
    // entry in the map before its cases.
    ASSERT_NE(reader, by_key.end()) << key;
    // The key serves twice: it selects the reader, and it tells that reader which value of the
    // text to read. It is also the first part of the path in the expected message.
    EXPECT_EQ(reader->second(key, c.toml), c.text) << c.toml;
  }
}

// Each variant has two spellings. The written name is lower case and is the form that files use;
// the printed name starts with a capital.
TEST(KernelServiceSections, EnumerationForms) {
  EXPECT_EQ(written_name(BroadcastStrategy::Parallel), "parallel");
  EXPECT_EQ(written_name(BroadcastStrategy::Sequential), "sequential");
  EXPECT_EQ(printed_name(BroadcastStrategy::Parallel), "Parallel");
  EXPECT_EQ(printed_name(BroadcastStrategy::Sequential), "Sequential");
  EXPECT_EQ(parse_written_name<BroadcastStrategy>("sequential"), BroadcastStrategy::Sequential);
  // Parsing accepts only the written name, so the printed form gives no value. This agrees with
  // the error case above in which `Sequential` is an unknown variant.
  EXPECT_FALSE(parse_written_name<BroadcastStrategy>("Sequential"));
}

}  // namespace
}  // namespace velmiros::types
