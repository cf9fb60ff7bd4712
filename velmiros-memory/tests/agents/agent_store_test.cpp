// The agent store on a test database: save and load, creation times, narrow tables, the columns
// added at a database's first save, bad rows skipped, old manifests rewritten, and removal.
#include "velmiros/memory/agents/agent_store.hpp"

#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/types/agents/stored_manifest.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono_literals;

// Fixture with helpers for two kinds of rows: those saved through the store, and those planted
// with raw SQL to reach states that a normal save would not produce.
class AgentStoreTest : public testing::SubstrateFixture {
 protected:
  const AgentStore& store() { return substrate_->agents(); }

  // Builds an agent with fresh ids. Its creation time lies an hour back, so a load that fell back
  // to the current time would be caught when the times are compared.
  StoredAgent agent(const std::string& name) {
    StoredAgent a;
    a.id = base::new_uuid_v4();
    a.name = name;
    a.manifest.name = name;
    a.state = types::AgentState::Running;
    a.created_at = std::chrono::system_clock::now() - 1h;
    a.session_id = base::new_uuid_v4();
    return a;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on with
  // the failure recorded.
  void save(const StoredAgent& a) {
    auto saved = store().save_agent(a);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // A failed load is recorded and gives an empty list, so the caller still gets a list it can
  // examine.
  std::vector<StoredAgent> load() {
    auto loaded = store().load_all_agents();
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded.value_or(std::vector<StoredAgent>{});
  }
  // A row planted as an older build (or a damaged disk) left it.
  void plant(const std::string& id, const std::string& name, const std::string& manifest_sql,
             const std::string& state = "\"running\"",
             const std::string& created = "2026-01-01T00:00:00+00:00") {
    // The manifest is pasted in as an SQL expression, so callers pass a blob literal such as
    // x'c1', while the other values are put in quotes here. Naming the columns lets the insert
    // work before and after the table gains its added columns.
    exec("INSERT INTO agents (id, name, manifest, state, created_at, updated_at) VALUES ('" + id +
         "', '" + name + "', " + manifest_sql + ", '" + state + "', '" + created + "', 't')");
  }
  // Encodes a manifest with the production writer and returns lowercase hex, which serves both as
  // a blob literal and as the expected value of a stored manifest.
  std::string manifest_hex(const types::AgentManifest& manifest) {
    std::vector<std::uint8_t> bytes;
    document::MsgpackWriter writer(bytes);
    EXPECT_TRUE(types::write_agent_manifest_blob(writer, manifest));
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto b : bytes) {
      // The high half of the byte goes first, so 0xc1 becomes "c1", the same order as SQLite's
      // hex().
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  }
};

TEST_F(AgentStoreTest, SaveAndLoadRoundTrip) {
  auto ada = agent("Ada");
  ada.identity.emoji = "🦊";
  ada.manifest.description = "helps";
  save(ada);
  // Checks the stored text itself: the state is a JSON string with its quotes, and unset identity
  // fields are written as null rather than left out.
  EXPECT_EQ(value("SELECT state, identity FROM agents"),
            "\"running\"|{\"emoji\":\"🦊\",\"avatar_url\":null,\"color\":null,\"archetype\":null,"
            "\"vibe\":null,\"greeting_style\":null}");
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, ada.id);
  EXPECT_EQ(loaded[0].manifest, ada.manifest);
  EXPECT_EQ(loaded[0].state, types::AgentState::Running);
  EXPECT_EQ(loaded[0].session_id, ada.session_id);
  EXPECT_EQ(loaded[0].identity, ada.identity);
  // Compared in stored text form, because anything finer than the text holds cannot survive the
  // round trip.
  EXPECT_EQ(db_timestamp(loaded[0].created_at), db_timestamp(ada.created_at));
}

// Saves the same id twice with every other checked field changed. The name, state and session must
// follow the second save, while the creation time must stay as first written.
TEST_F(AgentStoreTest, SecondSaveKeepsTheCreationTime) {
  auto ada = agent("Ada");
  save(ada);
  auto created = value("SELECT created_at FROM agents");
  ada.name = "Ada II";
  ada.created_at = std::chrono::system_clock::now();
  ada.state = types::AgentState::Suspended;
  ada.session_id = base::new_uuid_v4();
  save(ada);
  EXPECT_EQ(value("SELECT created_at, name, state, session_id FROM agents"),
            created + "|Ada II|\"suspended\"|" + base::to_string(ada.session_id));
}

// Starts with a table that lacks the session and identity columns, which must load with a default
// identity. After a save has added them, it plants an empty session id and broken identity text,
// and the row must still load.
TEST_F(AgentStoreTest, NarrowTablesAndEmptySessionIds) {
  auto id = base::to_string(base::new_uuid_v4());
  plant(id, "old", "x'" + manifest_hex(types::AgentManifest{}) + "'");
  auto first = load();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].identity, types::AgentIdentity{});

  save(agent("new"));  // adds the two columns
  exec("UPDATE agents SET session_id = '', identity = 'not json' WHERE id = '" + id + "'");
  auto again = load();
  auto second = load();
  ASSERT_EQ(again.size(), 2u);
  // Finds the planted row by name, since the list now holds two agents. It dereferences the result
  // directly, so the row must be there.
  auto old_of = [&](const std::vector<StoredAgent>& list) {
    return *std::ranges::find_if(list, [&](auto& a) { return a.name == "old"; });
  };
  // An empty session id is replaced by a fresh one at load and not written back, so two loads of
  // the same row give different ids.
  EXPECT_NE(old_of(again).session_id, old_of(second).session_id);
  EXPECT_EQ(old_of(again).identity, types::AgentIdentity{});
}

