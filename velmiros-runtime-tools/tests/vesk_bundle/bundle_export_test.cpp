// The agent bundle written and read back: the default workflow of a first bundle, the workflow
// and tools kept from the last one, the memory sources (a host snapshot and a graph store file)
// with only the agent's own records, refusals, and the node cap of the intake.
#include "velmiros/runtime/vesk_bundle/bundle_export.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// The tests write real files into a temporary home, export one agent's bundle and parse the file
// that results. Paths and switches come from process variables, which a small guard sets and puts
// back, so one test's settings do not reach the next. The fixture starts with settings that point
// into its own home, and a test changes single ones before it exports. The last two tests skip the
// files and call the memory intake directly with nodes in JSON form.
constexpr std::string_view kAgent = "2c9a3c1e-8f0b-4c2e-a0a4-2a9d8c1f0b11";

// Variables of the process map set for one test.
class Env {
 public:
  // The old value has to be read before the new one is written, and `name` is copied into the list
  // first because the second call moves it away. A name may be set twice: each call saves the
  // value it replaces.
  Env& set(std::string name, std::string value) {
    saved_.emplace_back(name, base::process_env().get(name));
    base::process_env().set(std::move(name), std::move(value));
    return *this;
  }
  // Undoing in reverse matters when a name was set twice: the later entry holds the first call's
  // value, and the earlier entry, restored last, brings back the original. A variable that did not
  // exist is removed, not left behind empty.
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        base::process_env().set(it->first, *it->second);
      } else {
        base::process_env().remove(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class BundleExportTest : public ::testing::Test {
 protected:
  BundleExportTest() {
    env_.set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", "")
        .set("VESK_GRAPH_MEMORY_PATH", (home_.path() / "graph.json").string())
        .set("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON", "")
        .set("VELMIROS_HOME", home_.path().string());
  }
  // Reads the file afresh on each call, so it shows the latest export. Call it only after an
  // export succeeded, since the read result is dereferenced unchecked.
  json written() { return json::parse(*base::read_whole_file(bundle_path(home_.path(), kAgent))); }

  // Declared before `env_` because the constructor takes paths from it. Members are destroyed in
  // reverse, so the variables are restored before the directory object goes.
  test_support::TestDir home_;
  Env env_;
};

TEST_F(BundleExportTest, AFirstBundleCarriesTheDefaultWorkflowAndTheNextKeepsIt) {
  auto first = export_agent_bundle(home_.path(), kAgent);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->workflow_from_default);
  const auto text = *base::read_whole_file(first->bundle_path);
  // This pins the layout as well as the content: an indent of two spaces, "agent_id" as the first
  // key, and no newline after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"agent_id\": ")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("}"));
  auto bundle = written();
  EXPECT_EQ(bundle["bundle_version"], "1.0");
  EXPECT_EQ(bundle["tools"], json::array());
  EXPECT_TRUE(bundle["source_file"].is_null());
  EXPECT_EQ(bundle["workflow"]["labels"]["1"]["entry"], "n1");
  // The default workflow's three digests are present in their "sha256:<hex>" form.
  const auto& label = bundle["workflow"]["labels"]["1"];
  for (const json& digest : {bundle["workflow"]["graph_semantic_checksum"], label["id_hash"],
                             label["nodes"][0]["hash"]}) {
    ASSERT_TRUE(digest.is_string()) << digest;
    const auto digest_text = digest.get<std::string>();
    // The prefix "sha256:" takes 7 characters and the digest 64 hex digits, which makes 71. The
    // search starts at offset 7 to skip the prefix, and a capital digit would fail it.
    EXPECT_TRUE(digest_text.starts_with("sha256:") && digest_text.size() == 71 &&
                digest_text.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
        << digest_text;
  }

  // A workflow of the agent's own: kept, its adapters listed once, trimmed and sorted.
  bundle["workflow"] = {{"labels",
                         {{"a",
                           {{"legacy", {{"steps", json::array()}}},
                            {"steps", {{{"op", "R"}, {"adapter", " http "}}}}}},
                          {"b",
                           {{{"op", "R"}, {"adapter", "sqlite"}},
                            {{"op", "r"}, {"adapter", "fs"}},
                            {{"op", "R"}, {"adapter", "http"}}}}}}};
  test_support::write_file(first->bundle_path, bundle.dump());
  auto second = export_agent_bundle(home_.path(), kAgent);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->workflow_from_default);
  // Label "a" holds its steps under a key and label "b" is a plain list, and both are searched. "
  // http " and "http" become one entry, and "fs" is left out because its op is a small "r".
  EXPECT_EQ(written()["tools"], json::array({"http", "sqlite"}));

  // A bundle that is JSON without a workflow is refused and left as it was.
  test_support::write_file(first->bundle_path, "[1]");
  auto refused = export_agent_bundle(home_.path(), kAgent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BundleError::invalid_input("bundle " + first->bundle_path.string() +
                                                        " missing workflow key"));
  EXPECT_EQ(*base::read_whole_file(first->bundle_path), "[1]");
  // The file still holds the refused "[1]", yet the error is now "disabled", so the switch is
  // tested before the old bundle is judged. Its value counts in capitals too.
  env_.set("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON", "TRUE");
  EXPECT_EQ(export_agent_bundle(home_.path(), kAgent).error(),
            BundleError::disabled("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON is set"));
}

// The snapshot file an export consults, by the export variable, the agent id variable and the
// home variables; each case says which file the report names.
TEST_F(BundleExportTest, TheSnapshotPathFollowsTheExportVariableAndTheHomeVariables) {
  const auto root = home_.path();
  std::filesystem::create_directories(root / "dir.json");
  std::filesystem::create_directories(root / "exports");
  const auto other_home = root / "other";
  const auto default_snapshot =
      other_home / "agents" / std::string(kAgent) / "vesk_graph_memory_export.json";
  test_support::write_file(default_snapshot, "{}");
  const std::string own = std::string(kAgent) + "_graph_export.json";
  struct Case {
    std::string name, export_var, agent_var, velmiros_home, marlquin_home;
    std::optional<std::filesystem::path> snapshot;
  };
  // A path that ends in .json and is no directory is reported as given, though the test creates no
  // Agent.JSON. A directory gets a file name built from the agent variable or else the agent id.
  // The default path is reported only when the file exists, hence the nullopt in the last case.
  const std::vector<Case> cases = {
      {"a file name in any case", (root / "Agent.JSON").string(), "", root.string(), "",
       root / "Agent.JSON"},
      {"a file name with a separator after it", (root / "x.json").string() + "/", "", root.string(),
       "", std::filesystem::path((root / "x.json").string() + "/")},
      {"a directory whose name ends in .json", " " + (root / "dir.json").string() + " ", "",
       root.string(), "", root / "dir.json" / own},
      {"a directory, named agent", (root / "exports").string(), "agent-9", root.string(), "",
       root / "exports" / "agent-9_graph_export.json"},
      {"unset, the bundle home", "", "", other_home.string(), "", default_snapshot},
      {"unset, a home that is not UTF-8 gives way", "", "", "\xff", other_home.string(),
       default_snapshot},
      {"unset, no such file", "", "", root.string(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the fixture's settings and not from
    // those of the case before.
    Env env;
    env.set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", c.export_var)
        .set("VELMIROS_AGENT_ID", c.agent_var)
        .set("VELMIROS_HOME", c.velmiros_home)
        .set("MARLQUIN_HOME", c.marlquin_home);
    // The home passed in stays the same for each case while VELMIROS_HOME varies, which shows that
    // the default snapshot is looked up through the variables and not through this argument.
    auto report = export_agent_bundle(home_.path(), kAgent);
    ASSERT_TRUE(report) << c.name << ": " << report.error().text();
    EXPECT_EQ(report->snapshot, c.snapshot) << c.name;
  }
}

TEST_F(BundleExportTest, MemoryAndPersonaHoldTheAgentsOwnRecordsOnly) {
  const auto exports = home_.path() / "exports";
  env_.set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", exports.string());
  const json own_fact = {
      {"id", "f1"},
      {"agent_id", kAgent},
      {"memory_category", "semantic"},
      {"node_type", {{"type", "semantic"}, {"fact", "uses tabs"}, {"tags", {"x", "x", ""}}}}};
  const json foreign_fact = {{"id", "f2"},
                             {"agent_id", "someone"},
                             {"node_type", {{"type", "semantic"}, {"fact", "secret"}}}};
  // The kind is written "Episode" and there is no memory category, so the category has to come
  // from the kind. The foreign fact above differs in its owner and must not reach the bundle.
  const json episode = {
      {"id", "e1"},
      {"agent_id", kAgent},
      {"node_type",
       {{"type", "Episode"}, {"timestamp", 1700000000}, {"tool_calls", {"web_fetch"}}}}};
  test_support::write_file(exports / (std::string(kAgent) + "_graph_export.json"),
                           json{{"nodes", {own_fact, foreign_fact, episode}}}.dump());
  // This is the file the fixture's graph path names. "p1" has no trait name in its payload, so the
  // name comes from its label after "persona:"; "p2" has one, which wins over the label "x".
  test_support::write_file(home_.path() / "graph.json",
                           json{{"nodes",
                                 {{{"id", "p1"},
                                   {"node_type", "persona"},
                                   {"agent_id", kAgent},
                                   {"label", "persona:calm"},
                                   {"payload", {{"strength", 1}}}},
                                  {{"id", "p2"},
                                   {"node_type", "persona"},
                                   {"agent_id", kAgent},
                                   {"label", "x"},
                                   {"payload", {{"trait_name", "curious"}, {"strength", 2.5}}}},
                                  {{"id", "p3"},
                                   {"node_type", "persona"},
                                   {"agent_id", "someone"},
                                   {"payload", {{"trait_name", "theirs"}}}}}}}
                               .dump());
  auto report = export_agent_bundle(home_.path(), kAgent);
  ASSERT_TRUE(report) << report.error().text();
  const auto bundle = written();
  ASSERT_EQ(bundle["memory"].size(), 2u);
  // Collected into a set because the test does not rely on the order of the records. The size
  // check before it would catch a record listed twice, which the set would hide.
  std::set<std::string> ids;
  for (const auto& record : bundle["memory"]) ids.insert(record["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"f1", "e1"}));
  for (const auto& record : bundle["memory"]) {
    if (record["id"] == "f1") {
      // The two source tags come first, then the node's own tags with the repeated "x" listed
      // once.
      EXPECT_EQ(record["tags"], json::array({"source:velmiros_export", "native_id:f1", "x"}));
      EXPECT_EQ(record["label"], "uses tabs");
    } else {
      EXPECT_EQ(record["node_type"], "episodic");
      EXPECT_EQ(record["label"], "episode:web_fetch");
      EXPECT_DOUBLE_EQ(record["created_at"].get<double>(), 1700000000.0);
    }
  }
  ASSERT_EQ(bundle["persona"].size(), 2u);
  EXPECT_EQ(bundle["persona"][0]["trait_name"], "curious");  // strongest first
  EXPECT_EQ(bundle["persona"][1]["trait_name"], "calm");
  // The text is compared because a JSON comparison would treat 1 and 1.0 as equal. The whole
  // number 1 has to be written as 1.0, and the fields the node lacks appear as 0 and an empty
  // list.
  EXPECT_EQ(bundle["persona"][1].dump(),
            R"({"last_updated":0,"learned_from":[],"strength":1.0,"trait_name":"calm"})");
}

TEST(BundleMemoryTest, TheCapStopsTheIntakeBeforeABadEntryIsLookedAt) {
  BundleCaps caps;
  caps.max_nodes = 3;
  BundleNodeMap map;
  std::vector<json> nodes = {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}, 7, {{"id", "e"}}};
  // "a", "b" and "c" fill the cap of 3, so the intake ends with success before it reaches the 7,
  // which it would refuse, and "e" is not taken.
  ASSERT_TRUE(collect_bundle_memory(nodes, caps, map, "f.json"));
  EXPECT_EQ(map.size(), 3u);
  BundleNodeMap second;
  auto refused = collect_bundle_memory({{{"id", "a"}}, 7}, caps, second, "g.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BundleError::invalid_input("node without id in g.json"));
  // The refusal does not undo earlier work: "a" was added before the 7 was reached and stays in
  // the map, so a caller must not take a failed intake for an untouched map.
  EXPECT_EQ(second.size(), 1u);
}

// A node that names its category but carries no node kind is still a host-form node: it gets
// the category it names (runtime_state read as semantic) and its id as its label.
TEST(BundleMemoryTest, AHostNodeWithoutANodeKindTakesItsCategoryAndItsIdAsLabel) {
  BundleNodeMap map;
  std::vector<json> nodes = {{{"id", "s1"}, {"memory_category", "Runtime_State"}},
                             {{"id", "e1"}, {"memory_category", "EPISODIC"}}};
  ASSERT_TRUE(collect_bundle_memory(nodes, BundleCaps{}, map, "f.json"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["s1"]["node_type"], "semantic");
  EXPECT_EQ(map["s1"]["label"], "s1");
  EXPECT_EQ(map["e1"]["node_type"], "episodic");
  // The original node is kept whole under "native_snapshot", with its category still spelled
  // "EPISODIC", while "node_type" holds the small-letter form.
  EXPECT_EQ(map["e1"]["payload"], json({{"native_snapshot", nodes[1]}}));
  EXPECT_FALSE(map["e1"].contains("vitals_trust"));
}

}  // namespace
}  // namespace velmiros::runtime
