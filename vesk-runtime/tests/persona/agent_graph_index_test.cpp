// The agent's graph index against full reads of the same graph: the graph-extractor pass, the
// facts ranked for a message and the graph check give the answers of the passes that read the
// whole graph, round after round of writes, deletes and another agent's rows, while each sync
// reads only the rows changed since the last. The full pass runs on a copy of the file taken
// before each round's pass. A statement SQLite runs again for a changed schema keeps the
// changed rows known.
#include "vesk/runtime/persona/agent_graph_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime_test_support.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/document/json_text.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/memory/applied_turns.hpp"
#include "vesk/memory/graph_maintenance.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"
#include "vesk/runtime/runtime/turn_writes.hpp"

namespace vesk::runtime {
namespace {

namespace vm = vesk::memory;
using testing::GraphTest;
using testing::kAgent;

class AgentGraphIndexTest : public GraphTest {
 protected:
  // Round `round`'s nodes: facts with topics, tags and references owed a count, episodes whose
  // messages make the detector's runs, a procedure, a persona node and another agent's rows.
  std::vector<vm::VeskMemoryNode> round_nodes(int round) {
    std::vector<vm::VeskMemoryNode> nodes;
    const char* topics[] = {"rust", "graph", "Rust ", "release", "graph; rust"};
    for (int i = 0; i < 6; ++i) {
      auto node = fact("fact " + std::to_string(round) + "-" + std::to_string(i),
                       std::string(topics[(round + i) % 5]), static_cast<std::uint32_t>(i % 4));
      auto& semantic = std::get<vm::SemanticNode>(node.node_type);
      semantic.confidence = 0.5f + 0.1f * static_cast<float>(i % 3);
      if (i % 2 == 0) semantic.reference_count = 2 + i;
      if (i == 1) semantic.tags = {"topic:release", "vitals:x:pass"};
      if (i == 3) semantic.tags = {"vitals:elevated", "research notes"};
      nodes.push_back(std::move(node));
    }
    const char* messages[] = {"why is that",
                              "The quarterly report is ready for review.",
                              "please keep it brief",
                              "The quarterly report is ready for review.",
                              "The quarterly report is ready for review.",
                              ""};
    for (int i = 0; i < 6; ++i) {
      // Two episodes of each round share a time.
      auto node = episode(1000 + round * 10 + i / 2 * 2, messages[i]);
      auto& payload = std::get<vm::EpisodicNode>(node.node_type);
      if (i == 0) payload.assistant_response_tokens = 400;
      if (i == 1) payload.tools_invoked = {"shell"};
      if (i == 5) {
        payload.trace_event = velmiros::document::from_json(nlohmann::json{{"outcome", "success"}});
      }
      nodes.push_back(std::move(node));
    }
    nodes.push_back(patch("patch-" + std::to_string(round), 2, {"file"}));
    auto mine = persona("trait-" + std::to_string(round), 0.6f);
    std::get<vm::PersonaNode>(mine.node_type).axis_scores = {{"Curiosity", 0.9f}};
    nodes.push_back(std::move(mine));
    nodes.push_back(owned(fact("theirs", std::string("rust"), 9), "agent-2"));
    return nodes;
  }

  // Waits for the next second of the clock when less than half of this one is left.
  static void within_one_second() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    if (into > std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::seconds(1) - into);
    }
  }

  // A copy of the store's file: the full reads run on it.
  vm::GraphMemoryStore copy_of(vm::GraphMemoryStore& store) {
    const auto path = home_.path() / ("copy" + std::to_string(copies_++) + ".db");
    EXPECT_TRUE(store.database().exec("VACUUM INTO '" + path.string() + "'"));
    auto copy = vm::open_graph_memory_store(path);
    EXPECT_TRUE(copy);
    return std::move(*copy);
  }
  int copies_ = 0;

