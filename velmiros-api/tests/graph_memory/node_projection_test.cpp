// The graph view's node labels, properties and explanations, kind by kind.
#include "graph_memory/node_projection.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "vesk/memory/node_payloads.hpp"

namespace velmiros::api::graph_view {
namespace {

namespace vm = vesk::memory;
using Json = nlohmann::json;

// Builds one payload per node kind and checks two projections of it. build_node_view takes a whole
// node and gives a label, meta and optional fields; build_node_explain takes the bare payload with
// a kind name and relations. Both tests run a table of payloads against expected texts, then check
// single fields that the tables leave out. View cases pass through node_of, whose fixed id makes
// the fallback labels predictable: "Episode 1a2b3c4d" shows its first eight digits.
vm::VeskMemoryNode node_of(vm::VeskNodeType payload) {
  vm::VeskMemoryNode node;
  node.id = *base::parse_uuid("1a2b3c4d-5e6f-4a00-8b00-000000000001");
  node.node_type = std::move(payload);
  return node;
}

TEST(GraphNodeView, LabelsAndPropertiesByKind) {
  vm::EpisodicNode delegated;
  delegated.tool_calls = {"file_read", "shell_exec"};
  delegated.delegation_to = "planner";
  delegated.vitals_gate = "open";
  vm::EpisodicNode plain;
  vm::EpisodicNode wordy;
  // With the ", " separator the list is 30 + 2 + 29 = 61 characters. The expected label keeps the
  // first 60, so 28 of the b's remain, and adds an ellipsis.
  wordy.tool_calls = {std::string(30, 'a'), std::string(29, 'b')};  // 61 characters joined
  vm::SemanticNode empty_fact;
  // NaN has no JSON form, so the expected confidence is null. The fact text is empty as well,
  // which makes the label fall back to the id.
  empty_fact.confidence = NAN;
  vm::PersonaNode persona;
  persona.trait_name = "concise";
  persona.strength = 0.8f;
  vm::FailureNode failure;
  failure.source = "tool_runner:error";
  // The label takes the first 80 of these 200 characters and, unlike the cut tool list, gets no
  // ellipsis.
  failure.message = std::string(200, 'm');
  vm::MissionPayload mission;
  // Neither member feeds the label, so "Mission · " ends after its separator. The state comes out
  // respelled: awaiting_input becomes AwaitingInput.
  mission.object = *document::parse_json(R"({"mission_id":"m1","state":"awaiting_input"})");
  vm::HandoffPayload handoff;
  handoff.object = *document::parse_json(R"({"feature_id":")" + std::string(120, 'f') + R"("})");

  struct Case {
    vm::VeskNodeType payload;
    std::string label;
    Json meta_subset;
  };
  const std::vector<Case> cases = {
      {delegated,
       "Delegated to planner · file_read, shell_exec",
       {{"delegation_to", "planner"}, {"tool_calls", {"file_read", "shell_exec"}}}},
      {plain, "Episode 1a2b3c4d", {{"delegation_to", nullptr}, {"tool_calls", Json::array()}}},
      {wordy, std::string(30, 'a') + ", " + std::string(28, 'b') + "…", Json::object()},
      {empty_fact, "Fact 1a2b3c4d", {{"fact", ""}, {"confidence", nullptr}}},
      {persona, "concise (0.80)", {{"source", "user_configured"}, {"layer", "base"}}},
      {failure, "Failure · tool_runner:error · " + std::string(80, 'm'), {{"tool_name", "—"}}},
      {mission, "Mission · ", {{"mission_id", "m1"}, {"state", "AwaitingInput"}}},
      {handoff, "Handoff · " + std::string(120, 'f'), {{"feature_id", std::string(120, 'f')}}},
  };
  for (const auto& c : cases) {
    auto view = build_node_view(node_of(c.payload));
    EXPECT_EQ(view.label, c.label);
    // Only the listed keys are compared; an empty object leaves the label as the case's sole
    // check.
    for (const auto& [key, value] : c.meta_subset.items()) {
      EXPECT_EQ(view.meta[key], value) << c.label << " " << key;
    }
  }
  auto persona_view = build_node_view(node_of(persona));
  EXPECT_EQ(persona_view.strength, 0.8f);
  EXPECT_FALSE(persona_view.vitals_gate);
  EXPECT_EQ(build_node_view(node_of(delegated)).vitals_gate, "open");
  EXPECT_FALSE(build_node_view(node_of(delegated)).strength);
  // The count is taken on a fresh view, since looking up an absent key in a non-const json object,
  // as the loop does, would insert it.
  EXPECT_EQ(build_node_view(node_of(mission)).meta.size(), 2u);
}

TEST(GraphNodeExplain, AccountsSentencesAndEvidenceByKind) {
  vm::EpisodicNode delegated;
  // An empty target still counts as a delegation: the sentence depends on the field being set, not
  // on its text.
  delegated.delegation_to = "";
  vm::SemanticNode fact;
  fact.fact = std::string(250, 'x');
  fact.recurrence_count = 2;
  vm::ProceduralNode pattern;
  pattern.tool_sequence = {"file_read", "shell_exec"};
  vm::PersonaNode persona;
  persona.trait_name = "concise";
  persona.strength = 0.8f;
  persona.evolution_cycle = 3;
  vm::TrajectoryNode trajectory;
  trajectory.episode_id = *base::parse_uuid("1a2b3c4d-5e6f-4a00-8b00-000000000002");
  // Twelve steps tell the two sizes apart: the sentence reports all 12, while steps_preview in the
  // evidence stops at 8.
  for (int i = 0; i < 12; ++i) {
    vm::TrajectoryStep step;
    step.step_id = "s" + std::to_string(i);
    trajectory.steps.push_back(step);
  }
  vm::FailureNode failure;
  failure.source = "tool_runner:error";
  failure.message = "boom";

  struct Case {
    vm::VeskNodeType payload;
    std::string what;
    std::string why_start;
  };
  const std::vector<Case> cases = {
      {delegated, "Delegation episode: this turn routed work to another agent.", "Episodic nodes"},
      {fact, "Semantic fact stored: " + std::string(200, 'x'), "This fact was reinforced"},
      {pattern, "Procedural pattern (tools): file_read → shell_exec", "Tool-sequence patterns"},
      {persona, "Persona trait “concise” at strength 0.80.", "Updated by the persona"},
      {trajectory,
       "Execution trajectory (Success) with 12 steps linked to episode "
       "1a2b3c4d-5e6f-4a00-8b00-000000000002.",
       "Stores ordered"},
      {failure, "Recorded failure (tool_runner:error) for tool —: boom", "Typed failures"},
  };
  const std::vector<Json> relations = {{{"rel", "follows"}}};
  for (const auto& c : cases) {
    auto explain = build_node_explain(c.payload, "kind", relations);
    EXPECT_EQ(explain.size(), 5u);
    EXPECT_EQ(explain["what_happened"], c.what);
    EXPECT_TRUE(explain["why_happened"].get<std::string>().starts_with(c.why_start))
        << explain["why_happened"];
    EXPECT_EQ(explain["relations"], Json(relations));
    EXPECT_EQ(explain["node_kind"], "kind");
  }
  EXPECT_EQ(build_node_explain(trajectory, "trajectory", {})["evidence"]["steps_preview"].size(),
            8u);
  // The evidence keeps an absent tool name as null, where the sentence above and the node view's
  // meta show a dash.
  EXPECT_TRUE(build_node_explain(failure, "failure", {})["evidence"]["tool_name"].is_null());
  EXPECT_TRUE(build_node_explain(vm::EpisodicNode{}, "episode", {})["relations"].empty());
}

}  // namespace
}  // namespace velmiros::api::graph_view
