// The learnings export over a real folder: the state file with its counts, one digest per local
// day and a new daily file after midnight, the workspace path's sources, the state reader's
// refusals, and the start-up export that never creates a workspace.
#include "velmiros/kernel/dunmarro_workspace/learnings_export.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/types/config/dunmarro_workspace.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;

// The returned lookup owns the map, so it stays valid after the argument is gone. A name that is
// not in the map gives nullopt, which is different from a variable set to blanks.
runtime::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The search resumes one character after each hit, so overlapping matches would count too; the
// marker searched for below cannot overlap itself.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LearningsExport, CountsPendingAndDigestsOncePerDay) {
  TestHome home;
  const auto root = home.path() / "ws";
  std::string clock_date = "2026-03-01";
  // The clock reads clock_date by reference, so assigning a new date later moves the export to
  // another day. The timestamp stays fixed, which lets updated_at be compared exactly.
  auto clock = [&] { return ExportClock{clock_date, "2026-03-01T10:00:00Z"}; };

  // No logs at all: zero counts, a digest without excerpts.
  auto first = export_learnings(root, clock);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->appended);
  EXPECT_EQ(first->daily, root / "memory" / "2026-03-01.md");
  const auto state = nlohmann::json::parse(home.read("ws/.learnings/.pipeline-state.json"));
  EXPECT_EQ(state["pending"], nlohmann::json({{"errors", 0}, {"features", 0}, {"learnings", 0}}));
  EXPECT_EQ(state["schema"], "dunmarro-pipeline-state-v1");
  EXPECT_EQ(state["updated_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(home.read("ws/.learnings/.pipeline-state.json").back(), '\n');
  EXPECT_EQ(home.read("ws/memory/2026-03-01.md").find("(excerpt)"), std::string::npos);

  // Three entries are pending and one is done, so the count must be 3 and not 4.
  home.write("ws/.learnings/LEARNINGS.md",
             "a\n**Status**: pending\nb\n**Status**: pending\n**Status**: done\n**Status**: "
             "pending\n");
  EXPECT_EQ(count_pending_entries(root / ".learnings" / "LEARNINGS.md"), 3u);
  // The date has not changed, so no second digest is written, yet the state file is still
  // refreshed: its sum goes from 0 to 3 + 0 + 0 = 3. The marker is then found once in the daily
  // file.
  auto again = export_learnings(root, clock);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->appended);
  EXPECT_EQ(read_pipeline_state(root), 3u);
  EXPECT_EQ(occurrences(home.read("ws/memory/2026-03-01.md"), "dunmarro-learnings-digest"), 1u);

  // With a new date the marker is looked for in a file that does not have it yet, so the digest is
  // appended again, now with the counts of the changed log.
  clock_date = "2026-03-02";
  auto next_day = export_learnings(root, clock);
  ASSERT_TRUE(next_day);
  EXPECT_TRUE(next_day->appended);
  const std::string digest = home.read("ws/memory/2026-03-02.md");
  EXPECT_NE(digest.find("<!-- dunmarro-learnings-digest 2026-03-02 -->"), std::string::npos);
  EXPECT_NE(digest.find("Pending counts \u2014 learnings: 3, errors: 0, features: 0."),
            std::string::npos);
  EXPECT_NE(digest.find("### LEARNINGS (excerpt)\n\n```\na\n"), std::string::npos);

  // A root that cannot be made.
  home.write("file", "x");
  // "file" is a regular file, so no folder can be made beneath it and the export fails at its
  // first step, with that step named in the error.
  auto refused = export_learnings(home.path() / "file" / "ws", clock);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("create workspace root: "))
      << refused.error().text();
}

