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

runtime::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LearningsExport, CountsPendingAndDigestsOncePerDay) {
  TestHome home;
  const auto root = home.path() / "ws";
  std::string clock_date = "2026-03-01";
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

  home.write("ws/.learnings/LEARNINGS.md",
             "a\n**Status**: pending\nb\n**Status**: pending\n**Status**: done\n**Status**: "
             "pending\n");
  EXPECT_EQ(count_pending_entries(root / ".learnings" / "LEARNINGS.md"), 3u);
  auto again = export_learnings(root, clock);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->appended);
  EXPECT_EQ(read_pipeline_state(root), 3u);
  EXPECT_EQ(occurrences(home.read("ws/memory/2026-03-01.md"), "dunmarro-learnings-digest"), 1u);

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
  auto refused = export_learnings(home.path() / "file" / "ws", clock);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("create workspace root: "))
      << refused.error().text();
}

TEST(LearningsExport, WorkspacePathAndStateReading) {
  TestHome home;
  types::DunmarroWorkspaceConfig config;
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({})),
            home.path() / "skills-workspace");
  config.workspace_path = "/configured";
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({})), "/configured");
  EXPECT_EQ(skills_workspace_dir(config, home.path(),
                                 env_of({{"DUNMARRO_WORKSPACE", "  "},
                                         {"VELMIROS_SKILLS_WORKSPACE", " /from-env "}})),
            "/from-env");
  EXPECT_EQ(skills_workspace_dir(config, home.path(), env_of({{"DUNMARRO_WORKSPACE", "/d"}})),
            "/d");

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
  base::LogCapture capture;
  run_startup_learnings_export(config, home.path(), env_of({}));
  EXPECT_FALSE(fs::exists(home.path() / "absent"));
  EXPECT_TRUE(capture.contains(base::LogLevel::debug,
                               "Skills workspace path does not exist; skipping learnings export"));

  fs::create_directories(home.path() / "absent");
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
