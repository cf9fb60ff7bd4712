// The pieces of a turn's system prompt that stand on their own: reading the workspace's
// identity files (links out of the workspace, blank files, the 32 KiB cut at a character
// boundary), the previous-context block, the date line and the provider family of a name.
#include "velmiros/kernel/turns/turn_prompt.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "velmiros/kernel/turn_state/turn_helpers.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TurnPrompt, IdentityFilesAreReadOnlyInsideTheWorkspaceAndNeverWhenBlankOrBroken) {
  test_support::TestDir dir;
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace / "sub");
  write_file(dir.path() / "secret.md", "outside the workspace");
  write_file(workspace / "SOUL.md", "  kind and brief\n");
  write_file(workspace / "USER.md", " \n\t\n");
  write_file(workspace / "sub" / "inner.md", "inside through a link");
  write_file(workspace / "BAD.md", "ab\xFF\xFE");
  fs::create_symlink(dir.path() / "secret.md", workspace / "IDENTITY.md");
  fs::create_symlink(workspace / "sub" / "inner.md", workspace / "AGENTS.md");
  fs::create_directories(workspace / "MEMORY.md");

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"SOUL.md", "  kind and brief\n"},       // untrimmed
      {"USER.md", std::nullopt},               // blank
      {"IDENTITY.md", std::nullopt},           // a link that leaves the workspace
      {"AGENTS.md", "inside through a link"},  // a link that stays inside
      {"BAD.md", std::nullopt},                // not UTF-8
      {"MEMORY.md", std::nullopt},             // not a file
      {"BOOTSTRAP.md", std::nullopt},          // missing
      {"../secret.md", std::nullopt},          // a name that climbs out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_identity_file(workspace, c.name), c.expected) << c.name;
  }
  EXPECT_EQ(read_identity_file(dir.path() / "missing-workspace", "SOUL.md"), std::nullopt);
}

// The kept identity texts, one at a time and as a group, looked at through a memo for each prompt
// (a group also without one), against a fresh read after every change: a file written, replaced
// by a rename, deleted or created, and the folder replaced, removed or made a link. Every file is
// aged after each change, so that what is read is kept by its stamp.
TEST(TurnPrompt, KeptIdentityFilesAreReadAgainWheneverTheyChange) {
  test_support::TestDir dir;
  const fs::path workspace = dir.path() / "ws";
  const fs::path elsewhere = dir.path() / "elsewhere";
  const char* const names[] = {"SOUL.md",      "USER.md",     "MEMORY.md",   "AGENTS.md",
                               "BOOTSTRAP.md", "IDENTITY.md", "HEARTBEAT.md"};
  const auto fill = [&](const fs::path& root, std::string_view tag) {
    fs::create_directories(root);
    for (const char* name : names) write_file(root / name, std::string(tag) + " " + name);
  };
  fill(workspace, "first");
  fill(elsewhere, "elsewhere");
  const auto age = [&] {
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& root : {workspace, dir.path() / "old", elsewhere}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!entry.is_symlink(ec)) fs::last_write_time(entry.path(), past, ec);
      }
    }
  };
  const auto rename_over = [&](const fs::path& target, std::string_view text) {
    write_file(dir.path() / "incoming", text);
    fs::rename(dir.path() / "incoming", target);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing", [] {}},
      {"written in place, same size", [&] { write_file(workspace / "SOUL.md", "first SOUL.mX"); }},
      {"replaced by rename", [&] { rename_over(workspace / "USER.md", "renamed over"); }},
      {"deleted", [&] { fs::remove(workspace / "MEMORY.md"); }},
      {"created again", [&] { write_file(workspace / "MEMORY.md", "memory is back"); }},
      {"folder replaced", [&] {
         fs::rename(workspace, dir.path() / "old");
         fill(workspace, "second");
       }},
      {"the replaced folder changed", [&] {
         write_file(dir.path() / "old" / "SOUL.md", "not the workspace's any more");
       }},
      {"folder removed", [&] { fs::remove_all(workspace); }},
      {"folder made a link", [&] { fs::create_directory_symlink(elsewhere, workspace); }},
      {"a file behind the link replaced",
       [&] { rename_over(elsewhere / "AGENTS.md", "agents elsewhere"); }},
      {"folder made again", [&] {
         fs::remove(workspace);
         fill(workspace, "third");
       }},
  };
  // The group of all the names and the group without the last one are kept apart.
  const std::vector<std::string_view> all(std::begin(names), std::end(names));
  const std::span<const std::string_view> groups[] = {all, std::span(all).first(all.size() - 1)};
  for (const auto& step : steps) {
    step.change();
    age();
    for (int prompt = 0; prompt < 3; ++prompt) {
      runtime::StampMemo memo;
      for (const char* name : names) {
        EXPECT_EQ(kept_identity_file(workspace, name, &memo), read_identity_file(workspace, name))
            << step.what << ": " << name << " prompt " << prompt;
      }
      for (const auto& group : groups) {
        for (runtime::StampMemo* looks : {&memo, static_cast<runtime::StampMemo*>(nullptr)}) {
          const IdentityTexts texts = kept_identity_files(workspace, group, looks);
          for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto expected =
                i < group.size() ? read_identity_file(workspace, group[i]) : std::nullopt;
            EXPECT_EQ(texts[i], expected)
                << step.what << ": group of " << group.size() << ", "
                << (i < group.size() ? group[i] : "past the names") << " prompt " << prompt;
          }
        }
      }
    }
  }
}

