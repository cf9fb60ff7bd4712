// Graph-memory prompt accounting: the row and its node counts in one transaction, and reports.
#include "velmiros/memory/usage/prompt_accounting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "memory_test_support.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

// Checks how the usage store accounts for a prompt, and how a prompt's receipt is turned into JSON
// text, a JSON value and MessagePack. The fixture tests write receipts through the store, then
// read the tables back by SQL and through the store's reports; SQL triggers make chosen node
// counts fail. Node counts build up from call to call within a test, so an expected number depends
// on the calls before it. The plain tests need no database: the ordered receipt's text is their
// reference, and the other forms are held against it or against what it parses to.
const base::Uuid kAgent = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");

// The three totals differ so that each derived figure is recognisable: 120 - 100 = 20 tokens added
// by memory, and 120 - 110 = 10 over the masked baseline. Both turn up in the report checks.
PromptReceipt receipt_with_nodes(std::map<std::string, std::uint64_t> nodes) {
  PromptReceipt receipt;
  receipt.assembler_version = "v2";
  receipt.tokens_with_memory_o200k = 120;
  receipt.tokens_without_memory_o200k = 100;
  receipt.tokens_graph_masked_zero_o200k = 110;
  receipt.per_section_tokens_o200k = {{"facts", 20}};
  // The optional is engaged even for an empty map, which lets later tests reach through it with an
  // arrow.
  receipt.utilization = PromptUtilization{.injected_node_turn_counts = std::move(nodes)};
  return receipt;
}

class PromptAccountingTest : public testing::SubstrateFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the store is built from the pool reached through
    // substrate_.
    SubstrateFixture::SetUp();
    store_.emplace(substrate_->pool());
  }
  std::optional<UsageStore> store_;
};

// Three turns show the same two nodes. In turn 1 the receipt gives n1 a count of 5, yet that turn
// must add just one to it.
TEST_F(PromptAccountingTest, EachAccountedTurnCountsItsNodesOnce) {
  for (int turn = 0; turn < 3; ++turn) {
    // Turn 0 alone carries metered usage; turns 1 and 2 pass none and make up the two unlinked
    // rows counted further down.
    ASSERT_TRUE(store_->record_prompt_accounting(
        kAgent, "m", receipt_with_nodes({{"n1", turn == 1 ? 5u : 1u}, {"n2", 1}}),
        turn == 0 ? std::optional<MeteredUsage>({"usage-1", 10, 2, 0.5}) : std::nullopt));
  }
  // Had the receipt's own numbers been added up, n1 would stand at 1 + 5 + 1 = 7 instead of 3.
  EXPECT_EQ(rows("SELECT node_id || ':' || turn_appearances FROM graph_memory_node_turn_counts "
                 "ORDER BY node_id"),
            (std::vector<std::string>{"n1:3", "n2:3"}));
  // A turn without metered usage is stored with a NULL link but a zero token count, not a NULL
  // one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM graph_memory_prompt_accounting WHERE usage_event_id IS "
                  "NULL AND metered_input_tokens = 0"),
            "2");
  // Each row's own id, the agent's and the time in their stored texts.
  for (const std::string& row : rows("SELECT id || '|' || agent_id || '|' || timestamp FROM "
                                     "graph_memory_prompt_accounting")) {
    // Each row is a 36-character id, a bar, the 36-character agent id, another bar and then the
    // time. The agent therefore starts at 37 and the time at 38 + 36 = 74.
    const auto id = base::parse_uuid(row.substr(0, 36));
    ASSERT_TRUE(id) << row;
    EXPECT_EQ(row[14], '4') << "a random (version 4) id: " << row;
    // Writing the parsed id out again and comparing shows that the stored text is in the canonical
    // spelling, not merely something the parser accepts.
    EXPECT_EQ(row.substr(0, 38 + 36), base::to_string(*id) + "|" + base::to_string(kAgent) + "|")
        << row;
    const auto time = base::parse_rfc3339(row.substr(38 + 36));
    ASSERT_TRUE(time) << row;
    // The same round trip for the time: parsed and rewritten by db_timestamp, it must give back
    // the stored text exactly.
    EXPECT_EQ(row.substr(38 + 36), db_timestamp(*time)) << row;
  }
  auto counts = *store_->load_node_turn_counts();
  // Stops the test before the indexing if the size is wrong. Both nodes stand at 3, so the next
  // check holds whichever of them comes first.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].turn_appearances, 3u);

  // With no window named this report falls back to seven days, whereas the quota block and
  // adaptive eco reports then cover all rows.
  auto report = *store_->prompt_accounting_report(std::nullopt);
  EXPECT_EQ(report["window"], "7d");
  EXPECT_EQ(report["turns"], 3);
  EXPECT_EQ(report["metered_linked_turns"], 1);
  // Three turns of 120 - 100 = 20 each.
  EXPECT_EQ(report["sum_tokens_added_by_memory_o200k_est"], 60);
  EXPECT_EQ(report["latest_assembler_version"], "v2");
  // Taken from the latest row alone, 120 - 110 = 10, and not summed over the turns as the figure
  // above is.
  EXPECT_EQ(report["latest_tokens_increment_over_graph_masked_zero_o200k_est"], 10);
  EXPECT_EQ(report["latest_per_section_tokens_o200k"], (nlohmann::json{{"facts", 20}}));
  EXPECT_TRUE(report["latest_caps_hash"] == "");

  // A limit of 0 still yields one row, although three are stored.
  auto recent = *store_->recent_prompt_accounting(0, kAgent);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["tokens_added_by_memory_o200k_est"], 20);
  EXPECT_EQ(recent[0]["receipt"]["assembler_version"], "v2");
}

