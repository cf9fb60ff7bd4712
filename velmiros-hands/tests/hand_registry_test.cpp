// The hand registry: built-in hands, installs, upserts and instances, the state file, requirement
// checks and readiness, and settings in the prompt.
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/hands/hand_settings.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::hands {
namespace {

using test_support::TestDir;
using test_support::write_file;

// Exercises the registry from loading the bundled hands to saving and restoring instances, then
// the requirement checks and the settings resolver. Most tests build their own HandRegistry, and
// files go into a TestDir. The long instance test is a chain: each step relies on the pauses,
// resumes and removals before it. The requirement test changes the process environment, which
// other code in the same process sees too. This constant is the small hand that the tests install
// or alter by replacing text.
constexpr std::string_view kCustom = R"(id = "custom-one"
name = "Custom"
description = "d"
category = "other"
[agent]
name = "custom-agent"
description = "a"
system_prompt = "p"
)";

TEST(HandRegistryTest, BuiltInHandsLoadWithTheirShape) {
  HandRegistry registry;
  base::LogCapture logs;
  EXPECT_EQ(registry.load_bundled_hands(), 11u);
  // The built-in files are of the current format: loading them warns of nothing.
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "schema_version"));
  // Loading again replaces the definitions by id: the count is 11 once more, and the registry
  // still holds 11.
  EXPECT_EQ(registry.load_bundled_hands(), 11u);
  EXPECT_EQ(registry.list_definitions().size(), 11u);
  // The rows below are filled by position, and four of the fields have the same type, so swapped
  // numbers would still compile. For `clip` they read 10 tools, 9 settings, 5 metrics and 3
  // requirements.
  struct Row {
    const char* id;
    const char* agent;
    std::size_t tools;
    std::size_t settings;
    std::size_t metrics;
    std::size_t requires_count;
  };
  const Row rows[] = {{"clip", "clip-hand", 10, 9, 5, 3},
                      {"lead", "lead-hand", 17, 9, 4, 0},
                      {"collector", "collector-hand", 17, 8, 4, 0},
                      {"predictor", "predictor-hand", 17, 10, 4, 0},
                      {"researcher", "researcher-hand", 17, 8, 4, 0},
                      {"twitter", "twitter-hand", 17, 11, 4, 1},
                      {"browser", "browser-hand", 27, 7, 3, 2},
                      {"trader", "trader-hand", 17, 12, 10, 0},
                      {"infisical-sync", "infisical-sync-hand", 18, 4, 6, 3},
                      {"coding-feature", "coding-feature-mission", 15, 0, 1, 0},
                      {"research-synthesis", "research-synthesis-mission", 13, 0, 1, 0}};
  for (const auto& row : rows) {
    auto d = registry.get_definition(row.id);
    ASSERT_TRUE(d) << row.id;
    EXPECT_EQ(d->agent.name, row.agent);
    // The bundled files name this provider themselves; a definition without one gets `anthropic`.
    EXPECT_EQ(d->agent.provider, "default");
    EXPECT_EQ(d->tools.size(), row.tools) << row.id;
    EXPECT_EQ(d->settings.size(), row.settings) << row.id;
    EXPECT_EQ(d->dashboard.metrics.size(), row.metrics) << row.id;
    EXPECT_EQ(d->requires_list.size(), row.requires_count) << row.id;
    EXPECT_TRUE(d->skill_content);
  }
  auto clip = registry.get_definition("clip");
  EXPECT_EQ(clip->settings[0].options.size(), 5u);
  // Compares an optional with a string: an option without a variable would fail here and not
  // crash.
  EXPECT_EQ(clip->settings[0].options[2].provider_env, "GROQ_API_KEY");
  EXPECT_EQ(clip->requires_list[2].install->pip, "pip install yt-dlp");
  EXPECT_EQ(registry.get_definition("research-synthesis")->dashboard.metrics[0].format, "number");
  EXPECT_EQ(registry.get_definition("researcher")->agent.heartbeat_interval_secs, 120u);

  std::string clip_text(kCustom);
  // The 12 covers `custom-one` with its two quotes. The changed text is valid, so the refusal
  // comes from the id alone.
  clip_text.replace(clip_text.find("\"custom-one\""), 12, "\"clip\"");
  auto again = registry.install_hand_from_content(clip_text, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Hand already active: Hand 'clip' already registered");
}

