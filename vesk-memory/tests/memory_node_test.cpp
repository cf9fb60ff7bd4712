// Every node kind written and read back in both written forms, with the defaults the readers
// fill and the error texts of refused nodes.
#include "vesk/memory/memory_node.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "vesk/memory/reading.hpp"

namespace vesk::memory {
namespace {

constexpr std::string_view kId = "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kTarget = "11111111-2222-4333-8444-555555555555";

// Both arguments are pasted in as raw JSON. The extra members follow the id, so they must begin
// with a comma, and the kind object comes last, so the text ends with the kind's closing bracket
// and the envelope's. Other tests count on this layout: one inserts a member by its distance from
// the end, another expects exact column numbers.
std::string envelope(std::string_view kind_object, std::string_view extra = "") {
  return "{\"id\":\"" + std::string(kId) + "\"" + std::string(extra) +
         ",\"node_type\":" + std::string(kind_object) + "}";
}

std::string read_error(std::string_view text) {
  auto node = memory_node_from_json(text);
  // A text that reads without error gives "read", which matches no expected message, so the table
  // test fails on that case and does not ask a good result for its error.
  if (node) return "read";
  return node.error().message;
}

// Each fixture is a node text; `written` is what the node writes back in declaration order.
struct RoundTrip {
  // The name is more than a label: the loop below adds a member to the input when the name starts
  // with "semantic".
  const char* name;
  std::string input;
  std::string written;
};

TEST(MemoryNode, EveryKindReadsAndWritesBackWithItsDefaults) {
  // The written text puts the category right after the id. The inputs leave the category out, so
  // what follows this prefix in each case is the category derived from the kind, for example
  // "episodic" for the tag "episode".
  const std::string head = "{\"id\":\"" + std::string(kId) + "\",\"memory_category\":";
  // The inputs differ on purpose from what is written back. UUIDs come bare in capitals, in braces
  // or with the urn prefix and leave in lower case with hyphens. A sentiment may be an object with
  // one null member and leaves as a string. Unknown keys are dropped, and a trace event of false
  // still counts as present. The runtime state uses older key spellings for two members, and 02:00
  // at offset +02:00 is time 0. The trajectory step is an array of 8 values, and the members after
  // them are filled with false or null.
  const std::vector<RoundTrip> cases =
      {
          {"episode with only its required keys",
           envelope(
               R"({"type":"episode","turn_id":"0F8E3C1A5B6D4E7F8A9B0C1D2E3F4A5B","timestamp":-5})"),
           head +
               R"("episodic","importance_score":0.5,"agent_id":"","node_type":{"type":"episode","turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","timestamp":-5,"tool_calls":[],"delegation_to":null,"turn_index":0,"user_message_tokens":0,"assistant_response_tokens":0,"tools_invoked":[],"persona_signals_emitted":[],"sentiment":null,"flagged":false,"conversation_id":"","follows_episode_id":null},"edges":[]})"},
          {"episode with the optional keys it writes only when present",
           envelope(
               R"({"type":"episode","turn_id":"{0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}","timestamp":7,"trace_event":false,"sentiment":{"mixed":null},"user_message":"hi","tags":["a"],"vitals_gate":"warn","vitals_phase":"reasoning:0.5","vitals_trust":0.5,"unknown":1})"),
           head +
               R"("episodic","importance_score":0.5,"agent_id":"","node_type":{"type":"episode","turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","timestamp":7,"tool_calls":[],"delegation_to":null,"trace_event":false,"turn_index":0,"user_message_tokens":0,"assistant_response_tokens":0,"tools_invoked":[],"persona_signals_emitted":[],"sentiment":"mixed","flagged":false,"conversation_id":"","follows_episode_id":null,"user_message":"hi","tags":["a"],"vitals_gate":"warn","vitals_phase":"reasoning:0.5","vitals_trust":0.5},"edges":[]})"},
          {"semantic fact with the defaults that are not zero",
           envelope(
               R"({"fact":"sky is blue","type":"semantic","source_turn_id":"urn:uuid:0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"})"),
           head +
               R"("semantic","importance_score":0.5,"agent_id":"","node_type":{"type":"semantic","fact":"sky is blue","confidence":0.7,"source_turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","topic_cluster":null,"source_episode_id":"","contradiction_ids":[],"last_referenced_at":0,"reference_count":0,"decay_eligible":true,"tags":[],"recurrence_count":0,"_last_ref_snapshot":3},"edges":[]})"},
          {"procedure with only its name", envelope(R"({"type":"procedural","pattern_name":"p","compiled_graph":[0,255]})"), head + R"("procedural","importance_score":0.5,"agent_id":"","node_type":{"type":"procedural","pattern_name":"p","compiled_graph":[0,255],"procedure_type":"tool_sequence","trigger_conditions":[],"success_count":0,"failure_count":0,"success_rate":0.5,"last_invoked_at":0,"reinforcement_episode_ids":[],"suppression_episode_ids":[],"patch_version":0,"fitness":null,"declared_reads":[],"retired":false,"label":"","pattern_observation_count":0,"prompt_eligible":true},"edges":[]})"},
          {"persona with an evolution log",
           envelope(
               R"({"type":"persona","trait_name":"warm","strength":1,"layer":{"delta":{}},"axis_scores":{"b":0.25},"evolution_log":[{"timestamp":0,"episode_id":"","reason":"r","delta":-0.1,"x":1}]})"),
           head +
               R"("persona","importance_score":0.5,"agent_id":"","node_type":{"type":"persona","trait_name":"warm","strength":1.0,"learned_from":[],"layer":"delta","source":"user_configured","strength_floor":0.0,"locked":false,"relevance_score":0.0,"provenance_episode_ids":[],"evolution_log":[{"delta":-0.1,"reason":"r","episode_id":"","timestamp":0}],"axis_scores":{"b":0.25},"evolution_cycle":0,"last_evolved":"","agent_id":"","dominant_axes":[]},"edges":[]})"},
          {"runtime state under its alias keys, its time as RFC 3339 text",
           envelope(
               R"({"type":"runtime_state","note":1,"runtime_state":{"agent_id":"a","last_extraction_turn":7,"last_persona_prompt":"\"p\"","updated_at":"1970-01-01T02:00:00+02:00"}})"),
           head +
               R"("runtime_state","importance_score":0.5,"agent_id":"","node_type":{"type":"runtime_state","runtime_state":{"agent_id":"a","turn_count":0,"last_extraction_at_turn":7,"persona_snapshot_json":"\"p\"","updated_at":0}},"edges":[]})"},
          {"trajectory with a step in positional form",
           envelope(R"({"trajectory":{"episode_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","recorded_at":-1,"outcome":"partial_success","duration_ms":18446744073709551615,"fitness_delta":2,"steps":[["s1",5,"builtin","read",null,null,3,true]]},"type":"trajectory"})"), head + R"("trajectory","importance_score":0.5,"agent_id":"","node_type":{"type":"trajectory","trajectory":{"episode_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","recorded_at":-1,"session_id":"","project_id":null,"vesk_source_hash":null,"outcome":"partial_success","steps":[{"step_id":"s1","timestamp_ms":5,"adapter":"builtin","operation":"read","inputs_preview":null,"outputs_preview":null,"duration_ms":3,"success":true,"error":null,"vitals":null,"freshness_at_step":null}],"duration_ms":18446744073709551615,"fitness_delta":2.0}},"edges":[]})"},
          {"failure with one of its left-out keys",
           envelope(
               R"({"type":"failure","failure":{"recorded_at":9,"source":"tool_runner:error","message":"boom","source_tool":"t","session_id":null}})"),
           head +
               R"("failure","importance_score":0.5,"agent_id":"","node_type":{"type":"failure","failure":{"recorded_at":9,"source":"tool_runner:error","tool_name":null,"source_tool":"t","message":"boom","session_id":null}},"edges":[]})"},
          {"mission object carried unchanged",
           envelope(R"({"type":"mission","mission":{"mission_id":"m","state":"running"}})"),
           head +
               R"("mission","importance_score":0.5,"agent_id":"","node_type":{"type":"mission","mission":{"mission_id":"m","state":"running"}},"edges":[]})"},
          {"feature in the positional kind form", envelope(R"(["feature",{"feature_id":"f"}])"),
           head +
               R"("feature","importance_score":0.5,"agent_id":"","node_type":{"type":"feature","feature":{"feature_id":"f"}},"edges":[]})"},
          {"assertion", envelope(R"({"type":"assertion","assertion":{}})"),
           head +
               R"("assertion","importance_score":0.5,"agent_id":"","node_type":{"type":"assertion","assertion":{}},"edges":[]})"},
          {"hand-off", envelope(R"({"type":"handoff","handoff":{"feature_id":"f"}})"),
           head +
               R"("handoff","importance_score":0.5,"agent_id":"","node_type":{"type":"handoff","handoff":{"feature_id":"f"}},"edges":[]})"},
          {"extension with a null payload",
           envelope(
               R"({"type":"extension","payload":null,"schema_version":4294967295,"kind":"x"})"),
           head +
               R"("extension","importance_score":0.5,"agent_id":"","node_type":{"type":"extension","kind":"x","schema_version":4294967295,"payload":null},"edges":[]})"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.input;
    if (std::string_view(c.name).starts_with("semantic")) {
      // The input ends with two closing braces, so two bytes before the end is still inside the
      // kind object. One byte before the end would make the member part of the envelope, where it
      // would not reach the fact.
      input.insert(input.size() - 2, ",\"_last_ref_snapshot\":3");
    }
    auto node = memory_node_from_json(input);
    ASSERT_TRUE(node) << node.error().message;
    // This is a byte comparison, so it fixes the order of members as well as their values, and
    // also how floats print: a strength given as 1 is written as 1.0.
    EXPECT_EQ(memory_node_to_json(*node), c.written);
    // The written text reads back to the same node, and the value form holds the same members
    // with its keys in byte order.
    auto again = memory_node_from_json(c.written);
    ASSERT_TRUE(again) << again.error().message;
    // Equality of the nodes catches what the text alone could hide, such as a member that is
    // written but not read back.
    EXPECT_EQ(*again, *node);
    // This path goes through the JSON library's object, where 32-bit floats have been widened to
    // doubles. Reading must narrow them to the same float again, or the comparison below fails.
    auto from_json_value =
        memory_node_from_value(velmiros::document::from_json(memory_node_to_json_value(*node)));
    ASSERT_TRUE(from_json_value) << from_json_value.error().message;
    EXPECT_EQ(*from_json_value, *node);
    // The same trip without any text or JSON library object between writer and reader.
    auto from_value = memory_node_from_value(memory_node_to_value(*node));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *node);
  }
}

