// Persona signals drawn from episode, semantic, procedural and persona nodes, as tables of
// nodes and the axes, rewards and weights they give.
#include "vesk/mission/persona_signals.hpp"

#include <gtest/gtest.h>

namespace vesk::mission {
namespace {

namespace vm = vesk::memory;

// "Axis reward/weight" lines of a node's signals, in order.
std::vector<std::string> lines(const vm::VeskNodeType& type) {
  // A fresh id for each call lets the loop confirm that the signals point back to this very node.
  vm::VeskMemoryNode node;
  node.id = velmiros::base::new_uuid_v4();
  node.node_type = type;
  std::vector<std::string> out;
  for (const auto& s : extract_node_signals(node)) {
    EXPECT_EQ(s.source_node_id, node.id);
    char text[64];
    // Two decimals hide float noise such as 0.7f not being exactly 0.7. The name is copied into a
    // string because %s needs a terminated one, and that temporary lives until the call ends.
    std::snprintf(text, sizeof text, "%s %.2f/%.2f", std::string(persona_axis_name(s.axis)).c_str(),
                  s.reward, s.weight);
    out.emplace_back(text);
  }
  return out;
}

// A null trace leaves trace_event unset, which differs from a trace without an outcome. Other text
// must be valid JSON, as the parse result is dereferenced unchecked.
vm::EpisodicNode episode(const char* trace_json, std::vector<std::string> tools = {},
                         std::vector<std::string> emitted = {}) {
  vm::EpisodicNode e;
  if (trace_json) e.trace_event = *velmiros::document::parse_json(trace_json);
  e.tools_invoked = std::move(tools);
  e.persona_signals_emitted = std::move(emitted);
  return e;
}

TEST(PersonaSignalsTest, EpisodeRulesAsATable) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    vm::EpisodicNode node;
    L signals;
  };
  // Without the vitals fields, this successful episode would give only the 0.60/0.50 signal.
  vm::EpisodicNode vitals = episode(R"({"outcome":"success"})");
  vitals.vitals_gate = "pass";
  vitals.vitals_phase = "reasoning:deep";
  vitals.vitals_trust = 1.0f;
  // Emitted entries need a colon, a number and nothing further, so only the first of four
  // survives. Tool names are lowercased before matching; "vesk" matches but "veskery" does not, so
  // that keyword isn't a mere prefix test. A duration of 5001 earns Persistence while 5000.9 does
  // not, which fits dropping the fraction and then requiring more than 5000. A byte count of
  // 4096.9 is enough for Verbosity, but one given as text is ignored.
  const std::vector<Case> cases = {
      {"failed episode without emitted signals gives nothing",
       episode(R"({"outcome":"failure","tool_name":"shell"})"),
       {}},
      {"emitted entries parse as axis and number",
       episode(nullptr, {},
               {"curiosity: 0.7", "Verbosity=0.9", "Verbosity: high", "Verbosity:0.9:x"}),
       L{"Curiosity 0.70/0.80"}},
      {"tool names by lowered keyword",
       episode(R"({"outcome":"success"})", {"Run_Shell_Command", "WEB.FETCH", "vesk", "veskery"}),
       L{"Instrumentality 0.80/0.60", "Curiosity 0.70/0.50", "Instrumentality 0.80/0.60",
         "Systematicity 0.60/0.50"}},
      {"large write and long run",
       episode(
           R"({"outcome":"success","tool_name":"file_write","byte_count":4096.9,"duration_ms":5001})"),
       L{"Verbosity 0.60/0.40", "Systematicity 0.60/0.50", "Persistence 0.60/0.40"}},
      {"byte count as text is absent",
       episode(
           R"({"outcome":"success","tool_name":"file_write","byte_count":"5000","duration_ms":5000.9})"),
       L{"Systematicity 0.60/0.50"}},
      {"vitals come first", vitals, L{"Systematicity 1.00/0.65", "Systematicity 0.60/0.50"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.node), c.signals) << c.name;
}

TEST(PersonaSignalsTest, SemanticProceduralAndPersonaNodes) {
  vm::SemanticNode fact;
  fact.recurrence_count = 3;
  fact.tags = {"API-Reference"};
  // Mixed case, both separators and empty pieces are put in on purpose; none of them adds a stray
  // signal.
  fact.topic_cluster = "docs; Schemas ,,";
  EXPECT_EQ(lines(fact), (std::vector<std::string>{"Curiosity 0.70/0.50", "Systematicity 0.70/0.50",
                                                   "Persistence 0.70/0.60"}));
  // Recurrence gates the whole node: with the same tags and topics, a fact seen once gives
  // nothing.
  fact.recurrence_count = 1;
  EXPECT_TRUE(lines(fact).empty());

  vm::ProceduralNode procedure;
  procedure.fitness = 0.9f;
  procedure.declared_reads = {"x"};
  EXPECT_TRUE(lines(procedure).empty()) << "patch version 0";
  // Raising the patch version from its default is the only change, so it alone unlocks all three
  // signals.
  procedure.patch_version = 2;
  EXPECT_EQ(lines(procedure),
            (std::vector<std::string>{"Systematicity 0.80/0.55", "Persistence 0.70/0.55",
                                      "Instrumentality 0.60/0.50"}));

  vm::PersonaNode persona;
  // Scores are clamped to the range 0 to 1, so 1.7 becomes 1.00 and -0.2 becomes 0.00. Axis names
  // are trimmed, and the unknown Humour is dropped.
  persona.axis_scores = {{"curiosity", 1.7f}, {" Verbosity ", -0.2f}, {"Humour", 0.5f}};
  auto got = lines(persona);
  // Sorting keeps the check independent of the order in which the axis scores are visited.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"Curiosity 1.00/0.30", "Verbosity 0.00/0.30"}));
  // Lowercase names are accepted, but all capitals are not, so matching is not fully case-blind.
  EXPECT_FALSE(parse_persona_axis("CURIOSITY"));
}

}  // namespace
}  // namespace vesk::mission
