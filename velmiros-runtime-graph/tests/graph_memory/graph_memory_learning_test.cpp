// What a turn leaves in the graph: facts and pattern candidates distilled from the exchange,
// patterns observed until they are promoted, failures redacted and cut, and the memory block
// that a later turn builds from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/runtime/graph_memory/turn_fact_extraction.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_blocks.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/tool_runner/mcp_hint_learning.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/session_goal.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

std::vector<nlohmann::json> selection_objects(const MemoryPromptContext& block) {
  std::vector<nlohmann::json> out;
  for (const auto& record : block.selection_debug) out.push_back(selection_record_json(record));
  return out;
}

TEST(TurnFactExtraction, RegularExpressionsFindStatementsDefinitionsActionsAndFindings) {
  struct Case {
    std::string user, reply;
    std::vector<std::string> facts;
  };
  const std::vector<Case> cases = {
      {"I prefer tea over coffee. Thanks", "", {"User said: I prefer tea over coffee"}},
      {"I use vim", "", {}},  // too short to keep
      // What the user's things are, named in more than one word.
      {"Remember: my favourite colour is ultramarine-7731. Thanks",
       "",
       {"User said: my favourite colour is ultramarine-7731"}},
      {"My home town zip code is 10115!", "", {"User said: My home town zip code is 10115"}},
      {"my name is Ada", "", {"User said: my name is Ada"}},
      {"",
       "A monad is a monoid in the category of endofunctors.",
       {"A monad is a monoid in the category of endofunctors"}},
      {"",
       "I have created the report folder for you. Done.",
       {"Agent action: the report folder for you"}},
      {"",
       "I found that disk usage grew past ninety percent.",
       {"Finding: disk usage grew past ninety percent"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& fact : regex_turn_facts(c.user, c.reply)) texts.push_back(fact.text);
    EXPECT_EQ(texts, c.facts) << c.user << c.reply;
  }
  std::string many;
  for (int i = 0; i < 5; ++i)
    many += "The item" + std::to_string(i) + " is a fine long description here. ";
  EXPECT_LE(regex_turn_facts("", many).size(), 6u);
}

// The turn's facts are the tagger's of the extractor input, else the heuristics' (which ask the
// tagger again, of the texts as given, before the regular expressions): texts the extractor
// input carries unchanged are not tagged twice, and the answer is the same either way.
TEST(TurnFactExtraction, FactsAreTheTaggersElseTheHeuristics) {
  const auto env = test_env({});
  struct Case {
    std::string user, reply;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"my name is Ada", "Nice to meet you.", {}},
      {"", "A monad is a monoid in the category of endofunctors.", {"file_read"}},
      {"I prefer tea over coffee. Thanks", "", {}},
      // Texts the input gives back otherwise: padded, tools with spaces, an empty reply, a user
      // text holding the separator itself.
      {"  my name is Ada  \n", "\n  I have created the report folder for you. Done.", {}},
      {"my name is Ada", "ok", {" file_read ", "", "web_search"}},
      {"my name is Ada", "   ", {}},
      {"my name is Ada" + std::string(kExtractorSeparator) + "I use rust daily",
       "I found that disk usage grew past ninety percent.",
       {}},
      // Texts the tagger finds topics and preferences in.
      {"Please keep answers short and give examples about python code",
       "Sure, here is a short python example.",
       {"code_exec"}},
  };
  const auto texts = [](const std::vector<TurnFact>& facts) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& fact : facts) out.emplace_back(fact.text, fact.confidence);
    return out;
  };
  for (const auto& c : cases) {
    auto expected = tag_extractor_input_text(build_extractor_input_text(c.user, c.reply, c.tools));
    if (expected.empty()) expected = heuristic_turn_facts(c.user, c.reply, c.tools);
    const auto got = extract_turn_facts(c.user, c.reply, c.tools, c.tools, "a1", env);
    EXPECT_EQ(texts(got.facts), texts(expected)) << c.user << " | " << c.reply;
  }
}

TEST(TurnFactExtraction, PatternCandidatesNameCyclesAndKnownCombinations) {
  const auto env_on = test_env({});
  const auto env_off = test_env({{"VESK_EXTRACTOR_ENABLED", " OFF "}});
  struct Case {
    std::vector<std::string> tools;
    bool extractor_on;
    std::optional<std::string> name;
    float fitness;
  };
  const std::vector<Case> cases = {
      {{"file_read", "file_write", "file_read", "file_write"},
       true,
       "repeated_2_tool_cycle",
       0.78f},
      {{"file_read", "file_write", "file_read", "file_write"}, false, std::nullopt, 0.0f},
      {{"web_search", "agent_send"}, true, "agent_delegation", 0.9f},
      {{"file_read", "code_exec", "file_write"}, true, "data_pipeline", 0.85f},
      {{"web_fetch"}, true, "web_research", 0.75f},
      {{"a", "b", "a"}, true, std::nullopt, 0.0f},
      {{}, true, std::nullopt, 0.0f},
  };
  for (const auto& c : cases) {
    const auto out =
        extract_turn_facts("", "", {}, c.tools, "a1", c.extractor_on ? env_on : env_off);
    ASSERT_EQ(out.pattern.has_value(), c.name.has_value()) << c.tools.size();
    if (c.name) {
      EXPECT_EQ(out.pattern->name, *c.name);
      EXPECT_FLOAT_EQ(out.pattern->confidence, c.fitness);
      EXPECT_EQ(out.pattern->tool_sequence, c.tools);
    }
  }
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AgentGraphMemoryWriter::open(
        home_.path(), "agent-1",
        [this](std::string, std::string kind,
               std::optional<GraphMemoryWriteProvenance> provenance) {
          notices_.emplace_back(std::move(kind), provenance.value_or(GraphMemoryWriteProvenance{}));
        },
        test_env({}));
    ASSERT_TRUE(opened) << opened.error().text();
    writer_ = *opened;
    writer_->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", std::nullopt, std::nullopt);
  }
  test_support::TestDir home_;
  std::shared_ptr<AgentGraphMemoryWriter> writer_;
  std::vector<std::pair<std::string, GraphMemoryWriteProvenance>> notices_;
};

TEST_F(WriterTest, APatternIsPromotedOnceItsObservationsAndFitnessSuffice) {
  struct Step {
    float fitness;
    std::uint32_t count;
    bool eligible, just_promoted;
  };
  // Three observations at 1.0 promote on the third; later ones never promote again.
  for (const auto& step : std::vector<Step>{{1.0f, 1, false, false},
                                            {1.0f, 2, false, false},
                                            {1.0f, 3, true, true},
                                            {0.0f, 4, true, false}}) {
    auto outcome = writer_->record_pattern_with_outcome("triage", {"file_read", " shell_exec "},
                                                        step.fitness, std::nullopt, std::nullopt);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->pattern_observation_count, step.count);
    EXPECT_EQ(outcome->prompt_eligible, step.eligible);
    EXPECT_EQ(outcome->just_promoted, step.just_promoted);
  }
  // The same sequence up to surrounding blanks is one pattern; its fitness fell to 0.7.
  auto again = writer_->record_pattern_with_outcome("", {" file_read", "shell_exec"}, 1.0f,
                                                    std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pattern_observation_count, 5u);
  EXPECT_EQ(again->pattern_name, "triage");
  EXPECT_EQ(again->tool_sequence, (std::vector<std::string>{"file_read", " shell_exec "}));
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().second.summary, "Pattern “triage”:  file_read → shell_exec");
}

// A plan step's episode is the step alone: its tools and trace as given, no link to the
// episode before it, nothing announced; the agent's earlier turn episode stays unlinked too.
TEST_F(WriterTest, APlanStepEpisodeIsWrittenAsGivenLinkedToNothingAndAnnouncedToNobody) {
  ASSERT_TRUE(writer_->record_episode({.tools_used = {"file_read"}}));
  notices_.clear();
  const nlohmann::json trace = {{"kind", "planner_step_completed"}, {"output", nullptr}};
  auto id = writer_->record_planner_step_episode({"file_list", "plan:p"}, trace);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(notices_.empty());
  auto node = writer_->with_store(
      [&](vm::GraphMemoryStore& store) { return store.read_node(*base::parse_uuid(*id)); });
  ASSERT_TRUE(node && *node && **node);
  const auto& stored = ***node;
  EXPECT_EQ(stored.agent_id, "agent-1");
  EXPECT_EQ(stored.project_id, std::nullopt);
  EXPECT_TRUE(stored.edges.empty());
  const auto& episode = std::get<vm::EpisodicNode>(stored.node_type);
  EXPECT_EQ(episode.tool_calls, (std::vector<std::string>{"file_list", "plan:p"}));
  EXPECT_EQ(episode.follows_episode_id, std::nullopt);
  ASSERT_TRUE(episode.trace_event);
  EXPECT_EQ(document::to_json(*episode.trace_event), trace);
}