  static std::map<std::string, std::string> payloads(vm::GraphMemoryStore& store) {
    std::map<std::string, std::string> out;
    auto stmt = store.database().prepare("SELECT id, payload FROM vesk_graph_nodes");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
      auto node = vm::memory_node_from_json(stmt->column_text_view(1));
      EXPECT_TRUE(node);
      // The time a snapshot was made differs between the two passes.
      if (auto* persona = std::get_if<vm::PersonaNode>(&node->node_type)) {
        persona->last_evolved.clear();
      }
      out[stmt->column_text(0)] = vm::memory_node_to_json(*node);
    }
    return out;
  }

  static std::string signal_text(const RawSignal& signal) {
    return std::string(persona_axis_name(signal.axis)) + " " + std::to_string(signal.reward) + " " +
           std::to_string(signal.weight) + " " +
           std::to_string(static_cast<int>(signal.source_node_type)) + " " +
           velmiros::base::to_string(signal.source_node_id);
  }

  // The signals with the ids of nodes the passes made (each file its own axis snapshot) as nil.
  static std::vector<RawSignal> signals_of(const ExtractionReport& report,
                                           const std::vector<vm::Uuid>& written) {
    auto signals = report.merged_signals;
    for (auto& signal : signals) {
      if (std::find(written.begin(), written.end(), signal.source_node_id) == written.end()) {
        signal.source_node_id = vm::Uuid{};
      }
    }
    return signals;
  }

  static void expect_same_report(const ExtractionReport& a, const ExtractionReport& b, int round,
                                 const std::vector<vm::Uuid>& written) {
    const auto ours = signals_of(a, written);
    const auto theirs = signals_of(b, written);
    ASSERT_EQ(ours.size(), theirs.size()) << "round " << round;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(ours[i] == theirs[i])
          << "round " << round << " signal " << i << ": " << signal_text(ours[i]) << " against "
          << signal_text(theirs[i]);
    }
    EXPECT_EQ(a.facts_written, b.facts_written) << "round " << round;
    EXPECT_EQ(a.semantic_nodes_updated, b.semantic_nodes_updated) << "round " << round;
    EXPECT_EQ(a.signals_extracted, b.signals_extracted) << "round " << round;
    EXPECT_EQ(a.signals_applied, b.signals_applied) << "round " << round;
    EXPECT_EQ(a.extract_error, b.extract_error) << "round " << round;
    EXPECT_EQ(a.pattern_error, b.pattern_error) << "round " << round;
    EXPECT_EQ(a.persona_error, b.persona_error) << "round " << round;
    for (const auto axis : kPersonaAxes) {
      EXPECT_EQ(a.persona_snapshot.axes.at(axis).score, b.persona_snapshot.axes.at(axis).score)
          << "round " << round << " axis " << persona_axis_name(axis);
      EXPECT_EQ(a.persona_snapshot.axes.at(axis).sample_count,
                b.persona_snapshot.axes.at(axis).sample_count)
          << "round " << round;
    }
  }

  static std::string ranked_facts(const std::vector<vm::VeskMemoryNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) out += std::get<vm::SemanticNode>(node.node_type).fact + "|";
    return out;
  }
};

