// Scoring of script candidates and their order.
#include "velmiros/runtime/tools/files/script_scoring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime::tools {
namespace {

TEST(ScriptScoringTest, ScoresNamesExtensionsQueriesAndFolders) {
  struct Case {
    std::string path;
    std::string query;
    std::optional<std::int32_t> score;  // none: no candidate
    std::string reason;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"/ws/scripts/start_server.py", "", 66,
       "filename contains 'server', filename contains 'start', python entrypoint, under scripts/",
       "python"},
      {"/ws/gateway.ts", "gateway", 115,
       "filename contains 'gateway', js/ts entrypoint, matches query", "typescript"},
      {"/ws/start_server.py", "start server", 90,
       "filename contains 'server', filename contains 'start', partially matches query, python "
       "entrypoint",
       "python"},
      {"/ws/rapid.py", "", 32, "filename contains 'api', python entrypoint", "python"},
      {"/ws/domain.ts", "", 33, "filename contains 'main', js/ts entrypoint", "typescript"},
      {"/ws/types.mts", "", 0, "", "typescript"},
      {"/ws/RUN.SH", "", 12, "shell script", "shell"},
      {"/src/proj/a.js", "", 29, "js/ts entrypoint, under src/", "node"},
      {"/ws/Makefile", "", std::nullopt, "", std::nullopt},
      {"/ws/README.md", "", std::nullopt, "", std::nullopt},
      {"/ws/.py", "", std::nullopt, "", std::nullopt},
      {"/ws/photo.PNG", "", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto scored = score_script_candidate(c.path, c.query);
    if (!c.score) {
      EXPECT_FALSE(scored);
      continue;
    }
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->score, *c.score);
    EXPECT_EQ(scored->reason, c.reason);
    EXPECT_EQ(scored->language_hint, c.hint);
  }
}

TEST(ScriptScoringTest, IgnoredFoldersMatchWholeComponentsWithCase) {
  EXPECT_TRUE(is_ignored_scan_dir("/ws/node_modules/x/index.js"));
  EXPECT_TRUE(is_ignored_scan_dir("/output/ws/a.py"));
  EXPECT_FALSE(is_ignored_scan_dir("/ws/Build/a.py"));
  EXPECT_FALSE(is_ignored_scan_dir("/ws/builds/a.py"));
}

TEST(ScriptScoringTest, OrderAndJsonForm) {
  std::vector<ScriptCandidate> candidates = {
      PackageScriptCandidate{"dev", "vite", 25, "common start script"},
      ScriptFileCandidate{"b.js", 25, "js/ts entrypoint", "node"},
      ScriptFileCandidate{"types.mts", 0, "", "typescript"},
      ScriptFileCandidate{"a.js", 25, "js/ts entrypoint", "node"},
      ScriptFileCandidate{"gw.py", 60, "x", std::nullopt},
  };
  sort_script_candidates(candidates);
  std::vector<std::string> rows;
  for (const auto& candidate : candidates)
    rows.push_back(script_candidate_to_json(candidate).dump());
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          R"({"kind":"file","path":"gw.py","score":60,"reason":"x","language_hint":null})",
          R"({"kind":"file","path":"a.js","score":25,"reason":"js/ts entrypoint","language_hint":"node"})",
          R"({"kind":"file","path":"b.js","score":25,"reason":"js/ts entrypoint","language_hint":"node"})",
          R"({"kind":"package_script","name":"dev","command":"vite","score":25,"reason":"common start script"})",
          R"({"kind":"file","path":"types.mts","score":0,"reason":"","language_hint":"typescript"})",
      }));
}

}  // namespace
}  // namespace velmiros::runtime::tools