// Guards against remembering "columns added" for the whole process instead of for each database.
// If that were shared, the save to the second database would find its columns missing.
TEST_F(AgentStoreTest, EachDatabaseGetsTheAddedColumnsAtItsFirstSave) {
  save(agent("first"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM pragma_table_info('agents') WHERE name IN "
                  "('session_id', 'identity')"),
            "2");
  // A second database, opened after the first one's table was widened, still starts narrow.
  testing::TestHome other_home;
  // Declared after other_home, so it is destroyed first and the substrate is gone before its home
  // directory object.
  auto other = open_memory_substrate(other_home.db_path(), 0.1f, {.max_connections = 4});
  ASSERT_TRUE(other) << other.error().text();
  auto grace = agent("Grace");
  grace.identity.color = "teal";
  auto saved = (*other)->agents().save_agent(grace);
  ASSERT_TRUE(saved) << saved.error().text();
  auto loaded = (*other)->agents().load_all_agents();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].session_id, grace.session_id);
  EXPECT_EQ((*loaded)[0].identity, grace.identity);
}

// Plants one good row and one for each kind of damage, then checks which rows survive and what is
// logged. An unreadable date is the mild case: that agent still loads, with the current time as
// its creation time.
TEST_F(AgentStoreTest, BadRowsAreSkippedWithTheirReasons) {
  const std::string good = "x'" + manifest_hex(types::AgentManifest{}) + "'";
  plant(base::to_string(base::new_uuid_v4()), "Ada", good);
  // Differs from the first name only in case, so it must count as a duplicate.
  plant(base::to_string(base::new_uuid_v4()), "ADA", good);
  plant("not-a-uuid", "Grace", good);
  plant(base::to_string(base::new_uuid_v4()), "grace", good);
  // MessagePack never uses the byte 0xc1, so this manifest cannot be decoded.
  plant(base::to_string(base::new_uuid_v4()), "Broken", "x'c1'");
  // The state column holds JSON, so the bare word without quotes is not a valid state.
  plant(base::to_string(base::new_uuid_v4()), "Unquoted", good, "running");
  plant(base::to_string(base::new_uuid_v4()), "Undated", good, "\"crashed\"", "yesterday");
  // Gives six values without naming columns, which works only while the table is still narrow. A
  // store save earlier in this test would add two columns and break the insert. The manifest is
  // text where a blob is expected, which makes reading the row fail.
  exec("INSERT INTO agents VALUES ('" + base::to_string(base::new_uuid_v4()) +
       "', 'Textual', 'not a blob', '\"running\"', 't', 't')");

  base::LogCapture capture;
  auto before = std::chrono::system_clock::now();
  auto loaded = load();
  std::vector<std::string> names;
  for (const auto& a : loaded) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Undated"}));
  EXPECT_GE(loaded[1].created_at, before);
  EXPECT_EQ(loaded[1].state, types::AgentState::Crashed);

  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Skipping duplicate agent name"));
  EXPECT_TRUE(
      capture.contains(base::LogLevel::warn, "Skipping agent with bad UUID 'not-a-uuid': "));
  EXPECT_TRUE(
      capture.contains(base::LogLevel::warn,
                       "Skipping agent with incompatible manifest (schema may have changed): "));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Skipping agent with bad state: "));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Skipping agent row with read error: "));
  // "grace" was blocked by "Grace" even though "Grace" itself was skipped.
  std::size_t duplicates = 0;
  for (const auto& r : capture.records())
    duplicates += r.message == "Skipping duplicate agent name";
  // The two are "ADA" after "Ada" and "grace" after "Grace".
  EXPECT_EQ(duplicates, 2u);
  // Skipping must not delete or rewrite: the bad manifest is still in the table after the load.
  EXPECT_EQ(value("SELECT hex(manifest) FROM agents WHERE name = 'Broken'"), "C1");
}

// A manifest in an older form must load and be written back in the current encoding during that
// same load.
TEST_F(AgentStoreTest, OldManifestsAreRewrittenInTheCurrentEncoding) {
  auto id = base::to_string(base::new_uuid_v4());
  // A manifest map holding only its name, as a much older build might have written it.
  plant(id, "Sparse", "x'81a46e616d65a6537061727365'");
  base::LogCapture capture;
  auto loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].manifest.name, "Sparse");
  EXPECT_TRUE(
      capture.contains(base::LogLevel::info, "Auto-repaired agent manifest (schema upgraded)"));
  // Encoding the loaded manifest again must give exactly the stored bytes, which shows that the
  // row itself was rewritten.
  EXPECT_EQ(value("SELECT lower(hex(manifest)) FROM agents"), manifest_hex(loaded[0].manifest));

  capture.clear();
  // The second load finds the current encoding and must not repair it again.
  load();
  EXPECT_FALSE(capture.contains(base::LogLevel::info, "Auto-repaired"));
}

// Removes only the agent's own row, so its key-value entry must remain afterwards.
TEST_F(AgentStoreTest, RemoveAgentLeavesItsOtherRows) {
  auto ada = agent("Ada");
  save(ada);
  ASSERT_TRUE(substrate_->kv().kv_set(ada.id, "k", 1));
  ASSERT_TRUE(store().remove_agent(ada.id));
  // Removing an id that was never saved also succeeds, so callers need not check first that the
  // agent exists.
  ASSERT_TRUE(store().remove_agent(base::new_uuid_v4()));
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM kv_store"), "1");
}

}  // namespace
}  // namespace velmiros::memory