TEST(MemoryNode, TheValueFormSortsKeysAndWidensThirtyTwoBitFloats) {
  // The number 0.7 is used twice, once as a 32-bit confidence and once inside the plugin data,
  // which holds doubles, so that the two can be told apart in what is printed.
  auto node = memory_node_from_json(
      envelope(R"({"type":"semantic","fact":"f","confidence":0.7,"source_turn_id":")" +
                   std::string(kId) + R"("})",
               R"(,"importance_score":0.5,"plugin_data":{"b":0.7,"a":1})"));
  ASSERT_TRUE(node) << node.error().message;
  const std::string printed = memory_node_to_json_value(*node).dump();
  // Byte order puts agent_id first, then edges, then id, whereas the text form starts with the id.
  EXPECT_TRUE(printed.starts_with(R"({"agent_id":"","edges":[],"id":")")) << printed;
  // The underscore sorts before the small letters, so _last_ref_snapshot leads the kind object.
  // The float nearest to 0.7, widened to a double, prints as 0.699999988079071.
  EXPECT_NE(printed.find(R"("node_type":{"_last_ref_snapshot":0,"confidence":0.699999988079071,)"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(R"("importance_score":0.5,)"), std::string::npos);
  // The plugin value was read as a double and is not narrowed, so it stays 0.7, and its keys are
  // sorted.
  EXPECT_NE(printed.find(R"("plugin_data":{"a":1,"b":0.7})"), std::string::npos) << printed;
  // The text form prints the shortest digits that give the same 32-bit float, so here the
  // confidence is 0.7 again.
  EXPECT_NE(memory_node_to_json(*node).find(R"("confidence":0.7,)"), std::string::npos);
}

// Free-form values (a node's plugin data; of a kind, a trace event, an extension's payload,
// frame variables, telemetry) are held with their keys in byte order, at any depth, whatever order
// a body gave them.
TEST(MemoryNode, FreeFormValuesAreHeldAndWrittenWithTheirKeysInByteOrder) {
  // The step carries keys out of order at two depths, in frame_vars and in an object inside its
  // array, and again in the telemetry, so a sort of the outer keys alone would not pass.
  const std::string step =
      R"({"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":2,"success":true,)"
      R"("frame_vars":{"z":1,"a":[{"y":0,"b":0}]},"tool_telemetry":{"tool_use_id":"u","tool":"t"}})";
  struct Case {
    const char* name;
    std::string kind;
    std::string extra;  // envelope members after the id
    std::string held;   // what the written text holds
  };
  // Each held text is the part with free-form values only. Arrays keep their order and just the
  // objects within them are sorted. Members of known records, such as duration_ms after steps,
  // keep their declared place and are not sorted with the rest. The first case is used again after
  // the loop by its index.
  const Case cases[] = {
      {"trace event",
       R"({"type":"episode","turn_id":")" + std::string(kId) +
           R"(","timestamp":1,"trace_event":{"z":1,"trace_id":"t","n":{"b":1,"a":2}}})",
       "", R"("trace_event":{"n":{"a":2,"b":1},"trace_id":"t","z":1})"},
      {"extension payload",
       R"({"type":"extension","kind":"k","schema_version":1,"payload":{"b":1,"a":2}})", "",
       R"("payload":{"a":2,"b":1})"},
      {"trajectory and step",
       R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
           R"(","recorded_at":1,"outcome":"success","steps":[)" + step +
           R"(],"frame_vars":{"b":1,"a":2}}})",
       "",
       R"("frame_vars":{"a":[{"b":0,"y":0}],"z":1},"tool_telemetry":{"tool":"t","tool_use_id":"u"}}],"duration_ms":0,"frame_vars":{"a":2,"b":1})"},
      {"plugin data", R"({"type":"extension","kind":"k","schema_version":1,"payload":null})",
       R"(,"plugin_data":{"z":{"tool_calls_total":1,"assistant_turns":2},"a":[{"y":0,"b":0}]})",
       R"("plugin_data":{"a":[{"b":0,"y":0}],"z":{"assistant_turns":2,"tool_calls_total":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = memory_node_from_json(envelope(c.kind, c.extra));
    ASSERT_TRUE(node) << node.error().message;
    const std::string written = memory_node_to_json(*node);
    // A search is enough here, because the members around the free-form value are defaults that
    // other tests compare in full.
    EXPECT_NE(written.find(c.held), std::string::npos) << written;
    auto again = memory_node_from_json(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *node);
    // The two writers must agree byte for byte: one writes the text from the node, the other
    // builds a value first and prints that.
    EXPECT_EQ(compact_text(memory_node_to_value(*node)), written);
  }
  // A value built in its producer's order is written in the same order.
  auto built = memory_node_from_json(envelope(cases[0].kind));
  ASSERT_TRUE(built);
  // Setting the field directly skips the reader, so any sorting seen below has to come from the
  // writer. The keys are out of order at both levels: z before a, and y before b.
  std::get<EpisodicNode>(built->node_type).trace_event =
      Value(Table{{"z", Value(1)}, {"a", Value(Table{{"y", Value(0)}, {"b", Value(0)}})}});
  EXPECT_NE(memory_node_to_json(*built).find(R"("trace_event":{"a":{"b":0,"y":0},"z":1})"),
            std::string::npos);
  // The value form must sort what was set by hand too, or the two writers would part for nodes
  // built in code.
  EXPECT_EQ(compact_text(memory_node_to_value(*built)), memory_node_to_json(*built));
  built->plugin_data = Value(Table{{"z", Value(1)}, {"a", Value(2)}});
  EXPECT_NE(memory_node_to_json(*built).find(R"("plugin_data":{"a":2,"z":1})"), std::string::npos);
  EXPECT_EQ(compact_text(memory_node_to_value(*built)), memory_node_to_json(*built));
}