TEST_F(WriterTest, FailuresAreRedactedCutAndRecalledByTheWordsOfALaterMessage) {
  writer_->record_failure("block", "shell_exec",
                          "Bearer abcdefghijkl refused: " + std::string(9'000, 'x'));
  writer_->record_tool_error("web_fetch",
                             "disk full while writing cache " + std::string(9'000, 'y'));
  // Byte 8000 falls inside a two-byte letter: the message ends before it.
  writer_->record_graph_validation_failure("graph validation failed: Bearer abcdefghijkl " +
                                           std::string(7'956, 'z') + "\xC3\xA9 tail");
  auto failures = writer_->with_store(
      [](vm::GraphMemoryStore& store) { return store.query_nodes_by_type("failure"); });
  ASSERT_TRUE(failures && *failures);
  ASSERT_EQ((**failures).size(), 3u);
  for (const auto& node : **failures) {
    const auto& failure = std::get<vm::FailureNode>(node.node_type);
    EXPECT_EQ(failure.session_id, "5f0c2c1e-0000-4000-8000-000000000001");
    if (failure.source == "loop_guard:block") {
      EXPECT_TRUE(failure.message.starts_with("Bearer <redacted> refused"));
      EXPECT_GT(failure.message.size(), 8'000u);  // kept whole
    } else if (failure.source == "vesk_runtime:graph_validation") {
      EXPECT_TRUE(failure.message.starts_with("graph validation failed: Bearer <redacted> zzz"));
      EXPECT_EQ(failure.message.size(), 7'999u);
      EXPECT_EQ(failure.tool_name, std::nullopt);
    } else {
      EXPECT_EQ(failure.source, "tool_runner:error");
      EXPECT_EQ(failure.message.size(), 8'000u);
    }
  }
  const auto& graph = std::find_if(notices_.begin(), notices_.end(), [](const auto& n) {
    return n.second.reason == "vesk_runtime:graph_validation";
  });
  ASSERT_NE(graph, notices_.end());
  EXPECT_EQ(graph->first, "failure");
  EXPECT_EQ(graph->second.node_kind, "failure");
  EXPECT_EQ(graph->second.tool_name, std::nullopt);
  EXPECT_EQ(graph->second.summary,
            "graph validation failed: Bearer <redacted> " + std::string(157, 'z'));
  const auto& loop = std::find_if(notices_.begin(), notices_.end(), [](const auto& n) {
    return n.second.reason == "loop_guard_block";
  });
  ASSERT_NE(loop, notices_.end());
  EXPECT_TRUE(loop->second.summary->starts_with("Loop guard block: Bearer <redacted>"));

  auto block = writer_->recall(default_graph_memory_controls(), "disk full?", true);
  ASSERT_EQ(block.failure_recall.size(), 1u);
  EXPECT_TRUE(
      block.failure_recall[0].starts_with("source=tool_runner:error tool=web_fetch msg=disk full"));
  EXPECT_EQ(text::utf8_length(block.failure_recall[0]),
            std::string("source=tool_runner:error tool=web_fetch msg=").size() + 160);
  // Failure learning off for the turn: no recall.
  EXPECT_TRUE(
      writer_->recall(default_graph_memory_controls(), "disk full", false).failure_recall.empty());
}

// Recall looks for failure nodes in its own read transaction and searches only a graph that
// may hold one: after every change below, made through the writer or another connection
// between two recalls, the recalled failure lines are those of a search on a fresh connection.
TEST_F(WriterTest, RecalledFailuresFollowEveryChangeOfTheGraphsFailures) {
  const auto path = vm::graph_database_path(home_.path(), "agent-1");
  auto other_writes = [&](const std::function<void(vm::GraphMemoryStore&)>& write) {
    auto other = vm::open_graph_memory_store(path);
    ASSERT_TRUE(other) << other.error().text();
    write(*other);
  };
  auto failure = [](std::string message) {
    vm::VeskMemoryNode node;
    node.id = base::new_uuid_v4();
    node.agent_id = "agent-1";
    node.memory_category = vm::MemoryCategory::Failure;
    node.node_type = vm::FailureNode{.recorded_at = base::now_unix_seconds(),
                                     .source = "tool_runner:error",
                                     .tool_name = "web_fetch",
                                     .message = std::move(message)};
    return node;
  };
  auto raw = [&](const std::string& sql) {
    other_writes([&](vm::GraphMemoryStore& store) { ASSERT_TRUE(store.database().exec(sql)); });
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"no failure yet", [] {}},
      {"a failure written by the writer",
       [&] { writer_->record_tool_error("web_fetch", "disk full while writing cache"); }},
      {"a failure written by another connection",
       [&] {
         other_writes([&](vm::GraphMemoryStore& store) {
           ASSERT_TRUE(store.write_new_node(failure("disk full again")));
         });
       }},
      {"every failure deleted by another connection",
       [&] { raw("DELETE FROM vesk_graph_nodes WHERE node_type = 'failure'"); }},
      {"a failure of other words",
       [&] {
         other_writes([&](vm::GraphMemoryStore& store) {
           ASSERT_TRUE(store.write_new_node(failure("network unreachable")));
         });
       }},
      {"a matching failure written after it",
       [&] {
         other_writes([&](vm::GraphMemoryStore& store) {
           ASSERT_TRUE(store.write_new_node(failure("disk full on the third try")));
         });
       }},
  };
  for (const auto& step : steps) {
    step.change();
    std::vector<std::string> expected;
    other_writes([&](vm::GraphMemoryStore& store) {
      const auto query = build_failure_fts_query("disk full?");
      ASSERT_TRUE(query);
      auto found = vm::search_failures_fts(store, "agent-1", *query, 16);
      ASSERT_TRUE(found) << found.error().text();
      for (const auto& node : *found) {
        const auto& f = std::get<vm::FailureNode>(node.node_type);
        expected.push_back("source=" + f.source + " tool=" + f.tool_name.value_or("_") +
                           " msg=" + f.message);
      }
    });
    for (int turn = 0; turn < 2; ++turn) {
      const auto block = writer_->recall(default_graph_memory_controls(), "disk full?", true);
      EXPECT_EQ(block.failure_recall, expected) << step.name << ", turn " << turn;
      // Failure learning off, or no words to search by: no failure recall at all.
      EXPECT_TRUE(writer_->recall(default_graph_memory_controls(), "disk full", false)
                      .failure_recall.empty())
          << step.name;
      EXPECT_TRUE(
          writer_->recall(default_graph_memory_controls(), "  ", true).failure_recall.empty())
          << step.name;
    }
  }
}

// Recall reads the persona nodes in its read transaction for the turn's persona line: after
// every change below, made between turns or between a turn's recall and its line, through the
// writer or another connection, the line is the one a writer that did not recall reads.
TEST_F(WriterTest, ThePersonaLineAfterARecallIsTheOneAReadGives) {
  const auto path = vm::graph_database_path(home_.path(), "agent-1");
  auto plain_read = [&] {
    auto fresh = AgentGraphMemoryWriter::open(home_.path(), "agent-1");
    EXPECT_TRUE(fresh) << fresh.error().text();
    return fresh ? (*fresh)->persona_traits_line() : std::nullopt;
  };
  std::map<std::string, vm::Uuid> ids;
  auto trait = [&](const std::string& name, float strength) {
    vm::VeskMemoryNode node;
    auto [at, added] = ids.try_emplace(name, base::new_uuid_v4());
    node.id = at->second;
    node.agent_id = "agent-1";
    node.memory_category = vm::MemoryCategory::Persona;
    vm::PersonaNode persona;
    persona.trait_name = name;
    persona.strength = strength;
    node.node_type = persona;
    return node;
  };
  auto by_writer = [&](const std::string& name, float strength) {
    auto written = writer_->with_store(
        [&](vm::GraphMemoryStore& store) { return store.write_node(trait(name, strength)); });
    ASSERT_TRUE(written && *written);
  };
  auto by_other = [&](const std::string& name, float strength) {
    auto other = vm::open_graph_memory_store(path);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->write_node(trait(name, strength)));
  };
  auto on_store = [&](const std::string& sql) {
    auto done = writer_->with_store(
        [&](vm::GraphMemoryStore& store) { return store.database().exec(sql).has_value(); });
    ASSERT_TRUE(done && *done) << sql;
  };
  struct Step {
    std::string name;
    std::function<void()> before_recall;
    std::function<void()> before_line;
  };
  const auto nothing = [] {};
  const std::vector<Step> steps = {
      {"no persona node", nothing, nothing},
      {"a trait written by the writer", [&] { by_writer("terse", 0.8f); }, nothing},
      {"a trait written by another connection", [&] { by_other("curious", 0.5f); }, nothing},
      {"a trait lowered below the floor by another connection", [&] { by_other("terse", 0.05f); },
       nothing},
      {"a trait written by the writer between recall and line", nothing,
       [&] { by_writer("patient", 0.3f); }},
      {"a trait written by another connection before the recall, one by the writer after",
       [&] { by_other("curious", 0.9f); }, [&] { by_writer("patient", 0.4f); }},
      {"a write rolled back between recall and line", nothing,
       [&] {
         on_store("BEGIN");
         by_writer("fleeting", 0.7f);
         on_store("ROLLBACK");
       }},
      {"a recall inside an open transaction whose trait is rolled back before the line",
       [&] {
         on_store("BEGIN");
         by_writer("uncommitted", 0.6f);
       },
       [&] { on_store("ROLLBACK"); }},
      // Turns' writes held in an open transaction: the recall reads in it.
      {"a recall inside an open transaction that stays open to the line",
       [&] {
         on_store("BEGIN");
         by_writer("held", 0.6f);
       },
       nothing},
      {"that transaction committed before the next recall", [&] { on_store("COMMIT"); }, nothing},
      {"a recall inside an open transaction committed before the line, then another "
       "connection's write",
       [&] {
         on_store("BEGIN");
         by_writer("held", 0.2f);
       },
       [&] {
         on_store("COMMIT");
         by_other("bold", 0.7f);
       }},
  };
  for (const auto& step : steps) {
    step.before_recall();
    // Recalled for what it leaves for the line; the block is looked at elsewhere.
    (void)writer_->recall(default_graph_memory_controls(), "hello", true);
    step.before_line();
    const auto line = writer_->persona_traits_line();
    EXPECT_EQ(line, plain_read()) << step.name;
    // A second line without a recall before it reads again.
    EXPECT_EQ(writer_->persona_traits_line(), line) << step.name;
  }
  // Both traits stand at the end (their order follows their time, a tie within a second).
  const auto last = writer_->persona_traits_line();
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("patient (strength=0.40)"), std::string::npos) << *last;
  EXPECT_NE(last->find("curious (strength=0.90)"), std::string::npos) << *last;
  EXPECT_EQ(last->find("terse"), std::string::npos) << *last;
}

// What a recall leaves besides its block: the selection list the status route shows is the
// latest recall's, and its debug line (with the persona line's) reaches a capture with its
// fields, while no capture or debug filter asks for them.
TEST_F(WriterTest, TheLatestSelectionAndTheDebugLinesFollowEachRecall) {
  for (int round = 0; round < 3; ++round) {
    writer_->record_hint_fact("fact number " + std::to_string(round), 0.9f, {"round"});
    const auto block = writer_->recall(default_graph_memory_controls(), "hello", true);
    EXPECT_FALSE(block.selection_debug.empty()) << round;
    EXPECT_EQ(latest_selection_debug(), selection_objects(block)) << round;
  }
  auto persona = writer_->with_store([&](vm::GraphMemoryStore& store) {
    vm::VeskMemoryNode node;
    node.id = base::new_uuid_v4();
    node.agent_id = "agent-1";
    node.memory_category = vm::MemoryCategory::Persona;
    node.node_type = vm::PersonaNode{.trait_name = "terse", .strength = 0.8f};
    return store.write_node(node);
  });
  ASSERT_TRUE(persona && *persona);
  base::LogCapture logs;
  const auto block = writer_->recall(default_graph_memory_controls(), "hello", true);
  EXPECT_TRUE(writer_->persona_traits_line());
  bool assembled = false;
  for (const auto& record : logs.records()) {
    if (record.message != "memory prompt context assembled") continue;
    assembled = true;
    EXPECT_EQ(record.level, base::LogLevel::debug);
    ASSERT_EQ(record.fields.size(), 11u);
    EXPECT_EQ(record.fields[1].key, "semantic");
    EXPECT_EQ(record.fields[1].value,
              base::LogValue(static_cast<std::uint64_t>(block.known_facts.size())));
  }
  EXPECT_TRUE(assembled);
  EXPECT_TRUE(logs.contains(base::LogLevel::debug,
                            "VESK persona hook: injected 1 trait(s) into system prompt"));
}

// The selection list of a recall that fills every section it keeps records for: one object per
// line shown, section by section in the block's order, each with the fields its section gave
// it (a fact's taken from its node as the recall read it).
TEST_F(WriterTest, TheSelectionListNamesEveryLineShownWithItsSectionsFields) {
  const auto source = base::new_uuid_v4();
  writer_->record_fact_with("Paris is the capital", 0.9f, source, {}, std::nullopt);
  EXPECT_TRUE(writer_->record_pattern_with_outcome("triage", {"file_read", "shell_exec"}, 0.8f,
                                                   std::nullopt, std::nullopt));
  writer_->record_tool_error("web_fetch", "disk full while writing \"cache\" é");
  const auto written = writer_->with_store([&](vm::GraphMemoryStore& store) {
    vm::VeskMemoryNode conflict;
    conflict.id = base::new_uuid_v4();
    conflict.agent_id = "agent-1";
    conflict.memory_category = vm::MemoryCategory::Semantic;
    conflict.node_type = vm::SemanticNode{.fact = "The sea is green",
                                          .confidence = 0.95f,
                                          .source_episode_id = "ep-1",
                                          .contradiction_ids = {"c-one", "c-two"},
                                          .reference_count = 7,
                                          .recurrence_count = 3};
    vm::VeskMemoryNode episode;
    episode.id = base::new_uuid_v4();
    episode.agent_id = "agent-1";
    episode.memory_category = vm::MemoryCategory::Episodic;
    episode.node_type = vm::EpisodicNode{.turn_id = base::new_uuid_v4(),
                                         .timestamp = base::now_unix_seconds(),
                                         .tools_invoked = {"file_read"},
                                         .conversation_id = "conv-1"};
    auto first = store.write_node(conflict);
    auto second = store.write_node(episode);
    return first.has_value() && second.has_value();
  });
  ASSERT_TRUE(written && *written);
  const std::string message = "disk full?";
  const auto block = writer_->recall(default_graph_memory_controls(), message, true);
  const auto shown = latest_selection_debug();
  EXPECT_EQ(shown, selection_objects(block));
  const std::pair<const char*, const std::vector<std::string>*> sections[] = {
      {"RecentAttempts", &block.recent_attempts},
      {"KnownFacts", &block.known_facts},
      {"KnownConflicts", &block.known_conflicts},
      {"SuggestedPatternCandidates", &block.pattern_candidates},
      {"FailureRecall", &block.failure_recall},
  };
  std::size_t at = 0;
  for (const auto& [name, lines] : sections) {
    ASSERT_FALSE(lines->empty()) << name;
    for (const auto& line : *lines) {
      ASSERT_LT(at, shown.size()) << name;
      const auto& object = shown[at++];
      EXPECT_EQ(object["block"], name) << object.dump();
      const std::string section = name;
      if (section == "KnownFacts" || section == "KnownConflicts") {
        const auto fact = object["fact"].get<std::string>();
        EXPECT_TRUE(line.find(section == "KnownFacts" ? fact : fact.substr(0, 10)) !=
                    std::string::npos)
            << line << " / " << object.dump();
        continue;
      }
      EXPECT_EQ(object["selected_line"], line) << object.dump();
    }
  }
  EXPECT_EQ(at, shown.size());
  for (const auto& object : shown) {
    const auto block_name = object["block"].get<std::string>();
    if (block_name == "RecentAttempts") {
      EXPECT_EQ(object.size(), 4u) << object.dump();
      EXPECT_TRUE(object["score"].is_number_float() && object["timestamp"].is_number_integer());
    } else if (block_name == "KnownFacts" && object["fact"] == "The sea is green") {
      EXPECT_EQ(object.dump(), nlohmann::json({{"block", "KnownFacts"},
                                               {"score", object["score"]},
                                               {"fact", "The sea is green"},
                                               {"confidence", static_cast<double>(0.95f)},
                                               {"recurrence_count", 3u},
                                               {"reference_count", 7u},
                                               {"source_episode_id", "ep-1"}})
                                   .dump());
    } else if (block_name == "KnownConflicts") {
      EXPECT_EQ(object.dump(), nlohmann::json({{"block", "KnownConflicts"},
                                               {"fact", "The sea is green"},
                                               {"confidence", static_cast<double>(0.95f)},
                                               {"contradiction_ids", {"c-one", "c-two"}}})
                                   .dump());
    } else if (block_name == "FailureRecall") {
      EXPECT_EQ(object["fts_query"], *build_failure_fts_query(message));
      EXPECT_EQ(object.size(), 3u);
    }
  }
}

TEST_F(WriterTest, TheMemoryBlockRanksFactsWithinBudgetAndWritesTheirReferencesBack) {
  const auto source = base::new_uuid_v4();
  writer_->record_fact_with("Paris is the capital", 0.9f, source, {}, std::nullopt);
  writer_->record_fact_with("The moon is cheese", 0.2f, source, {}, std::nullopt);
  auto policy = default_graph_memory_controls();
  auto block = writer_->recall(policy, "", true);
  ASSERT_EQ(block.known_facts.size(), 1u);  // the weak fact is left out and counted
  EXPECT_EQ(block.skipped_low_quality, 1u);
  EXPECT_EQ(block.known_facts[0], "Paris is the capital [conf=0.90 recur=0 refs=0 src=" +
                                      base::to_string(source).substr(0, 8) + "]");
  block = writer_->recall(policy, "", true);
  ASSERT_EQ(block.known_facts.size(), 1u);
  EXPECT_NE(block.known_facts[0].find("refs=1"), std::string::npos) << block.known_facts[0];
  // A fact that differs only in case and surrounding blanks is shown once.
  writer_->record_fact_with("  paris IS the capital", 0.9f, source, {}, std::nullopt);
  EXPECT_EQ(writer_->recall(policy, "", true).known_facts.size(), 1u);
  policy.include_provenance = false;
  policy.max_semantic_chars = 5;
  block = writer_->recall(policy, "", true);
  EXPECT_TRUE(block.known_facts.empty());
  EXPECT_EQ(block.truncation_hits, 1u);
  EXPECT_EQ(render_memory_sections(block), "");
  policy.max_semantic_chars = 800;
  block = writer_->recall(policy, "", true);
  ASSERT_EQ(block.known_facts.size(), 1u);
  EXPECT_EQ(render_memory_sections(block), "\n## KnownFacts\n- " + block.known_facts[0] + "\n");
  // Past the first fact as well: each of two facts is shown once, whichever comes first.
  writer_->record_fact_with("Rome is old", 0.9f, source, {}, std::nullopt);
  writer_->record_fact_with(" ROME is old", 0.9f, source, {}, std::nullopt);
  block = writer_->recall(policy, "", true);
  ASSERT_EQ(block.known_facts.size(), 2u);
  EXPECT_NE(block.known_facts[0], block.known_facts[1]);
}

// Of more facts than the block shows, the best-ranked are shown best first, each cut to its
// line's length with its provenance.
TEST_F(WriterTest, TheMemoryBlockShowsTheBestRankedOfManyFactsInOrder) {
  const auto source = base::new_uuid_v4();
  const std::string long_fact = "The archive holds " + std::string(300, 'x');
  struct Fact {
    std::string text;
    float confidence;
  };
  for (const auto& [text, confidence] :
       {Fact{"Weakest kept", 0.55f}, Fact{"Second best", 0.8f}, Fact{long_fact, 0.95f},
        Fact{"Third best", 0.7f}, Fact{"Fourth best", 0.65f}, Fact{"Middling", 0.6f}}) {
    writer_->record_fact_with(text, confidence, source, {}, std::nullopt);
  }
  auto policy = default_graph_memory_controls();
  policy.max_semantic_lines = 4;
  policy.max_semantic_chars = 4000;
  const auto block = writer_->recall(policy, "", true);
  const auto src = " src=" + base::to_string(source).substr(0, 8) + "]";
  ASSERT_EQ(block.known_facts.size(), 4u);
  EXPECT_EQ(block.known_facts[0],
            truncate_with_ellipsis(long_fact + " [conf=0.95 recur=0 refs=0" + src, 220));
  EXPECT_EQ(block.known_facts[1], "Second best [conf=0.80 recur=0 refs=0" + src);
  EXPECT_EQ(block.known_facts[2], "Third best [conf=0.70 recur=0 refs=0" + src);
  EXPECT_EQ(block.known_facts[3], "Fourth best [conf=0.65 recur=0 refs=0" + src);
}

// The facts a recall shows are counted once each, with their search rows following, by the
// turn's own writes after it, by the next recall, by the writer's end, or at once when the
// recall runs inside the turn's writes; a fact removed meanwhile stays removed.
TEST_F(WriterTest, EveryFactShownIsCountedOnceWithItsSearchRowFollowing) {
  const auto source = base::new_uuid_v4();
  const std::vector<std::string> words = {"harbour", "lantern", "orchard"};
  for (const auto& word : words) {
    writer_->record_fact_with("The " + word + " is well known here", 0.9f, source, {},
                              std::nullopt);
  }
  const auto facts = [&] {
    return *writer_->with_store(
        [](vm::GraphMemoryStore& store) { return *store.query_nodes_by_type("semantic"); });
  };
  const auto shown = [&] {
    EXPECT_EQ(writer_->recall(default_graph_memory_controls(), "", true).known_facts.size(),
              facts().size());
  };
  // The fact written after the first recall was shown once less than the others.
  const auto expect_counted = [&](std::uint32_t shown_count, const std::string& step) {
    for (const auto& node : facts()) {
      const auto& fact = std::get<vm::SemanticNode>(node.node_type);
      const auto count = shown_count - (fact.fact.starts_with("The meadow") ? 1 : 0);
      EXPECT_EQ(fact.reference_count, count) << step << " " << fact.fact;
      EXPECT_GT(fact.last_referenced_at, 0u) << step;
      const auto word = fact.fact.substr(4, fact.fact.find(' ', 4) - 4);
      auto found = writer_->with_store([&](vm::GraphMemoryStore& store) {
        return *vm::search_nodes_fts(store, "agent-1",
                                     word + " \"reference_count\":" + std::to_string(count),
                                     std::nullopt, 10);
      });
      ASSERT_TRUE(found);
      EXPECT_EQ(found->size(), 1u) << step << " " << word;
    }
    auto rows = writer_->with_store([](vm::GraphMemoryStore& store) {
      auto stmt = store.database().prepare("SELECT COUNT(*) FROM vesk_nodes_fts");
      EXPECT_TRUE(stmt->step());
      return stmt->column_int64(0);
    });
    EXPECT_EQ(*rows, static_cast<std::int64_t>(facts().size())) << step;
  };

  shown();
  writer_->write_together([&] {
    writer_->record_fact_with("The meadow is well known here", 0.9f, source, {}, std::nullopt);
  });
  // The fact written after the recall was not shown by it.
  for (const auto& node : facts()) {
    const auto& fact = std::get<vm::SemanticNode>(node.node_type);
    EXPECT_EQ(fact.reference_count, fact.fact.starts_with("The meadow") ? 0u : 1u) << fact.fact;
  }
  shown();
  shown();  // the next recall counts what the one before showed
  expect_counted(2, "after the next recall");
  // Inside the turn's writes the one owed before and this recall's are both counted.
  writer_->write_together([&] { shown(); });
  expect_counted(4, "after the recall inside the writes");
  shown();
  writer_.reset();  // the writer's end
  auto reopened = AgentGraphMemoryWriter::open(home_.path(), "agent-1", {}, test_env({}));
  ASSERT_TRUE(reopened);
  writer_ = *reopened;
  expect_counted(5, "after the writer's end");

  // A fact removed between the recall and the count is not written back.
  shown();
  const auto removed = facts().front().id;
  ASSERT_TRUE(writer_->with_store([&](vm::GraphMemoryStore& store) {
    return store.database()
        .exec("DELETE FROM vesk_graph_nodes WHERE id = '" + base::to_string(removed) + "'")
        .has_value();
  }));
  writer_->write_together([] {});
  EXPECT_EQ(facts().size(), words.size());
  EXPECT_FALSE(
      *writer_->with_store([&](vm::GraphMemoryStore& store) { return *store.read_node(removed); }));
  expect_counted(6, "after a removal");
}

TEST_F(WriterTest, TheSessionGoalIsSetByAMissionIntentCountedAndShownWithMissions) {
  std::string prompt;
  writer_->missions_block("Scrape the leads and then enrich them", {}, prompt, true, true);
  EXPECT_EQ(
      prompt.find("\n\n## SessionGoal\n- Scrape the leads and then enrich them\nTrack progress"),
      0u)
      << prompt;
  // The mission tools are served: a goal of several steps is offered the promotion to a
  // mission, and an agent without missions is shown how to start one.
  EXPECT_NE(prompt.find("(`vesk_mission_plan` \u2192 `vesk_mission_validate` \u2192 `POST "
                        "/api/missions`)"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find(kMissionPromotionBlock), std::string::npos) << prompt;
  writer_->count_goal_tool_calls(3);
  writer_->finalize_goal_turn("Scrape the leads and then enrich them", 3);
  auto progress = writer_->with_store(
      [&](vm::GraphMemoryStore& store) { return vm::session_goal_for_agent(store, "agent-1"); });
  ASSERT_TRUE(progress && *progress && **progress);
  EXPECT_EQ((**progress)->tool_calls_total, 3u);
  EXPECT_EQ((**progress)->assistant_turns, 1u);
  EXPECT_EQ((**progress)->progress_pct, 28);
  // With writes refused nothing changes, yet the goal is shown; without missions no blocks.
  prompt.clear();
  writer_->missions_block("Build the billing service and the invoices, then ship it", {}, prompt,
                          false, false);
  EXPECT_NE(prompt.find("- Scrape the leads and then enrich them"), std::string::npos);
  EXPECT_EQ(prompt.find("MissionPromotion"), std::string::npos);
}

// The goal a block shows is the goal stored once the block's own writes are done: one it set,
// touched or left alone, or one another connection wrote before the turn; alone, and after the
// turn's recall read the goal in its snapshot (then also after a recall inside a transaction
// whose goal was rolled back before the block).
TEST_F(WriterTest, TheSessionGoalShownIsTheOneStoredAfterTheBlocksWrites) {
  const SessionToolUse tools_used{.last_turn_used_tools = true};
  const struct {
    const char* message;
    SessionToolUse use;
    bool writes;
    const char* elsewhere;  // a goal written through another connection first
  } turns[] = {
      {"thanks", {}, true, nullptr},
      {"Scrape the leads and then enrich them", {}, true, nullptr},
      {"thanks", {}, true, nullptr},
      {"thanks", tools_used, true, nullptr},
      {"ok", {}, true, "Ship the invoices and then mail them"},
      {"Build the billing service and the invoices, then ship it", {}, true, nullptr},
      {"Build the billing service and the invoices, then ship it", tools_used, true, nullptr},
      {"thanks", {}, false, "Tidy the garden and then water it"},
      {"thanks", tools_used, false, nullptr},
  };
  auto shows_the_stored_goal = [&](const std::string& prompt) {
    auto stored = writer_->with_store(
        [&](vm::GraphMemoryStore& store) { return vm::read_session_goal_node(store, "agent-1"); });
    ASSERT_TRUE(stored && *stored);
    if (**stored) {
      EXPECT_EQ(prompt.find("\n\n## SessionGoal\n- " + ***stored + "\n"), 0u) << prompt;
    } else {
      EXPECT_EQ(prompt.find("## SessionGoal"), std::string::npos) << prompt;
    }
  };
  for (const bool recall_first : {false, true}) {
    for (const auto& turn : turns) {
      SCOPED_TRACE(std::string(turn.message) + (recall_first ? ", after a recall" : ""));
      if (turn.elsewhere) {
        auto other = vm::open_graph_memory_store(vm::graph_database_path(home_.path(), "agent-1"));
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE(vm::refresh_session_goal(*other, "agent-1", turn.elsewhere));
      }
      // Recalled for what it leaves behind; the block is not looked at here.
      if (recall_first) (void)writer_->recall(default_graph_memory_controls(), turn.message, true);
      std::string prompt;
      writer_->missions_block(turn.message, turn.use, prompt, false, turn.writes);
      shows_the_stored_goal(prompt);
    }
  }
  auto on_store = [&](const std::string& sql) {
    auto done = writer_->with_store(
        [&](vm::GraphMemoryStore& store) { return store.database().exec(sql).has_value(); });
    ASSERT_TRUE(done && *done) << sql;
  };
  for (const bool writes : {false, true}) {
    on_store("BEGIN");
    auto set = writer_->with_store([&](vm::GraphMemoryStore& store) {
      return vm::refresh_session_goal(store, "agent-1", "Never kept and then forgotten")
          .has_value();
    });
    ASSERT_TRUE(set && *set);
    // Recalled for what it leaves behind; the block is not looked at here.
    (void)writer_->recall(default_graph_memory_controls(), "thanks", true);
    on_store("ROLLBACK");
    std::string prompt;
    writer_->missions_block("thanks", {}, prompt, false, writes);
    EXPECT_EQ(prompt.find("Never kept"), std::string::npos) << prompt;
    shows_the_stored_goal(prompt);
    // A goal the writer sets between the recall and the block is the one shown.
    (void)writer_->recall(default_graph_memory_controls(), "thanks", true);
    auto reset = writer_->with_store([&](vm::GraphMemoryStore& store) {
      return vm::refresh_session_goal(store, "agent-1", "Set after the recall then shown")
          .has_value();
    });
    ASSERT_TRUE(reset && *reset);
    prompt.clear();
    writer_->missions_block("thanks", {}, prompt, false, writes);
    EXPECT_NE(prompt.find("Set after the recall"), std::string::npos) << prompt;
    shows_the_stored_goal(prompt);
    // A recall inside an open transaction committed before the block, another connection's
    // goal written after the commit: that goal is the one shown.
    on_store("BEGIN");
    auto held = writer_->with_store([&](vm::GraphMemoryStore& store) {
      return vm::refresh_session_goal(store, "agent-1", "Held and then committed").has_value();
    });
    ASSERT_TRUE(held && *held);
    // Recalled for what it leaves behind; the block is not looked at here.
    (void)writer_->recall(default_graph_memory_controls(), "thanks", true);
    on_store("COMMIT");
    {
      auto other = vm::open_graph_memory_store(vm::graph_database_path(home_.path(), "agent-1"));
      ASSERT_TRUE(other) << other.error().text();
      ASSERT_TRUE(vm::refresh_session_goal(*other, "agent-1", "Written elsewhere after it"));
    }
    prompt.clear();
    writer_->missions_block("thanks", {}, prompt, false, writes);
    EXPECT_NE(prompt.find("Written elsewhere after it"), std::string::npos) << prompt;
    shows_the_stored_goal(prompt);
  }
}

TEST(MissionIntent, PhraseTestsDecide) {
  const auto env = test_env({});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"My mission is to build a lead list", true},
      {"My goal is to learn Rome", false},
      {"what is the mission status? check it", false},
      {"Ask permission before you deploy", true},
      {"Watch mission impossible and read the review", false},
      {"what is the weather today?", false},
      {"How do we implement auth, payments and search", true},
      {"what do you think we should do next? read the plan", false},
      {"what do you think we should do next? read the roadmap", true},
      {"first check the logs then fix the bug", true},
      {"Fetch new leads from the file", true},
      {"fetch new leads", false},
      {"please update the documentation for the api and the guide too", false},
      {"please update the documentation for the api and the user guide too", true},
      {"Tasks for today, please handle them in order:\n1. fix the login page.\n2. check the logout "
       "flow",
       true},
      {"Tasks:\n1. fix login\n2. fix logout", false},
      {"thanks", false},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(detect_mission_intent(message, env), expected) << message;
  }
  EXPECT_FALSE(
      detect_mission_intent("My mission is to build a lead list",
                            test_env({{"VELMIR_DISABLE_MISSION_INTENT_DETECTION", " Yes "}})));
  for (const auto& [value, secs] : std::vector<std::pair<std::string, std::uint64_t>>{
           {" 60 ", 60},
           {"+60", 60},
           {"0", 0},
           {"-5", 900},
           {"60s", 900},
           {"", 900},
           {"18446744073709551616", 900},
           {"18446744073709551615", 18446744073709551615ull}}) {
    EXPECT_EQ(
        tool_capability_cooldown_secs(test_env({{"VELMIR_TOOL_CAPABILITY_COOLDOWN_SEC", value}})),
        secs)
        << value;
  }
}

// Each record shape makes the object (and the printed bytes) that its fields made as JSON at
// once: scores and confidences that are not finite are null, counts stay unsigned.
TEST(MemoryBlockHelpers, SelectionRecordsMakeTheObjectsTheirFieldsMadeAtOnce) {
  using Shape = SelectionRecord::Shape;
  const auto number = [](float value) -> nlohmann::json {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
  };
  const auto fact_node = [](float confidence, std::vector<std::string> contradictions) {
    auto node = std::make_shared<vm::VeskMemoryNode>();
    node->node_type = vm::SemanticNode{.fact = "Tea \"hot\" ☕\n",
                                       .confidence = confidence,
                                       .source_episode_id = "ep-9",
                                       .contradiction_ids = std::move(contradictions),
                                       .reference_count = 4'000'000'000u,
                                       .recurrence_count = 0};
    return std::shared_ptr<const vm::VeskMemoryNode>(std::move(node));
  };
  const auto fact_of = [](const std::shared_ptr<const vm::VeskMemoryNode>& node) {
    return std::get<vm::SemanticNode>(node->node_type);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    SelectionRecord record;
    nlohmann::json before;
  };
  std::vector<Case> cases;
  for (const auto* section :
       {"SuggestedPatternCandidates", "SuggestedProcedure", "TrajectoryRecap"}) {
    cases.push_back({section,
                     {.block = section, .selected_line = "a -> b [candidate obs=1 fitness=n/a]"},
                     {{"block", std::string(section)},
                      {"selected_line", "a -> b [candidate obs=1 fitness=n/a]"}}});
  }
  for (const float score : {0.3f, -0.1f, nan, inf}) {
    cases.push_back({"attempt",
                     {.shape = Shape::Attempt,
                      .block = "RecentAttempts",
                      .selected_line = "ep:1234abcd tools=_none_",
                      .score = score,
                      .timestamp = -5},
                     {{"block", "RecentAttempts"},
                      {"score", number(score)},
                      {"timestamp", std::int64_t{-5}},
                      {"selected_line", "ep:1234abcd tools=_none_"}}});
  }
  cases.push_back({"failure",
                   {.shape = Shape::Failure,
                    .block = "FailureRecall",
                    .selected_line = "source=s tool=_ msg=é",
                    .fts_query = "\"disk\" OR \"full\""},
                   {{"block", "FailureRecall"},
                    {"fts_query", "\"disk\" OR \"full\""},
                    {"selected_line", "source=s tool=_ msg=é"}}});
  for (const float confidence : {0.95f, nan, -inf}) {
    for (const float score : {0.5f, nan}) {
      const auto node = fact_node(confidence, {});
      const auto fact = fact_of(node);
      cases.push_back({"fact",
                       {.shape = Shape::Fact, .block = "KnownFacts", .score = score, .node = node},
                       {{"block", "KnownFacts"},
                        {"score", number(score)},
                        {"fact", fact.fact},
                        {"confidence", number(fact.confidence)},
                        {"recurrence_count", fact.recurrence_count},
                        {"reference_count", fact.reference_count},
                        {"source_episode_id", fact.source_episode_id}}});
    }
    for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"x", "y", "z"}}) {
      const auto node = fact_node(confidence, ids);
      const auto fact = fact_of(node);
      cases.push_back({"conflict",
                       {.shape = Shape::Conflict, .block = "KnownConflicts", .node = node},
                       {{"block", "KnownConflicts"},
                        {"fact", fact.fact},
                        {"confidence", number(fact.confidence)},
                        {"contradiction_ids", fact.contradiction_ids}}});
    }
  }
  for (const auto& c : cases) {
    const auto made = selection_record_json(c.record);
    EXPECT_EQ(made, c.before) << c.name << " " << c.before.dump();
    EXPECT_EQ(made.dump(), c.before.dump()) << c.name;
  }
}

TEST(MemoryBlockHelpers, BudgetsCountCharactersAndStopAtTheFirstLineThatPassesThem) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::uint64_t lines, chars;
    std::size_t taken;
    std::uint64_t hits;
  };
  for (const auto& c : std::vector<Case>{{{30, 40, 50}, 5, 100, 2, 1},
                                         {{30, 40, 50}, 2, 100, 2, 0},
                                         {{120}, 5, 100, 0, 1},
                                         {{40, 70, 10}, 3, 100, 1, 1},
                                         {{1, 1}, 0, 100, 0, 0}}) {
    std::vector<std::string> items;
    for (auto n : c.lengths) {
      std::string line;
      for (std::size_t i = 0; i < n; ++i) line += "é";  // two bytes, one character
      items.push_back(line);
    }
    std::vector<std::string> out;
    std::uint64_t hits = 0;
    take_section_lines(out, items, c.lines, c.chars, hits);
    EXPECT_EQ(out.size(), c.taken);
    EXPECT_EQ(hits, c.hits);
  }
  EXPECT_EQ(truncate_with_ellipsis("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(truncate_with_ellipsis("abcdefghij", 9), "abcdefgh…");
  EXPECT_EQ(truncate_with_ellipsis("abc", 0), "…");
  // Around both lengths of texts whose bytes outnumber their characters (or hold bytes that
  // are no UTF-8), the cut is the one the character count alone makes.
  for (const std::string line : {"ééé", "aé日\U0001F600", "ab\xff\xfe", "\xe6\x97"}) {
    for (std::size_t max = 0; max <= line.size() + 1; ++max) {
      std::string by_count = line;
      if (text::utf8_length(line) > max) {
        by_count = max == 0 ? "…" : std::string(text::utf8_prefix(line, max - 1)) + "…";
      }
      EXPECT_EQ(truncate_with_ellipsis(line, max), by_count) << line << " " << max;
      std::string in_place = line;
      truncate_in_place_with_ellipsis(in_place, max);
      EXPECT_EQ(in_place, by_count) << line << " " << max << " in place";
    }
  }
  EXPECT_EQ(build_failure_fts_query("Fix the deploy unit-test FAILED on CI, fix it please"),
            "deploy failed fix test unit");
  EXPECT_EQ(build_failure_fts_query("?? é ü"), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

TEST_F(WriterTest, LanguageServerGuidanceBecomesTaggedFactsOncePerChange) {
  const auto session = base::new_uuid_v4();
  auto facts = [&] {
    auto nodes = writer_->with_store(
        [](vm::GraphMemoryStore& store) { return store.query_nodes_by_type("semantic"); });
    std::vector<vm::SemanticNode> out;
    for (const auto& node : **nodes) out.push_back(std::get<vm::SemanticNode>(node.node_type));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.tags < b.tags; });
    return out;
  };
  const std::string capabilities = R"({"adapters":{}})";
  // Learning off: the session's state still takes the answer, so it is no change later.
  learn_from_mcp_hints(writer_.get(), true, session, "mcp_vesk_vesk_capabilities", capabilities);
  learn_from_mcp_hints(writer_.get(), false, session, "mcp_vesk_vesk_capabilities", capabilities);
  EXPECT_TRUE(facts().empty());
  const std::string changed = R"({"adapters":{"fs":{}}})";
  learn_from_mcp_hints(writer_.get(), false, session, "mcp_vesk_vesk_capabilities", changed);
  learn_from_mcp_hints(writer_.get(), false, session, "mcp_vesk_vesk_capabilities", changed);
  // Other prefixes, a name of 8 bytes and answers that are not JSON teach nothing.
  for (const auto& [tool, answer] : std::vector<std::pair<std::string, std::string>>{
           {"mcp_vesk", R"({"recommended_next_tools":["a"]})"},
           {"mcp_other_tool", R"({"recommended_next_tools":["a"]})"},
           {"mcp_vesk_vesk_run", "not json"}}) {
    learn_from_mcp_hints(writer_.get(), false, session, tool, answer);
  }
  auto learned = facts();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].fact, *render_vesk_capabilities_block(nlohmann::json::parse(changed)));
  EXPECT_FLOAT_EQ(learned[0].confidence, 0.95f);
  EXPECT_EQ(learned[0].tags,
            (std::vector<std::string>{"mcp:vesk:capabilities", "v:" + sha256_hex(changed)}));

  // One get-started answer with a changed list: the list first, then the wizard state.
  const std::string started =
      R"({"wizard_stage":"draft-stage","wizard_state":{"can_author_now":true},)"
      R"("recommended_next_tools":["mcp_vesk_vesk_validate"]})";
  learn_from_mcp_hints(writer_.get(), false, session, "mcp_vesk_vesk_get_started", started);
  learned = facts();
  ASSERT_EQ(learned.size(), 3u);
  const auto answer = nlohmann::json::parse(started);
  const auto list = *render_vesk_recommended_tools_block(answer);
  ASSERT_TRUE(render_vesk_wizard_block(answer));
  const auto wizard = *render_vesk_wizard_block(answer);
  EXPECT_EQ(learned[1].tags,
            (std::vector<std::string>{"mcp:vesk:recommended_next", "v:" + sha256_hex(list)}));
  EXPECT_FLOAT_EQ(learned[1].confidence, 0.9f);
  EXPECT_EQ(learned[2].tags,
            (std::vector<std::string>{"mcp:vesk:wizard_state", "v:" + sha256_hex(wizard)}));
  EXPECT_EQ(learned[2].fact, wizard);
}

