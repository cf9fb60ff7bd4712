// The host strip over tables of manifests and environments, with a recording small-talk test;
// and the plain-text rendering of messages.
#include "velmiros/runtime/hardening/host_tool_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using types::ContentBlock;

// Gives a manifest in which only the metadata differs from a default one, so whatever a test
// observes comes from the metadata keys it passed in.
types::AgentManifest with_metadata(types::ManifestMetadata metadata) {
  types::AgentManifest manifest;
  manifest.metadata = std::move(metadata);
  return manifest;
}

// Every row runs the real gate around a small-talk test that gives a fixed verdict. A result of
// false can arise in two ways, so the row also states whether the test was asked at all: "work"
// and "gate off in capitals" both leave the tools in place, but only the first gets that far.
TEST(HostToolGate, StripFollowsFlagsSwitchesAndTheSmallTalkTest) {
  struct Row {
    const char* label;
    types::ManifestMetadata metadata;
    std::map<std::string, std::string, std::less<>> env;
    bool verdict;  // what the small-talk test answers
    bool stripped;
    bool consulted;
  };
  // The rows that expect no strip because of a flag or switch have a verdict of true, so the
  // small-talk answer cannot be what kept the tools. The two sources are read differently: the
  // manifest value ignores case but not blanks ("OFF" counts, " off" does not), while the
  // environment switch ignores both (" Yes " counts). A JSON false in the manifest is not the word
  // off and leaves the gate on.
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
    // The counter is a running total that earlier rows have already raised, so each row compares
    // the difference across its own call and not the absolute value.
    const std::uint64_t before = host_conversation_tool_strips_total();
    const std::vector<types::Message> messages = {{types::Role::user, std::string("thanks!")}};
    // The 5 is the time of the last tool activity and the false says that the last turn used no
    // tools. Both go through the gate to the small-talk test, which checks the 5 below.
    const bool stripped = should_suppress_tools_for_turn(
        with_metadata(row.metadata), messages, "you are helpful", 5, false,
        [&](const RoleTextTranscript& transcript, std::optional<bool>,
            std::optional<std::int64_t> t, bool) {
          // The expectations in this callback run only when the gate calls it. Without this flag,
          // a gate that skipped the test would pass them unnoticed.
          consulted = true;
          // The system prompt is handed over as an entry of its own in front of the messages,
          // under the role "system", so the small-talk test sees prompt and conversation as one
          // list.
          EXPECT_EQ(transcript,
                    (RoleTextTranscript{{"system", "you are helpful"}, {"user", "thanks!"}}));
          EXPECT_EQ(t, 5);
          return row.verdict;
        },
        test_env(row.env));
    EXPECT_EQ(stripped, row.stripped);
    EXPECT_EQ(consulted, row.consulted);
    // The total rises by one for a real strip and stays put otherwise, including the "work" row,
    // where the test was asked and said no.
    EXPECT_EQ(host_conversation_tool_strips_total() - before, row.stripped ? 1u : 0u);
  }
}

TEST(HostToolGate, FlagsAndReportedGate) {
  // The flag has three states. A JSON true is taken as set, but the string "true" gives no value
  // at all, which is different from false: a value of the wrong type counts as if the key were
  // absent.
  EXPECT_EQ(suppress_tools_for_turn_flag(with_metadata({{"suppress_tools_for_turn", true}})), true);
  EXPECT_EQ(suppress_tools_for_turn_flag(with_metadata({{"suppress_tools_for_turn", "true"}})),
            std::nullopt);
  // Another number than 1 is not read as yes: "2" leaves the gate reported as off, while "on"
  // turns it on.
  EXPECT_FALSE(host_conversation_tool_gate_enabled(
      {}, test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "2"}})));
  EXPECT_TRUE(host_conversation_tool_gate_enabled(
      {}, test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "on"}})));
  // When the two disagree the manifest wins: its "off" beats the environment's "on".
  EXPECT_FALSE(host_conversation_tool_gate_enabled(
      with_metadata({{"conversation_tool_gate", "off"}}),
      test_env({{"VELMIR_HOST_CONVERSATION_TOOL_GATE", "on"}})));
}