TEST(TurnPrompt, ALargeIdentityFileIsCutAtACharacterBoundary) {
  test_support::TestDir dir;
  // "€" is three bytes. Starting one byte before the limit, it straddles the limit: the cut
  // falls before it. Starting at the limit, the first 32,768 bytes are whole.
  const std::string before(kIdentityFileMaxBytes - 1, 'a');
  write_file(dir.path() / "straddle.md", before + "\xE2\x82\xAC" + "tail");
  EXPECT_EQ(read_identity_file(dir.path(), "straddle.md"), before);

  const std::string exact(kIdentityFileMaxBytes, 'b');
  write_file(dir.path() / "exact.md", exact + "\xE2\x82\xAC");
  EXPECT_EQ(read_identity_file(dir.path(), "exact.md"), exact);
}

// The readiness step tells a turn of a change once: the flags it stored for the agent are read
// back as their bytes or, spelled otherwise by another writer, as the JSON they hold; a value
// that is no JSON, another digest or none is a change, and the flags are stored again.
TEST(TurnPrompt, ReadinessIsAChangeOnlyWhenTheStoredFlagsDiffer) {
  test_support::TestDir dir;
  auto opened = memory::open_memory_substrate(dir.path() / "velmiros.db", 0.1f, {});
  ASSERT_TRUE(opened) << opened.error().text();
  const memory::MemorySubstrate& memory = **opened;
  const base::Uuid agent = base::new_uuid_v4();
  const std::string key = "mcp_readiness_digest:" + base::to_string(agent);
  const runtime::McpConnectionList none;
  const std::string digest =
      R"({"checks":["calendar","repo_intelligence"],"ready":{"calendar":false,"repo_intelligence":false},"v":1})";
  auto store_text = [&](const std::string& text) {
    auto connection = memory.pool()->acquire();
    ASSERT_TRUE(connection);
    auto statement = connection->db().prepare(
        "INSERT INTO kv_store (agent_id, key, value, version, updated_at) VALUES (?1, ?2, ?3, 1, "
        "'t') ON CONFLICT(agent_id, key) DO UPDATE SET value = ?3");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, base::to_string(agent)));
    ASSERT_TRUE(statement->bind_text(2, key));
    ASSERT_TRUE(statement->bind_blob(3, text));
    ASSERT_TRUE(statement->step());
  };
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // planted before the step; nothing: left as it is
    bool change;
  };
  const Case cases[] = {
      {"nothing stored yet", std::nullopt, true},
      {"the flags it stored", std::nullopt, false},
      {"the same flags spelled otherwise",
       R"({ "v": 1, "ready": {"repo_intelligence": false, "calendar": false}, "checks": ["calendar", "repo_intelligence"] })",
       false},
      {"other flags", R"({"checks":[],"ready":{},"v":1})", true},
      {"the flags stored again", std::nullopt, false},
      {"a value that is no JSON", "{\"v\":", true},
  };
  std::string first_prompt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) store_text(*c.stored);
    std::string prompt = "base";
    const auto change = append_mcp_readiness(prompt, none, memory, agent);
    if (first_prompt.empty()) first_prompt = prompt;
    EXPECT_EQ(prompt, first_prompt);
    EXPECT_NE(prompt.find("## MCP tool readiness (host snapshot)"), std::string::npos);
    ASSERT_EQ(change.has_value(), c.change);
    if (change) {
      EXPECT_EQ(change->digest, digest);
      EXPECT_EQ(change->check_ids, (std::vector<std::string>{"calendar", "repo_intelligence"}));
      EXPECT_EQ(memory.kv().kv_get_bytes(agent, key).value(), digest);
    }
  }
  ASSERT_TRUE(memory.kv().kv_delete(agent, key));
  std::string prompt;
  EXPECT_TRUE(append_mcp_readiness(prompt, none, memory, agent)) << "the stored flags are gone";
}