// The nodes are counted a few to a statement: every node once per turn, whatever their number.
TEST_F(PromptAccountingTest, EveryNodeIsCountedOnceHoweverManyATurnShows) {
  // The sizes lie just below, at and just above 8, and one above 16: the edges where groups of
  // eight would be short, full or spill over by a single node.
  for (int nodes : {1, 7, 8, 9, 17}) {
    SCOPED_TRACE(nodes);
    // The smaller sets reuse the same node names, so without this node-100 would enter the second
    // round with a count of 2 already. The accounting rows may pile up, as nothing here counts
    // them.
    exec("DELETE FROM graph_memory_node_turn_counts");
    std::map<std::string, std::uint64_t> shown;
    for (int i = 0; i < nodes; ++i) shown["node-" + std::to_string(100 + i)] = 1;
    // The first turn has to insert the count rows and the second has to raise them, so both paths
    // run for every size.
    for (int turn = 0; turn < 2; ++turn) {
      ASSERT_TRUE(
          store_->record_prompt_accounting(kAgent, "m", receipt_with_nodes(shown), std::nullopt));
    }
    // For 17 nodes the text must be 17:2:2:1. The closing 1 says that all nodes share one
    // last_seen, so the second turn moved the stamp of each.
    EXPECT_EQ(value("SELECT COUNT(*) || ':' || MIN(turn_appearances) || ':' || "
                    "MAX(turn_appearances) || ':' || COUNT(DISTINCT last_seen) FROM "
                    "graph_memory_node_turn_counts WHERE agent_id = '" +
                    base::to_string(kAgent) + "'"),
              std::to_string(nodes) + ":2:2:1");  // all seen last by the second turn
    // This query has no agent filter. Getting the same number as above shows that no count was
    // filed under another agent.
    EXPECT_EQ(rows("SELECT node_id FROM graph_memory_node_turn_counts ORDER BY node_id").size(),
              static_cast<std::size_t>(nodes));
  }
}