TEST(HostToolGate, RendersMessagesAsPlainText) {
  // The five blocks give four lines. The image adds nothing, not even a separator, while the tool
  // result with empty content still takes a line, which is the empty one before "hmm". The tool
  // input was built with url first but prints with a first, because nlohmann::json keeps object
  // keys sorted.
  const std::vector<ContentBlock> blocks = {
      ContentBlock{ContentBlock::Text{"look"}},
      ContentBlock{ContentBlock::ToolUse{"id", "web_fetch", json{{"url", "u"}, {"a", 1}}}},
      ContentBlock{ContentBlock::Image{"image/png", "x"}},
      ContentBlock{ContentBlock::ToolResult{"id", "web_fetch", "", false}},
      ContentBlock{ContentBlock::Thinking{"hmm"}}};
  EXPECT_EQ(tool_uses_as_text(blocks), "look\n[tool_use web_fetch] {\"a\":1,\"url\":\"u\"}\n\nhmm");
  // A message made of images alone renders as the empty string, with no stray newline. The
  // transcript tests below use such a message as one without text.
  EXPECT_EQ(tool_uses_as_text(std::vector<ContentBlock>{ContentBlock{ContentBlock::Image{}}}), "");
  // A message without blocks gives no entry, and neither does an empty system prompt, so the
  // transcript is empty and does not hold entries with empty text.
  EXPECT_EQ(build_chat_messages({{types::Role::assistant, std::vector<ContentBlock>{}}}, ""),
            RoleTextTranscript{});
}

// The previous user text passes over the latest user message even when it is blank, and over
// blank earlier ones; the gate context reads the same session.
TEST(HostToolGate, PreviousUserTextAndGateContext) {
  using types::Role;
  memory::Session session;
  // A session without messages gives no value instead of an empty string, and its gate context
  // equals a default-constructed one.
  EXPECT_EQ(previous_user_message_text(session), std::nullopt);
  EXPECT_EQ(tool_gate_context(session), ToolGateContext{});
  // Walking back from the end, "fix it again" is the latest user message and is passed over, the
  // assistant's message is not a user's, the three blanks are skipped, and "fix the build" is the
  // answer.
  session.messages = {
      {Role::user, std::string("fix the build")},
      {Role::user, std::string("   ")},
      {Role::assistant,
       std::vector<ContentBlock>{ContentBlock{ContentBlock::ToolUse{"1", "shell_exec", {}, {}}}}},
      {Role::user, std::string("fix it again")},
  };
  session.last_tool_activity_unix_ms = 42;
  EXPECT_EQ(previous_user_message_text(session), "fix the build");
  // The context takes the latest user text, not the previous one. The last turn counts as having
  // used tools because the assistant's shell_exec call stands before the message now being
  // answered.
  EXPECT_EQ(tool_gate_context(session), (ToolGateContext{.last_tool_activity_unix_ms = 42,
                                                         .last_user_text = "fix it again",
                                                         .last_turn_used_tools = true}));
  // A blank message now takes the place of the latest one, which moves "fix it again" into the
  // role of the previous text.
  session.messages.push_back({Role::user, std::string(" ")});
  EXPECT_EQ(previous_user_message_text(session), "fix it again");
  // The context does not fall back to an older message: when the latest user text is blank there
  // is no last user text, although the previous text is still found.
  EXPECT_EQ(tool_gate_context(session).last_user_text, std::nullopt);
}

