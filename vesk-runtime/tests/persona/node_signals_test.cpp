// The persona signals of a single episode from the tools it names: every distinct tool counts,
// from the trace event and from the invoked list (or, without one, the called list).
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime_test_support.hpp"
#include "vesk/runtime/persona/turn_signals.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;

// count_if returns a signed difference, so the cast lets the result be compared with the unsigned
// counts in the case table.
std::size_t count_axis(const std::vector<RawSignal>& signals, PersonaAxis axis) {
  return static_cast<std::size_t>(
      std::ranges::count_if(signals, [&](const RawSignal& s) { return s.axis == axis; }));
}

TEST(NodeSignals, EveryDistinctToolOfAnEpisodeGivesItsSignals) {
  struct Case {
    const char* name;
    std::optional<std::string> trace_tool;
    std::vector<std::string> invoked;
    std::vector<std::string> called;
    // The expected number of signals on each axis; a tool that belongs to neither leaves both at
    // 0.
    std::size_t instrumentality;
    std::size_t curiosity;
  };
  // The rows pin down how names are compared. "Shell" and "shell" give two signals because
  // duplicates are matched by exact spelling, yet "WEB_FETCH" still counts for curiosity, so the
  // sorting into axes ignores case. "vesk" gives nothing while "veskish" gives one, so that
  // exclusion needs the whole name.
  const Case cases[] = {
      {"names differing in case are two tools", {}, {"Shell", "shell"}, {}, 2, 0},
      {"a name listed twice is one tool", {}, {"shell", "shell"}, {}, 1, 0},
      {"every invoked tool, not only the first", {}, {"shell_exec", "web_search"}, {}, 1, 1},
      {"the trace event's tool beside the invoked ones", "web.fetch", {"run_cli"}, {}, 1, 1},
      {"the trace event's tool and the same invoked tool", "shell", {"shell"}, {}, 1, 0},
      {"called tools stand in for an empty invoked list", {}, {}, {"mcp_x", "WEB_FETCH"}, 1, 1},
      {"called tools are ignored beside invoked ones", {}, {"file_read"}, {"shell"}, 0, 0},
      {"vesk alone, and vesk with other letters", {}, {"vesk", "veskish"}, {}, 1, 0},
  };
  for (const auto& c : cases) {
    auto node = GraphTest::episode(1);
    // This must be a reference: the edits below have to reach the node that is handed to
    // extract_node_signals.
    auto& episode = std::get<memory::EpisodicNode>(node.node_type);
    // Marked successful, so that the episode yields signals at all.
    episode.persona_signals_emitted = {"marker"};
    // Without a trace tool the event stays unset, which leaves the two lists as the only source of
    // names.
    if (c.trace_tool)
      episode.trace_event = memory::Value(memory::Table{{"tool_name", *c.trace_tool}});
    episode.tools_invoked = c.invoked;
    episode.tool_calls = c.called;
    const auto signals = extract_node_signals(node);
    EXPECT_EQ(count_axis(signals, PersonaAxis::Instrumentality), c.instrumentality) << c.name;
    EXPECT_EQ(count_axis(signals, PersonaAxis::Curiosity), c.curiosity) << c.name;
    // Whatever its axis, a signal has to lead back to the episode it came from.
    for (const auto& signal : signals) {
      EXPECT_EQ(signal.source_node_id, node.id) << c.name;
      EXPECT_EQ(signal.source_node_type, SourceNodeType::Episodic) << c.name;
    }
  }
}

TEST(NodeSignals, EmittedEntriesNeedAnAxisAndADecimalNumber) {
  struct Case {
    const char* entry;
    std::optional<float> curiosity;  // the reward of the one signal, none for no signal
  };
  // The number may have a sign, an exponent or no leading digit, but hexadecimal and nan forms are
  // refused, and so is a second colon. Infinity is accepted and comes out as 1.0. The axis may be
  // written "Curiosity" or "curiosity", but not in capitals.
  const Case cases[] = {
      {"Curiosity: 0.7", 0.7f}, {"curiosity:1e0", 1.0f}, {"Curiosity:+.5", 0.5f},
      {"Curiosity:inf", 1.0f},  {"Curiosity=0.9", {}},   {"Curiosity: high", {}},
      {"Curiosity:0.9:x", {}},  {"Curiosity:0x1", {}},   {"Curiosity:0x1p-1", {}},
      {"Curiosity:nan(1)", {}}, {"CURIOSITY:0.5", {}},
  };
  for (const auto& c : cases) {
    auto node = GraphTest::episode(1);
    auto& episode = std::get<memory::EpisodicNode>(node.node_type);
    episode.persona_signals_emitted = {c.entry};
    const auto signals = extract_node_signals(node);
    // An entry that cannot be read must give no signal at all. The continue also keeps the empty
    // optional from being dereferenced below.
    if (!c.curiosity) {
      EXPECT_TRUE(signals.empty()) << c.entry;
      continue;
    }
    // ASSERT rather than EXPECT, because signals[0] below must not be read from an empty vector.
    ASSERT_EQ(signals.size(), 1u) << c.entry;
    EXPECT_EQ(signals[0].axis, PersonaAxis::Curiosity) << c.entry;
    EXPECT_FLOAT_EQ(signals[0].reward, *c.curiosity) << c.entry;
    EXPECT_FLOAT_EQ(signals[0].weight, 0.8f) << c.entry;
  }
}

}  // namespace
}  // namespace vesk::runtime