TEST(HandRegistryTest, InstallUpsertAndInstances) {
  HandRegistry registry;
  ASSERT_TRUE(registry.install_hand_from_content(kCustom, ""));
  EXPECT_FALSE(registry.install_hand_from_content(kCustom, ""));
  std::string renamed(kCustom);
  // The quotes make the match exact, and 8 is the length of `"Custom"` with them. The id stays as
  // it was, so the upsert meets an existing entry.
  renamed.replace(renamed.find("\"Custom\""), 8, "\"Renamed\"");
  ASSERT_TRUE(registry.upsert_hand_from_content(renamed, "doc"));
  EXPECT_EQ(registry.get_definition("custom-one")->name, "Renamed");
  EXPECT_FALSE(registry.install_hand_from_content("not toml", ""));

  auto missing = registry.activate("ghost", "{}");
  EXPECT_EQ(missing.error().text(), "Hand not found: ghost");
  // The keys are deliberately out of order: the saved file further down has `a` before `b`.
  auto first = registry.activate("custom-one", R"({"b":1,"a":2})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->agent_name, "custom-agent");
  EXPECT_EQ(first->activated_at, first->updated_at);
  EXPECT_EQ(registry.activate("custom-one", "{}").error().text(),
            "Hand already active: custom-one");
  // The pause is what lets the second activation through; both instances then exist side by side.
  ASSERT_TRUE(registry.pause(first->instance_id));
  auto second = registry.activate("custom-one", "{}");
  ASSERT_TRUE(second);
  EXPECT_EQ(registry.list_instances().size(), 2u);
  const auto agent = base::new_uuid_v4();
  ASSERT_TRUE(registry.set_agent(first->instance_id, agent));
  EXPECT_EQ(registry.find_by_agent(agent)->instance_id, first->instance_id);

  TestDir dir;
  const auto state = dir.path() / "hand_state.json";
  // Leaves exactly one active instance, the first with its agent, for the file that is compared
  // below.
  ASSERT_TRUE(registry.resume(first->instance_id));
  ASSERT_TRUE(registry.deactivate(second->instance_id));
  EXPECT_EQ(registry.deactivate(second->instance_id).error().text(),
            "Hand instance not found: " + base::to_string(second->instance_id));
  // The settings hold the hands' keys: the file is the owner's alone, whatever it was before.
  std::ofstream(state) << "[]";
  // Starts from a file that others may read, to show that saving narrows the permissions and does
  // not inherit them.
  std::filesystem::permissions(state, std::filesystem::perms(0644));
  ASSERT_TRUE(registry.persist_state(state));
  EXPECT_EQ(std::filesystem::status(state).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(state);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compares the whole text, which pins the indent of two, the key order and the absence of a
  // final newline.
  EXPECT_EQ(text, "[\n  {\n    \"agent_id\": \"" + base::to_string(agent) +
                      "\",\n    \"config\": {\n      \"a\": 2,\n      \"b\": 1\n    },\n"
                      "    \"hand_id\": \"custom-one\"\n  }\n]");
  auto restored = HandRegistry::load_state(state);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].previous_agent, agent);
  // Compares parsed values, so the spacing of the restored config does not matter.
  EXPECT_EQ(nlohmann::json::parse(restored[0].config_json),
            nlohmann::json::parse(R"({"a":2,"b":1})"));

  // Paused instances are not saved, so the file now holds an empty list, which loads without
  // entries.
  ASSERT_TRUE(registry.pause(first->instance_id));
  ASSERT_TRUE(registry.persist_state(state));
  EXPECT_TRUE(HandRegistry::load_state(state).empty());
  // A state file that is a named pipe, a device or past the limit restores nothing and never
  // waits.
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    const auto planted = dir.path() / "hostile" / "hand_state.json";
    // The limit is passed on so that the oversized case is built against the same bound load_state
    // uses.
    test_support::plant_hostile_file(planted, hostile.kind, base::kMaxHomeFileBytes);
    EXPECT_TRUE(HandRegistry::load_state(planted).empty()) << hostile.name;
  }
  // Has to go before the count below, which expects the state file to be the sole entry of the
  // folder.
  std::filesystem::remove_all(dir.path() / "hostile");
  // Saved by replacing the file whole: nothing else is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // The parent folder does not exist and saving does not create it, so the write fails and comes
  // back as an error with its context.
  auto nowhere = registry.persist_state(dir.path() / "missing" / "hand_state.json");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().text().find("write hand state: ") != std::string::npos);

  // An instance without an agent is written without the key.
  ASSERT_TRUE(registry.activate("custom-one", "{}"));
  ASSERT_TRUE(registry.persist_state(state));
  std::ifstream again(state);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}),
            "[\n  {\n    \"config\": {},\n    \"hand_id\": \"custom-one\"\n  }\n]");
}