// A node count that fails takes back the turn's accounting row and every count, with the same
// error, whether the accounting has a transaction of its own, is the first write of a turn's
// transaction (no savepoint there) or comes after another store's rows in it (whose rows stay).
TEST_F(PromptAccountingTest, AFailedNodeCountRollsBackTheWholeTurn) {
  // In SQLite, ABORT undoes the failing statement alone and leaves the transaction and its earlier
  // statements standing. Taking back the accounting row, or counts from an earlier statement, is
  // thus left to the store.
  exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON graph_memory_node_turn_counts "
      "WHEN NEW.node_id = 'bad' BEGIN SELECT RAISE(ABORT, 'bad node'); END");
  std::map<std::string, std::uint64_t> many;
  for (int i = 0; i < 12; ++i) many["node-" + std::to_string(10 + i)] = 1;
  auto many_bad_last = many;
  // The key sorts behind every node- name, so map order puts it last, as the thirteenth node, when
  // others have already been accepted.
  many_bad_last["zz"] = 1;
  // Its message differs from the first trigger's, so the error text tells which of the two refused
  // the node.
  exec(
      "CREATE TRIGGER refuse_zz BEFORE INSERT ON graph_memory_node_turn_counts "
      "WHEN NEW.node_id = 'zz' BEGIN SELECT RAISE(ABORT, 'bad zz'); END");
  // One way to fail: a label for the trace, the nodes to show, and the full error text, which is a
  // fixed prefix followed by the trigger's own message.
  struct Failure {
    const char* what;
    std::map<std::string, std::uint64_t> nodes;
    std::string text;
  };
  const Failure failures[] = {
      {"one statement, its second node refused",
       {{"a", 1}, {"bad", 1}, {"c", 1}},
       "Memory error: bad node"},
      {"the only node refused", {{"bad", 1}}, "Memory error: bad node"},
      {"the second of two statements refused", many_bad_last, "Memory error: bad zz"},
  };
  enum class Where { alone, first_in_turn, after_other_rows };
  // Every failure runs in every transaction setting, nine runs in all, with both triggers in place
  // throughout.
  for (const Where where : {Where::alone, Where::first_in_turn, Where::after_other_rows}) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(failure.what);
      SCOPED_TRACE(static_cast<int>(where));
      // Runs inside a turn commit their usage rows, which would otherwise show up in the next
      // run's list. The other two tables need no clearing, since each run must leave them empty.
      exec("DELETE FROM usage_events");
      // Two layers: the outer optional tells whether the accounting was called at all, the inner
      // result whether it failed. Keeping it out here allows the check to wait until the turn has
      // committed.
      std::optional<MemoryResult<void>> failed;
      const auto account = [&] {
        failed = store_->record_prompt_accounting(kAgent, "m", receipt_with_nodes(failure.nodes),
                                                  std::nullopt);
      };
      if (where == Where::alone) {
        account();
      } else {
        // No store call below is handed this object; the writes made between begin and commit take
        // part in its transaction all the same.
        TurnWrites writes(substrate_->pool());
        ASSERT_TRUE(writes.begin());
        if (where == Where::after_other_rows) {
          ASSERT_TRUE(store_->record_usage({.agent_id = kAgent, .model = "before"}));
        }
        account();
        // A write after the failure shows that the transaction is still open and usable; had the
        // failure ended it, this row or the commit would suffer.
        ASSERT_TRUE(store_->record_usage({.agent_id = kAgent, .model = "after"}));
        ASSERT_TRUE(writes.commit());
      }
      ASSERT_TRUE(failed.has_value());
      ASSERT_FALSE(*failed);
      EXPECT_EQ(failed->error().text(), failure.text);
      EXPECT_EQ(value("SELECT COUNT(*) FROM graph_memory_prompt_accounting"), "0");
      EXPECT_EQ(value("SELECT COUNT(*) FROM graph_memory_node_turn_counts"), "0");
      // The turn's other rows stay.
      const std::vector<std::string> kept = where == Where::alone ? std::vector<std::string>{}
                                            : where == Where::first_in_turn
                                                ? std::vector<std::string>{"after"}
                                                : std::vector<std::string>{"after", "before"};
      // Ordered by model name and not by time of writing, which is why after stands in front of
      // before.
      EXPECT_EQ(rows("SELECT model FROM usage_events ORDER BY model"), kept);
    }
  }
  // The connection is usable again afterwards, and a turn's accounting that succeeds keeps its
  // row and counts.
  EXPECT_TRUE(store_->record_prompt_accounting(kAgent, "m", PromptReceipt{}, std::nullopt));
  TurnWrites writes(substrate_->pool());
  ASSERT_TRUE(writes.begin());
  // Node a was in a set refused earlier. Its count of 1 at the end shows that nothing of those
  // attempts was left behind.
  ASSERT_TRUE(
      store_->record_prompt_accounting(kAgent, "m", receipt_with_nodes({{"a", 1}}), std::nullopt));
  ASSERT_TRUE(writes.commit());
  // One row from the empty receipt accounted on its own and one from this turn. The empty receipt
  // shows no nodes, so the count table holds a alone.
  EXPECT_EQ(value("SELECT COUNT(*) FROM graph_memory_prompt_accounting"), "2");
  EXPECT_EQ(rows("SELECT node_id || ':' || turn_appearances FROM graph_memory_node_turn_counts"),
            (std::vector<std::string>{"a:1"}));
}

