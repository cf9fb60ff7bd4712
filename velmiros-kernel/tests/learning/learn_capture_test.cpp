// The [learn] capture: the learning frame of an exchange and the skill draft it writes.
#include "velmiros/kernel/learning/learn_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/kernel/skills_staging/skill_drafts.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::kernel {
namespace {

// The directive itself is read by types::stage_user_skill_capture (its own table there).
TEST(LearnCapture, ALeadingDirectiveWritesTheExchangeThroughTheStagingWriter) {
  // The prefix is 10 bytes and each euro sign adds 3, so the loop ends after 3,997 signs at
  // exactly 12,001 bytes, one above the limit. A plain cut at 12,000 would split the last sign.
  std::string user = "[learn] x ";
  while (user.size() < 12'001) user += "\xE2\x82\xAC";
  auto frame = build_learning_frame("x", user, "", "agent-1", true);
  // An empty answer with a final argument of true gives partial here; the draft below, with
  // "Hello!" and false, gives ok.
  EXPECT_EQ(frame.outcome, types::LearningOutcome::partial);
  EXPECT_EQ(frame.op, types::LearningOp::skill_mint);
  EXPECT_TRUE(frame.run_id.starts_with("api-"));
  EXPECT_NE(frame.run_id, build_learning_frame("x", user, "", "agent-1", true).run_id);
  EXPECT_FALSE(types::validate_learning_frame(frame));
  // The length of this heading is skipped from the front, so the measured part is only the user's
  // text, up to the assistant heading.
  const std::string head = "## User message\n\n";
  const auto user_part =
      frame.episode.substr(head.size(), frame.episode.find("\n\n## Assistant") - head.size());
  EXPECT_LE(user_part.size(), 12'000u);
  // Dropping the whole last sign leaves 11,998 bytes, which this lower bound still accepts, so no
  // more than one character may be lost.
  EXPECT_GT(user_part.size(), 11'997u);

  test_support::TestDir home;
  auto path =
      capture_learn_skill_draft(home.path(), "[learn] greet people", "Hello!", "agent-1", false);
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), skills_staging_dir(home.path()));
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("# greet people\n\n## Meta\n")) << text;
  for (std::string_view line :
       {"- op: skill_mint\n", "- outcome: ok\n", "- tier: assisted\n", "- agent_id: agent-1\n",
        "## Episode\n\n## User message\n\n[learn] greet people\n\n"
        "## Assistant\n\nHello!\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_FALSE(capture_learn_skill_draft(home.path(), "no directive", "Hello!", "agent-1", false));
}

}  // namespace
}  // namespace velmiros::kernel
