// A mission written into and loaded from a real agent graph database in a temporary folder:
// creation order, hand-offs reached from two features, missions of other agents, a damaged
// mission node, and saving a changed record; and the mission-work kinds of a node read as their
// records.
#include "vesk/mission/mission_graph.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace vesk::mission {
namespace {

namespace vm = vesk::memory;

constexpr std::string_view kAgent = "11111111-2222-4333-8444-555555555555";

std::string issues_text(const velmiros::types::Handoff& handoff) {
  velmiros::document::Array issues;
  for (const auto& issue : handoff.discovered_issues) issues.push_back(issue.value);
  return vm::compact_text(Value(std::move(issues)));
}

class MissionGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mission_node_readers();
    auto opened = vm::GraphMemoryStore::open(dir_.path() / "vesk_memory.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store_.emplace(std::move(*opened));
  }

  Mission mission(std::string id) {
    Mission m;
    m.mission_id = std::move(id);
    m.objective_md = "ship it";
    m.created_at = *velmiros::base::parse_rfc3339("2025-03-01T08:15:00Z");
    return m;
  }

  static Feature feature(std::string id) {
    Feature f;
    f.feature_id = std::move(id);
    f.description = "d";
    return f;
  }

  vm::VeskMemoryNode raw_node(vm::VeskNodeType type, std::string agent) {
    vm::VeskMemoryNode node;
    node.id = velmiros::base::new_uuid_v4();
    node.agent_id = std::move(agent);
    node.node_type = std::move(type);
    return node;
  }

  velmiros::test_support::TestDir dir_;
  std::optional<vm::GraphMemoryStore> store_;
};

TEST_F(MissionGraphTest, CreatedMissionLoadsWithFeaturesInRequestOrderAndVisibilityKept) {
  ASSERT_TRUE(create_mission(*store_, kAgent, mission("m1"), {feature("b"), feature("a")},
                             std::string("team")));
  auto loaded = load_mission_subgraph(*store_, kAgent, "m1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->features.size(), 2u);
  EXPECT_EQ(loaded->features[0].feature_id, "b");
  EXPECT_EQ(loaded->features[1].feature_id, "a");
  auto node = store_->read_node(loaded->mission_node_id);
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->importance_score, 0.8f);
  EXPECT_EQ(vm::compact_text(*(*node)->plugin_data),
            R"({"bootstrap_visibility":"team","mission_id":"m1"})");
  EXPECT_EQ(load_mission_subgraph(*store_, "other-agent", "m1").error(),
            MissionError::not_found("mission not found: m1"));
}

TEST_F(MissionGraphTest, HandoffReachedFromTwoFeaturesIsListedOnceAndDamagedMissionIsSkipped) {
  auto handoff_value =
      velmiros::document::parse_json(R"({"feature_id":"a","agent_id":"w","salient_summary":"done",)"
                                     R"("discovered_issues":[["blocking","broken",null]]})");
  ASSERT_TRUE(handoff_value);
  auto handoff = raw_node(vm::HandoffPayload{*handoff_value}, std::string(kAgent));
  ASSERT_TRUE(store_->write_node(handoff));
  // A stored hand-off whose issue does not read as one is unreadable as a whole.
  auto bad_value = velmiros::document::parse_json(
      R"({"feature_id":"b","agent_id":"w","discovered_issues":[{"severity":"urgent","description":"x"}]})");
  ASSERT_TRUE(bad_value);
  auto bad = raw_node(vm::HandoffPayload{*bad_value}, std::string(kAgent));
  ASSERT_TRUE(store_->write_node(bad));
  std::vector<vm::VeskMemoryNode> features;
  for (const char* id : {"a", "b"}) {
    auto f = raw_node(vm::FeaturePayload{mission_value(feature(id))}, std::string(kAgent));
    f.edges.push_back({handoff.id, std::string(kHandedOffBy)});
    f.edges.push_back({bad.id, std::string(kHandedOffBy)});
    ASSERT_TRUE(store_->write_node(f));
    features.push_back(f);
  }
  auto m = raw_node(vm::MissionPayload{mission_value(mission("m2"))}, "");
  for (const auto& f : features) m.edges.push_back({f.id, std::string(kHasFeature)});
  ASSERT_TRUE(store_->write_node(m));
  auto damaged = velmiros::document::parse_json(R"({"mission_id":"m3"})");
  ASSERT_TRUE(store_->write_node(raw_node(vm::MissionPayload{*damaged}, std::string(kAgent))));

  auto loaded = load_mission_subgraph(*store_, kAgent, "m2");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->handoffs.size(), 1u);
  EXPECT_EQ(loaded->handoffs[0].salient_summary, "done");
  // The issue is held as its writer writes it: keys in field order, a fix nobody gave left out.
  EXPECT_EQ(issues_text(loaded->handoffs[0]),
            R"([{"severity":"blocking","description":"broken"}])");
  EXPECT_EQ(load_mission_subgraph(*store_, kAgent, "m3").error(),
            MissionError::not_found("mission not found: m3"));
}

