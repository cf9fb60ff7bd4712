// Skill drafts: the file name made safe, the Markdown sections, and a refused frame that leaves
// no folder behind.
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

types::LearningFrameV1 frame(std::string run_id) {
  types::LearningFrameV1 f;
  f.op = types::LearningOp::skill_mint;
  f.run_id = std::move(run_id);
  f.intent = "Fold towels";
  f.episode = "## User message\n\nhow?";
  return f;
}

TEST(SkillDrafts, WritesTheFrameAsMarkdown) {
  testing::TestHome home;
  auto f = frame("run/1 \u00e9-x9");
  f.scope = types::LearningScope{std::nullopt, "agent-7", std::nullopt};
  f.tags = {"home", "laundry"};
  f.user_note = "short";
  auto path = capture_learning_frame(home.path(), f);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->parent_path(), skills_staging_dir(home.path()));
  EXPECT_TRUE(path->filename().string().starts_with("draft-run_1__-x9-")) << *path;
  EXPECT_EQ(path->extension(), ".md");
  const std::string text = home.read(std::filesystem::relative(*path, home.path()));
  EXPECT_TRUE(text.starts_with("# Fold towels\n\n## Meta\n\n- **run_id**: run/1 \u00e9-x9\n"));
  EXPECT_NE(text.find("- **op**: skill_mint\n"), std::string::npos);
  EXPECT_NE(text.find("- **agent_id**: agent-7\n"), std::string::npos);
  EXPECT_EQ(text.find("hand_id"), std::string::npos);
  EXPECT_NE(text.find("## User note\n\nshort\n"), std::string::npos);
  EXPECT_NE(text.find("## Tags\n\nhome, laundry\n"), std::string::npos);
  EXPECT_EQ(text.find("## Refs"), std::string::npos);
  EXPECT_TRUE(text.ends_with("## Episode\n\n## User message\n\nhow?\n"));
}

TEST(SkillDrafts, ARefusedFrameLeavesNothing) {
  testing::TestHome home;
  auto f = frame(" ");
  auto refused = capture_learning_frame(home.path(), f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "run_id must be non-empty");
  EXPECT_EQ(refused.error().kind, SkillDraftErrorKind::Invalid);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "skills"));
}

}  // namespace
}  // namespace velmiros::kernel