TEST_F(WriterTest, LanguageServerToolErrorsNameTheirNamespace) {
  writer_->record_tool_error("mcp_vesk_vesk_capabilities", "adapter table unreadable");
  writer_->record_tool_error("web_fetch", "connection refused by host");
  auto failures = writer_->with_store(
      [](vm::GraphMemoryStore& store) { return store.query_nodes_by_type("failure"); });
  ASSERT_TRUE(failures && *failures);
  ASSERT_EQ((**failures).size(), 2u);
  for (const auto& node : **failures) {
    const auto& failure = std::get<vm::FailureNode>(node.node_type);
    if (failure.tool_name == "web_fetch") {
      EXPECT_FALSE(failure.source_namespace);
      EXPECT_FALSE(failure.source_tool);
    } else {
      EXPECT_EQ(failure.source_namespace, "vesk");
      EXPECT_EQ(failure.source_tool, "mcp_vesk_vesk_capabilities");
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

// Recall's recent attempts come from the newest hundred episodes, of which only those related
// to the first conversation named among them or to the newest one's tags are shown; with no
// conversation named in the window the hundred are not read, only the newest and those sharing
// its tags. Each graph gives the same episodes, section and selection records as reading the
// hundred.
TEST(RecentAttempts, WithoutReadingTheHundredTheSameEpisodesAreShown) {
  struct Episode {
    std::int64_t age = 0;  // seconds before now
    std::string conversation;
    std::vector<std::string> tags;
    std::string agent = "agent-1";
  };
  struct Case {
    const char* what;
    std::vector<Episode> episodes;
    std::size_t related;
  };
  const auto plain = [](std::int64_t from, std::int64_t count) {
    std::vector<Episode> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back({.age = from + i});
    return out;
  };
  const auto with = [](std::vector<Episode> a, const std::vector<Episode>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::int64_t outside = 2'592'000 + 1'000;
  const std::vector<Case> cases = {
      {"an empty graph", {}, 0},
      {"plain episodes only", plain(10, 5), 0},
      {"the newest tagged, older ones sharing a tag",
       with({{.age = 1, .tags = {"tool:shell", "x"}},
             {.age = 5, .tags = {"tool:shell"}},
             {.age = 6, .tags = {"x"}},
             {.age = 7, .tags = {"other"}}},
            plain(20, 3)),
       3},
      {"the newest tagged, no other sharing a tag",
       with({{.age = 1, .tags = {"lonely"}}}, plain(2, 4)), 1},
      {"the newest plain, older ones naming conversations",
       with({{.age = 1},
             {.age = 20, .conversation = "c-1"},
             {.age = 30, .conversation = "c-1"},
             {.age = 40, .conversation = "c-2"}},
            plain(50, 3)),
       2},
      {"a conversation named only outside the window",
       with(plain(1, 4),
            {{.age = outside, .conversation = "c-1"}, {.age = outside + 1, .conversation = "c-1"}}),
       0},
      {"a conversation named past the hundredth episode",
       with(plain(1, 110),
            {{.age = 200, .conversation = "c-1"}, {.age = 201, .conversation = "c-1"}}),
       0},
      {"ties in time",
       with({{.age = 5, .tags = {"t"}},
             {.age = 5, .tags = {"t"}},
             {.age = 5},
             {.age = 5, .tags = {"t"}},
             {.age = 5, .tags = {"t"}},
             {.age = 5, .tags = {"t"}}},
            plain(6, 3)),
       5},
      {"more episodes sharing a tag than are related, ties among them",
       with(std::vector<Episode>(20, {.age = 3, .tags = {"t"}}), plain(4, 2)), 16},
      {"episodes sharing a tag past the hundredth",
       with(with({{.age = 1, .tags = {"t"}}}, plain(2, 105)),
            {{.age = 300, .tags = {"t"}}, {.age = 301, .tags = {"t"}}}),
       1},
      {"another agent's newest episode tagged",
       with({{.age = 1, .tags = {"t"}, .agent = "agent-2"}, {.age = 2, .tags = {"t"}}},
            plain(3, 2)),
       1},
      {"text that is not ASCII",
       with({{.age = 1, .tags = {"outil:écrire", "工具"}},
             {.age = 2, .conversation = "会话-ü", .tags = {"工具"}},
             {.age = 3, .conversation = "会话-ü"}},
            plain(4, 2)),
       3},
      {"another agent's episode naming the conversation first",
       with({{.age = 1},
             {.age = 10, .conversation = "c-9", .agent = "agent-2"},
             {.age = 11, .conversation = "c-9"},
             {.age = 12, .conversation = "c-8"}},
            plain(13, 2)),
       1},
  };
  const auto policy = default_graph_memory_controls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TestDir home;
    auto writer = AgentGraphMemoryWriter::open(home.path(), "agent-1", {}, test_env({}));
    ASSERT_TRUE(writer) << writer.error().text();
    const auto now = base::now_unix_seconds();
    for (const auto& e : c.episodes) {
      vm::EpisodicNode episode;
      episode.turn_id = base::new_uuid_v4();
      episode.timestamp = now - e.age;
      episode.tool_calls = {"file_read"};
      episode.conversation_id = e.conversation;
      episode.tags = e.tags;
      vm::VeskMemoryNode node;
      node.id = base::new_uuid_v4();
      node.memory_category = vm::MemoryCategory::Episodic;
      node.agent_id = e.agent;
      node.node_type = std::move(episode);
      auto written = (*writer)->with_store(
          [&](vm::GraphMemoryStore& store) { return store.write_node(node); });
      ASSERT_TRUE(written && *written);
    }
    const auto read = [&](bool read_all) {
      auto episodes = (*writer)->with_store([&](vm::GraphMemoryStore& store) {
        return recent_attempt_episodes(store, "agent-1", now - policy.recall_window_secs, policy,
                                       read_all);
      });
      EXPECT_TRUE(episodes);
      return episodes.value_or(RecentAttemptEpisodes{});
    };
    const auto ids = [](const RecentAttemptEpisodes& episodes) {
      std::vector<base::Uuid> out;
      for (const auto& node : episodes.episodes) out.push_back(node->id);
      return out;
    };
    const auto all_read = read(true);
    const auto bounded_read = read(false);
    EXPECT_EQ(ids(bounded_read), ids(all_read));
    EXPECT_EQ(bounded_read.anchor_conversation, all_read.anchor_conversation);
    EXPECT_EQ(all_read.episodes.size(), c.related);
    MemoryPromptContext hundred;
    MemoryPromptContext bounded;
    recent_attempts_from(policy, now, all_read, hundred);
    recent_attempts_from(policy, now, bounded_read, bounded);
    EXPECT_EQ(hundred.recent_attempts.size(), std::min<std::size_t>(c.related, 4));
    EXPECT_EQ(bounded.recent_attempts, hundred.recent_attempts);
    EXPECT_EQ(selection_objects(bounded), selection_objects(hundred));
    EXPECT_EQ(bounded.truncation_hits, hundred.truncation_hits);
    ASSERT_EQ(bounded.injected_lines.size(), hundred.injected_lines.size());
    for (std::size_t i = 0; i < hundred.injected_lines.size(); ++i) {
      EXPECT_EQ(bounded.injected_lines[i].node_id, hundred.injected_lines[i].node_id);
      EXPECT_EQ(bounded.injected_lines[i].line, hundred.injected_lines[i].line);
    }
    // The turn's recall (its reads in one transaction) shows the same.
    EXPECT_EQ((*writer)->recall(policy, "", true).recent_attempts, hundred.recent_attempts);
  }
}

// The known facts taken from the agent's graph index are the ones ranked from the store's read
// of the newest facts, round after round of changes to the graph: more facts than are ranked
// (the cut inside one second), duplicates, weak facts, references, facts past the window, a
// row of the facts' kind that holds no fact, another agent's facts, rows rewritten and
// deleted, and a row whose time is no integer.
TEST(KnownFacts, TheIndexsNewestFactsRankAsTheStoresReadOfThemRoundAfterRound) {
  test_support::TestDir home;
  auto writer = AgentGraphMemoryWriter::open(home.path(), "agent-1", {}, test_env({}));
  ASSERT_TRUE(writer) << writer.error().text();
  const auto now = base::now_unix_seconds();
  const auto fact_node = [&](const std::string& text, float confidence, std::string agent) {
    vm::SemanticNode fact;
    fact.fact = text;
    fact.confidence = confidence;
    fact.source_turn_id = base::new_uuid_v4();
    return vm::VeskMemoryNode{.id = base::new_uuid_v4(),
                              .memory_category = vm::MemoryCategory::Semantic,
                              .agent_id = std::move(agent),
                              .node_type = std::move(fact)};
  };
  std::vector<base::Uuid> ids;
  const auto sql = [&](const std::string& statement) {
    auto done = (*writer)->with_store(
        [&](vm::GraphMemoryStore& store) { return store.database().exec(statement).has_value(); });
    ASSERT_TRUE(done && *done) << statement;
  };
  const auto row_of = [&](std::size_t i) { return "id = '" + base::to_string(ids.at(i)) + "'"; };
  struct Round {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Round> rounds = {
      {"more facts than are ranked, in a few seconds",
       [&] {
         sql("BEGIN");
         for (int i = 0; i < 530; ++i) {
           const std::string text =
               i % 7 == 0 ? " Fact " + std::to_string(i % 21) + " " : "fact " + std::to_string(i);
           auto node = fact_node(text, 0.5f + 0.01f * static_cast<float>(i % 40), "agent-1");
           std::get<vm::SemanticNode>(node.node_type).recurrence_count = i % 12;
           auto written = (*writer)->with_store(
               [&](vm::GraphMemoryStore& store) { return store.write_node(node).has_value(); });
           ASSERT_TRUE(written && *written);
           ids.push_back(node.id);
           sql("UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(now - 3 + i / 200) +
               " WHERE " + row_of(ids.size() - 1));
         }
         sql("COMMIT");
       }},
      {"facts referenced at other times, one past the window",
       [&] {
         for (std::size_t i = 520; i < 530; ++i) {
           auto node = fact_node("referenced " + std::to_string(i), 0.9f, "agent-1");
           auto& fact = std::get<vm::SemanticNode>(node.node_type);
           fact.reference_count = static_cast<std::uint32_t>(i % 25);
           fact.last_referenced_at = static_cast<std::uint64_t>(now - 600 * (i % 4));
           node.id = ids[i];
           auto written = (*writer)->with_store(
               [&](vm::GraphMemoryStore& store) { return store.write_node(node).has_value(); });
           ASSERT_TRUE(written && *written);
         }
         sql("UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(now - 40'000'000) +
             " WHERE " + row_of(529));
       }},
      {"another agent's facts and a row of the kind that holds no fact",
       [&] {
         for (int i = 0; i < 3; ++i) {
           auto node = fact_node("theirs " + std::to_string(i), 0.99f, "agent-2");
           // Ranked first, were they left out.
           std::get<vm::SemanticNode>(node.node_type).recurrence_count = 10;
           auto written = (*writer)->with_store(
               [&](vm::GraphMemoryStore& store) { return store.write_node(node).has_value(); });
           ASSERT_TRUE(written && *written);
           sql("UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(now - 1 - i) +
               " WHERE id = '" + base::to_string(node.id) + "'");
         }
         auto episode = vm::VeskMemoryNode{.id = base::new_uuid_v4(),
                                           .memory_category = vm::MemoryCategory::Episodic,
                                           .agent_id = "agent-1",
                                           .node_type = vm::EpisodicNode{}};
         auto written = (*writer)->with_store(
             [&](vm::GraphMemoryStore& store) { return store.write_node(episode).has_value(); });
         ASSERT_TRUE(written && *written);
         sql("UPDATE vesk_graph_nodes SET node_type = 'semantic', timestamp = " +
             std::to_string(now) + " WHERE id = '" + base::to_string(episode.id) + "'");
       }},
      {"facts deleted and one moved to the newest second",
       [&] {
         sql("DELETE FROM vesk_graph_nodes WHERE " + row_of(3) + " OR " + row_of(527));
         sql("UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(now) + " WHERE " +
             row_of(10));
       }},
      {"a row whose time is no integer",
       [&] { sql("UPDATE vesk_graph_nodes SET timestamp = 'soon' WHERE " + row_of(11)); }},
  };
  auto policy = default_graph_memory_controls();
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    round.change();
    for (const std::uint64_t lines : {5u, 40u}) {
      policy.max_semantic_lines = lines;
      const auto picks = [&](bool read_store) {
        auto picked = (*writer)->with_store([&](vm::GraphMemoryStore& store) {
          return known_fact_picks(store, "agent-1", now - policy.recall_window_secs, now, policy,
                                  read_store);
        });
        EXPECT_TRUE(picked);
        std::vector<std::pair<float, std::string>> out;
        for (const auto& pick : picked->picks) {
          out.emplace_back(pick.score, vm::memory_node_to_json(*pick.node));
        }
        return std::pair(out, picked->skipped_low_quality);
      };
      const auto read = picks(true);
      const auto indexed = picks(false);
      EXPECT_EQ(read.first.size(), std::min<std::size_t>(lines, 40));
      EXPECT_EQ(indexed.first, read.first) << lines << " lines";
      EXPECT_EQ(indexed.second, read.second);
    }
  }
}

// The trajectory recap lists the agent's newest trajectories, each with its first operations,
// as many as its two settings allow; a limit of 0 lists none.
TEST(TrajectoryRecap, TheSettingsBoundTheTrajectoriesAndOperationsListed) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::size_t lines;
    std::string ops;  // of the six-step trajectory
  };
  const std::vector<Case> cases = {
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", " TRUE "}}, 2, "ops: a → b → c → d → …"},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "yes"},
        {"VESK_MEMORY_TRAJECTORY_RECAP_MAX_OPS", "0"}},
       2,
       "ops: a → …"},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "1"},
        {"VESK_MEMORY_TRAJECTORY_RECAP_MAX_OPS", "+99"}},
       2,
       "ops: a → b → c → d → e → f"},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "1"}, {"VESK_MEMORY_TRAJECTORY_RECAP_MAX", "1"}},
       1,
       ""},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "1"}, {"VESK_MEMORY_TRAJECTORY_RECAP_MAX", "0"}},
       0,
       ""},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "1"}, {"VESK_MEMORY_TRAJECTORY_RECAP_MAX", " 1"}},
       2,
       ""},
      {{{"VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP", "Off"}}, 0, ""},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    test_support::TestDir home;
    auto opened = AgentGraphMemoryWriter::open(home.path(), "agent-1", nullptr, test_env(c.env));
    ASSERT_TRUE(opened) << opened.error().text();
    auto& writer = *opened;
    writer->begin_turn("5f0c2c1e-0000-4000-8000-000000000001", std::nullopt, std::nullopt);
    EpisodeRecord episode;
    episode.tools_used = {"a"};
    const auto episode_id = writer->record_episode(episode);
    ASSERT_TRUE(episode_id);
    TrajectoryRecord six{.session_id = "s", .episode_id = *episode_id, .duration_ms = 42};
    for (const char* tool : {"a", "b", "c", "d", "e", "f"}) six.steps.push_back({.tool = tool});
    six.outcome = "partial_success";
    writer->record_trajectory(six);
    TrajectoryRecord none{.session_id = "s", .episode_id = *episode_id, .duration_ms = 7};
    none.outcome = "success";
    none.fitness_delta = 0.25f;
    writer->record_trajectory(none);

    const auto block = writer->recall(default_graph_memory_controls(), "", true);
    ASSERT_EQ(block.trajectory_recap.size(), c.lines) << c.env.size();
    const std::string episode_short = episode_id->substr(0, 8);
    for (const auto& line : block.trajectory_recap) {
      if (line.find("outcome=PartialSuccess") != std::string::npos) {
        EXPECT_TRUE(line.starts_with("traj=")) << line;
        EXPECT_NE(line.find(" ep=" + episode_short +
                            " outcome=PartialSuccess steps=6 ms=42 "
                            "fitnessΔ=n/a "),
                  std::string::npos)
            << line;
        if (!c.ops.empty()) {
          EXPECT_TRUE(line.ends_with(c.ops)) << line;
        }
      } else {
        EXPECT_NE(line.find(" ep=" + episode_short +
                            " outcome=Success steps=0 ms=7 fitnessΔ=0.250 ops: no_steps"),
                  std::string::npos)
            << line;
      }
    }
  }
}