TEST(MemoryNode, EnvelopeFillsItsGapsAndKeepsWhatItWasGiven) {
  const std::string kind = R"({"type":"extension","kind":"k","schema_version":1,"payload":{}})";
  // The extension kind needs few members of its own, which leaves the envelope as the thing under
  // test. The edge gives its label before its target, and the target has no hyphens.
  auto node = memory_node_from_json(envelope(
      kind,
      R"(,"memory_category":null,"importance_score":7.5,"project_id":"  p  ","plugin_data":false,"created_by":"x","edges":[{"label":"l","target_id":"11111111222243338444555555555555"}])"));
  ASSERT_TRUE(node) << node.error().message;
  // A null category counts as absent, so it is taken from the kind.
  EXPECT_EQ(node->memory_category, MemoryCategory::Extension);
  // The importance is kept although it is above 1: reading does not clamp it.
  EXPECT_EQ(node->importance_score, 7.5f);
  // Blanks around a project id are trimmed while reading.
  EXPECT_EQ(node->project_id, "p");
  // The whole text is compared to show what is left out as well: created_by is unknown and gone.
  // Plugin data of false is a real value and stays, and it is written last, after the edges. The
  // edge is written with its target first.
  EXPECT_EQ(
      memory_node_to_json(*node),
      "{\"id\":\"" + std::string(kId) +
          R"(","memory_category":"extension","importance_score":7.5,"agent_id":"","project_id":"p","node_type":{"type":"extension","kind":"k","schema_version":1,"payload":{}},"edges":[{"target_id":")" +
          std::string(kTarget) + R"(","label":"l"}],"plugin_data":false})");

  auto blank_project = memory_node_from_json(envelope(
      kind, R"(,"project_id":" \t","memory_category":{"semantic":null},"plugin_data":null)"));
  ASSERT_TRUE(blank_project);
  // A project id of blanks alone is trimmed to nothing and then counts as no project.
  EXPECT_FALSE(blank_project->project_id);
  // Null plugin data reads as none, unlike the false above.
  EXPECT_FALSE(blank_project->plugin_data);
  // A category that is given wins over the kind, even when the two differ: the node is an
  // extension filed as semantic. The object form with one null member is accepted for it.
  EXPECT_EQ(blank_project->memory_category, MemoryCategory::Semantic);

  // A number that JSON cannot hold is written as null and reads back as the default.
  VeskMemoryNode odd = *node;
  // Only the copy gets the infinity, so the node read above stays as it was.
  odd.importance_score = std::numeric_limits<float>::infinity();
  EXPECT_EQ(unstorable_number(odd), "importance_score");
  auto back = memory_node_from_json(memory_node_to_json(odd));
  ASSERT_TRUE(back);
  // The trip is lossy: infinity goes out as null, and null comes back as 0.5, not as the number
  // that was held. This is why unstorable_number exists as a question to ask before a write.
  EXPECT_EQ(back->importance_score, 0.5f);
}

// The number a write refuses is named as when every float of the node was listed with its path
// first and the list then searched: for a refused number at each place of each kind, several
// refused at once (the first in the written order named), and none.
TEST(MemoryNode, AnUnstorableNumberIsNamedAsWhenAllFloatsWereListedFirst) {
  // This is the plain reference the real function is compared with. It collects every float of the
  // payload with its path, in written order, and then returns the first one that is not finite.
  // Slow but easy to check by eye. A float added to a node kind has to be added here too, at its
  // written place.
  const auto listed_first = [](const VeskMemoryNode& node) -> std::optional<std::string> {
    // The importance belongs to the envelope, so it is looked at first and its name has no
    // node_type prefix.
    if (!std::isfinite(node.importance_score)) return std::string("importance_score");
    std::vector<std::pair<std::string, float>> floats;
    // Kinds without a branch add nothing to the list, so for them the answer depends on the
    // importance alone.
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, EpisodicNode>) {
            // An absent optional float is skipped, since there is no number to refuse.
            if (p.vitals_trust) floats.emplace_back("vitals_trust", *p.vitals_trust);
          } else if constexpr (std::is_same_v<P, SemanticNode>) {
            floats.emplace_back("confidence", p.confidence);
          } else if constexpr (std::is_same_v<P, ProceduralNode>) {
            // The order of these three lines is the rule under test: confidence, then
            // success_rate, then fitness.
            if (p.confidence) floats.emplace_back("confidence", *p.confidence);
            floats.emplace_back("success_rate", p.success_rate);
            if (p.fitness) floats.emplace_back("fitness", *p.fitness);
          } else if constexpr (std::is_same_v<P, PersonaNode>) {
            floats.emplace_back("strength", p.strength);
            floats.emplace_back("strength_floor", p.strength_floor);
            floats.emplace_back("relevance_score", p.relevance_score);
            // The path does not say which event holds the bad number, so two events with bad
            // deltas give the same name.
            for (const auto& event : p.evolution_log)
              floats.emplace_back("evolution_log.delta", event.delta);
            // Here the path does end with the axis name. The scores are in a map sorted by name,
            // so of two bad axes the one earlier in byte order is reported.
            for (const auto& [axis, score] : p.axis_scores)
              floats.emplace_back("axis_scores." + axis, score);
          } else if constexpr (std::is_same_v<P, TrajectoryNode>) {
            if (p.fitness_delta) floats.emplace_back("trajectory.fitness_delta", *p.fitness_delta);
            for (const auto& step : p.steps) {
              // A step without vitals has no floats, but the steps after it must still be
              // searched.
              if (!step.vitals) continue;
              floats.emplace_back("trajectory.steps.vitals.trust", step.vitals->trust);
              floats.emplace_back("trajectory.steps.vitals.mean_logprob",
                                  step.vitals->mean_logprob);
              floats.emplace_back("trajectory.steps.vitals.entropy", step.vitals->entropy);
            }
          }
        },
        node.node_type);
    for (const auto& [path, value] : floats) {
      // The first bad entry ends the search, so the order of the branches above decides the name
      // when several numbers are bad.
      if (!std::isfinite(value)) return "node_type." + path;
    }
    return std::nullopt;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The builders below fill only the floats that matter to a case and leave other members at their
  // defaults, so a name that comes back can be traced to the number given.
  const auto with = [](VeskNodeType type) {
    VeskMemoryNode node;
    node.node_type = std::move(type);
    return node;
  };
  // The three numbers are passed in the order in which they are listed above: trust, mean_logprob,
  // entropy.
  const auto vitals = [](float trust, float logprob, float entropy) {
    TrajectoryStep step;
    step.vitals = velmiros::types::CognitiveVitals{
        .trust = trust, .mean_logprob = logprob, .entropy = entropy};
    return step;
  };
  const auto persona = [&](float strength, float floor, float relevance, std::vector<float> deltas,
                           std::map<std::string, float> axes) {
    PersonaNode p;
    p.strength = strength;
    p.strength_floor = floor;
    p.relevance_score = relevance;
    // An event needs only its delta here; reason, episode and time are left empty.
    for (float delta : deltas) p.evolution_log.push_back({.delta = delta});
    p.axis_scores = std::move(axes);
    return with(p);
  };
  const auto procedure = [&](std::optional<float> confidence, float rate,
                             std::optional<float> fitness) {
    ProceduralNode p;
    p.confidence = confidence;
    p.success_rate = rate;
    p.fitness = fitness;
    return with(p);
  };
  const auto trajectory = [&](std::optional<float> delta, std::vector<TrajectoryStep> steps) {
    TrajectoryNode t;
    t.fitness_delta = delta;
    t.steps = std::move(steps);
    return with(t);
  };
  const auto episode = [&](std::optional<float> trust) {
    EpisodicNode e;
    e.vitals_trust = trust;
    return with(e);
  };
  const auto fact = [&](float confidence) {
    SemanticNode f;
    f.confidence = confidence;
    return with(f);
  };
  auto odd_importance = fact(nan);
  // Both numbers are bad now, NaN in the confidence and infinity in the importance, and the
  // importance has to be the one named.
  odd_importance.importance_score = inf;
  // Several cases hold more than one bad number, because only those show the order. With NaN as
  // confidence and infinity as rate the answer is the confidence; with a bad trajectory delta and
  // bad vitals in its first step it is the delta. NaN and both infinities appear, so a test for
  // just one of them would not pass.
  const std::vector<std::pair<std::string, VeskMemoryNode>> cases = {
      {"all finite", persona(0.5f, 0.1f, 0.2f, {0.1f}, {{"Curiosity", 0.5f}})},
      {"importance before the kind's own", odd_importance},
      {"episode trust", episode(nan)},
      {"episode without trust", episode(std::nullopt)},
      {"fact confidence", fact(-inf)},
      {"procedure confidence and rate", procedure(nan, inf, 1.0f)},
      {"procedure rate", procedure(std::nullopt, nan, std::nullopt)},
      {"procedure fitness", procedure(0.5f, 0.5f, inf)},
      {"persona strength and later", persona(nan, inf, nan, {nan}, {{"A", nan}})},
      {"persona floor", persona(0.5f, inf, 0.0f, {}, {})},
      {"persona relevance", persona(0.5f, 0.0f, -inf, {}, {})},
      {"persona second delta", persona(0.5f, 0.0f, 0.0f, {0.1f, nan}, {{"A", nan}})},
      {"persona second axis of two refused",
       persona(0.5f, 0.0f, 0.0f, {}, {{"Curiosity", 0.2f}, {"Verbosity", nan}, {"Zeal", inf}})},
      {"trajectory delta before steps", trajectory(nan, {vitals(nan, 0, 0)})},
      {"trajectory step without vitals, then entropy",
       trajectory(std::nullopt, {TrajectoryStep{}, vitals(0, 0, inf)})},
      {"trajectory logprob", trajectory(0.1f, {vitals(0, nan, nan)})},
      {"trajectory trust of the second step",
       trajectory(0.1f, {vitals(0, 0, 0), vitals(inf, 0, 0)})},
      {"another kind", with(FailureNode{})},
  };
  for (const auto& [name, node] : cases) {
    // Where the reference finds nothing, both sides must be empty, so a false alarm fails the test
    // too.
    EXPECT_EQ(unstorable_number(node), listed_first(node)) << name;
  }
  // A literal answer guards against the reference and the function being wrong in the same way.
  // Index 12 is the persona with two bad axes: Curiosity is finite, Verbosity comes before Zeal. A
  // case added further up moves this index.
  EXPECT_EQ(unstorable_number(cases[12].second), "node_type.axis_scores.Verbosity");
}