TEST(HandRegistryTest, StateFileEntries) {
  TestDir dir;
  const auto state = dir.path() / "hand_state.json";
  // No file has been written yet: a first start restores nothing and is no failure.
  EXPECT_TRUE(HandRegistry::load_state(state).empty());
  // Four elements, two usable. The number as hand_id and the bare string are dropped; `lead` stays
  // although its config is a list and its agent id is no UUID.
  write_file(state, R"([{"hand_id": "clip"}, {"hand_id": 5}, "clip",
                       {"hand_id": "lead", "config": [1], "agent_id": "not-a-uuid"}])");
  auto entries = HandRegistry::load_state(state);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].hand_id, "clip");
  EXPECT_EQ(entries[1].config_json, "{}");
  EXPECT_FALSE(entries[1].previous_agent);
  // A file that reads as text but not as a list restores nothing and says why.
  const std::string unparsed[] = {R"({"hand_id": "clip"})", "[{\"hand_id\": ", ""};
  for (const auto& text : unparsed) {
    base::LogCapture logs;
    write_file(state, text);
    EXPECT_TRUE(HandRegistry::load_state(state).empty()) << text;
    EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Failed to parse hand state file")) << text;
  }
  // One that cannot be read as text restores nothing without a word: bytes that are not UTF-8,
  // or a folder in its place.
  {
    base::LogCapture logs;
    // The byte 0xFF occurs nowhere in UTF-8, so the text is refused before any JSON parsing.
    write_file(state, "[\"\xff\"]");
    EXPECT_TRUE(HandRegistry::load_state(state).empty());
    std::filesystem::remove(state);
    std::filesystem::create_directory(state);
    EXPECT_TRUE(HandRegistry::load_state(state).empty());
    EXPECT_FALSE(logs.contains(base::LogLevel::warn, "hand state file"));
  }
}

TEST(HandRequirementTest, ChecksAndReadiness) {
  TestDir dir;
  write_file(dir.path() / "bin" / "faketool", "#!/bin/sh\n");
  // A folder with the right name in a searched place must not pass for a program.
  std::filesystem::create_directories(dir.path() / "bin" / "afolder");
  auto& env = base::process_env();
  // Kept so that the search path can be put back once the lookups are done.
  const auto old_path = env.get("PATH");
  // The first entry does not exist, so finding the tool shows that the search goes on past a
  // missing folder.
  env.set("PATH", (dir.path() / "nothing").string() + ":" + (dir.path() / "bin").string());
  // A single space is enough to count as set, while the empty value below is not.
  env.set("VELMIROS_TEST_SET", " ");
  env.set("VELMIROS_TEST_EMPTY", "");
  EXPECT_TRUE(find_on_path("faketool"));
  EXPECT_FALSE(find_on_path("afolder"));
  EXPECT_TRUE(
      check_requirement({"k", "l", RequirementType::EnvVar, "VELMIROS_TEST_SET", {}, false, {}}));
  // ApiKey takes the same route as EnvVar, and a variable that is present but empty does not
  // satisfy it.
  EXPECT_FALSE(
      check_requirement({"k", "l", RequirementType::ApiKey, "VELMIROS_TEST_EMPTY", {}, false, {}}));
  // No variable is asked for, so the program alone decides; the next check is the reverse.
  EXPECT_TRUE(option_available(std::nullopt, std::string("faketool")));
  EXPECT_FALSE(option_available(std::string("VELMIROS_TEST_EMPTY"), std::nullopt));
  if (old_path) env.set("PATH", *old_path);

  HandRegistry registry;
  // The sole requirement is optional and points at the variable set to an empty value above, so it
  // is unmet for the rest of the test.
  std::string hand(R"(id = "needs"
name = "N"
description = "d"
category = "data"
[[requires]]
key = "v"
label = "l"
requirement_type = "env_var"
check_value = "VELMIROS_TEST_EMPTY"
optional = true
[agent]
name = "n"
description = "a"
system_prompt = "p"
)");
  ASSERT_TRUE(registry.install_hand_from_content(hand, ""));
  auto ready = registry.hand_readiness("needs");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->requirements_met);
  // Not degraded yet, although the requirement is unmet: that state needs an active instance,
  // which the activation below supplies.
  EXPECT_FALSE(ready->degraded);
  ASSERT_TRUE(registry.activate("needs", "{}"));
  EXPECT_TRUE(registry.hand_readiness("needs")->degraded);
  // An unknown hand gives an empty result here, whereas check_hand_requirements says why.
  EXPECT_FALSE(registry.hand_readiness("ghost"));
  EXPECT_EQ(registry.check_hand_requirements("ghost").error().text(), "Hand not found: ghost");
}

}  // namespace
}  // namespace velmiros::hands

