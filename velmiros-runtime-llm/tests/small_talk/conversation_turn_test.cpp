// Telling a conversation turn from a work request: small talk, acknowledgements, recent tool
// activity, kept answers against a fresh look, and the mode, tool use and cooldown.
#include "velmiros/runtime/small_talk/conversation_turn.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(ConversationTurn, SmallTalkAndWorkRequestsAreToldApart) {
  struct Case {
    std::string message;
    std::optional<std::string> previous;
    bool conversational;
  };
  const Case cases[] = {
      {"thanks!", "fix the build", true},
      {"ok", "fix the build", false},
      {"ok", "hi there", true},
      {"hi there", std::nullopt, true},
      {"what's the AAPL price right now", std::nullopt, false},
      {"find me a stock photo", std::nullopt, false},
      {"one two three four five six seven eight nine ten eleven twelve thirteen", std::nullopt,
       false},
      {"one two three four five six seven eight nine ten eleven twelve", std::nullopt, true},
      {"look at ~/notes", std::nullopt, false},
      {"see C:\\temp", std::nullopt, false},
      {"what is left on the list?", std::nullopt, false},
      {"Fix!", std::nullopt, false},
      // Punctuation of other scripts at a word's ends is no part of the word.
      {"\u00bffix?", std::nullopt, false},
      {"\u201cfix\u201d", std::nullopt, false},
      {"fix\u2026", std::nullopt, false},
      {"fix\u3002", std::nullopt, false},
      {"\u00abrun\u00bb now", std::nullopt, false},
      // Letters of other scripts still make another word.
      {"fix\u00e9", std::nullopt, true},
      {"\u00e9run", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_turn_for_tool_gate(c.message, c.previous, {}, std::nullopt, false, kNow,
                                          test_env({})),
              c.conversational)
        << c.message;
  }
}

// The short replies that read as small talk: compared ignoring ASCII case and the punctuation
// and white space around them, with the length counted in characters.
TEST(ConversationTurn, ShortAcknowledgementsAndThanksAreTold) {
  struct Case {
    std::string text;
    bool acknowledgement;
    bool thanks;
  };
  const Case cases[] = {
      {"OK", true, false},
      {"  Thank You!!  ", true, true},
      {"THX.", true, true},
      {"Sounds Good", true, false},
      {"thanks a lot", true, false},  // shorter than 23 characters
      {"could you look at the logs", false, false},
      {"Please Provide Your Response now, thanks", true, false},
      {"and then PLEASE PROVIDE A RESPONSE to me", true, false},
      {"ok\nfix it", false, false},
      {"please provide your response in a table with every row of the log", false, false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       true, false},  // 22 characters in 44 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_short_followup(c.text), c.acknowledgement) << c.text;
    EXPECT_EQ(is_thanks_message(c.text), c.thanks) << c.text;
  }
}