TEST(TrajectoryFrameVars, OnlyTheGivenSignalsAppearAndNumbersThatAreNotFiniteAreNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(trajectory_frame_vars(std::nullopt, std::nullopt, {}));
  EXPECT_EQ(trajectory_frame_vars(0.5f, std::nullopt, {})->dump(), R"({"vitals_trust":0.5})");
  EXPECT_EQ(trajectory_frame_vars(0.9f, std::nullopt, {})->dump(),
            R"({"vitals_trust":0.8999999761581421})");
  EXPECT_EQ(trajectory_frame_vars(std::nullopt, nan, {})->dump(),
            R"({"compression_semantic_score":null})");
  EXPECT_EQ(trajectory_frame_vars(0.25f, 0.75f, {"p1", "p2"})->dump(),
            R"({"compression_semantic_score":0.75,"selected_procedure_ids":["p1","p2"],)"
            R"("vitals_trust":0.25})");
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The snapshot's text with its time of writing taken out.
std::string without_export_time(const std::string& text) {
  static const std::regex time(R"("exported_at": "[^"]*")");
  return std::regex_replace(text, time, R"("exported_at": "")");
}

TEST(GraphMemoryExports, AfterQuickTurnsTheFileHoldsTheGraphAsTheLastTurnLeftIt) {
  test_support::TestDir home;
  const auto agent = base::to_string(base::new_uuid_v4());
  auto opened = AgentGraphMemoryWriter::open(home.path(), agent, {}, test_env({}));
  ASSERT_TRUE(opened) << opened.error().text();
  auto writer = *opened;
  const auto file = graph_memory_export_path(home.path(), agent, test_env({}));
  const auto fresh_snapshot = [&] {
    std::ostringstream fresh;
    EXPECT_TRUE(
        write_graph_memory_snapshot(home.path(), agent, [&]() -> std::ostream& { return fresh; }));
    return without_export_time(fresh.str());
  };
  // Turns closer together than one export per interval, then one more after the flush (its
  // export is held back by the one just written until the next flush).
  for (int turn = 0; turn < 6; ++turn) {
    writer->record_hint_fact("the export follows fact " + std::to_string(turn), 0.8f, {"test"});
    writer->start_post_turn_pass(false, {});
  }
  ASSERT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30)));
  const auto first = read_file(file);
  EXPECT_NE(first.find("the export follows fact 5"), std::string::npos);
  EXPECT_EQ(without_export_time(first), fresh_snapshot());

  writer->record_hint_fact("the export follows a last fact", 0.8f, {"test"});
  writer->start_post_turn_pass(false, {});
  ASSERT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30)));
  const auto last = read_file(file);
  EXPECT_NE(last.find("the export follows a last fact"), std::string::npos);
  EXPECT_EQ(without_export_time(last), fresh_snapshot());
}