TEST_F(AgentGraphIndexTest, ThePassTheRankingAndTheCheckMatchFullReadsRoundAfterRound) {
  auto store = open_store();
  // The detector's runs carry over between passes of one task, as in the runtime's turn.
  auto kept = restore_persona_snapshot(std::string(kAgent));
  auto kept_full = restore_persona_snapshot(std::string(kAgent));
  std::vector<vm::Uuid> written;
  // The ids a signal may name: the nodes written and their facts' source turns.
  std::vector<vm::Uuid> known;
  for (int round = 0; round < 5; ++round) {
    const auto nodes = round_nodes(round);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& node = nodes[i];
      // Half of them as a turn writes its new rows: the store keeps the node of the text
      // written, which the sync below then takes instead of parsing the text.
      if (i % 2 == 0) {
        ASSERT_TRUE(store.write_new_node(node));
        auto stmt = store.database().prepare("SELECT payload FROM vesk_graph_nodes WHERE id = ?1");
        ASSERT_TRUE(stmt && stmt->bind_text(1, velmiros::base::to_string(node.id)));
        ASSERT_TRUE(*stmt->step());
        const auto kept = store.parsed_node_of(stmt->column_text_view(0));
        auto parsed = vm::memory_node_from_stored_json(stmt->column_text_view(0));
        ASSERT_TRUE(kept && parsed);
        EXPECT_EQ(vm::memory_node_to_json(*kept), vm::memory_node_to_json(*parsed));
      } else {
        ASSERT_TRUE(store.write_node(node));
      }
      written.push_back(node.id);
      known.push_back(node.id);
      if (const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type)) {
        known.push_back(fact->source_turn_id);
      }
    }
    if (round >= 2) {
      // A fact of an earlier round referenced again, another deleted with its edges.
      auto referenced = *store.read_node(written[0]);
      std::get<vm::SemanticNode>(referenced->node_type).reference_count += 5;
      ASSERT_TRUE(store.write_node(*referenced));
      ASSERT_TRUE(store.insert_edge(written[0], written[written.size() - 2], "RELATES"));
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                        velmiros::base::to_string(written[round]) + "'"));
    }
    auto full_store = std::optional(copy_of(store));

    // The graph check: the full check's node count and verdict.
    auto checked = validate_agent_graph(store, kAgent);
    auto full_check = vm::check_agent_graph(*full_store, kAgent);
    ASSERT_TRUE(checked && full_check);
    EXPECT_EQ(checked->node_count, full_check->node_count) << "round " << round;
    EXPECT_EQ(checked->is_valid, full_check->is_valid) << "round " << round;

    // The facts for a message, with topics and without.
    auto& index = agent_graph_index(store, kAgent);
    ASSERT_TRUE(index.sync(store));
    for (const std::string message : {"tell me about the rust graph", "release", "", "hello"}) {
      std::vector<vm::VeskMemoryNode> ours;
      for (const auto rowid : index.top_facts(message, 4)) {
        auto node = read_node_at_row(store, rowid);
        ASSERT_TRUE(node && *node);
        ours.push_back(std::move(**node));
      }
      auto all = vm::AgentGraphQuery(std::string(kAgent), *full_store).query_semantics();
      ASSERT_TRUE(all);
      EXPECT_EQ(ranked_facts(ours), ranked_facts(rank_semantics_by_topic(message, *all, 4)))
          << "round " << round << " message '" << message << "'";
    }

    // The newest rows of a kind since a time (another agent's among them), as the store's read
    // of them lists them: ties of one time, a limit that cuts inside them, a time past some.
    struct Newest {
      std::string kind;
      std::int64_t since;
      std::size_t limit;
    };
    for (const auto& [kind, since, limit] :
         {Newest{"semantic", 0, 500}, Newest{"semantic", 0, 7}, Newest{"episode", 0, 500},
          Newest{"episode", 0, 3}, Newest{"episode", 1000 + round * 10 + 2, 500},
          Newest{"persona", 0, 2}, Newest{"semantic", INT64_MAX, 5}}) {
      const auto rows = index.newest_of_kind_since(kind, since, limit);
      ASSERT_TRUE(rows) << kind;
      auto read = store.shared_nodes_by_type_since(kind, since, static_cast<std::int64_t>(limit));
      ASSERT_TRUE(read);
      std::vector<std::string> ours;
      std::vector<std::string> theirs;
      for (const auto* row : *rows) ours.push_back(velmiros::base::to_string(row->id));
      for (const auto& node : *read) theirs.push_back(velmiros::base::to_string(node->id));
      EXPECT_EQ(ours, theirs) << "round " << round << " " << kind << " since " << since << " limit "
                              << limit;
    }

    // The pass, once with a fresh task (the post-turn pass) and once with a kept one.
    for (auto* tasks : {&kept, static_cast<GraphExtractorTask*>(nullptr)}) {
      auto fresh = restore_persona_snapshot(std::string(kAgent));
      auto fresh_full = restore_persona_snapshot(std::string(kAgent));
      auto& task = tasks ? *tasks : fresh;
      auto& task_full = tasks ? kept_full : fresh_full;
      // Each pass from the same file, and both in one second of the clock: a row a pass
      // rewrites takes the time of its write, and rows of another second would be listed in
      // another order by the next pass.
      full_store.emplace(copy_of(store));
      within_one_second();
      const auto ours = persona_turn_evolution(task, store);
      const auto theirs = persona_turn_evolution_full(task_full, *full_store);
      expect_same_report(ours, theirs, round, known);
      EXPECT_EQ(task.detector.pass_count, task_full.detector.pass_count);
      EXPECT_EQ(task.detector.emitted_topics, task_full.detector.emitted_topics);
    }
    // Both files hold the same nodes after the passes (recurrences, tags, axis snapshot).
    auto ours = payloads(store);
    auto theirs = payloads(*full_store);
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [id, payload] : ours) {
      if (id == velmiros::base::to_string(written.back())) continue;
      auto found = theirs.find(id);
      // The axis snapshot node each file made for itself has an id of its own.
      if (found == theirs.end()) {
        EXPECT_NE(payload.find("axis_evolution"), std::string::npos) << payload;
        continue;
      }
      EXPECT_EQ(payload, found->second) << "round " << round;
    }
  }
  // A sync after one more write reads that row, not the graph; after the fold of duplicate
  // facts deletes one, that row alone too.
  auto& index = agent_graph_index(store, kAgent);
  ASSERT_TRUE(index.sync(store));
  const auto one_more = fact("one more", std::string("rust"), 1);
  ASSERT_TRUE(store.write_node(one_more));
  ASSERT_TRUE(index.sync(store));
  EXPECT_EQ(index.last_rows_read(), 1u);
  const auto own = index.own_nodes();
  EXPECT_EQ(vm::delete_graph_nodes(store, {velmiros::base::to_string(one_more.id)}), 1u);
  ASSERT_TRUE(index.sync(store));
  EXPECT_EQ(index.last_rows_read(), 1u);
  EXPECT_EQ(index.own_nodes(), own - 1);
}