// Hand-off issues read from stored text: held as the issue writer writes them, and refused
// with the place in the text where the issue goes wrong.
TEST(HandoffRecord, IssuesReadFromTextAsIssueRecords) {
  install_mission_node_readers();
  struct Case {
    const char* issues;
    const char* held_or_error;
  };
  const std::vector<Case> cases = {
      {R"([{"suggested_fix":null,"description":"d","severity":"blocking"}])",
       R"([{"severity":"blocking","description":"d"}])"},
      {R"([["suggestion","d",""]])",
       R"([{"severity":"suggestion","description":"d","suggested_fix":""}])"},
      {R"([{"severity":"blocking","description":"x","description":"y"}])",
       "duplicate field `description` at line 1 column 108"},
      {R"([{"severity":"urgent","description":"x"}])",
       "unknown variant `urgent`, expected one of `blocking`, `non_blocking`, `suggestion` at "
       "line 1 column 74"},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"feature_id":"f","agent_id":"w","discovered_issues":)") + c.issues + "}";
    auto value = velmiros::document::parse_json(text);
    ASSERT_TRUE(value) << text;
    auto handoff = read_handoff_record(*value);
    const std::string got = handoff ? issues_text(*handoff) : handoff.error().json_text();
    EXPECT_EQ(got, c.held_or_error) << text;
  }
  // An issue that does not read is the first fault, before one in a later field.
  auto value = velmiros::document::parse_json(
      R"({"feature_id":"f","agent_id":"w","discovered_issues":[{"severity":"urgent",)"
      R"("description":"x"}],"skill_feedback":null})");
  ASSERT_TRUE(value);
  auto handoff = read_handoff_record(*value);
  ASSERT_FALSE(handoff);
  EXPECT_EQ(handoff.error().json_text(),
            "unknown variant `urgent`, expected one of `blocking`, `non_blocking`, `suggestion` at "
            "line 1 column 74");
  // So is a tool argument's severity given as its name over an empty object.
  auto argument = velmiros::document::parse_json(
      R"({"agent_id":"w","discovered_issues":[{"description":"x","severity":{"blocking":{}}}],)"
      R"("feature_id":"f","skill_feedback":null})");
  ASSERT_TRUE(argument);
  auto refused = read_handoff_record(*argument, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().json_text().rfind("invalid type: map, expected unit", 0), 0u)
      << refused.error().json_text();
}

TEST_F(MissionGraphTest, SavingAChangedStateKeepsTheNodeAndItsEdges) {
  ASSERT_TRUE(create_mission(*store_, kAgent, mission("m1"), {feature("a")}, std::nullopt));
  auto loaded = load_mission_subgraph(*store_, kAgent, "m1");
  ASSERT_TRUE(loaded);
  Mission changed = loaded->mission;
  changed.state = MissionState::Running;
  ASSERT_TRUE(save_mission_record(*store_, kAgent, changed));
  auto again = load_mission_subgraph(*store_, kAgent, "m1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mission.state, MissionState::Running);
  EXPECT_EQ(again->mission_node_id, loaded->mission_node_id);
  EXPECT_EQ(again->features.size(), 1u);
  EXPECT_TRUE(*mission_exists(*store_, kAgent, "m1"));
  EXPECT_FALSE(*mission_exists(*store_, kAgent, "m9"));
}

// A node's mission-work kind goes through its record's reader: what the record refuses fails the
// node, an array form reads like the object, and the node keeps only what the record writes.
TEST(MissionNodeKinds, ReadAsTheirRecords) {
  install_mission_node_readers();
  const std::string id = R"("id":"11111111-2222-4333-8444-555555555555")";
  struct Case {
    std::string node_type;
    std::string expected;  // the kind as written back, or the read error
  };
  const std::vector<Case> cases = {
      {R"({"type":"mission","note":1,"mission":{"mission_id":"m","objective_md":"o",)"
       R"("state":"running","created_at":"2025-03-01T10:15:00+02:00","extra":true}})",
       R"({"type":"mission","mission":{"mission_id":"m","objective_md":"o","state":"running",)"
       R"("milestone_ids":[],"created_at":"2025-03-01T08:15:00Z","capability_flags":{}}})"},
      {R"(["feature",{"feature_id":"f","description":"d","status":"pending"}])", ""},
      {R"(["feature",["f","d","pending"]])", ""},
      {R"({"type":"mission","mission":{"mission_id":"m","objective_md":"o","state":"running"}})",
       "missing field `created_at`"},
      {R"({"type":"mission","mission":null})", "invalid type: unit value, expected struct Mission"},
      {R"({"type":"handoff","handoff":{"feature_id":"a"}})", "missing field `agent_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_type);
    auto node = vm::memory_node_from_json("{" + id + R"(,"node_type":)" + c.node_type + "}");
    if (c.expected.empty() || c.expected.front() == '{') {
      ASSERT_TRUE(node) << node.error().json_text();
      auto written = vm::compact_text(
          velmiros::document::write_value(node->node_type, velmiros::document::kJsonWriting));
      if (!c.expected.empty()) {
        EXPECT_EQ(written, c.expected);
      }
      auto again = vm::memory_node_from_json("{" + id + R"(,"node_type":)" + written + "}");
      ASSERT_TRUE(again) << again.error().json_text();
      EXPECT_EQ(again->node_type, node->node_type);
    } else {
      ASSERT_FALSE(node);
      EXPECT_NE(node.error().json_text().find(c.expected), std::string::npos)
          << node.error().json_text();
    }
  }
}

}  // namespace
}  // namespace vesk::mission
