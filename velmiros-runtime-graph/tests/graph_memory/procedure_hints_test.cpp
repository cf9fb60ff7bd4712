// The pattern-candidate section over a thread's successive recalls: what a step shows against
// what the same step shows on a thread that has made none before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/runtime/graph_memory/procedure_hints.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

// Checks that what pattern_candidates_step shows does not depend on the calls the same thread made
// before. Hand-built procedural nodes go through a list of steps on the test's own thread, and
// each step is repeated on a new thread for comparison. The order of the steps matters, because
// each one meets whatever the thread kept from those before it.
std::shared_ptr<const vm::VeskMemoryNode> procedure(int id, std::string name,
                                                    std::uint32_t observations, float fitness,
                                                    bool retired = false) {
  vm::VeskMemoryNode node;
  // Only the last byte is set, so ids must lie between 0 and 255. Two calls with the same id give
  // two objects for one node.
  node.id.bytes[15] = static_cast<std::uint8_t>(id);
  node.node_type = vm::ProceduralNode{.pattern_name = std::move(name),
                                      .tool_sequence = {"file_list", "file_read"},
                                      .fitness = fitness,
                                      .retired = retired,
                                      .pattern_observation_count = observations,
                                      .prompt_eligible = false};
  return std::make_shared<const vm::VeskMemoryNode>(std::move(node));
}

struct Shown {
  std::vector<std::string> lines;
  std::vector<std::string> injected;
};

Shown step(const SharedNodes& nodes, bool provenance) {
  GraphMemoryControls policy;
  policy.include_provenance = provenance;
  // Both limits are far above what these nodes need, so that the policy is not what cuts the list.
  policy.max_pattern_candidate_lines = 100;
  policy.max_pattern_candidate_chars = 100'000;
  MemoryPromptContext out;
  pattern_candidates_step(policy, 1'700'000'000, nodes, out);
  Shown shown{out.pattern_candidates, {}};
  for (const auto& line : out.injected_lines) shown.injected.push_back(line.line);
  return shown;
}

Shown fresh_thread_step(const SharedNodes& nodes, bool provenance) {
  Shown shown;
  // The join waits for the thread, so the result is filled in before it is returned.
  std::thread([&] { shown = step(nodes, provenance); }).join();
  return shown;
}

TEST(PatternCandidates, EveryStepShowsWhatAFreshThreadsStepShows) {
  const auto a = procedure(1, "alpha", 1, 0.9f);
  const auto b = procedure(2, "beta", 2, 0.5f);
  // The same node id read again after a change: another node object.
  const auto a_changed = procedure(1, "alpha", 3, 0.7f);
  const auto retired = procedure(3, "gamma", 1, 0.8f, true);
  SharedNodes many;
  for (int i = 0; i < 20; ++i) {
    // Ids 10 to 29, with observations and fitness both rising by position.
    many.push_back(procedure(10 + i, "p" + std::to_string(i), static_cast<std::uint32_t>(i),
                             0.05f * static_cast<float>(i)));
  }
  SharedNodes many_changed = many;
  // Position 17 has id 10 + 17 = 27 and keeps its fitness of 0.05 x 17 = 0.85; only the
  // observations change, from 17 to 99.
  many_changed[17] = procedure(27, "p17", 99, 0.85f);
  const struct {
    const char* name;
    SharedNodes nodes;
    bool provenance;
  } steps[] = {
      {"first", {a, b}, true},
      {"the same nodes again", {a, b}, true},
      {"a node changed in place", {a_changed, b}, true},
      {"the order turned", {b, a_changed}, true},
      {"provenance off", {b, a_changed}, false},
      {"provenance on again", {b, a_changed}, true},
      {"a retired node before them", {retired, b, a_changed}, true},
      {"more candidates than are kept", many, true},
      {"the same ones again", many, true},
      {"one past the kept ones changed", many_changed, true},
      {"none", {}, true},
      {"the first again", {a, b}, true},
  };
  for (const auto& s : steps) {
    const Shown shown = step(s.nodes, s.provenance);
    const Shown fresh = fresh_thread_step(s.nodes, s.provenance);
    EXPECT_EQ(shown.lines, fresh.lines) << s.name;
    EXPECT_EQ(shown.injected, fresh.injected) << s.name;
  }
  // The changed node's own line, not the one made for it before.
  const Shown changed = step({a_changed}, true);
  ASSERT_EQ(changed.lines.size(), 1u);
  EXPECT_NE(changed.lines[0].find("obs=3 fitness=0.70"), std::string::npos) << changed.lines[0];
}

}  // namespace
}  // namespace velmiros::runtime