namespace velmiros::hands {
namespace {

TEST(HandSettingsTest, PromptBlockAndVariables) {
  // One setting for each path through the resolver: a choice with a variable on one option, a text
  // bound to a variable, a toggle and a plain text.
  std::vector<HandSetting> settings(4);
  settings[0] = {
      "speed",
      "Speed",
      "",
      HandSettingType::Select,
      "slow",
      {{"fast", "Fast mode", std::string("FAST_KEY"), std::nullopt}, {"slow", "Slow", {}, {}}},
      std::nullopt};
  settings[1] = {"token", "Token", "", HandSettingType::Text, "", {}, std::string("TOKEN_ENV")};
  settings[2] = {"on", "On", "", HandSettingType::Toggle, "false", {}, std::nullopt};
  settings[3] = {"name", "Name", "", HandSettingType::Text, "dflt", {}, std::nullopt};
  // `token` is absent and its default is empty, so it gets no prompt line. The number for `name`
  // is not a string, so the default `dflt` stands.
  auto a = resolve_hand_settings(settings,
                                 nlohmann::json{{"speed", "fast"}, {"on", "true"}, {"name", 5}});
  EXPECT_EQ(a.prompt_block,
            "## User Configuration\n\n- Speed: Fast mode (fast)\n- On: Enabled\n- Name: dflt");
  // Comes from the chosen option; `slow` has no variable and would add nothing.
  EXPECT_EQ(a.env_vars, std::vector<std::string>{"FAST_KEY"});
  // `other` matches no option, so it is shown as it stands and FAST_KEY is not asked for. `TRUE`
  // is not one of the accepted spellings `1` and `true`, so the toggle reads as disabled.
  auto b = resolve_hand_settings(
      settings, nlohmann::json{{"speed", "other"}, {"on", "TRUE"}, {"token", "t"}});
  // The token stands for a variable: the prompt (sent to the provider) names the variable, and
  // the value goes to the credentials.
  EXPECT_EQ(b.prompt_block,
            "## User Configuration\n\n- Speed: other (other)\n- Token: set in the environment "
            "variable TOKEN_ENV\n- On: Disabled\n- Name: dflt");
  EXPECT_EQ(b.env_vars, std::vector<std::string>{"TOKEN_ENV"});
  ASSERT_EQ(b.credentials.size(), 1u);
  EXPECT_EQ(b.credentials[0].env_var, "TOKEN_ENV");
  EXPECT_EQ(b.credentials[0].value, "t");
  EXPECT_TRUE(a.credentials.empty());
  // Without a value the token is cleared, so that what a hand stored for it is taken back.
  EXPECT_EQ(a.cleared_credentials, std::vector<std::string>{"TOKEN_ENV"});
  EXPECT_TRUE(b.cleared_credentials.empty());
  // No settings means no heading either, so the agent's prompt stays free of an empty section.
  EXPECT_TRUE(resolve_hand_settings({}, nlohmann::json::object()).prompt_block.empty());
}

}  // namespace
}  // namespace velmiros::hands
