// Composed-prompt scoring: the snapshot, the swap and its gates, and the failure-recall hook.
#include "velmiros/runtime/prompt/compose_telemetry.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/context_compiler/context_compiler.hpp"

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
  // Runs at the end of the scope, also when an ASSERT leaves the test early, so a switch does not
  // stay on for the tests after it. The name ends up unset, whatever it held before.
  ~ScopedSwitch() { base::process_env().remove(name_); }

 private:
  std::string name_;
};

namespace cc = vesk::context_compiler;

// What one scoring leaves behind: the prompt and history, changed or not, and the snapshot, which
// is absent when there was nothing to score.
struct Scored {
  std::string system;
  std::vector<Message> messages;
  std::optional<ComposeSnapshot> snapshot;
};

// Importance and weight class go into the compilation whose token counts are compared, so they
// have to agree with what the scoring under test gives its own prompt segment.
PromptSegment system_text_segment(std::string text) {
  PromptSegment segment;
  segment.text = std::move(text);
  segment.importance = 1.5f;
  segment.role = static_cast<std::uint8_t>(SegmentRole::system);
  segment.weight_class = 3;
  segment.kind = cc::SegmentKind::SystemPrompt;
  return segment;
}

// The scoring as it ran with the prompt copied into its segment, through the compiler's own
// interface: the prompt and history it leaves and the snapshot it records.
Scored scored_from_copies(std::string system, std::vector<Message> messages, std::string_view user,
                          std::optional<PromptSegment> recall,
                          std::optional<std::vector<PromptSegment>> sections,
                          std::optional<std::string> base, bool apply, bool graph_switch) {
  // One message made of blocks is enough to rule out the swap for the whole history, since the
  // swap writes messages back as plain text.
  const bool has_blocks = std::ranges::any_of(
      messages, [](const Message& m) { return !std::holds_alternative<std::string>(m.content); });
  // All three are needed: the switch, a base prompt and at least one section. If one is missing,
  // the full system prompt is scored as a single segment.
  const bool graph_mode = graph_switch && base && sections && !sections->empty();
  std::vector<PromptSegment> segments;
  // In graph mode the base and the sections stand in for the system prompt, which is not scored
  // itself. An empty base gets no segment, but the sections still do.
  if (graph_mode) {
    if (!base->empty()) segments.push_back(system_text_segment(*base));
    for (const auto& section : *sections) segments.push_back(section);
  } else if (!system.empty()) {
    segments.push_back(system_text_segment(system));
  }
  segments_from_history(messages, user, segments);
  if (recall) {
    // The recall goes right behind a leading system prompt, as in prompt, recall, turns. With an
    // empty prompt there is no such segment, and the recall comes first.
    auto at = !segments.empty() && segments.front().kind == cc::SegmentKind::SystemPrompt
                  ? segments.begin() + 1
                  : segments.begin();
    segments.insert(at, std::move(*recall));
  }
  // The result starts as the unchanged input, so each early return below means that prompt and
  // history stay as they were.
  Scored out{system, messages, std::nullopt};
  if (segments.empty()) return out;
  cc::ContextCompilerConfig config;
  // The limits and reserves decide what is compressed or dropped, so they must be the ones the
  // scoring under test uses; otherwise the snapshots differ for reasons that have nothing to do
  // with lending the prompt.
  config.scorer = std::make_shared<cc::HeuristicScorer>(0.35f, 0.9f);
  config.total_budget = 30'000;
  config.recent_turn_window = 6;
  config.hard_limit = 30'000;
  config.system_reserve = 0.10f;
  config.tool_definitions_reserve = 0.10f;
  config.user_prompt_reserve = 0.05f;
  const auto composed = cc::compile(config, user, std::move(segments));
  if (composed.metrics.original_tokens == 0) return out;
  // Recorded before the gate below, so a history with blocks, or a switch that is off, still
  // leaves a snapshot.
  out.snapshot = ComposeSnapshot{composed.metrics.tier, composed.metrics.original_tokens,
                                 composed.metrics.kept_tokens};
  if (has_blocks || !apply) return out;
  std::string new_system;
  std::vector<Message> mapped;
  for (const auto& segment : composed.segments) {
    // Segments of white space alone are passed over, so a blank prompt or turn does not reach the
    // swapped result.
    if (text::trim_white_space(segment.text).empty()) continue;
    // The role is tested as well as the kind because the recall is a memory block with the system
    // role: it joins the system text after a blank line instead of becoming a message.
    if (segment.kind == cc::SegmentKind::SystemPrompt ||
        segment.role == static_cast<std::uint8_t>(SegmentRole::system)) {
      if (!new_system.empty()) new_system += "\n\n";
      new_system += segment.text;
      continue;
    }
    mapped.push_back({segment.role == static_cast<std::uint8_t>(SegmentRole::assistant)
                          ? Role::assistant
                          : Role::user,
                      segment.text});
  }
  // A prompt of " \n" has its segment passed over above, so with no recall the new text is empty
  // and the original prompt is put back.
  if (new_system.empty()) new_system = system;
  // Without a single message to send, neither part is swapped, not even a system text that was
  // already composed.
  if (mapped.empty()) return out;
  out.system = std::move(new_system);
  out.messages = std::move(mapped);
  return out;
}