// The export is written over whatever the file held: missing (its folder too), empty, shorter
// or far longer than the snapshot, or a snapshot with more behind it. Each time the file ends up
// holding the snapshot and nothing else.
TEST(GraphMemoryExports, TheFileHoldsTheSnapshotWhateverItHeldBefore) {
  struct Case {
    const char* name;
    // The file's bytes before an export, given the export before it; none: no file.
    std::function<std::optional<std::string>(const std::string&)> before;
    // The export goes to a folder of its own, removed with the file before the second export.
    bool folder_gone = false;
  };
  const std::vector<Case> cases = {
      {"no file", [](const std::string&) { return std::nullopt; }},
      {"no folder", [](const std::string&) { return std::nullopt; }, true},
      {"an empty file", [](const std::string&) { return std::string(); }},
      {"one byte", [](const std::string&) { return std::string("x"); }},
      {"far longer than the snapshot",
       [](const std::string&) { return std::string(256 * 1024, 'z'); }},
      {"the snapshot and a byte more", [](const std::string& snapshot) { return snapshot + "}"; }},
      {"the snapshot but its last byte",
       [](const std::string& snapshot) { return snapshot.substr(0, snapshot.size() - 1); }},
  };
  test_support::TestDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto agent = base::to_string(base::new_uuid_v4());
    const auto folder = home.path() / "exports" / agent;
    const auto env = c.folder_gone
                         ? test_env({{"VESK_GRAPH_MEMORY_VELMIROS_EXPORT", folder.string()}})
                         : test_env({});
    if (c.folder_gone) std::filesystem::create_directories(folder);
    auto opened = AgentGraphMemoryWriter::open(home.path(), agent, {}, env);
    ASSERT_TRUE(opened) << opened.error().text();
    auto writer = *opened;
    const auto file = graph_memory_export_path(home.path(), agent, env);
    // A first turn's export, then the file made to hold what the case says, then a second
    // turn's export.
    writer->record_hint_fact(std::string("the file held ") + c.name, 0.8f, {"test"});
    writer->start_post_turn_pass(false, {});
    ASSERT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30)));
    const auto first = read_file(file);
    ASSERT_FALSE(first.empty());
    std::filesystem::remove(file);
    if (c.folder_gone) std::filesystem::remove_all(folder);
    if (auto before = c.before(first)) std::ofstream(file, std::ios::binary) << *before;
    writer->record_hint_fact("a second fact", 0.8f, {"test"});
    writer->start_post_turn_pass(false, {});
    ASSERT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30)));
    std::ostringstream fresh;
    ASSERT_TRUE(
        write_graph_memory_snapshot(home.path(), agent, [&]() -> std::ostream& { return fresh; }));
    const auto written = read_file(file);
    EXPECT_NE(written.find("a second fact"), std::string::npos);
    EXPECT_EQ(without_export_time(written), without_export_time(fresh.str()));
    EXPECT_EQ(std::filesystem::file_size(file), written.size());
  }
}

