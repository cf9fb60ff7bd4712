// The turn's memory controls from their four layers, and the switch words they read.
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::runtime {
namespace {

// One row of the layering test: metadata, env and file are the inputs, and enabled, episodic and
// ab_variant are the values the resolved controls must have. The rows are filled by position, so a
// new or moved member shifts what each value means.
struct Layers {
  std::string name;
  types::ManifestMetadata metadata;
  std::map<std::string, std::string, std::less<>> env;
  // Empty means that no file is written at all, which the rows keep apart from a file with
  // unusable text: the first leaves the other layers' result, the second turns memory off.
  std::optional<std::string> file;  // controls.json
  bool enabled;
  bool episodic;
  std::string ab_variant;
};

// Feeds hand-built controls straight to the read gate and the write gate, without the resolver, so
// the words reach the gates exactly as spelled in the row.
TEST(GraphMemoryControls, TheGatesLetATurnThroughByItsGroupRolloutStageAndSwitches) {
  // Designated initialisers must follow the order of declaration, so a new member needs the same
  // place here and in the rows. The switches carry defaults that let a turn through; a row names
  // just those it changes.
  struct Case {
    std::string name;
    std::string ab_variant;
    std::string rollout_mode;
    bool internal_agent = false;
    bool opt_in_agent = false;
    bool enabled = true;
    bool temporary = false;
    bool read;
    bool write;
    std::uint64_t control_counted;  // turns the read gate counts as the control group's
    std::uint64_t rollout_counted;  // and as kept out by the rollout stage
  };
  // The control group loses the read but keeps the write, while a rollout stage stops both.
  // Matching is exact: "contrOl" is not the control group and "Off" is not the off stage, so both
  // let the turn through. An internal agent passes the internal and opt_in stages but not off.
  // Turns stopped by the enabled or temporary switch add to neither counter.
  const std::vector<Case> cases = {
      {.name = "defaults",
       .ab_variant = "default",
       .rollout_mode = "default",
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "control group",
       .ab_variant = "control",
       .rollout_mode = "default",
       .read = false,
       .write = true,
       .control_counted = 1,
       .rollout_counted = 0},
      {.name = "another group",
       .ab_variant = "contrOl",
       .rollout_mode = "default",
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "internal stage, outside agent",
       .ab_variant = "",
       .rollout_mode = "internal",
       .read = false,
       .write = false,
       .control_counted = 0,
       .rollout_counted = 1},
      {.name = "internal stage, internal agent",
       .ab_variant = "",
       .rollout_mode = "internal",
       .internal_agent = true,
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "opt-in stage, outside agent",
       .ab_variant = "",
       .rollout_mode = "opt_in",
       .read = false,
       .write = false,
       .control_counted = 0,
       .rollout_counted = 1},
      {.name = "opt-in stage, opted in",
       .ab_variant = "",
       .rollout_mode = "opt_in",
       .opt_in_agent = true,
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "opt-in stage, internal agent",
       .ab_variant = "",
       .rollout_mode = "opt_in",
       .internal_agent = true,
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "off stage",
       .ab_variant = "",
       .rollout_mode = "off",
       .internal_agent = true,
       .read = false,
       .write = false,
       .control_counted = 0,
       .rollout_counted = 1},
      {.name = "a stage word of off's size",
       .ab_variant = "",
       .rollout_mode = "Off",
       .read = true,
       .write = true,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "switched off",
       .ab_variant = "",
       .rollout_mode = "",
       .enabled = false,
       .read = false,
       .write = false,
       .control_counted = 0,
       .rollout_counted = 0},
      {.name = "temporary",
       .ab_variant = "",
       .rollout_mode = "",
       .temporary = true,
       .read = false,
       .write = false,
       .control_counted = 0,
       .rollout_counted = 0},
  };
  // The totals keep growing from row to row, so the checks below compare differences and not
  // absolute values.
  auto& counters = agent_loop_counters();
  for (const auto& c : cases) {
    // Starting from the defaults for each row keeps one row's switches from leaking into the next.
    auto controls = default_graph_memory_controls();
    controls.ab_variant = c.ab_variant;
    controls.rollout_mode = c.rollout_mode;
    controls.internal_agent = c.internal_agent;
    controls.opt_in_agent = c.opt_in_agent;
    controls.enabled = c.enabled;
    controls.temporary_mode = c.temporary;
    // Both totals are taken before either gate runs and compared after both have run, so the write
    // gate must not count. In the "off stage" row both gates refuse, yet the rollout total rises
    // by 1, not 2.
    const auto control_before = counters.ab_control_turns_total.load();
    const auto rollout_before = counters.rollout_suppressed_reads_total.load();
    EXPECT_EQ(graph_memory_prompt_allowed(controls), c.read) << c.name;
    EXPECT_EQ(graph_memory_write_gate(controls), c.write) << c.name;
    EXPECT_EQ(counters.ab_control_turns_total.load() - control_before, c.control_counted) << c.name;
    EXPECT_EQ(counters.rollout_suppressed_reads_total.load() - rollout_before, c.rollout_counted)
        << c.name;
  }
}

// Runs the resolver with defaults, manifest metadata, environment and controls.json, in rising
// order of precedence.
TEST(GraphMemoryControls, EachLayerOverridesTheOneBefore) {
  // In "file over environment" metadata says false, the environment's "yes" lifts it to true, and
  // the file's false wins. Metadata takes the word " Off " but not the number 0, while the file
  // takes a boolean but not the word "no"; a skipped key does not stop its neighbours from
  // applying. Group names are trimmed and lowercased, and a blank one from the environment still
  // replaces the metadata's "B".
  const std::vector<Layers> cases = {
      {"defaults", {}, {}, std::nullopt, true, true, "default"},
      {"metadata string, any case",
       {{"memory_enabled", " Off "}},
       {},
       std::nullopt,
       false,
       true,
       "default"},
      {"metadata number keeps the default",
       {{"memory_enabled", 0}},
       {},
       std::nullopt,
       true,
       true,
       "default"},
      {"metadata word outside the list keeps it",
       {{"memory_enabled", "maybe"}},
       {},
       std::nullopt,
       true,
       true,
       "default"},
      {"environment over metadata",
       {{"memory_enabled", false}},
       {{"VESK_MEMORY_ENABLED", "yes"}},
       std::nullopt,
       true,
       true,
       "default"},
      {"file over environment",
       {{"memory_enabled", false}},
       {{"VESK_MEMORY_ENABLED", "yes"}},
       R"({"memory_enabled": false})",
       false,
       true,
       "default"},
      {"file key without prefix is ignored",
       {},
       {},
       R"({"enabled": false})",
       true,
       true,
       "default"},
      {"file key of another type is skipped",
       {},
       {},
       R"({"memory_enabled": "no", "include_episodic_hints": false})",
       true,
       false,
       "default"},
      {"a damaged file turns memory off", {}, {}, "{not json", false, true, "default"},
      {"a file that is not an object turns memory off", {}, {}, "[true]", false, true, "default"},
      {"experiment group from the environment",
       {{"memory_ab_variant", "B"}},
       {{"VESK_MEMORY_AB_VARIANT", "  Control "}},
       std::nullopt,
       true,
       true,
       "control"},
      {"blank group from the environment",
       {{"memory_ab_variant", "B"}},
       {{"VESK_MEMORY_AB_VARIANT", "  "}},
       std::nullopt,
       true,
       true,
       ""},
      {"metadata group", {{"memory_ab_variant", " B "}}, {}, std::nullopt, true, true, "b"},
  };
  for (const auto& c : cases) {
    // A home for each row, so a controls.json written by one row cannot be found by the next.
    test_support::TestDir home;
    types::AgentManifest manifest;
    manifest.metadata = c.metadata;
    if (c.file) {
      // An ofstream does not create directories, and its failed open would pass silently, leaving
      // the row to run as if it had no file.
      std::filesystem::create_directories(graph_memory_side_dir(home.path(), "a1"));
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the resolver looks for it.
      std::ofstream(graph_memory_controls_path(home.path(), "a1")) << *c.file;
    }
    const auto controls =
        resolve_graph_memory_controls(manifest, std::string("a1"), home.path(), test_env(c.env));
    EXPECT_EQ(controls.enabled, c.enabled) << c.name;
    EXPECT_EQ(controls.include_episodic_hints, c.episodic) << c.name;
    EXPECT_EQ(controls.ab_variant, c.ab_variant) << c.name;
  }
}

TEST(GraphMemoryControls, AControlsFileIsSeenAsSoonAsItIsWrittenOrRemovedUnderEachHome) {
  // The agent's file path is kept after the first look; the file itself is looked at each time.
  test_support::TestDir first;
  test_support::TestDir second;
  types::AgentManifest manifest;
  // The manifest and the environment stay empty, so a change in the result can come only from the
  // controls file.
  const auto enabled = [&](const std::filesystem::path& home) {
    return resolve_graph_memory_controls(manifest, std::string("a1"), home, test_env({})).enabled;
  };
  // Asked before the file or its directory exists, so that the next check also shows that an
  // absence is not remembered.
  EXPECT_TRUE(enabled(first.path()));
  std::filesystem::create_directories(graph_memory_side_dir(first.path(), "a1"));
  std::ofstream(graph_memory_controls_path(first.path(), "a1")) << R"({"memory_enabled": false})";
  EXPECT_FALSE(enabled(first.path()));
  // The same agent under another home has a file of its own, here none; a home written with a
  // trailing separator names the same file.
  EXPECT_TRUE(enabled(second.path()));
  // Appending an empty path adds the trailing separator. The file still says false here, so a
  // lookup that missed it would give the default, true.
  EXPECT_FALSE(enabled(first.path() / ""));
  std::ofstream(graph_memory_controls_path(first.path(), "a1")) << "not json";
  EXPECT_FALSE(enabled(first.path()));
  std::filesystem::remove(graph_memory_controls_path(first.path(), "a1"));
  EXPECT_TRUE(enabled(first.path()));
}

// The cap is inclusive: a file of exactly kControlsFileReadCap bytes is read, and one byte more is
// refused. A refused file leaves the default, true, unlike a damaged one, which turns memory off.
TEST(GraphMemoryControls, AFileOverTheReadCapIsRefusedAndCounted) {
  test_support::TestDir home;
  std::filesystem::create_directories(graph_memory_side_dir(home.path(), "a1"));
  const auto path = graph_memory_controls_path(home.path(), "a1");
  std::string body = R"({"memory_enabled": false})";
  // Trailing spaces are valid after a JSON value, so the padding changes the size but not the
  // meaning. This needs a cap longer than the text, or resize would cut it.
  body.resize(kControlsFileReadCap, ' ');
  std::ofstream(path) << body;
  types::AgentManifest manifest;
  EXPECT_FALSE(resolve_graph_memory_controls(manifest, std::string("a1"), home.path(), test_env({}))
                   .enabled);
  // Append mode keeps the content and adds a single byte, which makes size the one difference from
  // the file accepted above.
  std::ofstream(path, std::ios::app) << ' ';
  const auto before = json_read_refusals_total().load();
  EXPECT_TRUE(resolve_graph_memory_controls(manifest, std::string("a1"), home.path(), test_env({}))
                  .enabled);
  EXPECT_EQ(json_read_refusals_total().load(), before + 1);
}

// The field count is pinned, so adding or removing a serialised field means changing the 29 here.
TEST(GraphMemoryControls, SerialisedRecordHasEveryFieldAndTheSectionSwitchesReadTheirWords) {
  const auto json = serialize_graph_memory_controls(default_graph_memory_controls());
  EXPECT_EQ(json.size(), 29u);
  EXPECT_EQ(json["max_episodic_lines"], 4);
  EXPECT_EQ(json["semantic_ttl_secs"], 7'776'000);
  // The expected value is widened from float because 0.55f becomes about 0.55000001 as a double
  // and would not equal the literal 0.55.
  EXPECT_EQ(json["semantic_confidence_floor"].get<double>(), static_cast<double>(0.55f));
  // Unset and empty both read as off, and case and outer spaces do not matter. "7" reads as on,
  // whereas the memory_enabled metadata above ignores a word it does not know.
  for (const auto& [value, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                {"", false},
                                                                {"FALSE ", false},
                                                                {"Off", false},
                                                                {"0", false},
                                                                {" TRUE ", true},
                                                                {"yes", true},
                                                                {"7", true}}) {
    // Rebuilt for each value, so the unset case really has no such key rather than an empty one.
    std::map<std::string, std::string, std::less<>> env;
    if (value) env["VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP"] = *value;
    EXPECT_EQ(trajectory_recap_enabled(test_env(env)), on) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmiros::runtime