TEST(TurnPrompt, PreviousContextNeedsATopLevelAgentAndASummary) {
  EXPECT_EQ(previous_context_block(false, std::nullopt), std::nullopt);
  EXPECT_EQ(previous_context_block(false, std::string()), std::nullopt);
  EXPECT_EQ(previous_context_block(true, std::string("we met")), std::nullopt);
  EXPECT_EQ(previous_context_block(false, std::string("we met")),
            "[Previous conversation context]\nwe met");
  EXPECT_EQ(previous_context_block(false, std::string("we met"), std::string("[Host]")),
            "[Host]\n\n[Previous conversation context]\nwe met");

  // Cut by characters: 500 whole, 501 cut with "...".
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\xC3\xA9";  // "é"
  EXPECT_EQ(previous_context_block(false, five_hundred),
            "[Previous conversation context]\n" + five_hundred);
  EXPECT_EQ(previous_context_block(false, five_hundred + "x"),
            "[Previous conversation context]\n" + five_hundred + "...");
}

TEST(TurnPrompt, SubagentFlagIsOnlyTheJsonTrue) {
  types::AgentManifest manifest;
  EXPECT_FALSE(is_subagent_manifest(manifest));
  manifest.metadata["is_subagent"] = "true";
  EXPECT_FALSE(is_subagent_manifest(manifest));
  manifest.metadata["is_subagent"] = true;
  EXPECT_TRUE(is_subagent_manifest(manifest));
}

// One thread asking in turn: the line of an instant, whatever line it made before (the same
// minute, the next one, another zone with the same local time, a new day).
TEST(TurnPrompt, DateLineFollowsEveryChangeOfTheShownTime) {
  const char* previous = ::getenv("TZ");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  const struct {
    const char* zone;
    std::int64_t seconds;
    std::string_view line;
  } asked[] = {
      {"UTC-1", 1765008300, "Saturday, December 06, 2025 (2025-12-06 09:05 +01:00)"},
      {"UTC-1", 1765008359, "Saturday, December 06, 2025 (2025-12-06 09:05 +01:00)"},
      {"UTC-1", 1765008360, "Saturday, December 06, 2025 (2025-12-06 09:06 +01:00)"},
      {"UTC-1", 1765008300, "Saturday, December 06, 2025 (2025-12-06 09:05 +01:00)"},
      {"UTC-2", 1765004700, "Saturday, December 06, 2025 (2025-12-06 09:05 +02:00)"},
      {"UTC-1:30", 1765002900, "Saturday, December 06, 2025 (2025-12-06 08:05 +01:30)"},
      {"UTC-1:30", 1765002900 + 7 * 86400, "Saturday, December 13, 2025 (2025-12-13 08:05 +01:30)"},
      {"UTC-1:30", 1765002900 - 91 * 86400,
       "Saturday, September 06, 2025 (2025-09-06 08:05 +01:30)"},
      {"UTC-1:30", 1765002900 + 86400, "Sunday, December 07, 2025 (2025-12-07 08:05 +01:30)"},
      {"UTC+3:30", 1765008300, "Saturday, December 06, 2025 (2025-12-06 04:35 -03:30)"},
      {"UTC+3:30", 1765008300 + 366 * 86400,
       "Monday, December 07, 2026 (2026-12-07 04:35 -03:30)"},
  };
  for (const auto& a : asked) {
    ::setenv("TZ", a.zone, 1);
    ::tzset();
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(a.seconds));
    EXPECT_EQ(prompt_date_line(instant), a.line) << a.zone << " " << a.seconds;
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TurnPrompt, DateLineNamesTheDayAndTheLocalOffset) {
  const char* previous = ::getenv("TZ");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  // 2025-12-06 08:05 UTC, read in zones one hour ahead and three and a half hours behind.
  const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1765008300));
  ::setenv("TZ", "UTC-1", 1);
  ::tzset();
  EXPECT_EQ(prompt_date_line(instant), "Saturday, December 06, 2025 (2025-12-06 09:05 +01:00)");
  ::setenv("TZ", "UTC+3:30", 1);
  ::tzset();
  EXPECT_EQ(prompt_date_line(instant), "Saturday, December 06, 2025 (2025-12-06 04:35 -03:30)");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TurnPrompt, ProviderFamilyOfANameFollowsTheFirstMatchingRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"OpenRouter", "openrouter"},
      {"openrouter-claude", "openrouter"},
      {"Claude", "anthropic"},
      {"openai", "openai"},
      {"azure-gpt", "openai"},
      {"groq", "groq"},
      {"gemini", "google"},
      {"mistral", "mistral"},
      {"cohere", "cohere"},
      {"ollama", "local_http"},
      {"ollama-cloud", "other"},
      {"ollama_cloud", "other"},
      {"vllm", "local_http"},
      {"lmstudio", "local_http"},
      {"", "unset"},
      {"deepseek", "other"},
  };
  for (const auto& [name, family] : cases) {
    EXPECT_EQ(infer_provider_from_model(name), family) << name;
  }
}

}  // namespace
}  // namespace velmiros::kernel