// The tail is the whole transcript's entries from its second user entry from the end on: with
// messages that give no entry (no text, blocks without text), users fewer than two, exactly two
// or more, and with and without a system prompt.
TEST(HostToolGate, TheTranscriptsTailIsTheWholeTranscriptFromItsSecondLastUserEntry) {
  using types::Role;
  // These two have the same shape but count differently: the image renders to nothing and gives no
  // entry, while the text block gives a user entry like a plain string does.
  const auto no_text = std::vector<ContentBlock>{ContentBlock{ContentBlock::Image{}}};
  const auto text_block = std::vector<ContentBlock>{ContentBlock{ContentBlock::Text{"in a block"}}};
  // The sixth conversation shows why entries are counted and not messages. Its last user entry is
  // the text block, the image and the empty string give none, so the second from the end is "a"
  // and the tail is "a" and "in a block", although four messages lie between the start of "a" and
  // the end of the block's predecessor.
  const std::vector<std::vector<types::Message>> conversations = {
      {},
      {{Role::user, std::string("one")}},
      {{Role::assistant, std::string("only")}, {Role::system, std::string("note")}},
      {{Role::user, std::string("a")}, {Role::user, std::string("b")}},
      {{Role::user, std::string("a")},
       {Role::assistant, std::string("x")},
       {Role::user, std::string("b")},
       {Role::assistant, std::string("y")}},
      {{Role::user, std::string("old")},
       {Role::user, std::string("a")},
       {Role::user, std::string("")},
       {Role::user, no_text},
       {Role::assistant, no_text},
       {Role::user, text_block}},
      {{Role::assistant, std::string("first")},
       {Role::user, std::string("")},
       {Role::user, std::string(" ")}},
      {{Role::user, std::string("1")},
       {Role::user, std::string("2")},
       {Role::user, std::string("3")},
       {Role::system, std::string("s")}},
  };
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    // The prompt matters because it stands first in the transcript. For the users "a" and "b" with
    // a prompt, the tail starts at index 1 and drops it; for the single user "one" the tail is
    // everything, prompt included.
    for (const std::string_view prompt : {"", "you are helpful"}) {
      const auto whole = build_chat_messages(conversations[i], prompt);
      // This stays 0 when there are fewer than two user entries, which makes the expected tail the
      // whole transcript.
      std::size_t reach = 0;
      // The index runs one past the entry it looks at, so the unsigned count can stop at 0 without
      // wrapping round and an empty transcript skips the loop.
      for (std::size_t at = whole.size(), users = 0; at > 0; --at) {
        // The count goes up for user entries alone, since the second half of the condition is
        // evaluated only when the role matches.
        if (whole[at - 1].first == "user" && ++users == 2) {
          reach = at - 1;
          break;
        }
      }
      // The expected value is cut from the whole transcript by the slow, plain method, so the tail
      // function is held to giving the same entries without any shared search code in the test.
      EXPECT_EQ(build_chat_messages_tail(conversations[i], prompt),
                RoleTextTranscript(whole.begin() + static_cast<std::ptrdiff_t>(reach), whole.end()))
          << "conversation " << i << " prompt '" << prompt << "'";
    }
  }
}