// Exports asked for in an order unlike their due times are each written without a flush: one
// due before the export the writer thread already waits for, and that later one after it.
TEST(GraphMemoryExports, ExportsAskedForOutOfTheirOrderAreAllWrittenUnflushed) {
  test_support::TestDir home;
  struct Agent {
    std::string id;
    std::shared_ptr<AgentGraphMemoryWriter> writer;
    std::filesystem::path file;
  };
  std::vector<Agent> agents;
  for (int i = 0; i < 2; ++i) {
    const auto id = base::to_string(base::new_uuid_v4());
    auto opened = AgentGraphMemoryWriter::open(home.path(), id, {}, test_env({}));
    ASSERT_TRUE(opened) << opened.error().text();
    agents.push_back({id, *opened, graph_memory_export_path(home.path(), id, test_env({}))});
  }
  const auto turn = [](Agent& agent, const std::string& fact) {
    agent.writer->record_hint_fact(fact, 0.8f, {"test"});
    agent.writer->start_post_turn_pass(false, {});
  };
  const auto written = [](const Agent& agent, const std::string& fact) {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(agent.file).find(fact) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The first agent's first export is due at once; its next one only an interval later.
  turn(agents[0], "first agent, first fact");
  EXPECT_TRUE(written(agents[0], "first agent, first fact"));
  turn(agents[0], "first agent, second fact");
  // Due at once, before the one the thread waits for now.
  turn(agents[1], "second agent, first fact");
  EXPECT_TRUE(written(agents[1], "second agent, first fact"));
  EXPECT_TRUE(written(agents[0], "first agent, second fact"));
  ASSERT_TRUE(finish_graph_memory_exports(std::chrono::seconds(30)));
}

// An export that took long holds its agent's next one back for a multiple of what it took, not
// only for the interval, whether the next turn comes once it ended or while it runs. The file is
// a pipe whose reader holds the first export up (it waits before reading it); the second export
// is opened no sooner than the spacing the first one's cost gives.
TEST(GraphMemoryExports, ASlowExportHoldsTheNextOneBackForAMultipleOfWhatItTook) {
  using namespace std::chrono_literals;
  EXPECT_EQ(graph_memory_export_spacing(0ms), kGraphMemoryExportInterval);
  EXPECT_EQ(graph_memory_export_spacing(kGraphMemoryExportInterval / 10),
            kGraphMemoryExportInterval);
  EXPECT_EQ(graph_memory_export_spacing(300ms), kGraphMemoryExportCostMultiple * 300ms);

  constexpr auto kHeldFor = 300ms;
  struct Case {
    const char* name;
    bool while_running;  // the second turn comes while the first export is held up
  };
  for (const Case c : {Case{"after the export", false}, Case{"while it runs", true}}) {
    SCOPED_TRACE(c.name);
    test_support::TestDir home;
    const auto folder = home.path() / "exports";
    std::filesystem::create_directories(folder);
    const auto agent = base::to_string(base::new_uuid_v4());
    const auto env = test_env({{"VESK_GRAPH_MEMORY_VELMIROS_EXPORT", folder.string()}});
    auto opened = AgentGraphMemoryWriter::open(home.path(), agent, {}, env);
    ASSERT_TRUE(opened) << opened.error().text();
    auto writer = *opened;
    const auto file = graph_memory_export_path(home.path(), agent, env);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // A snapshot larger than the pipe holds, so that its export waits for the reader.
    for (int i = 0; i < 40; ++i) {
      writer->record_hint_fact(std::string(4000, 'p') + std::to_string(i), 0.8f, {"test"});
    }
    struct Export {
      std::chrono::steady_clock::time_point opened;
      std::size_t bytes = 0;
    };
    std::vector<Export> exports;
    bool first_opened = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread reader([&] {
      for (int n = 0; n < 2; ++n) {
        // Open returns once the export opened the pipe; the read ends when it closed it.
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) return;
        Export e{std::chrono::steady_clock::now()};
        if (n == 0) {
          {
            std::lock_guard lock(mutex);
            first_opened = true;
          }
          changed.notify_all();
          std::this_thread::sleep_for(kHeldFor);
        }
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) e.bytes += got;
        ::close(fd);
        std::lock_guard lock(mutex);
        exports.push_back(e);
        changed.notify_all();
      }
    });
    const auto wait_until = [&](const auto& done) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 30s, done);
    };
    writer->start_post_turn_pass(false, {});
    bool first = wait_until([&] { return c.while_running ? first_opened : !exports.empty(); });
    writer->record_hint_fact("a fact after the slow export", 0.8f, {"test"});
    writer->start_post_turn_pass(false, {});
    const bool second = first && wait_until([&] { return exports.size() >= 2; });
    EXPECT_TRUE(finish_graph_memory_exports(30s));
    if (!second) {
      // Unblocks the reader waiting for an export that never came.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    reader.join();
    ASSERT_TRUE(first && second);
    EXPECT_GT(exports[0].bytes, 64u * 1024);
    EXPECT_GT(exports[1].bytes, exports[0].bytes);
    // The first export took at least the time it was held: the second follows its start by
    // eight times that, far past the one second of the interval.
    EXPECT_GE(exports[1].opened - exports[0].opened,
              kGraphMemoryExportCostMultiple * kHeldFor - 300ms);
  }
}

