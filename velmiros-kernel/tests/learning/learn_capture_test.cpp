// The [learn] capture: the directive, the learning frame and the skill draft it writes.
#include "velmiros/kernel/learning/learn_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

TEST(LearnCapture, OnlyALeadingDirectiveCapturesAndTheDraftIsWritten) {
  struct Case {
    std::string message;
    std::optional<std::string> intent;
  };
  const Case cases[] = {
      {"  [LEARN]  how to deploy  ", "how to deploy"},
      {"[learn]", "User-requested skill capture"},
      {"please [learn] this", std::nullopt},
      {"\xC3\xA9[learn]", std::nullopt},
      {"[lear]n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_learn_directive(c.message), c.intent) << c.message;

  std::string user = "[learn] x ";
  while (user.size() < 12'001) user += "\xE2\x82\xAC";
  auto frame = build_learning_frame("x", user, "", "agent-1", true);
  EXPECT_EQ(frame.outcome, "partial");
  EXPECT_TRUE(frame.run_id.starts_with("api-"));
  EXPECT_NE(frame.run_id, build_learning_frame("x", user, "", "agent-1", true).run_id);
  const std::string head = "## User message\n\n";
  const auto user_part =
      frame.episode->substr(head.size(), frame.episode->find("\n\n## Assistant") - head.size());
  EXPECT_LE(user_part.size(), 12'000u);
  EXPECT_GT(user_part.size(), 11'997u);

  test_support::TestDir home;
  auto path =
      capture_learn_skill_draft(home.path(), "[learn] greet people", "Hello!", "agent-1", false);
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), home.path() / "skills" / "staging");
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("greet people"), std::string::npos);
  EXPECT_NE(text.find("## Assistant\n\nHello!"), std::string::npos);
  EXPECT_FALSE(capture_learn_skill_draft(home.path(), "no directive", "Hello!", "agent-1", false));
}

}  // namespace
}  // namespace velmiros::kernel
