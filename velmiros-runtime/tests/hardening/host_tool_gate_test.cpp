// The host strip over tables of manifests and environments, with a recording small-talk test;
// and the plain-text rendering of messages.
#include "velmiros/runtime/hardening/host_tool_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/memory/session.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using types::ContentBlock;

types::AgentManifest with_metadata(std::map<std::string, json> metadata) {
  types::AgentManifest manifest;
  manifest.metadata = std::move(metadata);
  return manifest;
}

TEST(HostToolGate, StripFollowsFlagsSwitchesAndTheSmallTalkTest) {
  struct Row {
    const char* label;
    std::map<std::string, json> metadata;
    std::map<std::string, std::string, std::less<>> env;
    bool verdict;  // what the small-talk test answers
    bool stripped;
    bool consulted;
  };
  const std::vector<Row> rows = {
      {"small talk", {}, {}, true, true, true},
      {"work", {}, {}, false, false, true},
      {"gate off in capitals", {{"conversation_tool_gate", "OFF"}}, {}, true, false, false},
      {"gate off with a blank is not off",
       {{"conversation_tool_gate", " off"}},
       {},
       true,
       true,
       true},
      {"gate false is not off", {{"conversation_tool_gate", false}}, {}, true, true, true},
      {"strip disabled",
       {},
       {{"VELMIR_DISABLE_HOST_CONVERSATION_TOOL_STRIP", " Yes "}},
       true,
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    bool consulted = false;
    const std::uint64_t before = host_conversation_tool_strips_total();
    const std::vector<types::Message> messages = {{types::Role::user, std::string("thanks!")}};
    const bool stripped = should_suppress_tools_for_turn(
        with_metadata(row.metadata), messages, "you are helpful", 5, false,
        [&](const RoleTextTranscript& transcript, std::optional<bool>,
            std::optional<std::int64_t> t, bool) {
          consulted = true;
          EXPECT_EQ(transcript,
                    (RoleTextTranscript{{"system", "you are helpful"}, {"user", "thanks!"}}));
          EXPECT_EQ(t, 5);
          return row.verdict;
        },
        test_env(row.env));
    EXPECT_EQ(stripped, row.stripped);
    EXPECT_EQ(consulted, row.consulted);
    EXPECT_EQ(host_conversation_tool_strips_total() - before, row.stripped ? 1u : 0u);
  }
}

TEST(HostToolGate, FlagsAndReportedGate) {
  EXPECT_EQ(suppress_tools_for_turn_flag(with_metadata({{"suppress_tools_for_turn", true}})), true);
  EXPECT_EQ(suppress_tools_for_turn_flag(with_metadata({{"suppress_tools_for_turn", "true"}})),
            std::nullopt);
  EXPECT_FALSE(host_conversation_tool_gate_enabled(
      {}, test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "2"}})));
  EXPECT_TRUE(host_conversation_tool_gate_enabled(
      {}, test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "on"}})));
  EXPECT_FALSE(host_conversation_tool_gate_enabled(
      with_metadata({{"conversation_tool_gate", "off"}}),
      test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "on"}})));
}

TEST(HostToolGate, RendersMessagesAsPlainText) {
  const std::vector<ContentBlock> blocks = {
      ContentBlock{ContentBlock::Text{"look"}},
      ContentBlock{ContentBlock::ToolUse{"id", "web_fetch", json{{"url", "u"}, {"a", 1}}}},
      ContentBlock{ContentBlock::Image{"image/png", "x"}},
      ContentBlock{ContentBlock::ToolResult{"id", "web_fetch", "", false}},
      ContentBlock{ContentBlock::Thinking{"hmm"}}};
  EXPECT_EQ(message_content_gate_text(blocks),
            "look\n[tool_use web_fetch] {\"a\":1,\"url\":\"u\"}\n\nhmm");
  EXPECT_EQ(
      message_content_gate_text(std::vector<ContentBlock>{ContentBlock{ContentBlock::Image{}}}),
      "");
  EXPECT_EQ(role_text_transcript({{types::Role::assistant, std::vector<ContentBlock>{}}}, ""),
            RoleTextTranscript{});
}

// The previous user text passes over the latest user message even when it is blank, and over
// blank earlier ones; the gate context reads the same session.
TEST(HostToolGate, PreviousUserTextAndGateContext) {
  using types::Role;
  memory::Session session;
  EXPECT_EQ(previous_user_message_text(session), std::nullopt);
  EXPECT_EQ(tool_gate_context(session), ToolGateContext{});
  session.messages = {
      {Role::user, std::string("fix the build")},
      {Role::user, std::string("   ")},
      {Role::assistant,
       std::vector<ContentBlock>{ContentBlock{ContentBlock::ToolUse{"1", "shell_exec", {}, {}}}}},
      {Role::user, std::string("fix it again")},
  };
  session.last_tool_activity_unix_ms = 42;
  EXPECT_EQ(previous_user_message_text(session), "fix the build");
  EXPECT_EQ(tool_gate_context(session), (ToolGateContext{.last_tool_activity_unix_ms = 42,
                                                         .last_user_text = "fix it again",
                                                         .last_turn_used_tools = true}));
  session.messages.push_back({Role::user, std::string(" ")});
  EXPECT_EQ(previous_user_message_text(session), "fix it again");
  EXPECT_EQ(tool_gate_context(session).last_user_text, std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