// An export that keeps its connection and texts between exports writes what an export on a
// connection of its own writes, step after step: a change shows in the next export, a graph
// file replaced since is read as the new file, and a removed one fails as a fresh open fails.
TEST(GraphMemoryExports, AKeptExportWritesWhatAFreshExportWrites) {
  test_support::TestDir home;
  const auto agent = base::to_string(base::new_uuid_v4());
  const auto graph = vesk::memory::graph_database_path(home.path(), agent);
  std::shared_ptr<AgentGraphMemoryWriter> writer;
  const auto open_writer = [&] {
    auto opened = AgentGraphMemoryWriter::open(home.path(), agent, {}, test_env({}));
    ASSERT_TRUE(opened) << opened.error().text();
    writer = *opened;
  };
  const auto remove_graph = [&] {
    writer.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(graph.string() + suffix);
    }
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* shown;  // a text the export holds after the step, if any
  };
  const std::vector<Step> steps = {
      {"first fact", [&] { writer->record_hint_fact("kept export fact one", 0.8f, {"t"}); },
       "kept export fact one"},
      {"nothing changed", [] {}, "kept export fact one"},
      {"second fact", [&] { writer->record_hint_fact("kept export fact two", 0.7f, {"t"}); },
       "kept export fact two"},
      {"file replaced",
       [&] {
         remove_graph();
         open_writer();
         writer->record_hint_fact("kept export fact of the new file", 0.6f, {"t"});
       },
       "kept export fact of the new file"},
      {"fact after the replacement",
       [&] { writer->record_hint_fact("kept export fact three", 0.5f, {"t"}); },
       "kept export fact three"},
      {"file removed", [&] { remove_graph(); }, nullptr},
      {"file made again",
       [&] {
         open_writer();
         writer->record_hint_fact("kept export fact four", 0.4f, {"t"});
       },
       "kept export fact four"},
  };
  open_writer();
  KeptGraphExport kept;
  for (const auto& step : steps) {
    step.change();
    std::ostringstream fresh, reused;
    bool reused_opened = false;
    const auto want =
        write_graph_memory_snapshot(home.path(), agent, [&]() -> std::ostream& { return fresh; });
    const auto got = write_graph_memory_snapshot(
        home.path(), agent,
        [&]() -> std::ostream& {
          reused_opened = true;
          return reused;
        },
        &kept);
    ASSERT_EQ(got.has_value(), want.has_value()) << step.name;
    if (!want) {
      EXPECT_EQ(got.error().text(), want.error().text()) << step.name;
      EXPECT_FALSE(reused_opened) << step.name;
      EXPECT_FALSE(kept.store.has_value()) << step.name;
      continue;
    }
    EXPECT_EQ(without_export_time(reused.str()), without_export_time(fresh.str())) << step.name;
    if (step.shown) {
      EXPECT_NE(reused.str().find(step.shown), std::string::npos) << step.name;
    }
    EXPECT_TRUE(kept.store.has_value()) << step.name;
  }
  // Told not to keep it, the export closes its connection at its end.
  kept.keep_store = false;
  std::ostringstream last;
  ASSERT_TRUE(write_graph_memory_snapshot(
      home.path(), agent, [&]() -> std::ostream& { return last; }, &kept));
  EXPECT_NE(last.str().find("kept export fact four"), std::string::npos);
  EXPECT_FALSE(kept.store.has_value());
}

}  // namespace
}  // namespace velmiros::runtime