TEST(MemoryNode, RefusedNodesSayWhy) {
  // The kind tags are listed in one string because several messages may end with the list. Note
  // that it differs from the category names: the tag is `episode`, the category `episodic`.
  const std::string names =
      "one of `episode`, `semantic`, `procedural`, `persona`, `runtime_state`, `trajectory`, "
      "`failure`, `mission`, `feature`, `assertion`, `handoff`, `extension`";
  // A kind object that reads without error, so that in the cases built on it the fault lies in the
  // envelope.
  const std::string failure =
      R"({"type":"failure","failure":{"recorded_at":1,"source":"s","message":"m"}})";
  // An array stands for a record by position, and "invalid length" names the first required place
  // with no value, not the number of values given. For the id and two nulls it says 5: places 3
  // and 4, the agent and the project, have defaults, and place 5 is node_type. A failure given as
  // [1,"s"] also says 5, the place of its message, and a step of 4 values says 6, the place of
  // duration_ms. Too many values are reported with the full count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid length 0, expected struct VeskMemoryNodeWire with 8 elements"},
      {"[\"" + std::string(kId) + "\",null,null]",
       "invalid length 5, expected struct VeskMemoryNodeWire with 8 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct VeskMemoryNodeWire"},
      {"{}", "missing field `id`"},
      {"{\"id\":\"" + std::string(kId) + "\"}", "missing field `node_type`"},
      {"{\"id\":1,\"node_type\":" + failure + "}",
       "invalid type: integer `1`, expected a formatted UUID string"},
      {"{\"id\":\"" + std::string(kId) + "\",\"id\":\"" + std::string(kId) + "\"}",
       "duplicate field `id`"},
      {envelope(failure, R"(,"memory_category":"episode")"),
       "unknown variant `episode`, expected one of `persona`, `semantic`, `episodic`, "
       "`procedural`, `runtime_state`, `trajectory`, `failure`, `mission`, `feature`, "
       "`assertion`, `handoff`, `extension`"},
      {envelope(failure, R"(,"edges":null)"), "invalid type: unit value, expected a sequence"},
      {envelope(failure, R"(,"edges":[["11111111-2222-4333-8444-555555555555"]])"),
       "invalid length 1, expected struct VeskEdge with 2 elements"},
      {envelope(failure) + " x", "trailing characters"},
      {envelope(R"({"type":"Failure"})"), "unknown variant `Failure`, expected " + names},
      {envelope(R"({"failure":{}})"), "missing field `type`"},
      {envelope(R"({"type":"failure","type":"failure"})"), "duplicate field `type`"},
      {envelope(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier"},
      {envelope("null"), "invalid type: unit value, expected internally tagged enum VeskNodeType"},
      {envelope(R"({"type":"failure","fail":{}})"), "missing field `failure`"},
      {envelope("[]"), "missing field `type`"},
      {envelope(R"(["failure"])"),
       "invalid length 0, expected struct variant VeskNodeType::Failure with 1 element"},
      {envelope(R"(["extension","k",1])"),
       "invalid length 2, expected struct variant VeskNodeType::Extension with 3 elements"},
      {envelope(R"(["persona","warm",1])"),
       "invalid type: sequence, expected struct variant VeskNodeType::Persona"},
      {envelope(R"({"type":"extension","kind":"k","schema_version":-1,"payload":1})"),
       "invalid value: integer `-1`, expected u32"},
      {envelope(R"({"type":"episode","Turn_id":"x","timestamp":1})"), "missing field `turn_id`"},
      {envelope(R"({"type":"episode"})"), "missing field `turn_id`"},
      {envelope(R"({"type":"episode","turn_id":")" + std::string(kId) + R"("})"),
       "missing field `timestamp`"},
      {envelope(R"({"type":"episode","turn_id":")" + std::string(kId) + R"(","timestamp":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {envelope(R"({"type":"episode","turn_id":")" + std::string(kId) +
                R"(","timestamp":1,"sentiment":"Mixed"})"),
       "unknown variant `Mixed`, expected one of `positive`, `neutral`, `negative`, `mixed`"},
      {envelope(R"({"type":"episode","turn_id":")" + std::string(kId) +
                R"(","timestamp":1,"tags":null})"),
       "invalid type: unit value, expected a sequence"},
      {envelope(R"({"type":"procedural","pattern_name":"p","compiled_graph":[256]})"),
       "invalid value: integer `256`, expected u8"},
      {envelope(R"({"type":"persona","trait_name":"t","strength":"0.5"})"),
       "invalid type: string \"0.5\", expected f32"},
      {envelope(R"({"type":"persona","trait_name":"t","strength":1,"layer":null})"),
       "invalid type: unit value, expected string or map"},
      {envelope(R"({"type":"persona","trait_name":"t","strength":1,"source":{}})"),
       "invalid value: map, expected map with a single key"},
      {envelope(R"({"type":"persona","trait_name":"t","strength":1,"source":{"evolved":1}})"),
       "invalid type: integer `1`, expected unit"},
      {envelope(R"({"type":"persona","trait_name":"t","strength":1,"learned_from":["x"]})"),
       "UUID parsing failed: `x`"},
      {envelope(
           R"({"type":"persona","trait_name":"t","strength":1,"evolution_log":[{"delta":1,"reason":"r","episode_id":"e","timestamp":-5}]})"),
       "invalid value: integer `-5`, expected u64"},
      {envelope(
           R"({"type":"runtime_state","runtime_state":{"agent_id":"a","last_extraction_at_turn":1,"last_extraction_turn":2}})"),
       "duplicate field `last_extraction_at_turn`"},
      {envelope(
           R"({"type":"runtime_state","runtime_state":{"agent_id":"a","updated_at":"1970-01-01T00:00:00"}})"),
       "invalid digit found in string"},
      {envelope(R"({"type":"runtime_state","runtime_state":{"agent_id":"a","updated_at":""}})"),
       "cannot parse integer from empty string"},
      {envelope(R"({"type":"runtime_state","runtime_state":{"agent_id":"a","updated_at":1.5}})"),
       "invalid type: floating point `1.5`, expected unix timestamp or RFC3339 string"},
      {envelope(
           R"({"type":"runtime_state","runtime_state":{"agent_id":"a","updated_at":"99999999999999999999"}})"),
       "number too large to fit in target type"},
      {envelope(R"({"type":"runtime_state","runtime_state":[]})"),
       "invalid length 0, expected struct RuntimeStateNode with 5 elements"},
      {envelope(R"({"type":"trajectory","trajectory":{"recorded_at":1}})"),
       "missing field `episode_id`"},
      {envelope(R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
                R"(","recorded_at":1,"outcome":"Success"}})"),
       "unknown variant `Success`, expected one of `success`, `partial_success`, `failure`, "
       "`aborted`"},
      {envelope(R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
                R"(","recorded_at":1,"outcome":"success","session_id":null}})"),
       "invalid type: unit value, expected a string"},
      {envelope(R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
                R"(","recorded_at":9223372036854775808,"outcome":"success"}})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {envelope(R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
                R"(","recorded_at":1,"outcome":"success","steps":[["s",1,"a","o"]]}})"),
       "invalid length 6, expected struct TrajectoryStep with 13 elements"},
      {envelope(
           R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
           R"(","recorded_at":1,"outcome":"success","steps":[{"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":1,"success":true,"freshness_at_step":"Fresh"}]}})"),
       "unknown variant `Fresh`, expected one of `fresh`, `stale`, `unknown`"},
      {envelope(
           R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
           R"(","recorded_at":1,"outcome":"success","steps":[{"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":1,"success":true,"vitals":{"gate":"PASS","phase":"p","trust":1,"mean_logprob":0,"entropy":0,"sample_tokens":1}}]}})"),
       "unknown variant `PASS`, expected one of `pass`, `warn`, `fail`"},
      {envelope(
           R"({"type":"trajectory","trajectory":{"episode_id":")" + std::string(kId) +
           R"(","recorded_at":1,"outcome":"success","steps":[{"step_id":"s","timestamp_ms":1,"adapter":"a","operation":"o","duration_ms":1,"success":true,"vitals":{"phase":"p","trust":1,"mean_logprob":0,"sample_tokens":1}}]}})"),
       "missing field `gate`"},
      {envelope(R"({"type":"failure","failure":{"recorded_at":1}})"), "missing field `source`"},
      {envelope(R"({"type":"failure","failure":[1,"s"]})"),
       "invalid length 5, expected struct FailureNode with 7 elements"},
      {envelope(R"({"type":"failure","failure":[1,"s",null,null,null,"m",null,1]})"),
       "invalid length 8, expected 7 elements in sequence"},
      {envelope(R"({"type":"runtime_state","runtime_state":["a",3,1,null,1,2]})"),
       "invalid length 6, expected 5 elements in sequence"},
      {envelope(R"({"type":"trajectory","trajectory":[")" + std::string(kId) +
                R"(",1,"s",null,null,"failure",[],0,null,null,1]})"),
       "invalid length 11, expected 10 elements in sequence"},
      {envelope(
           R"({"type":"persona","trait_name":"t","strength":1,"evolution_log":[[0.5,"r","e",1,2]]})"),
       "invalid length 5, expected 4 elements in sequence"},
      {envelope(
           R"({"type":"persona","trait_name":"t","strength":1,"evolution_log":[[0.5,"r",3,1,2]]})"),
       "invalid type: integer `3`, expected a string"},
      {envelope(failure, R"(,"memory_category":{"semantic":1})"),
       "invalid type: integer `1`, expected unit"},
      {envelope(failure, R"(,"memory_category":{"semantic":{}})"),
       "invalid type: map, expected unit"},
      {envelope(failure, R"(,"memory_category":{})"),
       "invalid value: map, expected map with a single key"},
      {envelope(R"({"type":"failure","failure":{"recorded_at":"1","source":"s","message":"m"}})"),
       "invalid type: string \"1\", expected i64"},
      {envelope(R"({"type":"mission","mission":[]})"),
       "invalid type: sequence, expected struct Mission"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Only as many bytes as the expected text has are compared, so an expected message may be the
    // beginning of a longer one. Leaving the end open also means that a changed ending goes
    // unnoticed here.
    EXPECT_EQ(read_error(text).substr(0, message.size()), message);
  }
}

