// Planned graph writes become semantic, persona and procedural nodes, or are refused whole.
#include "vesk/memory/graph_writes.hpp"

#include <gtest/gtest.h>

namespace vesk::memory {
namespace {

GraphWrite write(std::string kind, std::string label, std::string_view payload,
                 std::optional<float> delta = std::nullopt) {
  // The parse result is dereferenced without a look at its error, so the payload given here has to
  // be valid JSON text.
  auto value = velmiros::document::parse_json(payload);
  return GraphWrite{std::move(kind), std::move(label), *value, delta};
}

TEST(GraphWrites, EachKindTakesItsPayloadOrItsFallbacks) {
  // The asserts below pick nodes by index, so the order of this list matters: node 0 comes from
  // the first write and node 6 from the one with 1e300. A write put in the middle shifts the later
  // indexes.
  auto nodes = graph_writes_to_memory_nodes(
      {write("SeMantic", "the label", R"("x")"),
       write(
           "semantic", "l",
           R"({"fact":"f","confidence":1.7,"source_turn_id":"{0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}"})"),
       write("persona", "trait",
             R"({"learned_from":["nope","0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"]})"),
       write("procedural", "p", R"({"tool_sequence":["a",1,"b"],"confidence":2})"),
       write("procedural", "p", R"({"tool_sequence":["a"],"confidence":0.9})", 0.25f),
       write("procedural", "c", R"({"compiled_graph":[1,300,-2,"x"]})", -0.1f),
       write("semantic", "huge", R"({"confidence":1e300})")},
      "agent-1");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 7u);
  for (const auto& node : *nodes) {
    EXPECT_EQ(node.agent_id, "agent-1");
    EXPECT_EQ(node.importance_score, 0.5f);
    // An empty result means that no float of the node is infinite or NaN, which also covers the
    // write whose confidence is 1e300.
    EXPECT_FALSE(unstorable_number(node));
  }
  const auto& fallback = std::get<SemanticNode>((*nodes)[0].node_type);
  // The payload is a bare string, not an object, so its "x" is not taken as the fact: the label
  // and the default confidence stand in. The mixed-case kind is still matched.
  EXPECT_EQ(fallback.fact, "the label");
  EXPECT_EQ(fallback.confidence, 0.8f);
  const auto& fact = std::get<SemanticNode>((*nodes)[1].node_type);
  // A semantic confidence above 1 is kept as given, unlike the procedural one below, where 2
  // becomes 1.
  EXPECT_EQ(fact.confidence, 1.7f);
  EXPECT_EQ(velmiros::base::to_string(fact.source_turn_id), "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  const auto& trait = std::get<PersonaNode>((*nodes)[2].node_type);
  EXPECT_EQ(trait.trait_name, "trait");
  EXPECT_EQ(trait.strength, 0.7f);
  // The text that is no UUID is dropped from the list and the write still succeeds with the one
  // good id.
  EXPECT_EQ(trait.learned_from.size(), 1u);
  const auto& clamped = std::get<ProceduralNode>((*nodes)[3].node_type);
  EXPECT_EQ(clamped.tool_sequence, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clamped.confidence, 1.0f);
  // With no delta the fitness equals the clamped confidence.
  EXPECT_EQ(clamped.fitness, 1.0f);
  EXPECT_FALSE(clamped.prompt_eligible);
  // Fitness is confidence plus delta, 0.9 + 0.25, and the sum is not clamped to 1.
  EXPECT_FLOAT_EQ(*std::get<ProceduralNode>((*nodes)[4].node_type).fitness, 1.15f);
  const auto& compiled = std::get<ProceduralNode>((*nodes)[5].node_type);
  // 300 keeps its low byte, 300 - 256 = 44, while the negative number and the string are skipped.
  EXPECT_EQ(compiled.compiled_graph, (std::vector<std::uint8_t>{1, 44}));
  EXPECT_FALSE(compiled.confidence);
  // Without a confidence the delta is added to a base of 0.5, so 0.5 - 0.1 gives 0.4.
  EXPECT_FLOAT_EQ(*compiled.fitness, 0.4f);
  EXPECT_TRUE(compiled.prompt_eligible);
  // A number no 32-bit float holds falls back like any malformed value.
  EXPECT_EQ(std::get<SemanticNode>((*nodes)[6].node_type).confidence, 0.8f);
  EXPECT_NE((*nodes)[0].id, (*nodes)[1].id);
}

TEST(GraphWrites, ARefusedWriteRefusesTheWholeList) {
  // Case is ignored when a kind is matched, but blanks are not trimmed: " semantic" is unknown,
  // and the message repeats it with its leading space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"patch", "episodic and patch writes are not allowed via apply_graph_writes"},
      {"EPISODE", "episodic and patch writes are not allowed via apply_graph_writes"},
      {"Episodic", "episodic and patch writes are not allowed via apply_graph_writes"},
      {" semantic", "invalid node_type for graph write:  semantic"},
      {"", "invalid node_type for graph write: "},
  };
  for (const auto& [kind, message] : cases) {
    // A good write stands before the refused one, so a conversion that returned the nodes made so
    // far would be caught.
    auto nodes =
        graph_writes_to_memory_nodes({write("semantic", "ok", "{}"), write(kind, "l", "{}")}, "a");
    ASSERT_FALSE(nodes) << kind;
    EXPECT_EQ(nodes.error().message(), message);
  }
  EXPECT_TRUE(graph_writes_to_memory_nodes({}, "a")->empty());
}

TEST(GraphWrites, TheRecordReadsWithItsDefaults) {
  auto bare = velmiros::document::read_json_text<GraphWrite>(
      R"({"label":"l","node_type":"semantic","confidence":3})");
  ASSERT_TRUE(bare);
  // An absent payload reads as null, and the unknown key "confidence" is ignored.
  EXPECT_TRUE(bare->payload.is_null());
  EXPECT_FALSE(bare->fitness_delta);
  EXPECT_EQ(velmiros::document::read_json_text<GraphWrite>(
                R"({"node_type":"semantic","label":"l","fitness_delta":-0.25})")
                ->fitness_delta,
            -0.25f);
  // The bad label is reported although node_type is missing too, because a missing field is only
  // known once the object's members have been read.
  EXPECT_EQ(velmiros::document::read_json_text<GraphWrite>(R"({"label":null})").error().message,
            "invalid type: unit value, expected a string");
  EXPECT_EQ(velmiros::document::read_json_text<GraphWrite>("{}").error().message,
            "missing field `node_type`");
  EXPECT_FALSE(velmiros::document::read_json_text<GraphWrite>(
      R"({"node_type":"semantic","label":"l","fitness_delta":"1"})"));
}

TEST(FailureNodes, ConstructorsFixTheSourceAndTheDefaults) {
  auto tool = new_tool_error_failure_node("shell", "exit 1", std::string(), std::nullopt, "t");
  auto validation = new_graph_validation_failure_node("dangling", std::nullopt);
  EXPECT_NE(tool.id, validation.id);
  EXPECT_EQ(tool.memory_category, MemoryCategory::Failure);
  EXPECT_TRUE(tool.agent_id.empty());
  // Index 4 is node_type, after id, memory_category, importance_score and agent_id. A project id
  // would be written before it and shift the index.
  const auto& written = compact_text(memory_node_to_value(tool).as_table()[4].second);
  EXPECT_NE(
      written.find(
          R"("source":"tool_runner:error","tool_name":"shell","source_tool":"t","message":"exit 1","session_id":""})"),
      std::string::npos)
      << written;
  const auto& failure = std::get<FailureNode>(validation.node_type);
  EXPECT_EQ(failure.source, "vesk_runtime:graph_validation");
  EXPECT_FALSE(failure.tool_name);
  // The bound only tells a clock reading in Unix seconds from a time left at zero.
  EXPECT_GT(failure.recorded_at, 1'700'000'000);
}

}  // namespace
}  // namespace vesk::memory
