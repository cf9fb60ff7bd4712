// Skill drafts: the file name made safe, the Markdown sections, and a refused frame that leaves
// no folder behind.
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

// Fills just these members and leaves the rest at their defaults, which the tests below read back
// as outcome ok and tier assisted. The run id is a parameter because it feeds both the file name
// and the non-empty check.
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
  // The slash, the space and the accented letter are each replaced by one underscore in the file
  // name, so the two-byte letter counts once: run/1 é-x9 becomes run_1__-x9. The Meta section
  // keeps the id as given.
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
  // The Meta lines and the note carry no line feed of their own; Tags and Episode follow
  // them on the very next line.
  EXPECT_EQ(text,
            "# Fold towels\n\n## Meta\n\n- run_id: run/1 \u00e9-x9\n- frame_version: "
            "1\n- op: skill_mint\n- outcome: ok\n- tier: assisted\n"
            "- agent_id: agent-7\n\n## User note\n\nshort\n## Tags\n\nhome, laundry\n\n"
            "## Episode\n\n## User message\n\nhow?\n");
}

TEST(SkillDrafts, OptionalSectionsAppearOnlyWithTextAndKeepTheirSpacing) {
  struct Case {
    std::string name;
    std::function<void(types::LearningFrameV1&)> set;
    std::string middle;  // between the tier line and the episode heading
  };
  const std::vector<Case> cases = {
      {"bare", [](auto&) {}, ""},
      {"empty scope", [](auto& f) { f.scope = types::LearningScope{}; }, ""},
      {"empty note", [](auto& f) { f.user_note = ""; }, ""},
      {"blank note", [](auto& f) { f.user_note = " "; }, "\n\n## User note\n\n "},
      {"empty refs", [](auto& f) { f.refs = types::LearningRefs{}; }, ""},
      {"one ref",
       [](auto& f) {
         // The refs have to exist before a member is set through the arrow, since the bare frame
         // has none.
         f.refs = types::LearningRefs{};
         f.refs->prior_skill_id = "s-1";
       },
       "\n\n## Refs\n\n- prior_skill_id: s-1\n"},
      {"refs then tags",
       [](auto& f) {
         f.refs = types::LearningRefs{};
         f.refs->trace_uri = "t";
         f.tags = {"a"};
       },
       "\n\n## Refs\n\n- trace_uri: t\n\n## Tags\n\na\n"},
  };
  for (const auto& c : cases) {
    auto f = frame("r");
    // With an empty episode the text ends right after the heading, so the expected string is fixed
    // apart from the middle part.
    f.episode = "";
    c.set(f);
    EXPECT_EQ(render_learning_frame_markdown(f),
              "# Fold towels\n\n## Meta\n\n- run_id: r\n- frame_version: " + f.frame_version +
                  "\n- op: skill_mint\n- outcome: ok\n- tier: assisted" + c.middle +
                  "\n## Episode\n\n\n")
        << c.name;
  }
}

TEST(SkillDrafts, ARefusedFrameLeavesNothing) {
  testing::TestHome home;
  // A single space counts as empty for the run id, whereas a user note of one space is still
  // written out as a section.
  auto f = frame(" ");
  auto refused = capture_learning_frame(home.path(), f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "run_id must be non-empty");
  EXPECT_EQ(refused.error().kind, SkillDraftErrorKind::Invalid);
  // Looks at the top folder rather than the staging folder below it, so a leftover parent
  // directory would fail the test too.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "skills"));
}

}  // namespace
}  // namespace velmiros::kernel
