// The graph-memory inbox drained into a real graph file: files that give nothing, a bad file,
// another schema version, each node form with the checks that keep out what the agent may not
// be given, edges (defaults, weights, missing ends), the reset file and the graph index after a
// drain.
#include "velmiros/runtime/graph_memory/inbox_reader.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

// Puts inbox files in front of a graph store opened in a temporary directory and checks four
// things: what the drain returns, what the graph then holds, what is left at the inbox path, and
// how the counters moved. The fixture's tests write JSON with write_inbox, call drain_inbox_file
// on the fixture's writer and read the graph back through with_store. The counters belong to the
// process, so tests compare them with a value taken beforehand. The last test opens its own
// writers with a callback and drains through drain_agent_inbox to see what is announced.
constexpr std::string_view kAgent = "5b0c8a36-54a4-4b0e-9d53-0f5b3f0a9a11";
// The exact bytes a drained inbox is reset to: keys in alphabetical order, two-space indentation
// and no newline at the end. The file is compared as a whole string, so a change in how the reset
// is serialized shows here.
constexpr std::string_view kEmptyInbox =
    "{\n  \"edges\": [],\n  \"nodes\": [],\n  \"schema_version\": \"1\",\n  \"source_features\": "
    "[]\n}";

class InboxDrainTest : public ::testing::Test {
 protected:
  // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  InboxDrainTest() {
    auto opened = AgentGraphMemoryWriter::open(home_.path(), std::string(kAgent));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    writer_ = *opened;
  }
  std::filesystem::path inbox() const { return graph_memory_inbox_path(home_.path(), kAgent); }
  void write_inbox(std::string_view text) { test_support::write_file(inbox(), text); }
  // A file that was set aside lands beside the inbox under a name with this prefix, so the scan
  // covers the inbox's own directory. directory_iterator throws when the directory is missing, so
  // something must have created it first.
  std::vector<std::filesystem::path> quarantined() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(inbox().parent_path())) {
      if (entry.path().filename().string().starts_with("vesk_graph_memory_inbox.quarantine.")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  // Runs the work on the writer's store and unwraps the outer result. The return type is plain
  // auto, so the caller gets a copy of the value and not a reference. The callbacks that only
  // check things return a dummy int, and they use EXPECT because ASSERT's bare return does not
  // compile in a lambda that returns int.
  template <class F>
  auto with_store(F&& work) {
    return *writer_->with_store(std::forward<F>(work));
  }

  // Declared before writer_, so the directory exists before the constructor opens the graph in it
  // and is destroyed after the fixture's pointer to the writer.
  test_support::TestDir home_;
  std::shared_ptr<AgentGraphMemoryWriter> writer_;
};

TEST_F(InboxDrainTest, FilesThatHoldNothingOrCannotBeReadLeaveTheGraphAndFileAsTheyWere) {
  // No error means the drain must succeed with a count of zero. A numeric schema_version and a
  // missing one both drain without an error, and so do entries that are not objects or have an
  // unknown node_type. The two failing cases are text that is not complete JSON and text that is
  // not valid UTF-8.
  const struct {
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {" \n\t\r ", std::nullopt},
      {std::string(kEmptyInbox), std::nullopt},
      {R"({"schema_version": 1, "nodes": []})", std::nullopt},
      {R"({"nodes": [1, "x"], "edges": [7]})", std::nullopt},
      {R"({"nodes": [{"id": "k1", "node_type": "mystery"}]})", std::nullopt},
      {"{\"nodes\": [", "inbox json: "},
      {"{\"nodes\": [{\"id\": \"k\xff\", \"node_type\": \"semantic\"}]}",
       "read inbox: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The cases share one home directory, so the file of the case before has to go, or a case
    // without a file would read it.
    std::filesystem::remove(inbox());
    if (c.text) write_inbox(*c.text);
    auto drained = drain_inbox_file(*writer_);
    if (c.error) {
      ASSERT_FALSE(drained) << *c.text;
      // Only the start is compared, which leaves the JSON parser's own wording out of the test.
      EXPECT_TRUE(drained.error().text().starts_with(*c.error)) << drained.error().text();
    } else {
      ASSERT_TRUE(drained) << drained.error().text();
      EXPECT_EQ(*drained, 0u);
    }
    if (c.text) {
      // Byte for byte, also after a successful drain: a file whose entries were all passed over is
      // not reset to the empty form.
      EXPECT_EQ(base::read_whole_file(inbox()), *c.text);
    }
  }
  // A file of which no entry could be taken stays for its writer: none was set aside.
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(InboxDrainTest, AnotherSchemaVersionIsQuarantinedWithItsReason) {
  const auto before = inbox_import_counters().quarantined_total.load();
  // The node itself has a form that is imported under version 1, so the version alone causes the
  // refusal.
  write_inbox(R"({"schema_version": "2", "nodes": [{"id": "n1", "node_type": "semantic"}]})");
  auto drained = drain_inbox_file(*writer_);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(),
            GraphMemoryError::invalid_input("unsupported schema_version '2' (expected '1')"));
  // The file was moved and not copied: the inbox path is free again and the next drain does not
  // meet the same refusal.
  EXPECT_FALSE(std::filesystem::exists(inbox()));
  EXPECT_EQ(quarantined().size(), 1u);
  EXPECT_EQ(inbox_import_counters().quarantined_total.load(), before + 1);
}

TEST_F(InboxDrainTest, EachNodeFormIsImportedOnceAndWhatTheAgentMayNotBeGivenIsSkipped) {
  auto own = vm::new_persona_node("wire-trait", 0.4f, {});
  own.agent_id = std::string(kAgent);
  auto foreign = vm::new_persona_node("foreign-trait", 0.4f, {});
  foreign.agent_id = "someone-else";
  // The state node carries the agent's own id both on the node and in its payload, so a wrong
  // owner cannot be the reason it is kept out.
  vm::VeskMemoryNode state{.id = base::new_uuid_v4(),
                           .agent_id = std::string(kAgent),
                           .node_type = vm::RuntimeStateNode{.agent_id = std::string(kAgent)}};
  // No agent_id is set here; the import has to fill in the agent that owns the inbox, which is
  // checked further down.
  auto nested = vm::new_persona_node("nested-trait", 0.3f, {});
  const auto node_json = [](const vm::VeskMemoryNode& node) {
    return nlohmann::json::parse(vm::memory_node_to_json(node));
  };
  // Nine node entries: five in the short form with plain text ids, three complete nodes as
  // memory_node_to_json writes them, and one that wraps such a node in payload.native_snapshot.
  // The four edges use both spellings of the end names, source_id/target_id and src/dst.
  const nlohmann::json document = {
      {"schema_version", "1"},
      {"source_features", {"inbox_v1"}},
      {"nodes",
       {{{"id", "n1"}, {"node_type", "Semantic"}},
        {{"id", "p1"}, {"node_type", "patch"}, {"label", "retry-on-timeout"}},
        {{"id", "s1"}, {"node_type", "semantic"}, {"tags", {"scope:everyone"}}},
        {{"id", "s2"}, {"node_type", "semantic"}, {"tags", {"scope:org_shared"}}},
        {{"id", "k1"}, {"node_type", "mystery"}},
        node_json(own),
        node_json(foreign),
        node_json(state),
        {{"id", "w"}, {"payload", {{"native_snapshot", node_json(nested)}}}}}},
      {"edges",
       {{{"source_id", "n1"}, {"target_id", "p1"}},
        {{"src", "n1"},
         {"dst", "s2"},
         {"edge_type", "about"},
         {"confidence", "high"},
         {"weight", 0.2}},
        {{"src", "n1"}, {"dst", "nowhere"}},
        {{"dst", "p1"}}}}};
  const auto scope_before = inbox_import_counters().invalid_scope_skipped_total.load();
  write_inbox(document.dump());
  auto drained = drain_inbox_file(*writer_);
  ASSERT_TRUE(drained) << drained.error().text();
  // Nine entries less s1, k1, the foreign node and the state node leave five.
  EXPECT_EQ(*drained, 5u);  // n1, p1, s2, the own wire node, the nested one
  // Four entries were skipped but only two count as scope skips, so this counter is not the number
  // of entries left out.
  EXPECT_EQ(inbox_import_counters().invalid_scope_skipped_total.load(), scope_before + 2);
  EXPECT_EQ(base::read_whole_file(inbox()), std::string(kEmptyInbox));

  const auto n1 = inbox_id_to_uuid("n1");
  // Pins the name-based id of a fixed text. If the derivation changed, an inbox entry sent again
  // would get another id and be added beside the node it made before.
  EXPECT_EQ(base::to_string(n1), "f02ebad4-6380-5a07-a465-ef93967b0bd5");
  with_store([&](vm::GraphMemoryStore& store) -> int {
    auto fact = store.read_node(n1);
    // read_node gives a result holding an optional: the first test is that the read worked, the
    // second that the node exists.
    EXPECT_TRUE(fact && *fact);
    const auto& semantic = std::get<vm::SemanticNode>((*fact)->node_type);
    // The entry had no payload, so the fact is a text made from the node type and the id, and the
    // confidence is the default of 0.7.
    EXPECT_EQ(semantic.fact, "(inbox semantic n1)");
    EXPECT_FLOAT_EQ(semantic.confidence, 0.7f);
    // For an id that is not a UUID, the node id and the missing turn id both derive from the same
    // text and so are equal. An id that is a UUID behaves differently, as a later test shows.
    EXPECT_EQ(semantic.source_turn_id, n1);
    EXPECT_EQ((*fact)->agent_id, kAgent);
    auto procedure = store.read_node(inbox_id_to_uuid("p1"));
    // An entry of type "patch" is stored as a procedural node, with its label as the pattern name,
    // version 1 and a default confidence of 0.75.
    const auto& patch = std::get<vm::ProceduralNode>((*procedure)->node_type);
    EXPECT_EQ(patch.pattern_name, "retry-on-timeout");
    EXPECT_EQ(patch.patch_version, 1u);
    EXPECT_FLOAT_EQ(*patch.confidence, 0.75f);
    EXPECT_FALSE(*store.read_node(foreign.id));
    EXPECT_FALSE(*store.read_node(state.id));
    EXPECT_EQ((*store.read_node(nested.id))->agent_id, kAgent);
    auto snapshot = vm::export_agent_graph(store, kAgent);
    // Two of the four edges remain: the one to "nowhere" has no target node and the last one names
    // no source.
    EXPECT_EQ(snapshot->edges.size(), 2u);
    for (const auto& edge : snapshot->edges) {
      // Both edges end at weight 1.0, although the second one gave 0.2 beside its confidence of
      // "high". The edge without a type became "references".
      EXPECT_FLOAT_EQ(edge.weight, 1.0f) << edge.edge_type;
      EXPECT_TRUE(edge.edge_type == "references" || edge.edge_type == "about") << edge.edge_type;
    }
    // No edge of the file names a node the graph lacks: the next turn's check passes.
    EXPECT_TRUE(vm::check_agent_graph(store, kAgent)->is_valid);
    return 0;
  });
  // The same file again adds nothing twice.
  write_inbox(document.dump());
  ASSERT_TRUE(drain_inbox_file(*writer_));
  with_store([&](vm::GraphMemoryStore& store) -> int {
    // The two are n1 and s2. Their ids derive from the same texts as before, so the second import
    // meets the same nodes instead of adding new ones.
    EXPECT_EQ(store.query_nodes_by_type("semantic")->size(), 2u);
    return 0;
  });
}

// The rows an import adds reach the agent's graph index as those rows: the turn after a drain
// reads them, not the whole graph again. A drain at a turn's start may find the writes of the
// turns before held open for a later commit: they are committed first, and the import is a
// transaction of its own all the same.
TEST_F(InboxDrainTest, ADrainedInboxReachesTheGraphIndexAsTheRowsItAddedAlsoBesideHeldWrites) {
  // Brings the index up to date with the store, then returns how often it has rebuilt and the ids
  // of its semantic rows. The ids are copied out as text inside the callback, so no row pointer
  // leaves it.
  const auto index_now = [&] {
    return with_store([&](vm::GraphMemoryStore& store) {
      auto& index = vesk::runtime::agent_graph_index(store, kAgent);
      EXPECT_TRUE(index.sync(store));
      std::set<std::string> facts;
      for (const auto* row : index.own_of_kind("semantic")) facts.insert(base::to_string(row->id));
      return std::pair{index.rebuilds(), facts};
    });
  };
  // This first sync sets the baseline, so a rebuild needed to load the index for the first time is
  // not counted against the drains.
  const auto [rebuilds, before] = index_now();
  EXPECT_TRUE(before.empty());
  // Grows over both passes: two ids after the first, and five after the second, which adds the
  // held fact and two more entries.
  std::set<std::string> expected;
  for (const bool held : {false, true}) {
    if (held) {
      auto fact =
          vm::new_semantic_node("held for the next turn's commit", 0.5f, base::new_uuid_v4());
      fact.agent_id = std::string(kAgent);
      expected.insert(base::to_string(fact.id));
      // The write's own result is dropped here; had it failed, the fact's id would be missing from
      // the set compared at the end of the pass.
      writer_->hold_together(
          [&] {
            (void)writer_->with_store(
                [&](vm::GraphMemoryStore& store) { return store.write_node(fact).has_value(); });
          },
          [](bool) {}, kHeldWritesTurns);
    }
    // Each pass uses new ids, so the second drain adds rows and does not rewrite those of the
    // first.
    const std::string a = held ? "h1" : "f1";
    const std::string b = held ? "h2" : "f2";
    const nlohmann::json document = {
        {"schema_version", "1"},
        {"nodes", {{{"id", a}, {"node_type", "semantic"}}, {{"id", b}, {"node_type", "semantic"}}}},
        {"edges", {{{"source_id", a}, {"target_id", b}}}}};
    write_inbox(document.dump());
    auto drained = drain_inbox_file(*writer_);
    ASSERT_TRUE(drained) << "held " << held << ": " << drained.error().text();
    EXPECT_EQ(*drained, 2u) << "held " << held;
    expected.insert(base::to_string(inbox_id_to_uuid(a)));
    expected.insert(base::to_string(inbox_id_to_uuid(b)));
    const auto [rebuilds_after, after] = index_now();
    // An unchanged count shows that the index took in the new rows without reading the whole graph
    // again.
    EXPECT_EQ(rebuilds_after, rebuilds) << "held " << held;
    EXPECT_EQ(after, expected) << "held " << held;
  }
}

// An entry whose id is a UUID keeps it as the node's id; a turn it does not name is the
// name-based one of that id text, never the node's own id.
TEST_F(InboxDrainTest, AnEntryWithoutItsTurnIsGivenTheNameBasedTurnOfItsIdText) {
  constexpr std::string_view kEntryId = "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  constexpr std::string_view kNamedTurn = "ea80917c-6dae-575a-87c1-ee2848b29af1";
  // Both passes use the same entry id in the same graph, and the second still counts as one
  // import.
  for (const std::string kind : {"episode", "semantic"}) {
    const nlohmann::json document = {
        {"schema_version", "1"},
        {"nodes", {{{"id", kEntryId}, {"node_type", kind}, {"payload", {{"fact", "x"}}}}}}};
    write_inbox(document.dump());
    auto drained = drain_inbox_file(*writer_);
    ASSERT_TRUE(drained) << drained.error().text();
    ASSERT_EQ(*drained, 1u) << kind;
    with_store([&](vm::GraphMemoryStore& store) -> int {
      auto node = store.read_node(*base::parse_uuid(kEntryId));
      EXPECT_TRUE(node && *node) << kind;
      // EXPECT does not stop the callback, so this return keeps the lines below from reading a
      // node that is absent.
      if (!node || !*node) return 0;
      const auto* episode = std::get_if<vm::EpisodicNode>(&(*node)->node_type);
      const auto* fact = std::get_if<vm::SemanticNode>(&(*node)->node_type);
      // The two kinds keep the turn in different fields, turn_id and source_turn_id.
      const auto turn = episode ? episode->turn_id : fact->source_turn_id;
      EXPECT_EQ(base::to_string(turn), kNamedTurn) << kind;
      return 0;
    });
  }
}

// A form that was not recognized would be hashed as ordinary text, like "n1", and the entry would
// then miss the node it names.
TEST(InboxIdTest, EveryStandardFormOfAUuidGivesThatUuid) {
  const auto id = *base::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const auto* text :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(inbox_id_to_uuid(text), id) << text;
  }
}

// A drain that imported nodes tells the kernel once, as a write of facts; one that imported
// none, or failed, tells it nothing.
TEST(InboxDrainNotice, ADrainThatImportedNodesIsAnnouncedAsFacts) {
  struct Notice {
    std::string kind;
    GraphMemoryWriteProvenance provenance;
  };
  const struct {
    std::optional<std::string> inbox;  // none: no file
    bool announced;
  } cases[] = {
      {R"({"schema_version": "1", "nodes": [{"id": "n1", "node_type": "semantic"},
                                           {"id": "n2", "node_type": "semantic"}]})",
       true},
      {std::string(kEmptyInbox), false},
      {std::nullopt, false},
      {"{\"nodes\": [", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own home and its own list, so neither nodes nor notices carry over.
    test_support::TestDir home;
    std::vector<Notice> notices;
    auto opened = AgentGraphMemoryWriter::open(
        home.path(), std::string(kAgent),
        [&](const std::string&, const std::string& kind,
            std::optional<GraphMemoryWriteProvenance>&& provenance) {
          // A notice without provenance is recorded as an empty one, which the checks on reason
          // and summary then reject.
          notices.push_back({kind, provenance.value_or(GraphMemoryWriteProvenance{})});
        });
    ASSERT_TRUE(opened) << opened.error().text();
    if (c.inbox) test_support::write_file(graph_memory_inbox_path(home.path(), kAgent), *c.inbox);
    drain_agent_inbox(**opened);
    if (!c.announced) {
      EXPECT_TRUE(notices.empty()) << c.inbox.value_or("(no file)");
      continue;
    }
    // Two nodes, one notice: the number imported appears in the summary text, while the list of
    // node ids stays empty.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "fact");
    EXPECT_TRUE(notices[0].provenance.node_ids.empty());
    EXPECT_FALSE(notices[0].provenance.node_kind);
    EXPECT_EQ(notices[0].provenance.reason, "inbox_import");
    EXPECT_EQ(notices[0].provenance.summary, "Imported 2 node(s) from Python graph-memory inbox");
  }
}

}  // namespace
}  // namespace velmiros::runtime