// Roles are compared ignoring ASCII case; the look back ends at the user message before the last.
TEST(ConversationTurn, RecentToolActivityReachesBackToThePreviousUserMessage) {
  struct Case {
    std::string name;
    std::vector<ChatItem> items;
    bool recent;
  };
  const Case cases[] = {
      {"a tool entry last", {{"User", "q"}, {"TOOL", "r"}}, true},
      {"an answer naming a tool use",
       {{"user", "a"}, {"Assistant", "[TOOL_USE search]"}, {"USER", "b"}},
       true},
      {"an answer without one", {{"user", "a"}, {"assistant", "done"}, {"user", "b"}}, false},
      {"a tool entry before the previous user message",
       {{"tool", "r"}, {"user", "a"}, {"User", "b"}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_exchange_used_tools(c.items), c.recent) << c.name;
}

// Each thread keeps its last two answers: asked in any order, each text gets the answer a
// thread that never saw another text gives, including texts that differ only where the
// classification trims or folds case.
TEST(ConversationTurn, KeptWorkRequestAnswersAreThoseOfAFreshLook) {
  const std::vector<std::string> texts = {
      "ping",
      "ping ",
      " ping",
      "PING",
      "fix",
      "fix!",
      "Fix",
      "ok",
      "",
      " ",
      "weather today",
      "weather",
      "what is left",
      "what is lef",
      "look at ~/notes",
      "one two three four five six seven eight nine ten eleven twelve thirteen",
      std::string(5000, 'a'),
      std::string(5000, 'a') + " fix",
      std::string("ping\0fix", 8)};
  std::vector<bool> fresh;
  for (const auto& text : texts) {
    bool answer = false;
    std::thread([&] { answer = looks_like_work_request(text); }).join();
    fresh.push_back(answer);
  }
  EXPECT_FALSE(fresh[0]);
  EXPECT_TRUE(fresh[4]);
  for (std::size_t a = 0; a < texts.size(); ++a) {
    for (std::size_t b = 0; b < texts.size(); ++b) {
      for (std::size_t i : {a, b, a, b, b, a}) {
        EXPECT_EQ(looks_like_work_request(texts[i]), fresh[i])
            << "'" << texts[i] << "' after '" << texts[a] << "', '" << texts[b] << "'";
      }
    }
  }
}

TEST(ConversationTurn, ModeToolUseAndCooldownOverrideTheText) {
  const auto env = test_env({});
  types::ManifestMetadata always{{"suppress_tools_for_turn", true}};
  types::ManifestMetadata as_text{{"suppress_tools_for_turn", "true"}};
  EXPECT_TRUE(classify_turn_for_tool_gate("deploy it", std::nullopt, always, std::nullopt, false,
                                          kNow, env));
  EXPECT_FALSE(classify_turn_for_tool_gate("deploy it", std::nullopt, as_text, std::nullopt, false,
                                           kNow, env));
  EXPECT_FALSE(classify_turn_for_tool_gate("hi", std::nullopt, {}, std::nullopt, true, kNow, env));
  // Tools ten minutes ago are within the default 900 s cool-down; fifteen minutes are not.
  EXPECT_FALSE(
      classify_turn_for_tool_gate("hi", std::nullopt, {}, kNow - 10 * 60'000, false, kNow, env));
  EXPECT_TRUE(classify_turn_for_tool_gate("hi", std::nullopt, {}, kNow - 15 * 60'000 - 1, false,
                                          kNow, env));
  EXPECT_FALSE(
      classify_turn_for_tool_gate("hi", std::nullopt, {}, std::nullopt, false, kNow,
                                  test_env({{"VELMIR_DISABLE_CONVERSATION_DETECTION", " TRUE "}})));
  EXPECT_TRUE(
      classify_turn_for_tool_gate("hi", std::nullopt, {}, std::nullopt, false, kNow,
                                  test_env({{"VELMIR_DISABLE_CONVERSATION_DETECTION", "2"}})));
}

TEST(ConversationTurn, LastTurnUsedToolsLooksBackToThePreviousUserMessage) {
  using types::ContentBlock;
  using types::Message;
  using types::Role;
  std::vector<Message> messages = {
      {Role::user, std::string("read it")},
      {Role::assistant,
       std::vector<ContentBlock>{ContentBlock{ContentBlock::ToolUse{"1", "file_read", {}, {}}}}},
      {Role::user, std::vector<ContentBlock>{ContentBlock{
                       ContentBlock::ToolResult{"1", "file_read", "x", false}}}},
      {Role::assistant, std::string("done")},
  };
  EXPECT_TRUE(last_turn_used_tools(messages));
  // A user message of tool results reads as their content.
  EXPECT_EQ(last_user_message_text(messages), "x");
  messages.push_back({Role::user, std::string("thanks")});
  messages.push_back({Role::assistant, std::string("welcome")});
  EXPECT_FALSE(last_turn_used_tools(messages));
  EXPECT_EQ(last_user_message_text(messages), "thanks");
  // Only the last user message counts, even when it is blank.
  messages.push_back(
      {Role::user, std::vector<ContentBlock>{ContentBlock{ContentBlock::Text{"  ", {}}}}});
  EXPECT_EQ(last_user_message_text(messages), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
