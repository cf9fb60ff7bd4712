// Composed-prompt scoring: the snapshot, the swap and its gates, and the failure-recall hook.
#include "velmiros/runtime/prompt/compose_telemetry.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/env_map.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

// Sets a switch in the process environment map for one test.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value) : name_(name) {
    base::process_env().set(name_, value);
  }
  // Removes the switch instead of restoring an earlier value. The map is shared by the whole
  // process, so a switch left set would reach later tests that expect it to be off.
  ~ScopedSwitch() { base::process_env().remove(name_); }

 private:
  std::string name_;
};

TEST(ComposeTelemetry, RecordsTheSnapshotAndKeepsThePromptWhileTheSwapIsOff) {
  std::string system = "You are helpful.";
  std::vector<Message> messages{{Role::user, "hello there"}, {Role::assistant, "hi"}};
  const auto before = messages;
  // The snapshot is stored under the agent id and handed out once, so each case here uses its own
  // id.
  score_composed_prompt("agent-1", system, messages, "what now?", std::nullopt, std::nullopt,
                        std::nullopt);
  auto snapshot = take_compose_snapshot("agent-1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tier, "heuristic");
  EXPECT_GT(snapshot->original_tokens, 0u);
  EXPECT_EQ(messages, before);
  EXPECT_FALSE(take_compose_snapshot("agent-1"));  // taken out

  // With an empty system prompt, history and user message there is nothing to score, so no
  // snapshot is stored.
  std::string empty;
  std::vector<Message> none;
  score_composed_prompt("agent-2", empty, none, "", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(take_compose_snapshot("agent-2"));
}

TEST(ComposeTelemetry, WithTheSwitchOnTheComposedPromptReplacesATextOnlyHistory) {
  // The blanks and the capital are deliberate: the value must still count as on.
  ScopedSwitch apply("VESK_CONTEXT_COMPOSE_APPLY", " Yes ");
  std::string system = "You are helpful.";
  std::vector<Message> messages{{Role::user, "hello there"}, {Role::assistant, "hi"}};
  PromptSegment recall;
  recall.text = "Failure recall (compose)\n1. timeout";
  // The system role sends the recall text into the system prompt, joined after a blank line, and
  // not into the message list. The list still grows from two to three because the user's message
  // is appended.
  recall.role = static_cast<std::uint8_t>(SegmentRole::system);
  recall.kind = vesk::context_compiler::SegmentKind::MemoryBlock;
  score_composed_prompt("agent-3", system, messages, "what now?", recall, std::nullopt,
                        std::nullopt);
  EXPECT_EQ(system, "You are helpful.\n\nFailure recall (compose)\n1. timeout");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (Message{Role::user, "hello there"}));
  EXPECT_EQ(messages[1], (Message{Role::assistant, "hi"}));
  EXPECT_EQ(messages[2], (Message{Role::user, "what now?"}));

  // A history that holds content blocks stays untouched even though the switch is still on; only
  // plain text messages are swapped.
  std::vector<Message> with_blocks{
      {Role::assistant, std::vector<ContentBlock>{{ContentBlock::Text{"x", {}}}}}};
  const auto before = with_blocks;
  score_composed_prompt("agent-3", system, with_blocks, "q", std::nullopt, std::nullopt,
                        std::nullopt);
  EXPECT_EQ(with_blocks, before);
  // Takes out what the calls above stored for this agent, so nothing is left for a later test in
  // the process.
  take_compose_snapshot("agent-3");
}

TEST(ComposeTelemetry, FailureRecallHookNeedsItsSwitchAndGraphMemory) {
  FailureRecallSearch search = [](std::string_view, std::string_view, std::size_t limit) {
    EXPECT_EQ(limit, 8u);
    return std::optional<std::string>("Failure recall (compose)\n1. disk full");
  };
  // Must run before the switch is set below: a search is available here, so only the missing
  // switch can explain the empty result.
  EXPECT_FALSE(compose_telemetry_hook("a", "m", &search));
  ScopedSwitch on("VESK_COMPOSE_FAILURE_RECALL", "on");
  // The reverse case: the switch is on, but a null search stands for absent graph memory.
  EXPECT_FALSE(compose_telemetry_hook("a", "m", nullptr));
  auto segment = compose_telemetry_hook("a", "m", &search);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->tool_name, "failure_recall_fts");
  EXPECT_EQ(segment->kind, vesk::context_compiler::SegmentKind::MemoryBlock);
  EXPECT_EQ(segment->weight_class, 3);
}

}  // namespace
}  // namespace velmiros::runtime