TEST(PromptReceiptJson, LeavesOutEmptyOptionalMembers) {
  PromptReceipt receipt;
  std::string text = prompt_receipt_json(receipt).dump();
  EXPECT_EQ(text.find("shadow_graph_masked_zero_baseline_id"), std::string::npos);
  EXPECT_EQ(text.find("utilization"), std::string::npos);
  receipt.shadow_graph_masked_zero_baseline_id = "b";
  // Engaged but holding nothing: the utilization object itself must now be written, while its
  // empty node counts stay out.
  receipt.utilization = PromptUtilization{};
  text = prompt_receipt_json(receipt).dump();
  // The ordered JSON keeps keys as they were inserted, so the search also pins the baseline id
  // right behind the hash. The hash is written even when empty, unlike the baseline id.
  EXPECT_NE(text.find("\"assembled_graph_masked_zero_hash\":\"\",\"shadow_graph_masked_zero_"
                      "baseline_id\":\"b\""),
            std::string::npos);
  EXPECT_EQ(text.find("injected_node_turn_counts"), std::string::npos);

  // Nesting is limited: 49 arrays inside each other are refused and 48 are still read. Text after
  // a complete value is refused as well.
  EXPECT_FALSE(parse_receipt_json(std::string(49, '[') + std::string(49, ']')));
  EXPECT_TRUE(parse_receipt_json(std::string(48, '[') + std::string(48, ']')));
  EXPECT_FALSE(parse_receipt_json("{} x"));
}

// The same text, and at every place the same kind of value (5 and 5u compare equal).
template <class Json>
void expect_same_value(const Json& got, const Json& expected, const std::string& where) {
  // An ASSERT leaves just the current call. After a mismatch deep in a value, the calling levels
  // go on to compare the remaining members.
  ASSERT_EQ(got.type(), expected.type()) << where;
  // The text also tells apart floats that compare equal, such as 0.0 and -0.0.
  ASSERT_EQ(got.dump(), expected.dump()) << where;
  if (got.is_structured()) {
    auto a = got.begin();
    // The first iterator needs no end check of its own, because equal texts above already mean
    // equally many members.
    for (auto b = expected.begin(); b != expected.end(); ++a, ++b) {
      expect_same_value(*a, *b, where + "/" + (got.is_object() ? a.key() : "[]"));
    }
  }
}