// The prompt is lent to its segment and taken back: every case leaves the prompt, the history
// and the snapshot as scoring a copy does, the swap included.
TEST(ComposeTelemetry, ThePromptLentToItsSegmentScoresAndSwapsAsACopyDoes) {
  const std::string long_prompt = std::string(20'000, 'p') + "\n## Tools\n" + "x y z";
  PromptSegment recall;
  recall.text = "Failure recall (compose)\n1. timeout";
  recall.role = static_cast<std::uint8_t>(SegmentRole::system);
  recall.kind = cc::SegmentKind::MemoryBlock;
  PromptSegment facts = recall;
  facts.text = "## Known facts\n- the build uses ninja";
  std::vector<Message> text_history;
  // Fourteen turns are more than the recent window of six used in the scoring. The last user
  // message appended after them has the same text as the request, which takes its place among the
  // segments.
  for (int i = 0; i < 14; ++i) {
    text_history.push_back({i % 2 == 0 ? Role::user : Role::assistant,
                            "turn " + std::to_string(i) + " please check the build log"});
  }
  text_history.push_back({Role::user, "what now?"});
  // A turn far past the budget even compressed: it is dropped, and only a compilation says so.
  std::vector<Message> over_budget_history = text_history;
  over_budget_history.insert(over_budget_history.begin(),
                             Message{Role::assistant, std::string(120'000, 'o')});
  const std::vector<Message> block_history{
      {Role::user, "hi"},
      {Role::assistant, std::vector<ContentBlock>{{ContentBlock::Text{"x", {}}}}},
      {Role::user, "what now?"}};
  // The flags default to false and are given by position: recall, graph sections, apply, graph
  // switch. So "true, false, true" means a recall with the swap on.
  struct Case {
    std::string name;
    std::string system;
    std::vector<Message> messages;
    bool recall = false;
    bool graph_sections = false;
    bool apply = false;
    bool graph_switch = false;
  };
  const std::vector<Case> cases = {
      {"long prompt", long_prompt, text_history},
      {"long prompt, recall", long_prompt, text_history, true},
      {"blank prompt", "  \n ", text_history},
      {"empty prompt", "", text_history},
      {"empty prompt, no history", "", {}},
      {"blocks in history", long_prompt, block_history, true},
      {"over the budget", long_prompt, over_budget_history},
      {"over the budget, recall", long_prompt, over_budget_history, true},
      {"over the budget, swap", long_prompt, over_budget_history, true, false, true},
      {"swap", long_prompt, text_history, true, false, true},
      {"swap, blank prompt", " \n", text_history, false, false, true},
      {"swap, empty prompt", "", text_history, true, false, true},
      {"swap, blocks", long_prompt, block_history, false, false, true},
      {"swap, prompt alone", long_prompt, {}, false, false, true},
      {"graph sections, switch off", long_prompt, text_history, false, true},
      {"graph sections", long_prompt, text_history, true, true, false, true},
      {"graph sections, swap", long_prompt, text_history, true, true, true, true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the switches of one case are removed before the next one
    // starts. They are set before both scorings, though the reference takes its flags as
    // arguments.
    std::optional<ScopedSwitch> apply;
    std::optional<ScopedSwitch> graph;
    if (c.apply) apply.emplace("VESK_CONTEXT_COMPOSE_APPLY", "1");
    if (c.graph_switch) graph.emplace("VESK_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS", "1");
    std::optional<std::vector<PromptSegment>> sections;
    std::optional<std::string> base;
    if (c.graph_sections) {
      sections = std::vector<PromptSegment>{facts};
      base = "You are the base prompt.";
    }
    const std::optional<PromptSegment> with_recall =
        c.recall ? std::optional<PromptSegment>(recall) : std::nullopt;
    const Scored expected = scored_from_copies(c.system, c.messages, "what now?", with_recall,
                                               sections, base, c.apply, c.graph_switch);
    // The scoring under test changes prompt and history in place, so it works on copies and the
    // case stays as it was given.
    std::string system = c.system;
    std::vector<Message> messages = c.messages;
    score_composed_prompt("lent-agent", system, messages, "what now?", with_recall, sections, base);
    EXPECT_EQ(system, expected.system) << c.name;
    EXPECT_EQ(messages, expected.messages) << c.name;
    // Taking the snapshot also removes it, so although the cases share one agent name, a case that
    // records none cannot pick up an earlier one.
    EXPECT_EQ(take_compose_snapshot("lent-agent"), expected.snapshot) << c.name;
  }
}

TEST(ComposeTelemetry, RecordsTheSnapshotAndKeepsThePromptWhileTheSwapIsOff) {
  std::string system = "You are helpful.";
  std::vector<Message> messages{{Role::user, "hello there"}, {Role::assistant, "hi"}};
  const auto before = messages;
  score_composed_prompt("agent-1", system, messages, "what now?", std::nullopt, std::nullopt,
                        std::nullopt);
  auto snapshot = take_compose_snapshot("agent-1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tier, "heuristic");
  EXPECT_GT(snapshot->original_tokens, 0u);
  EXPECT_EQ(messages, before);
  EXPECT_FALSE(take_compose_snapshot("agent-1"));  // taken out

  std::string empty;
  std::vector<Message> none;
  // With no prompt, no history and no request there is no segment at all, and so nothing to
  // record.
  score_composed_prompt("agent-2", empty, none, "", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(take_compose_snapshot("agent-2"));
}

TEST(ComposeTelemetry, WithTheSwitchOnTheComposedPromptReplacesATextOnlyHistory) {
  // The spaces and the capital letter are deliberate input: the switch value has to count as on in
  // this form too.
  ScopedSwitch apply("VESK_CONTEXT_COMPOSE_APPLY", " Yes ");
  std::string system = "You are helpful.";
  std::vector<Message> messages{{Role::user, "hello there"}, {Role::assistant, "hi"}};
  PromptSegment recall;
  recall.text = "Failure recall (compose)\n1. timeout";
  recall.role = static_cast<std::uint8_t>(SegmentRole::system);
  recall.kind = vesk::context_compiler::SegmentKind::MemoryBlock;
  score_composed_prompt("agent-3", system, messages, "what now?", recall, std::nullopt,
                        std::nullopt);
  EXPECT_EQ(system, "You are helpful.\n\nFailure recall (compose)\n1. timeout");
  // The history ends with an assistant turn, so no user message gives way to the request: two
  // turns and the request make three messages.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (Message{Role::user, "hello there"}));
  EXPECT_EQ(messages[1], (Message{Role::assistant, "hi"}));
  EXPECT_EQ(messages[2], (Message{Role::user, "what now?"}));

  // The switch is still on here, so the block in the history is the only thing that holds the swap
  // back.
  std::vector<Message> with_blocks{
      {Role::assistant, std::vector<ContentBlock>{{ContentBlock::Text{"x", {}}}}}};
  const auto before = with_blocks;
  score_composed_prompt("agent-3", system, with_blocks, "q", std::nullopt, std::nullopt,
                        std::nullopt);
  EXPECT_EQ(with_blocks, before);
  // The refused swap still recorded a snapshot; taking it leaves none behind under this name.
  take_compose_snapshot("agent-3");
}

TEST(ComposeTelemetry, FailureRecallHookNeedsItsSwitchAndGraphMemory) {
  FailureRecallSearch search = [](std::string_view, std::string_view, std::size_t limit) {
    EXPECT_EQ(limit, 8u);
    return std::optional<std::string>("Failure recall (compose)\n1. disk full");
  };
  // The first call has a search but no switch, and the second, further down, has the switch but no
  // search. Each gate is therefore shown to be enough on its own to give no segment.
  EXPECT_FALSE(compose_telemetry_hook("a", "m", &search));
  ScopedSwitch on("VESK_COMPOSE_FAILURE_RECALL", "on");
  EXPECT_FALSE(compose_telemetry_hook("a", "m", nullptr));
  auto segment = compose_telemetry_hook("a", "m", &search);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->tool_name, "failure_recall_fts");
  EXPECT_EQ(segment->kind, vesk::context_compiler::SegmentKind::MemoryBlock);
  EXPECT_EQ(segment->weight_class, 3);
}

}  // namespace
}  // namespace velmiros::runtime