// A kind object whose fields stand beside its tag is read as it stands; it must give what the
// read of its entries without the tag gives, the error's message, keys and places included.
template <std::size_t Index>
void expect_read_of_entries_without_the_tag(const velmiros::document::Value& kind_object) {
  using Payload = std::variant_alternative_t<Index, VeskNodeType>;
  // Index has to be the place of the payload type in VeskNodeType. The entries are copied one by
  // one in their order, repeats included, so that a duplicate field is found at the same point in
  // both reads.
  velmiros::document::Table held;
  for (const auto& entry : kind_object.as_table()) {
    // Just the tag is left out. Unknown keys are copied as well, since both reads have to ignore
    // them alike.
    if (entry.first != "type") held.push_back(entry);
  }
  // The entries stand where the kind object stands: a missing field is placed at its end.
  velmiros::document::Value entries(held);
  // A table built by hand carries no places of its own. Without these two lines a missing field
  // would be reported elsewhere than in the other read.
  entries.begin = kind_object.begin;
  entries.end = kind_object.end;
  // The expected side uses the plain record reader and the other side the codec of the whole
  // variant, both with the same reading options, so a difference can only come from how the tag is
  // handled.
  auto expected = velmiros::document::read_record<Payload>(entries, kGraphReading);
  auto read = Codec<VeskNodeType>::read(kind_object, kGraphReading);
  // When this fails, exactly one side holds an error, and the message printed is taken from that
  // side.
  ASSERT_EQ(read.has_value(), expected.has_value())
      << (read ? expected.error().message : read.error().message);
  if (read) {
    // The index is checked before std::get, which throws if the variant holds another kind.
    ASSERT_EQ(read->index(), Index);
    EXPECT_TRUE(std::get<Index>(*read) == *expected);
    // Two good reads have no errors to compare, and asking for them would be wrong, so the
    // function ends here.
    return;
  }
  // From here on both reads have failed. An equal message alone would not be enough: the key path
  // and both ends of the marked text must agree as well.
  EXPECT_EQ(read.error().message, expected.error().message);
  EXPECT_EQ(read.error().key_path, expected.error().key_path);
  EXPECT_EQ(read.error().position.line, expected.error().position.line);
  EXPECT_EQ(read.error().position.column, expected.error().position.column);
  EXPECT_EQ(read.error().end_position.line, expected.error().end_position.line);
  EXPECT_EQ(read.error().end_position.column, expected.error().end_position.column);
}

TEST(MemoryNode, AKindObjectReadAsItStandsGivesTheReadOfItsEntriesWithoutTheTag) {
  const std::string turn = R"("turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b")";
  const std::vector<std::string> texts = {
      R"({"type":"episode",)" + turn + R"(,"timestamp":3})",
      R"({)" + turn + R"(,"timestamp":3,"tags":["x"],"unknown":{"a":[1]},"type":"episode"})",
      R"({"type":"episode","timestamp":3})",
      R"({"type":"episode",)" + turn + R"(,"timestamp":"soon"})",
      R"({"type":"episode",)" + turn + R"(,"timestamp":3,"timestamp":4})",
      R"({"type":"episode",)" + turn + R"(,
"timestamp":3,"sentiment":{"odd":1}})",
      R"({"type":"semantic","fact":"f","source_turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","_last_ref_snapshot":2,"reference_count":4})",
      R"({"type":"semantic","source_turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"})",
      R"({"type":"semantic","fact":"f","source_turn_id":"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","reference_count":-1})",
      R"({"type":"procedural","pattern_name":"p","tool_sequence":["a","b"],"confidence":0.25})",
      R"({"type":"procedural","pattern_name":"p","confidence":"high"})",
      R"({"type":"procedural"})",
      R"({"type":"persona","trait_name":"warm","strength":0.5,"axis_scores":{"b":0.25}})",
      R"({"type":"persona","trait_name":"warm"})",
      R"({"type":"persona","trait_name":"warm","strength":1,"evolution_log":[{"delta":"x"}]})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The text is parsed with this parser because its values remember where they stood, which the
    // comparison of places needs.
    auto value = velmiros::document::parse_json(text);
    ASSERT_TRUE(value);
    std::string tag;
    // The tag is searched for by key, since it is the last member in one of the texts.
    for (const auto& entry : value->as_table()) {
      if (entry.first == "type") tag = entry.second.as_string();
    }
    // A template argument must be known at compile time, so the tag is matched by hand. The
    // numbers are the places of the kinds in VeskNodeType. A text with a tag not listed here would
    // pass without being checked.
    if (tag == "episode") expect_read_of_entries_without_the_tag<0>(*value);
    if (tag == "semantic") expect_read_of_entries_without_the_tag<1>(*value);
    if (tag == "procedural") expect_read_of_entries_without_the_tag<2>(*value);
    if (tag == "persona") expect_read_of_entries_without_the_tag<3>(*value);
  }
}