// The copy is what the text gives back when parsed, kind by kind; what it does not copy (bad
// UTF-8, binary) is left to the text, which refuses it as before.
TEST(PromptReceiptJson, TheCopyIsWhatTheTextReadsBackAs) {
  using Ordered = nlohmann::ordered_json;
  // Several entries change kind on the way through text: a signed 5 reads back as unsigned, and
  // NaN and the infinities are written as null. Others must not change: 1.0 stays a float, and -7
  // stays signed.
  const std::vector<Ordered> values = {
      Ordered(),
      Ordered(true),
      Ordered(std::int64_t{5}),
      Ordered(std::int64_t{0}),
      Ordered(std::int64_t{-7}),
      Ordered(std::numeric_limits<std::int64_t>::min()),
      Ordered(std::numeric_limits<std::uint64_t>::max()),
      Ordered(1.0),
      Ordered(-0.0),
      Ordered(0.1),
      Ordered(1e300),
      Ordered(std::numeric_limits<double>::quiet_NaN()),
      Ordered(-std::numeric_limits<double>::infinity()),
      Ordered("text with \"quotes\", a tab\t and \xc3\xa9"),
      Ordered::parse(R"({"z":1,"a":[1,-1,2.5,{"y":null,"b":"x"}],"m":{}})"),
      Ordered::array({Ordered::object(), Ordered::array(), Ordered(std::int64_t{3})}),
  };
  for (const auto& value : values) {
    auto copied = json_as_read_back(value);
    ASSERT_TRUE(copied) << value.dump();
    // The right answer is defined by really writing and parsing the text, so no expected kinds are
    // spelled out by hand.
    expect_same_value(*copied, nlohmann::json::parse(value.dump()), value.dump());
    // The policy snapshot goes the other way, into the ordered receipt.
    PromptReceipt with_policy;
    // Turning the ordered value into plain json sorts its keys, z, a, m becoming a, m, z. The
    // expected value is therefore parsed from the snapshot's own text and not from the original.
    with_policy.policy_snapshot = nlohmann::json(value);
    expect_same_value(prompt_receipt_json(with_policy)["policy_snapshot"],
                      Ordered::parse(with_policy.policy_snapshot.dump()), "policy " + value.dump());
  }
  // The first is a byte that no UTF-8 text contains; the second is a two-byte sequence cut short,
  // placed in a key to show that keys are checked like values.
  for (const auto& refused :
       {Ordered(std::string("\xff")), Ordered::object({{std::string("k\xc3"), 1}})}) {
    EXPECT_FALSE(json_as_read_back(refused));
    // Only the throw is wanted (as below).
    EXPECT_THROW((void)refused.dump(), nlohmann::json::exception);
  }
  // The binary value sits inside an array, so the refusal has to come up from an element.
  EXPECT_FALSE(json_as_read_back(Ordered::array({Ordered::binary({1, 2})})));

  PromptReceipt receipt = receipt_with_nodes({{"n2", 2}, {"n1", 1}});
  receipt.model_id = "gpt-4o-mini";
  receipt.policy_snapshot = nlohmann::json{{"enabled", true}, {"ratio", 0.25}, {"limit", -3}};
  receipt.marginal_tokens_omitting_section_o200k = {{"facts", 7}, {"episodes", 0}};
  expect_same_value(prompt_receipt_value(receipt),
                    nlohmann::json::parse(prompt_receipt_json(receipt).dump()), "receipt");
  // Unlike json_as_read_back, which reports a refusal through its result, this function throws.
  receipt.model_id = "bad \xfe";
  // Only the throw is wanted.
  EXPECT_THROW((void)prompt_receipt_value(receipt), nlohmann::json::exception);
}

