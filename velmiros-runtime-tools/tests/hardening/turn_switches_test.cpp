// Learning switches, the memory project and the semantic tags, over tables of environments and
// manifests.
#include "velmiros/runtime/hardening/turn_switches.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

// Everything but the metadata stays at its default, so a row's result can come only from the
// metadata and the environment.
types::AgentManifest with_metadata(types::ManifestMetadata metadata) {
  types::AgentManifest manifest;
  manifest.metadata = std::move(metadata);
  return manifest;
}

TEST(TurnSwitches, LearningFollowsTheEnvironmentBeforeTheManifest) {
  const auto manifest_off = with_metadata({{"vesk_learning", "off"}});
  struct Row {
    const char* label;
    std::map<std::string, std::string, std::less<>> env;
    types::AgentManifest manifest;
    bool disabled;
  };
  // A value in the environment settles the matter as soon as it is not blank. "1" is no word for
  // off, so learning stays on although the manifest says "off". The manifest's value must be text:
  // a JSON false is passed over and the default, learning on, applies.
  const std::vector<Row> rows = {
      {"environment Off with spaces", {{"VESK_LEARNING", "  Off "}}, {}, true},
      {"environment 1 hides the manifest", {{"VESK_LEARNING", "1"}}, manifest_off, false},
      {"blank environment lets the manifest decide", {{"VESK_LEARNING", "  "}}, manifest_off, true},
      {"manifest false as JSON bool is no text",
       {},
       with_metadata({{"vesk_learning", false}}),
       false},
      {"nothing set", {}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(learning_disabled(row.manifest, test_env(row.env)), row.disabled);
  }
}

TEST(TurnSwitches, LearningSwitchesRecord) {
  const auto env_all_on = test_env({});
  // The first member says that learning is disabled, so its default is false while the other three
  // default to true.
  EXPECT_EQ(learning_switches({}, env_all_on), (LearningSwitches{false, true, true, true}));
  // Disabled learning pulls the other switches down with it, even though VESK_TRAJECTORY_ENABLED
  // is set to "1" here.
  EXPECT_EQ(learning_switches(
                {}, test_env({{"VESK_LEARNING", "false"}, {"VESK_TRAJECTORY_ENABLED", "1"}})),
            (LearningSwitches{true, false, false, false}));
  // As with vesk_learning, a JSON false is no text and leaves the switch on. The same word as a
  // string, in the next check, turns it off.
  EXPECT_EQ(
      learning_switches(with_metadata({{"vesk_auto_submit_pattern_proposals", false}}), env_all_on)
          .auto_submit_patterns,
      true);
  EXPECT_EQ(learning_switches(with_metadata({{"vesk_auto_submit_pattern_proposals", "false"}}),
                              env_all_on)
                .auto_submit_patterns,
            false);
  EXPECT_EQ(learning_switches({}, test_env({{"VESK_AUTO_SUBMIT_PATTERN_PROPOSALS", "no"}}))
                .auto_submit_patterns,
            false);
  // A single switch turns off only its own member. Learning as a whole and the other two members
  // stay as they were.
  EXPECT_EQ(learning_switches({}, test_env({{"VESK_FAILURE_LEARNING_ENABLED", "0"}})),
            (LearningSwitches{false, true, false, true}));
}

TEST(TurnSwitches, MemoryProjectNeedsTheScopeSwitch) {
  const auto scoped = test_env({{"VESK_MEMORY_PROJECT_SCOPE", "YES"}});
  // The switch word is taken in either case and the id is trimmed.
  EXPECT_EQ(agent_memory_project_id(with_metadata({{"project_id", "  alpha "}}), scoped), "alpha");
  EXPECT_EQ(agent_memory_project_id(with_metadata({{"project_id", ""}}), scoped), std::nullopt);
  // A number is not converted to text, so 42 gives no project and not "42".
  EXPECT_EQ(agent_memory_project_id(with_metadata({{"project_id", 42}}), scoped), std::nullopt);
  // A good id alone is not enough: without the scope switch it is ignored.
  EXPECT_EQ(agent_memory_project_id(with_metadata({{"project_id", "alpha"}}), test_env({})),
            std::nullopt);
}

// A delegation's memory project: only with the switch on, trimmed, never blank or invalid text.
TEST(TurnSwitches, TheMemoryProjectIdNeedsTheSwitchAndAPlainText) {
  const struct {
    // nullptr stands for a variable that is not set, which a blank string would not express.
    const char* scope;
    // In the last case the byte 0xFF cannot occur in UTF-8. The escape ends by itself before the
    // p, because p is no hexadecimal digit.
    const char* id;
    std::optional<std::string> project;
  } cases[] = {
      {" TRUE ", "  alpha ", "alpha"},    {nullptr, "alpha", std::nullopt},
      {"on", "   ", std::nullopt},        {"enabled", "alpha", std::nullopt},
      {"yes", "al\xffpha", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars = {{"VESK_MEMORY_PROJECT_ID", c.id}};
    // The variable is added only for a real pointer, since building a std::string from a null
    // pointer is undefined.
    if (c.scope) vars["VESK_MEMORY_PROJECT_SCOPE"] = c.scope;
    EXPECT_EQ(memory_project_id_from_env(test_env(vars)), c.project) << c.id;
  }
}

TEST(TurnSwitches, OnSwitchesAndTags) {
  EXPECT_TRUE(
      loop_recovery_seeds_disabled(test_env({{"VELMIROS_DISABLE_LOOP_RECOVERY_SEEDS", " on"}})));
  // Only known words switch this on. "2" is not one of them, although it is neither empty nor
  // zero.
  EXPECT_FALSE(
      loop_recovery_seeds_disabled(test_env({{"VELMIROS_DISABLE_LOOP_RECOVERY_SEEDS", "2"}})));
  EXPECT_FALSE(compose_failure_recall_enabled(test_env({})));
  EXPECT_TRUE(compose_failure_recall_enabled(test_env({{"VESK_COMPOSE_FAILURE_RECALL", "on"}})));
  EXPECT_FALSE(compose_graph_memory_as_segments_enabled(
      test_env({{"VESK_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS", "off"}})));
  EXPECT_TRUE(compose_graph_memory_as_segments_enabled(
      test_env({{"VESK_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS", "1"}})));

  const auto off = test_env({{"VESK_TAGGER_ENABLED", "0"}});
  EXPECT_TRUE(tool_sequence_tags({"web_search"}, off).empty());
  EXPECT_TRUE(text_topic_tags("rust", off).empty());
  // "disabled" is not among the words for off, so the tagger is on in all the checks that follow.
  const auto on = test_env({{"VESK_TAGGER_ENABLED", "disabled"}});
  // The blank name is dropped and leaves no empty tag behind. The words of web_search are turned
  // round in its tag.
  EXPECT_EQ(tool_sequence_tags({"web_search", " "}, on),
            std::vector<std::string>{"tool:search_web"});
  // The semantic tagger's own tool tags: a name outside its families is tagged by its slug.
  EXPECT_EQ(tool_sequence_tags({"file_list", "cli", "python_exec", "Web_Search"}, on),
            (std::vector<std::string>{"tool:file_list", "tool:cli", "tool:python_exec",
                                      "tool:search_web"}));
  // The semantic tagger decides first; the topic words only when it finds nothing.
  EXPECT_EQ(text_topic_tags("Refactor the async trait code", on),
            std::vector<std::string>{"topic:rust"});
  // Text without any known topic still gets the general tag, whereas the blank text below gets no
  // tag at all.
  EXPECT_EQ(text_topic_tags("Hello", on), std::vector<std::string>{"topic:general"});
  EXPECT_TRUE(text_topic_tags("  \n", on).empty());
}

}  // namespace
}  // namespace velmiros::runtime