// A kind object's entries are read apart from its tag, so a fault of that object as a whole
// must still name its place in the text, as a record read straight from text does; a parsed value
// has no places to give.
TEST(MemoryNode, FaultsOfAKindObjectReadFromTextNameTheirPlace) {
  // The columns follow from the envelope. Its text before the kind object is 57 bytes long: 7 up
  // to the id, 36 for the id, 1 quote and 13 for the node_type key. The first kind object has 29
  // bytes, and 57 + 29 = 86 is its closing brace, where a missing field is placed. A repeated key
  // is placed at the end of its second spelling: 57 + 40 = 97.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"semantic","tags":[]})", "missing field `fact` at line 1 column 86"},
      {R"({"type":"failure","fail":{}})", "missing field `failure` at line 1 column 85"},
      {R"({"type":"failure","failure":{},"failure":{}})",
       "duplicate field `failure` at line 1 column 97"},
      {R"({"type":"extension","schema_version":1,"payload":null})",
       "missing field `kind` at line 1 column 111"},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    auto from_text = memory_node_from_json(envelope(kind));
    ASSERT_FALSE(from_text);
    // json_text adds the line and column to the message, while the message member leaves them out.
    EXPECT_EQ(from_text.error().json_text(), expected);
    auto parsed = velmiros::document::parse_json(envelope(kind));
    ASSERT_TRUE(parsed);
    // The detour through the JSON library's object throws the places away. The same parsed value
    // handed over directly would still carry them and the check below would fail.
    auto from_value =
        memory_node_from_value(velmiros::document::from_json(velmiros::document::to_json(*parsed)));
    ASSERT_FALSE(from_value);
    // With no place known, the text must be the bare message, not one with an invented line and
    // column.
    EXPECT_EQ(from_value.error().json_text(), from_value.error().message);
  }
}

TEST(NodePayloads, ProcedureStepsAndIssuesReadByTheirTags) {
  // The parsed value is dereferenced unchecked, so the texts given here must be valid JSON; their
  // faults are to be in the step and not in the syntax.
  auto read_step = [](std::string_view text) {
    auto value = velmiros::document::parse_json(text);
    return velmiros::document::read_value<ProcedureStep>(*value, kGraphReading);
  };
  // The inner object has its tag after the tool name, so the reader cannot rely on the tag being
  // first. It is written first all the same, and the absent args_schema is written as null.
  auto tool = read_step(R"({"step_id":"1","title":"t","kind":{"tool":"read","kind":"tool_call"}})");
  ASSERT_TRUE(tool) << tool.error().message;
  EXPECT_EQ(
      compact_text(velmiros::document::write_value(*tool)),
      R"({"step_id":"1","title":"t","kind":{"kind":"tool_call","tool":"read","args_schema":null}})");
  // A validate step has no tool member, so "tool" is ignored here like the unknown "z". The
  // rationale is given before the kind but written after it, in declared order.
  auto validate = read_step(
      R"({"step_id":"1","title":"t","rationale":"r","kind":{"kind":"validate","target":"x","tool":"y","z":1}})");
  ASSERT_TRUE(validate);
  EXPECT_EQ(
      compact_text(velmiros::document::write_value(*validate)),
      R"({"step_id":"1","title":"t","kind":{"kind":"validate","target":"x"},"rationale":"r"})");
  EXPECT_EQ(
      read_step(R"({"step_id":"1","title":"t","kind":{"kind":"human_review"}})").error().message,
      "missing field `reason`");
  EXPECT_EQ(
      read_step(
          R"({"step_id":"1","title":"t","kind":{"kind":"human_review","reason":"a","reason":"b"}})")
          .error()
          .message,
      "duplicate field `reason`");
  // Tags are matched exactly: a hyphen in place of the underscore is already an unknown variant.
  EXPECT_EQ(read_step(R"({"step_id":"1","title":"t","kind":{"kind":"tool-call"}})").error().message,
            "unknown variant `tool-call`, expected one of `tool_call`, `adapter_call`, `validate`, "
            "`branch`, `human_review`, `instruction`");

  // A step kind also reads as an array: the tag, then the alternative's fields by position.
  struct KindCase {
    std::string_view kind;
    std::string_view outcome;  // the step written back, or the error
  };
  // In array form the length in an error counts only the values after the tag, so ["branch"] has
  // length 0. The args_schema may be left off the end and becomes null. Values are read before the
  // surplus is looked at: ["human_review",5,"x"] reports the wrong type of 5, not the extra "x". A
  // tag on its own as a bare string is refused.
  const KindCase kinds[] = {
      {R"(["tool_call","read"])", R"({"kind":"tool_call","tool":"read","args_schema":null})"},
      {R"(["tool_call","read",{"b":1,"a":2}])",
       R"({"kind":"tool_call","tool":"read","args_schema":{"a":2,"b":1}})"},
      {R"(["adapter_call","git","push"])",
       R"({"kind":"adapter_call","adapter":"git","op":"push"})"},
      {R"(["branch","x"])", R"({"kind":"branch","condition":"x"})"},
      {R"([])", "missing field `kind`"},
      {R"(["branch"])",
       "invalid length 0, expected struct variant ProcedureStepKind::Branch with 1 element"},
      {R"(["adapter_call","git"])",
       "invalid length 1, expected struct variant ProcedureStepKind::AdapterCall with 2 elements"},
      {R"(["validate","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["human_review",5,"x"])", "invalid type: integer `5`, expected a string"},
      {R"(["adapter_call","git",7,"x"])", "invalid type: integer `7`, expected a string"},
      {R"(["adapter_call","git","push","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"([1,"a"])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["branch",5])", "invalid type: integer `5`, expected a string"},
      {R"("tool_call")",
       "invalid type: string \"tool_call\", expected internally tagged enum ProcedureStepKind"},
  };
  for (const auto& c : kinds) {
    auto step = read_step(R"({"step_id":"1","title":"t","kind":)" + std::string(c.kind) + "}");
    // One text stands for both results, the kind written back or the error, so the table needs no
    // separate flag for success.
    const std::string outcome =
        step ? compact_text(velmiros::document::write_value(step->kind)) : step.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.kind;
  }

  const auto lifecycle = [](std::string_view text) {
    return velmiros::document::read_json_text<ProcedureLifecycle>(text);
  };
  EXPECT_EQ(lifecycle(R"("draft")"), ProcedureLifecycle::Draft);
  // An enum value may also be given as an object with one null member, as with the sentiment and
  // the category of a node.
  EXPECT_EQ(lifecycle(R"({"promoted":null})"), ProcedureLifecycle::Promoted);
  EXPECT_EQ(lifecycle(R"("Draft")").error().message,
            "unknown variant `Draft`, expected one of `draft`, `candidate`, `validated`, "
            "`promoted`, `deprecated`");

  auto issue = velmiros::document::read_json_text<DiscoveredIssue>(
      R"({"description":"d","severity":"non_blocking"})");
  ASSERT_TRUE(issue);
  // The severity is written first though it was given second, so the order is that of the record
  // and not of the input.
  EXPECT_EQ(compact_text(velmiros::document::write_value(*issue)),
            R"({"severity":"non_blocking","description":"d"})");
  // The same word with a hyphen is refused, so there is just one accepted spelling.
  EXPECT_FALSE(velmiros::document::read_json_text<DiscoveredIssue>(
      R"({"description":"d","severity":"non-blocking"})"));
}