// The forms made straight from the record are the ordered receipt's text and the value that
// text reads back as (that value's own text and the MessagePack form a session stores it in),
// over receipts with every optional member, escapes, text beyond ASCII and policy snapshots of
// every kind; a receipt the library's writer refuses fails as before.
TEST(PromptReceiptJson, TheFormsAreTheOrderedTextAndTheValueItReadsBackAs) {
  // A receipt with every optional member present. The cases below each take a fresh one and change
  // a part, so no change leaks from one case into the next.
  auto full = [] {
    PromptReceipt receipt = receipt_with_nodes({{"n2", 2}, {"n1", 1}});
    receipt.baseline_id = "deterministic";
    receipt.caps_hash = "c\"a\\p\ns\t\x01\x1f\x7f";
    // Holds UTF-8 sequences of two, three and four bytes.
    receipt.memory_query_hash = "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
    receipt.model_id = "gpt-4o-mini";
    receipt.tokenizer_version = "bpe/1 (o200k_base, cl100k_base)";
    // The largest unsigned value would come out wrong if it passed through a signed integer or a
    // double.
    receipt.tokens_with_memory_cl100k = std::numeric_limits<std::uint64_t>::max();
    receipt.tokens_graph_masked_zero_cl100k = 9;
    receipt.assembled_graph_masked_zero_hash = "h";
    receipt.shadow_graph_masked_zero_baseline_id = "shadow";
    receipt.marginal_tokens_omitting_section_o200k = {{"facts", 7}, {"ep\"isodes", 0}};
    // Widened to a double, 0.7f is no longer 0.7 and needs many more digits, which tests the float
    // writing harder than a short decimal.
    receipt.policy_snapshot = nlohmann::json{{"enabled", true}, {"ratio", 0.7f}, {"limit", -3}};
    receipt.utilization->receipt_version = "u/2";
    receipt.utilization->injection_events = 3;
    receipt.utilization->injected_nodes_by_kind = {{"semantic", 1}, {"procedural", 2}};
    receipt.utilization->cross_turn_repeat_node_ids_sample = {"a", "b\n", ""};
    return receipt;
  };
  std::vector<std::pair<std::string, PromptReceipt>> receipts = {{"empty", PromptReceipt{}},
                                                                 {"full", full()}};
  {
    PromptReceipt receipt = full();
    // An engaged utilization with default members, as opposed to the next case, where the member
    // is absent altogether.
    receipt.utilization = PromptUtilization{};
    receipts.emplace_back("empty utilization", std::move(receipt));
  }
  {
    PromptReceipt receipt = full();
    receipt.utilization.reset();
    receipts.emplace_back("no utilization", std::move(receipt));
  }
  {
    PromptReceipt receipt = full();
    receipt.utilization->injected_node_turn_counts.clear();
    receipts.emplace_back("utilization without node counts", std::move(receipt));
  }
  {
    PromptReceipt receipt = full();
    receipt.shadow_graph_masked_zero_baseline_id.clear();
    receipt.utilization->receipt_version = "u\t3";
    receipt.utilization->injected_nodes_by_kind = {{"k\"ind\\", 1}, {"\xc3\xa9pisode", 2}};
    receipts.emplace_back("utilization without a shadow, escaped kinds", std::move(receipt));
  }
  {
    PromptReceipt receipt = full();
    receipt.utilization.reset();
    receipt.shadow_graph_masked_zero_baseline_id.clear();
    receipt.per_section_tokens_o200k.clear();
    receipts.emplace_back("no utilization, no shadow", std::move(receipt));
  }
  for (const char* policy :
       {"null", "5", "-7", "0", "18446744073709551615", "-9223372036854775808", "1.0", "-0.0",
        "0.1", "1e300", "\"t\\u0001\"", "[]", "{}",
        R"({"z":1,"a":[1,-1,2.5,{"y":null,"b":"x"}],"m":{},"\u00e9":false})"}) {
    PromptReceipt receipt = full();
    receipt.policy_snapshot = nlohmann::json::parse(policy);
    receipts.emplace_back(std::string("policy ") + policy, std::move(receipt));
  }
  // One after another, values the library's equality takes for each other but whose texts or
  // kinds differ, and repeats of the same value.
  for (const char* policy : {"1", "1.0", "1", "18446744073709551615", "0.0", "-0.0", "-0.0", "0",
                             R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})", R"({"a":[1]})",
                             R"({"a":[1.0]})", R"({"b":1})", "\"x\"", "\"x\""}) {
    PromptReceipt receipt = full();
    // The forms are made in list order, so a result carried over from the receipt before would
    // show. The library takes 1 and 1.0 as equal, yet their texts are 1 and 1.0; 0.0 and -0.0
    // differ in the same way.
    receipt.policy_snapshot = nlohmann::json::parse(policy);
    receipts.emplace_back(std::string("policy in turn ") + policy, std::move(receipt));
  }
  {
    PromptReceipt receipt = full();
    // JSON text has no spelling for these numbers, so the snapshot is built directly; in the text
    // both become null.
    receipt.policy_snapshot = nlohmann::json{{"nan", std::numeric_limits<double>::quiet_NaN()},
                                             {"inf", std::numeric_limits<double>::infinity()}};
    receipts.emplace_back("policy not finite", std::move(receipt));
  }
  // One policy value shared by several receipts, and changed in a copy that shared it.
  {
    PromptReceipt shared = full();
    shared.policy_snapshot = nlohmann::json::parse(R"({"a":1,"b":[true]})");
    PromptReceipt edited = shared;
    // The new 1.0 equals the old 1 under the library's comparison, so only the text can show
    // whether the edit took effect and whether it reached the original.
    edited.policy_snapshot.edit()["a"] = 1.0;
    PromptReceipt again = shared;
    receipts.emplace_back("shared policy", shared);
    receipts.emplace_back("shared policy again", std::move(again));
    receipts.emplace_back("shared policy changed in a copy", std::move(edited));
    // The original goes in right behind its edited copy: its a must still be written as 1, not
    // 1.0.
    receipts.emplace_back("shared policy after the change", std::move(shared));
  }
  for (const auto& [label, receipt] : receipts) {
    const auto forms = prompt_receipt_forms(receipt);
    EXPECT_EQ(forms.text, prompt_receipt_json(receipt).dump()) << label;
    // The forms carry the value as text and MessagePack, and the JSON value itself is left null.
    EXPECT_TRUE(forms.value.is_null()) << label;
    EXPECT_EQ(forms.value_text, prompt_receipt_value(receipt).dump()) << label;
    // The value's MessagePack form as the session blob stored the value itself.
    std::vector<std::uint8_t> stored;
    document::MsgpackWriter writer(stored);
    // The reference bytes come from the general writer run over the complete value, so the direct
    // form must match it byte for byte.
    ASSERT_TRUE(document::msgpack_write_json(writer, prompt_receipt_value(receipt))) << label;
    EXPECT_EQ(std::vector<std::uint8_t>(forms.value_msgpack.begin(), forms.value_msgpack.end()),
              stored)
        << label;
    // The value's text written from the record, after what the buffer already holds.
    std::string value_text = "head ";
    EXPECT_TRUE(append_prompt_receipt_value_text(value_text, receipt)) << label;
    EXPECT_EQ(value_text, "head " + prompt_receipt_value(receipt).dump()) << label;
  }

  // Each entry puts broken UTF-8 into one place where text enters a receipt: a plain field, an
  // optional field, two kinds of map key, a list element and the policy.
  const std::vector<std::pair<std::string, std::function<void(PromptReceipt&)>>> refused = {
      {"field", [](PromptReceipt& r) { r.model_id = "bad \xfe"; }},
      {"shadow", [](PromptReceipt& r) { r.shadow_graph_masked_zero_baseline_id = "\xc3"; }},
      {"section key", [](PromptReceipt& r) { r.per_section_tokens_o200k["\xff"] = 1; }},
      {"node key", [](PromptReceipt& r) { r.utilization->injected_node_turn_counts["\x80"] = 1; }},
      {"sample",
       [](PromptReceipt& r) { r.utilization->cross_turn_repeat_node_ids_sample = {"\xe2\x9c"}; }},
      {"policy",
       [](PromptReceipt& r) {
         r.policy_snapshot = nlohmann::json{{"k", "\xff"}};
       }},
  };
  for (const auto& [label, spoil] : refused) {
    PromptReceipt receipt = full();
    spoil(receipt);
    // Only the throws are wanted.
    EXPECT_THROW((void)prompt_receipt_json(receipt).dump(), nlohmann::json::exception) << label;
    // As above.
    EXPECT_THROW((void)prompt_receipt_forms(receipt), nlohmann::json::exception) << label;
    std::string value_text = "head ";
    // Here a refusal comes back as false instead of a throw, and the buffer must end as it began,
    // whatever had been appended before the bad text was met.
    EXPECT_FALSE(append_prompt_receipt_value_text(value_text, receipt)) << label;
    EXPECT_EQ(value_text, "head ") << label;
  }
}

}  // namespace
}  // namespace velmiros::memory