// The first journalled turn of a graph makes a table on the store's connection; each statement
// the store compiled before meets the new schema at its next run, which SQLite rolls back and
// runs again before it changes anything. The sync after it reads the rows changed, not the
// whole graph, while a transaction rolled back with rows in it still has the graph read anew.
TEST_F(AgentGraphIndexTest, AStatementRunAgainForANewSchemaLeavesTheChangedRowsKnown) {
  auto store = open_store();
  auto& index = agent_graph_index(store, kAgent);
  ASSERT_TRUE(store.write_node(fact("compiled before the table")));
  ASSERT_TRUE(index.sync(store));
  struct Step {
    std::string what;
    std::function<void(const vm::VeskMemoryNode&)> write;
    std::size_t more_rebuilds;
    bool kept;  // the written fact is among the index's rows
  };
  const std::vector<Step> steps = {
      {"after the schema changed",
       [&](const vm::VeskMemoryNode& node) {
         ASSERT_TRUE(vm::mark_turn_writes_applied(store, "journal-1"));
         ASSERT_TRUE(store.write_node(node));
       },
       0, true},
      {"rolled back",
       [&](const vm::VeskMemoryNode& node) {
         ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
         ASSERT_TRUE(store.write_node(node));
         ASSERT_TRUE(store.database().exec("ROLLBACK"));
       },
       1, false},
  };
  for (const auto& step : steps) {
    const auto node = fact(step.what);
    const auto rebuilds = index.rebuilds();
    step.write(node);
    ASSERT_TRUE(index.sync(store)) << step.what;
    EXPECT_EQ(index.rebuilds(), rebuilds + step.more_rebuilds) << step.what;
    const auto rows = index.own_of_kind("semantic");
    EXPECT_EQ(std::ranges::any_of(rows, [&](const auto* row) { return row->id == node.id; }),
              step.kept)
        << step.what;
  }
}

TEST_F(AgentGraphIndexTest, AnEdgeThatLostItsEndFailsTheCheckAfterItWasFoundWhole) {
  auto store = open_store();
  const auto from = fact("from");
  const auto to = fact("to");
  ASSERT_TRUE(store.write_node(from));
  ASSERT_TRUE(store.write_node(to));
  ASSERT_TRUE(store.insert_edge(from.id, to.id, "RELATES"));
  auto first = validate_agent_graph(store, kAgent);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_valid);
  EXPECT_EQ(first->node_count, 2u);
  ASSERT_TRUE(store.write_node(fact("third")));
  EXPECT_EQ(validate_agent_graph(store, kAgent)->node_count, 3u);

  // Another connection that does not enforce foreign keys removes an end of the edge.
  {
    auto other = velmiros::base::Database::open(db_path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->set_pragma("busy_timeout", "5000"));
    ASSERT_TRUE(other->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(other->exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                            velmiros::base::to_string(to.id) + "'"));
  }
  auto after = validate_agent_graph(store, kAgent);
  auto full = vm::check_agent_graph(store, kAgent);
  ASSERT_TRUE(after && full);
  EXPECT_FALSE(after->is_valid);
  EXPECT_EQ(vm::graph_validation_failure_text(*after), vm::graph_validation_failure_text(*full));
  EXPECT_EQ(after->node_count, 2u);
}

TEST_F(AgentGraphIndexTest, ARowThatDoesNotReadFailsTheTurnsReadsAsTheFullReadsDo) {
  auto store = open_store();
  ASSERT_TRUE(store.write_node(fact("fine", std::string("rust"))));
  auto& index = agent_graph_index(store, kAgent);
  ASSERT_TRUE(index.sync(store));
  EXPECT_FALSE(index.any_unreadable());
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('x', "
      "'semantic', '{\"not\": \"a node\"}', 5)"));
  ASSERT_TRUE(index.sync(store));
  EXPECT_TRUE(index.any_unreadable());
  // The pass then reads in full and reports what that read finds.
  auto task = restore_persona_snapshot(std::string(kAgent));
  auto task_full = restore_persona_snapshot(std::string(kAgent));
  const auto ours = persona_turn_evolution(task, store);
  const auto theirs = persona_turn_evolution_full(task_full, store);
  ASSERT_TRUE(ours.pattern_error);
  EXPECT_EQ(ours.pattern_error, theirs.pattern_error);
}

}  // namespace
}  // namespace vesk::runtime