// The payload writer's own compact text against the JSON library's compact text of the same
// value: the bytes stored for a node must not change with the writer.
TEST(NodePayloads, CompactTextIsTheJsonLibrarysTextOfTheValue) {
  using velmiros::document::DateTimeText;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases aim at places where two number or text writers tend to differ: the ends of the
  // integer range, negative zero, the smallest and largest double, and values around the switch to
  // exponent form, such as 1e15 and 1e16. Numbers that are not finite must become null.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"null", Value()},
      {"booleans", Value(Array{Value(true), Value(false)})},
      {"integers at their ends",
       Value(Array{Value(0), Value(-1), Value(std::numeric_limits<std::int64_t>::min()),
                   Value(std::numeric_limits<std::int64_t>::max()),
                   Value::from_unsigned(std::numeric_limits<std::uint64_t>::max())})},
      {"floats",
       Value(Array{Value(0.0), Value(-0.0), Value(1.0), Value(-2.5), Value(0.1),
                   Value(static_cast<double>(0.55f)), Value(1e21), Value(1e-7), Value(123456789.0),
                   Value(1e15), Value(1e16), Value(5e-324), Value(1.7976931348623157e308),
                   Value(0.000123), Value(-1.5e-10), Value(3.0e100)})},
      {"numbers JSON cannot hold become null", Value(Array{Value(nan), Value(inf), Value(-inf)})},
      {"escapes", [] {
         // The text has a NUL in the middle, so its length is taken from the array, less the
         // terminator; a plain C string would end at the NUL. The blank after \x1f is needed too,
         // since the d and e of "del" would be read as further hex digits.
         static constexpr char kText[] =
             "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f nul \0 us \x1f del \x7f";
         return Value(std::string(kText, sizeof kText - 1));
       }()},
      {"every control character", [] {
         std::string all;
         for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
         return Value(all);
       }()},
      {"UTF-8 kept as it is", Value("é ü ß € 𝄞 中文 \u2028 \u2029 \uFEFF")},
      {"a date-time written as its text", Value(DateTimeText{"2026-12-20T22:47:26Z"})},
      {"empty containers",
       Value(Table{{"a", Value(Array{})}, {"b", Value(Table{})}, {"", Value("")}})},
      {"members keep their order",
       Value(Table{{"z", Value(1)}, {"a", Value(2)}, {"m\"k", Value(Table{{"y", Value()},
                                                                          {"b", Value(0.5)}})}})},
      {"a repeated key keeps its first place and last value",
       Value(Table{{"k", Value(1)}, {"j", Value(2)}, {"k", Value(3)}})},
      {"a repeated key in a wide table", [] {
         // The table has 41 entries for 40 different keys. The second key7 must put "last" at the
         // place of the first one, not at the end, as in the small table above.
         Table wide;
         for (int i = 0; i < 40; ++i) wide.emplace_back("key" + std::to_string(i), Value(i));
         wide.emplace_back("key7", Value("last"));
         return Value(std::move(wide));
       }()},
      {"a wide table without repeats", [] {
         // The same width with no repeats, to show that looking for repeats does not disturb a
         // table that has none.
         Table wide;
         for (int i = 0; i < 40; ++i) wide.emplace_back("key" + std::to_string(i), Value(i));
         return Value(std::move(wide));
       }()},
      {"nested", Value(Array{Value(Array{Value(Array{Value(Table{{"x", Value(Array{})}})}),
                                         Value(-7)})})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The ordered JSON type keeps members in the order of insertion. The library's usual object
    // sorts its keys and would not match the cases that keep their order.
    EXPECT_EQ(compact_text(value), velmiros::document::to_ordered_json(value).dump());
  }
  // Text that is not UTF-8 is refused as the library refuses it, in a key or a value.
  for (const std::string& bad :
       {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80"), std::string("ok\xFF"), std::string("\xE2\x82")}) {
    // The bytes are not valid UTF-8, so they go through PrintToString, which shows them as escapes
    // in the test output.
    SCOPED_TRACE(::testing::PrintToString(bad));
    // Only the throws are wanted (here and below).
    EXPECT_THROW((void)compact_text(Value(bad)), nlohmann::json::exception);
    // As above.
    EXPECT_THROW((void)compact_text(Value(Table{{bad, Value(1)}})), nlohmann::json::exception);
  }
  // The same after and between runs of ASCII around eight bytes long, which the check steps
  // over a word at a time: what follows such a run is still looked at byte by byte.
  for (std::size_t run : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
    // With run lengths on both sides of 8, 16 and 24 the special byte falls at the end of a word,
    // at the start of the next, and one byte off either.
    const std::string ascii(run, 'a');
    SCOPED_TRACE(run);
    // Characters of two, three and four bytes, and DEL, which is ASCII and must pass unescaped.
    // The run stands before and after, so the writer has to return to the fast steps correctly.
    for (const std::string good : {"\xC3\xA9", "\xE2\x82\xACx", "\xF0\x9D\x84\x9E", "\x7F"}) {
      const Value value(ascii + good + ascii);
      EXPECT_EQ(compact_text(value), velmiros::document::to_ordered_json(value).dump());
    }
    // Each sequence is tried at the very end of the text and with letters after it. For the lone
    // \xC3 these are different faults: in the first the text ends too early, in the second an 'a'
    // stands where a continuation byte is due.
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
      SCOPED_TRACE(::testing::PrintToString(bad));
      // Only the throws are wanted.
      EXPECT_THROW((void)compact_text(Value(ascii + bad)), nlohmann::json::exception);
      // As above.
      EXPECT_THROW((void)compact_text(Value(ascii + bad + ascii)), nlohmann::json::exception);
    }
  }
}

}  // namespace
}  // namespace vesk::memory