TEST(LearningsExport, ExcerptsAndCountsReadLogsAsText) {
  TestHome home;
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  std::string last80;
  // The line feed goes before each line but the first, so the expected text ends without one, as
  // the excerpt does.
  for (int i = 21; i <= 100; ++i) last80 += (i > 21 ? "\n" : "") + ("line " + std::to_string(i));
  struct Case {
    std::string content;
    std::string excerpt;
    std::uint64_t pending;
  };
  // Each row holds a log, its excerpt and its count. Carriage returns and the final line feed are
  // dropped. The mark is matched as a case-sensitive substring, so "pendingX" counts and
  // "**status**" does not, giving 1. One invalid byte anywhere voids the whole log, even a valid
  // mark before it.
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", "a\nb", 0},
      {"a\nlast without feed", "a\nlast without feed", 0},
      {hundred, last80, 0},
      {"", "", 0},
      {"**Status**: pendingX\n**status**: pending\n", "**Status**: pendingX\n**status**: pending",
       1},
      {"**Status**: pending\n\xff\n", "", 0},
  };
  for (const auto& c : cases) {
    home.write("log.md", c.content);
    EXPECT_EQ(tail_file_lines(home.path() / "log.md"), c.excerpt) << c.content;
    EXPECT_EQ(count_pending_entries(home.path() / "log.md"), c.pending) << c.content;
  }
  // A missing log reads like an empty one instead of raising an error.
  EXPECT_EQ(tail_file_lines(home.path() / "missing.md"), "");

  // A log that is empty or unreadable still gets its section, fences around one empty line.
  home.write("ws/.learnings/LEARNINGS.md", "");
  home.write("ws/.learnings/ERRORS.md", "x\r\ny\r\n");
  home.write("ws/.learnings/FEATURE_REQUESTS.md", "\xfe\xff");
  // The counts are value-initialised here because only the excerpts are under test. The logs are
  // taken from the folder in the last argument, not from the daily file's own folder.
  ASSERT_TRUE(append_learnings_digest(home.path() / "ws" / "daily.md", "<!-- m -->", "t", {},
                                      home.path() / "ws" / ".learnings"));
  const std::string digest = home.read("ws/daily.md");
  EXPECT_NE(digest.find("### LEARNINGS (excerpt)\n\n```\n\n```\n\n"), std::string::npos) << digest;
  EXPECT_NE(digest.find("### ERRORS (excerpt)\n\n```\nx\ny\n```\n\n"), std::string::npos) << digest;
  EXPECT_TRUE(digest.ends_with("### FEATURE_REQUESTS (excerpt)\n\n```\n\n```\n\n")) << digest;
}

TEST(LearningsExport, WorkspacePathAndStateReading) {
  TestHome home;
  types::DunmarroWorkspaceConfig config;
  // With neither a configured path nor a variable set, the workspace falls back to a folder under
  // home.
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({})),
            home.path() / "skills-workspace");
  config.workspace_path = "/configured";
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({})), "/configured");
  // The environment wins over the configured path. A variable holding only blanks is passed over,
  // so the second one is used, with the spaces around its value trimmed.
  EXPECT_EQ(skills_workspace_dir(config, home.path(),
                                 env_of({{"DUNMARRO_WORKSPACE", "  "},
                                         {"VELMIROS_SKILLS_WORKSPACE", " /from-env "}})),
            "/from-env");
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({{"DUNMARRO_WORKSPACE", "/d"}})),
            "/d");

  // The reader returns the sum of the three counts: 1 + 2 + 3 = 6. A sum beyond 32 bits stays at
  // the maximum, since 4294967295 + 2 would otherwise wrap round to 1. A negative, fractional or
  // absent count, or a pending value that is not an object, rejects the whole file.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {R"({"pending":{"learnings":1,"errors":2,"features":3}})", 6u},
      {R"({"pending":{"learnings":4294967295,"errors":2,"features":0}})", 4294967295u},
      {R"({"pending":{"learnings":1,"errors":-1,"features":3}})", std::nullopt},
      {R"({"pending":{"learnings":1,"errors":2.5,"features":3}})", std::nullopt},
      {R"({"pending":{"learnings":1,"errors":2}})", std::nullopt},
      {R"({"pending":[1,2,3]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    home.write("ws/.learnings/.pipeline-state.json", text);
    EXPECT_EQ(read_pipeline_state(home.path() / "ws"), expected) << text;
  }
  EXPECT_EQ(read_pipeline_state(home.path() / "nowhere"), std::nullopt);
}

TEST(LearningsExport, StartupExportNeverCreatesAWorkspace) {
  TestHome home;
  types::DunmarroWorkspaceConfig config;
  config.workspace_path = home.path() / "absent";
  // The capture has to exist before the export runs, or the skip message would be missed.
  base::LogCapture capture;
  run_startup_learnings_export(config, home.path(), env_of({}));
  EXPECT_FALSE(fs::exists(home.path() / "absent"));
  EXPECT_TRUE(capture.contains(base::LogLevel::debug,
                               "Skills workspace path does not exist; skipping learnings export"));

  fs::create_directories(home.path() / "absent");
  // The folder exists from here on, so only the switch can explain why nothing is written.
  config.run_export_on_startup = false;
  run_startup_learnings_export(config, home.path(), env_of({}));
  EXPECT_FALSE(fs::exists(home.path() / "absent" / ".learnings"));
  config.run_export_on_startup = true;
  run_startup_learnings_export(config, home.path(), env_of({}));
  EXPECT_TRUE(fs::exists(home.path() / "absent" / ".learnings" / ".pipeline-state.json"));
  EXPECT_EQ(testing::field_of(capture, "Skills workspace learnings export finished", "appended"),
            "true");
}

}  // namespace
}  // namespace velmiros::kernel