// The turn's default gate reads only the tail of the conversation: over a table of
// conversations it answers as the small-talk test over the whole transcript (the system prompt
// included) answers.
TEST(HostToolGate, TheDefaultGateAnswersAsTheTestOverTheWholeTranscript) {
  using types::Role;
  using Messages = std::vector<types::Message>;
  // An assistant turn that consists of one tool call and no text; the name is what the rows vary.
  const auto use = [](const char* name) {
    return std::vector<ContentBlock>{ContentBlock{ContentBlock::ToolUse{"1", name, {}, {}}}};
  };
  // Tool results travel in messages with the user role, so this one can be taken for a user's turn
  // when the end of the conversation is searched.
  const auto result = std::vector<ContentBlock>{
      ContentBlock{ContentBlock::ToolResult{"1", "shell_exec", "done", false}}};
  const std::string long_work(200, 'w');
  // The rows put signs of work on both sides of the second user entry from the end, where the tail
  // begins. In "a tool use before the second user from the end" the tail starts at "hello", so the
  // shell_exec call lies outside it; in the next row the web_fetch call follows "hello". If
  // entries outside the tail could sway the small-talk test, the two sides would differ here.
  const std::vector<std::pair<const char*, Messages>> conversations = {
      {"no messages", {}},
      {"one greeting", {{Role::user, std::string("ping")}}},
      {"one work request",
       {{Role::user, std::string("please read the file notes.txt and fix it")}}},
      {"thanks after work",
       {{Role::user, std::string("please read the file notes.txt and fix it")},
        {Role::assistant, std::string("done")},
        {Role::user, std::string("thanks")}}},
      {"ok after work",
       {{Role::user, std::string("please read the file notes.txt and fix it")},
        {Role::assistant, std::string("done")},
        {Role::user, std::string("ok")}}},
      {"ok after work three users back",
       {{Role::user, std::string("please read the file notes.txt and fix it")},
        {Role::assistant, std::string("done")},
        {Role::user, std::string("hello")},
        {Role::assistant, std::string("hi")},
        {Role::user, std::string("ok")}}},
      {"a tool use before the second user from the end",
       {{Role::user, std::string("hi")},
        {Role::assistant, use("shell_exec")},
        {Role::user, std::string(" ")},
        {Role::user, std::string("hello")},
        {Role::assistant, std::string("hi there")},
        {Role::user, std::string("ok")}}},
      {"a tool use after it",
       {{Role::user, std::string("hi")},
        {Role::user, std::string("hello")},
        {Role::assistant, use("web_fetch")},
        {Role::user, result},
        {Role::user, std::string("ok")}}},
      {"blank users between",
       {{Role::user, long_work},
        {Role::user, std::string("")},
        {Role::assistant, std::string("[tool_use x]")},
        {Role::user, std::string("  ")},
        {Role::user, std::string("sure")}}},
      {"a system note in the middle",
       {{Role::user, std::string("what is the stock price of AAPL today")},
        {Role::system, std::string("tool_result tool_use_id [tool_use")},
        {Role::user, std::string("ok")}}},
      {"only assistant text", {{Role::assistant, std::string("tool_result")}}},
      {"a long tail of answers and notes between the last two users",
       {{Role::user, std::string("hello")},
        {Role::assistant, std::string("hi")},
        {Role::system, std::string("a note")},
        {Role::assistant, std::string("more")},
        {Role::system, std::string("another note")},
        {Role::assistant, std::string("[tool_use x]")},
        {Role::user, std::string("thanks")}}},
  };
  // The third prompt contains the same marker words that tool messages carry. The tail may leave
  // the prompt out, so this checks that such words in a prompt do not change the answer.
  const std::vector<std::string> prompts = {"", "You are terse.",
                                            "Call tools: [tool_use x] tool_result tool_use_id"};
  const std::vector<std::pair<const char*, EnvLookup>> envs = {
      {"default", test_env({})},
      {"no cooldown", test_env({{"VELMIR_TOOL_CAPABILITY_COOLDOWN_SEC", "0"}})},
      {"no detection", test_env({{"VELMIR_DISABLE_CONVERSATION_DETECTION", "1"}})}};
  // The test as the gate ran it over every entry of the transcript.
  const auto whole = [](const EnvLookup& env) {
    // The returned function keeps a reference to the environment lookup, so the lookup has to
    // outlive it. Here it is an element of envs, which lasts for the whole test.
    return [&env](const RoleTextTranscript& transcript, std::optional<bool> flag,
                  std::optional<std::int64_t> last_tool_activity_unix_ms, bool used_tools) {
      std::vector<ChatItem> items;
      for (const auto& [role, text] : transcript) items.push_back(ChatItem{role, text});
      // A missing flag means that the test decides for itself, true forces the conversational
      // answer and false rules it out. Swapping the missing case with false would switch detection
      // off for every manifest without the flag.
      const auto mode = !flag   ? ConversationMode::Auto
                        : *flag ? ConversationMode::Always
                                : ConversationMode::Never;
      return is_conversational_message(items, mode, last_tool_activity_unix_ms, used_tools,
                                       base::now_unix_millis(), env);
    };
  };
  const types::AgentManifest manifest;
  for (const auto& [env_label, env] : envs) {
    // Starting from an empty set of seams, the default hardening has to fill in the gate. It is
    // asserted first because the loops below call it directly.
    const auto gate = with_default_hardening({}, env).suppress_tools;
    ASSERT_TRUE(gate);
    for (const auto& [label, messages] : conversations) {
      for (const auto& prompt : prompts) {
        // Each conversation is tried without any tool activity and with activity one millisecond
        // after the epoch. That is decades ago, so the moment at which either side reads the clock
        // makes no difference to the comparison.
        for (const std::optional<std::int64_t> activity :
             {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
          // Flags and switches go through the same function on both sides of the comparison; what
          // this side adds is a small-talk test that looks at every entry it is handed.
          const bool expected =
              should_suppress_tools_for_turn(manifest, messages, prompt, activity,
                                             last_turn_used_tools(messages), whole(env), env);
          // The gate's input has no field filled with the last turn's tool use, unlike the call
          // above, so the gate has to find that out from the messages itself.
          EXPECT_EQ(gate(ToolGateInput{manifest, messages, prompt, activity, ""}), expected)
              << env_label << " / " << label << " / " << prompt << " / " << activity.has_value();
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