namespace vesk::memory {
namespace {

// The storage text is written straight from the node; it must stay the compact text of the
// node's value form, byte for byte, whatever the node holds.
TEST(MemoryNode, StorageTextIsTheCompactTextOfTheValueForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The result is dereferenced unchecked, so only well-formed ids may be passed in.
  const auto uuid = [](std::string_view text) { return *velmiros::base::parse_uuid(text); };
  // The agent name contains quotes, so the envelope's own strings need escaping in each case made
  // with this helper. The category is left at its default, whatever the kind.
  const auto node_of = [&](VeskNodeType payload) {
    VeskMemoryNode node;
    node.id = uuid(kId);
    node.agent_id = "agent \"one\"";
    node.node_type = std::move(payload);
    return node;
  };
  SemanticNode fact;
  // Short escapes, a control character with no short form, DEL and characters of two and four
  // bytes are put into one string.
  fact.fact = "tab\t quote\" nl\n é 𝄞 \x01 \x7f";
  fact.confidence = 0.95f;
  fact.source_turn_id = uuid(kTarget);
  fact.topic_cluster = "cluster";
  fact.contradiction_ids = {"a", "b"};
  // The largest 64-bit value, and below it the largest 32-bit one, would come out wrong if a
  // writer passed them through a signed or narrower type.
  fact.last_referenced_at = 18446744073709551615ULL;
  fact.reference_count = 4294967295U;
  fact.tags = {"mcp:x", "ü"};
  fact.last_ref_snapshot = 3;
  EpisodicNode episode;
  episode.turn_id = uuid(kTarget);
  episode.timestamp = -7;
  episode.tool_calls = {"shell", "read"};
  // The keys are given out of order, so the direct writer has to sort them as the value form does.
  episode.trace_event = Value(Table{{"trace_id", Value("t")}, {"n", Value(0.1)}});
  episode.sentiment = Sentiment{};
  // The message is present but empty, which must not be mistaken for an absent one by just one of
  // the two writers.
  episode.user_message = "";
  episode.tags = {"x"};
  episode.vitals_trust = 0.3f;
  EpisodicNode null_trace;
  // A trace event that is present and null differs from none at all. The trust below is NaN, so
  // both ways to a null in the text meet in one node.
  null_trace.trace_event = Value();
  null_trace.vitals_trust = nan;
  null_trace.vitals_gate = "fail";
  ProceduralNode procedure;
  procedure.pattern_name = "p";
  procedure.compiled_graph = {0, 7, 255};
  procedure.confidence = 0.5f;
  // An infinite rate must come out the same from both writers, next to floats that are finite.
  procedure.success_rate = inf;
  procedure.fitness = -0.25f;
  procedure.trace_id = "trace";
  procedure.tool_sequence = {"a"};
  PersonaNode persona;
  persona.trait_name = "axis";
  // A third has no finite decimal form, so this checks that both writers choose the same digits
  // for a 32-bit float.
  persona.strength = 1.0f / 3.0f;
  persona.learned_from = {uuid(kId), uuid(kTarget)};
  persona.evolution_log = {StrengthEvent{.delta = -0.1f, .reason = "r", .episode_id = "e"}};
  persona.axis_scores = {{"b", 0.25f}, {"a", 0.5f}};
  persona.evolution_cycle = 268;
  persona.last_evolved = "2026-12-21T08:33:56Z";
  persona.dominant_axes = {"a"};
  TrajectoryNode trajectory;
  trajectory.episode_id = uuid(kId);
  trajectory.fitness_delta = 2.0f;
  // The step leaves most of its members at their defaults, so the nulls and zeros of a step are
  // compared as well.
  trajectory.steps.push_back(TrajectoryStep{.step_id = "s", .success = true});
  ExtensionPayload extension{
      .kind = "k", .schema_version = 2, .payload = Value(Array{Value(1), Value("two")})};
  // The list is built inside a lambda that is called at once, so that it can be const while
  // variants of the nodes are still copied and changed on the way.
  const std::vector<std::pair<const char*, VeskMemoryNode>> cases = [&] {
    std::vector<std::pair<const char*, VeskMemoryNode>> out;
    out.emplace_back("a fact with escapes, wide numbers and tags", node_of(fact));
    out.emplace_back("an episode with its optional members", node_of(episode));
    out.emplace_back("an episode with a null trace event and a trust that is no number",
                     node_of(null_trace));
    // The cases with nothing set check which members are left out and which are written with a
    // default; the two writers have to make the same choice.
    out.emplace_back("an episode with nothing set", node_of(EpisodicNode{}));
    out.emplace_back("a procedure with numbers that are no numbers", node_of(procedure));
    out.emplace_back("a procedure with its optional members absent", node_of(ProceduralNode{}));
    out.emplace_back("a persona with a log and axis scores", node_of(persona));
    out.emplace_back("a trajectory", node_of(trajectory));
    auto with_frame = trajectory;
    // Taking away the delta, which the case before had, shows the optional member both present and
    // absent.
    with_frame.fitness_delta.reset();
    with_frame.project_id = "p";
    // This double is the 32-bit 0.55 after widening. In a free-form value it has to keep these
    // digits and must not be shortened to 0.55.
    with_frame.frame_vars = Value(Table{{"vitals_trust", Value(0.550000011920929)}});
    with_frame.steps.push_back(
        TrajectoryStep{.step_id = "t", .error = "e", .frame_vars = Value(Table{})});
    out.emplace_back("a trajectory with frame variables", node_of(with_frame));
    out.emplace_back("a trajectory with nothing set", node_of(TrajectoryNode{}));
    out.emplace_back("a failure with nothing set", node_of(FailureNode{}));
    out.emplace_back("a failure",
                     node_of(FailureNode{5, "src", "tool", std::nullopt, "t", "boom", "s"}));
    out.emplace_back("a runtime state",
                     node_of(RuntimeStateNode{.agent_id = "a", .turn_count = 3}));
    out.emplace_back("a mission object",
                     node_of(MissionPayload{Value(Table{{"mission_id", Value("m")}})}));
    out.emplace_back("an extension", node_of(extension));
    auto full = node_of(fact);
    // The category differs from the semantic kind, so a writer that derived it from the kind again
    // would be caught.
    full.memory_category = MemoryCategory::Persona;
    full.importance_score = 0.1f;
    // The blanks around the project id are set in code and so have not been trimmed by a reader.
    // Both writers must treat them alike.
    full.project_id = " project ";
    full.edges = {VeskEdge{uuid(kTarget), "follows"}, VeskEdge{uuid(kId), "ü"}};
    full.plugin_data = Value(Table{{"b", Value(0.7)}, {"a", Value(Array{})}});
    out.emplace_back("a node with a project, edges and plugin data", full);
    auto not_finite = node_of(fact);
    not_finite.importance_score = inf;
    out.emplace_back("an importance that is no number", not_finite);
    auto repeated = node_of(fact);
    // The key k stands before and after j, so sorting and the handling of repeats meet in the same
    // table. The two writers must keep the same one of its values.
    repeated.plugin_data = Value(Table{{"k", Value(1)}, {"j", Value(2)}, {"k", Value(3)}});
    out.emplace_back("plugin data whose key repeats", repeated);
    auto nested_repeat = node_of(episode);
    // The same question for a free-form value inside the kind, which is reached by another path
    // than the plugin data.
    std::get<EpisodicNode>(nested_repeat.node_type).trace_event =
        Value(Table{{"k", Value(1)}, {"k", Value(2)}});
    out.emplace_back("a trace event whose key repeats", nested_repeat);
    return out;
  }();
  for (const auto& [name, node] : cases) {
    SCOPED_TRACE(name);
    // The value form serves as the reference, so a change to one writer alone shows up here.
    EXPECT_EQ(memory_node_to_json(node), compact_text(memory_node_to_value(node)));
  }
  // Long texts with escapes and characters of every width across the checked writer's
  // sixteen-byte blocks, in a record's member and in a free-form value and its key.
  std::string long_text;
  // A piece has 12 bytes and then its number: one letter, characters of two, three and four bytes,
  // a quote and a line break. The pieces are 13 or 14 bytes long, not 16, so characters and
  // escapes move along against the blocks and fall across their borders at many offsets.
  for (int i = 0; i < 40; ++i)
    long_text += "w\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\"\n" + std::to_string(i);
  auto long_fact = fact;
  long_fact.fact = long_text;
  // Each piece below ends where a character ends (the first ten pieces are 13 bytes each).
  long_fact.tags = {long_text.substr(0, 16), long_text.substr(13, 29)};
  auto long_trace = episode;
  // The key starts at byte 26, the third piece, and has 32 bytes, two full pieces and the 6 bytes
  // of "wé日". Keys are thus tried at an exact multiple of the block size, too.
  long_trace.trace_event = Value(Table{{long_text.substr(26, 32), Value(long_text)}});
  for (const auto& node : {node_of(long_fact), node_of(long_trace)}) {
    EXPECT_EQ(memory_node_to_json(node), compact_text(memory_node_to_value(node)));
  }
  // Text that is not UTF-8 (a cut sequence, an overlong form, a surrogate, a code point past
  // U+10FFFF, a byte no sequence starts with), wherever it stands, is refused as the value
  // form's text refuses it.
  for (const std::string bad_bytes :
       {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    // The short text has the bad bytes near its start, within the first block.
    const std::string bad = "ok" + bad_bytes;
    // Here some 550 good bytes come first and four letters follow, so the fault lies deep in the
    // text and is not at its end.
    const std::string long_bad = long_text + bad_bytes + "tail";
    std::vector<std::pair<const char*, VeskMemoryNode>> refused;
    auto bad_fact = fact;
    bad_fact.fact = bad;
    refused.emplace_back("in a fact", node_of(bad_fact));
    auto long_bad_fact = fact;
    long_bad_fact.fact = long_bad;
    refused.emplace_back("in a long fact", node_of(long_bad_fact));
    auto bad_tag = fact;
    bad_tag.tags = {"a", bad};
    refused.emplace_back("in a tag", node_of(bad_tag));
    auto bad_agent = node_of(fact);
    // The agent is set after node_of, which would otherwise overwrite it with its own name.
    bad_agent.agent_id = bad;
    refused.emplace_back("in the agent", bad_agent);
    auto bad_edge = node_of(fact);
    bad_edge.edges = {VeskEdge{uuid(kTarget), bad}};
    refused.emplace_back("in an edge's label", bad_edge);
    auto bad_plugin = node_of(fact);
    // The bad bytes are in the key this time, which is written by a different step than the value.
    bad_plugin.plugin_data = Value(Table{{bad, Value(1)}});
    refused.emplace_back("in a plugin data key", bad_plugin);
    auto bad_trace = episode;
    bad_trace.trace_event = Value(Table{{"k", Value(long_bad)}});
    refused.emplace_back("in a trace event's value", node_of(bad_trace));
    for (const auto& [name, node] : refused) {
      // Two nested loops lead here, so the trace names both the place in the node and the bytes
      // that were put there.
      SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(bad_bytes));
      // Only the throws are wanted.
      EXPECT_THROW((void)compact_text(memory_node_to_value(node)), nlohmann::json::exception);
      // As above.
      EXPECT_THROW((void)memory_node_to_json(node), nlohmann::json::exception);
    }
  }
}

}  // namespace
}  // namespace vesk::memory
