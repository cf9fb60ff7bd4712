// A turn's prompt rows: each reads as its store reads it, and an exhausted pool fails each as
// each read fails.
#include "velmiros/memory/turn_writes/turn_prompt_rows.hpp"

#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "velmiros/memory/kv/kv_store.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"

namespace velmiros::memory {
namespace {

// Compares one combined read of three prompt rows with the separate reads of the key-value and
// canonical session stores. Each test brings the tables or the pool into some state and then runs
// the shared check, which takes the stores' own answers as the expected ones.
class TurnPromptRowsTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
  // The value is pasted in as an SQL expression, not quoted here, so a case picks its storage
  // class: CAST(... AS BLOB), a quoted text or a bare 7.
  void plant_entry(const base::Uuid& owner, const std::string& key, const std::string& value_sql) {
    exec("INSERT INTO kv_store (agent_id, key, value, updated_at) VALUES ('" +
         base::to_string(owner) + "', '" + key + "', " + value_sql + ", 't')");
  }
  void plant_summary(const std::string& summary_sql) {
    exec(
        "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, "
        "compacted_summary, updated_at) VALUES ('" +
        base::to_string(agent) + "', x'00', 0, " + summary_sql + ", 't')");
  }

  // The same value, or an error of the same kind.
  template <class T>
  static void same(const MemoryResult<T>& got, const MemoryResult<T>& want, const char* what) {
    // When the two differ, exactly one holds an error, so a present got means the text to print is
    // want's. A failed ASSERT leaves only this helper, and the caller's later comparisons still
    // run.
    ASSERT_EQ(got.has_value(), want.has_value())
        << what << ": " << (got ? want.error().text() : got.error().text());
    if (want) {
      EXPECT_EQ(*got, *want) << what;
    } else {
      // Only the kind has to match; the error texts may differ.
      EXPECT_EQ(got.error().kind, want.error().kind) << what;
    }
  }

  void check_against_each_read(const char* step) {
    SCOPED_TRACE(step);
    const KvStore kv(substrate_->pool());
    const CanonicalSessionStore& canonical = substrate_->canonical_sessions();
    const auto rows = read_turn_prompt_rows(*substrate_->pool(), owner, "user_name", agent,
                                            std::string_view("digest"));
    same(rows.shared_entry, kv.kv_get(owner, "user_name"), "shared entry");
    same(rows.summary, canonical.canonical_summary(agent), "summary");
    same(rows.agent_entry_bytes, kv.kv_get_bytes(agent, "digest"), "agent entry");
    const auto without =
        read_turn_prompt_rows(*substrate_->pool(), owner, "user_name", agent, std::nullopt);
    same(without.shared_entry, rows.shared_entry, "shared entry, no agent key");
    same(without.summary, rows.summary, "summary, no agent key");
    // With no key asked for, the cell is a successful nullopt, even in the exhausted-pool test,
    // which runs this line too.
    same(without.agent_entry_bytes, MemoryResult<std::optional<std::string>>(std::nullopt),
         "no agent key");
  }

  const base::Uuid owner = shared_memory_agent_id();
  const base::Uuid agent = base::new_uuid_v4();
};

// Every cell as its own store reads it, whatever the rows hold.
TEST_F(TurnPromptRowsTest, EachRowReadsAsItsStoreReadsIt) {
  // An empty C++ string plants no row, while the two characters '' plant a row with an empty
  // summary and NULL one without a summary.
  const struct {
    const char* step;
    std::string entry_sql;    // the shared user name's stored value; empty: none
    std::string summary_sql;  // the canonical row's summary; empty: no row
    std::string digest_sql;   // the agent's entry; empty: none
  } cases[] = {
      {"nothing stored", "", "", ""},
      {"a name, a summary and a digest", "CAST('\"Ada\"' AS BLOB)", "'we met'",
       "CAST('{\"v\":1}' AS BLOB)"},
      {"a name that is no text", "CAST('{\"first\":\"Ada\"}' AS BLOB)", "NULL", ""},
      {"a value that is not JSON", "CAST('\"Ada' AS BLOB)", "''", "x'ff00'"},
      {"values of another class", "'\"Ada\"'", "x'6869'", "'{\"v\":1}'"},
      {"numbers", "7", "7", "7"},
      {"non-ASCII texts", "CAST('\"Ad\u00e9 \U0001F600\"' AS BLOB)", "'\u00fcber \U0001F600'",
       "CAST('\"\u00e9\"' AS BLOB)"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so rows left from the case before would be read in this one.
    exec("DELETE FROM kv_store");
    exec("DELETE FROM canonical_sessions");
    if (!c.entry_sql.empty()) plant_entry(owner, "user_name", c.entry_sql);
    if (!c.summary_sql.empty()) plant_summary(c.summary_sql);
    if (!c.digest_sql.empty()) plant_entry(agent, "digest", c.digest_sql);
    // Entries of other owners and keys are never taken.
    plant_entry(agent, "user_name", "CAST('\"not shared\"' AS BLOB)");
    // The doubled quote is SQL's escape for one apostrophe. In the "nothing stored" case these two
    // decoys are the only entries.
    plant_entry(owner, "digest", "CAST('\"not the agent''s\"' AS BLOB)");
    check_against_each_read(c.step);
  }
}

TEST_F(TurnPromptRowsTest, AnExhaustedPoolFailsEachRowAsEachReadFails) {
  // Kept in a variable so that what it holds lasts through the whole check.
  auto held = exhaust_pool();
  check_against_each_read("no connection");
}

}  // namespace
}  // namespace velmiros::memory
