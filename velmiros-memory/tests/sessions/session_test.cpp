// The session store: save and load, JSON columns, damaged blobs, labels and deletion, concurrent
// turns and copies that never drop messages, failed saves, and tail rows.
#include "velmiros/memory/sessions/session.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/sessions/pending_messages.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using types::Message;
using types::Role;

Message user(std::string text) {
  return Message{.role = Role::user, .content = std::move(text)};
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(message_plain_text(m));
  return out;
}

class SessionTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override { return {.max_connections = 8}; }
  const SessionStore& store() { return substrate_->sessions(); }

  Session fresh(std::vector<Message> messages = {}) {
    Session session;
    session.id = base::new_uuid_v4();
    session.agent_id = agent;
    session.messages = std::move(messages);
    return session;
  }
  void save(const Session& session) {
    auto saved = store().save_session(session);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // Saves `held` with a turn's rows, as a turn's writes do; `keep`: the turn keeps them, or takes
  // them back.
  void with_turn(const Session& held, bool keep) {
    auto written = TurnWrites(substrate_->pool())
                       .write_together(
                           [&] {
                             auto saved = store().save_session(held);
                             EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
                             return keep;
                           },
                           [](const MemoryError&) {});
    ASSERT_TRUE(written) << written.error().text();
  }
  Session load(const base::Uuid& id) {
    auto loaded = store().get_session(id);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no row" : loaded.error().text());
    return loaded && *loaded ? **loaded : Session{};
  }
  std::string where(const Session& s) { return " WHERE id = '" + base::to_string(s.id) + "'"; }
  // The session's messages as stored, in hex: the row's blob with the messages of its tail rows
  // after its own.
  std::string stored_hex(const Session& s) {
    const std::string id = base::to_string(s.id);
    auto row = prepare_bound(raw(), "SELECT messages FROM sessions WHERE id = ?1", {id});
    EXPECT_TRUE(row && next_row(*row).value_or(false));
    if (!row) return "";
    const std::string blob(row->column_blob_view(0));
    auto tail = prepare_bound(
        raw(),
        "SELECT messages, message_count FROM session_tail WHERE session_id = ?1 ORDER BY seq",
        {id});
    std::string elements;
    std::uint32_t count = 0;
    while (tail && next_row(*tail).value_or(false)) {
      elements.append(tail->column_blob_view(0));
      count += static_cast<std::uint32_t>(tail->column_int64(1));
    }
    const auto parts = split_messages_blob(blob);
    if (count == 0 || !parts) return test_support::hex(blob);
    return test_support::hex(
        join_messages_blob(parts->count + count, std::string(parts->elements) + elements));
  }

  const base::Uuid agent = base::new_uuid_v4();
};

TEST_F(SessionTest, SaveKeepsAgentAndCreationTimeAndReplacesTheRest) {
  auto session = fresh({user("hi")});
  session.label = "work";
  session.context_window_tokens = 1234;
  session.sticky_workflow = json{{"tools", {"b", "a"}}, {"a", 1}};
  session.last_tool_activity_unix_ms = 1700000000000;
  session.infer_control_plane = PersistedInferControlPlane{.infer_session_id = base::new_uuid_v4(),
                                                           .bundle_version = 3,
                                                           .bundle_content_hash = "h",
                                                           .static_fingerprint = "f",
                                                           .infer_base_url = "http://127.0.0.1:9/"};
  save(session);
  EXPECT_EQ(
      value("SELECT created_at = updated_at, agent_id, label, context_window_tokens, "
            "sticky_workflow_json, last_tool_activity_unix_ms FROM sessions"),
      "1|" + base::to_string(agent) + "|work|1234|{\"a\":1,\"tools\":[\"b\",\"a\"]}|1700000000000");
  EXPECT_EQ(value("SELECT infer_control_plane_json FROM sessions"),
            R"({"infer_session_id":")" +
                base::to_string(session.infer_control_plane->infer_session_id) +
                R"(","bundle_version":3,"bundle_content_hash":"h","snapshot_content_hash":null,)"
                R"("static_fingerprint":"f","infer_base_url":"http://127.0.0.1:9/",)"
                R"("baseline_infer_request_json":null})");
  exec("UPDATE sessions SET created_at = '2020-01-01T00:00:00+00:00'");

  auto loaded = load(session.id);
  EXPECT_EQ(loaded.infer_control_plane, session.infer_control_plane);
  EXPECT_EQ(loaded.sticky_workflow, session.sticky_workflow);
  EXPECT_EQ(loaded.context_window_tokens, 1234u);

  loaded.agent_id = base::new_uuid_v4();
  loaded.label.reset();
  loaded.infer_control_plane.reset();
  loaded.sticky_workflow.reset();
  loaded.last_tool_activity_unix_ms.reset();
  save(loaded);
  EXPECT_EQ(value("SELECT created_at, agent_id, label, infer_control_plane_json, "
                  "sticky_workflow_json, last_tool_activity_unix_ms, updated_at > created_at FROM "
                  "sessions"),
            "2020-01-01T00:00:00+00:00|" + base::to_string(agent) + "|NULL|NULL|NULL|NULL|1");
}

// The pending items and the inference session's expiry live in memory only: copies share the
// items, a save stores neither and a load starts without them.
TEST_F(SessionTest, PendingItemsAndTheInferSessionExpiryAreNeverStored) {
  auto session = fresh({user("hi")});
  session.infer_session_expires_at = "2030-01-01T00:00:00Z";
  const Session copy = session;
  copy.pending_items->items.push_back({"note", "for the next turn", json{{"n", 1}}});
  ASSERT_EQ(session.pending_items->items.size(), 1u);
  save(session);

  auto loaded = load(session.id);
  EXPECT_FALSE(loaded.infer_session_expires_at);
  ASSERT_TRUE(loaded.pending_items);
  EXPECT_TRUE(loaded.pending_items->items.empty());
  EXPECT_NE(loaded.pending_items, session.pending_items);

  clear_session_pending_items(copy);
  EXPECT_TRUE(session.pending_items->items.empty());
  Session moved_from = std::move(loaded);
  clear_session_pending_items(loaded);  // a moved-from record holds no list: nothing to clear
}

TEST_F(SessionTest, JsonColumnsAndLenientCells) {
  auto session = fresh({user("a")});
  save(session);
  struct Case {
    std::string sticky_sql;
    std::optional<json> sticky;  // nullopt with ok: none
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"'   '", std::nullopt, true},
                                         {"''", std::nullopt, true},
                                         {"char(9, 12288, 10)", std::nullopt, true},
                                         {"'{\"a\":1}' || char(10)", json{{"a", 1}}, true},
                                         {"'{'", std::nullopt, false}}) {
    SCOPED_TRACE(c.sticky_sql);
    exec("UPDATE sessions SET sticky_workflow_json = " + c.sticky_sql);
    auto loaded = store().get_session(session.id);
    if (c.ok) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ((*loaded)->sticky_workflow, c.sticky);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, MemoryErrorKind::Serialization);
      EXPECT_NE(loaded.error().message.find("line 1 column"), std::string::npos);
    }
  }
  exec(
      "UPDATE sessions SET sticky_workflow_json = NULL, label = x'2a', last_tool_activity_unix_ms "
      "= 'soon'");
  auto loaded = load(session.id);
  EXPECT_EQ(loaded.label, std::nullopt);
  EXPECT_EQ(loaded.last_tool_activity_unix_ms, std::nullopt);
  EXPECT_EQ(store().list_agent_sessions(agent).error().kind, MemoryErrorKind::Memory);

  exec("UPDATE sessions SET label = NULL, context_window_tokens = NULL");
  auto broken = store().get_session(session.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "Memory error: Invalid column type Null at index: 2, name: context_window_tokens");
}

TEST_F(SessionTest, DamagedBlobFailsTheLoadButNotTheListing) {
  auto good = fresh({user("a"), user("b")});
  auto damaged = fresh({user("c")});
  save(good);
  save(damaged);
  exec("UPDATE sessions SET messages = x'9281a4726f6c65' " + where(damaged));
  auto loaded = store().get_session(damaged.id);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MemoryErrorKind::Serialization);
  exec("UPDATE sessions SET created_at = '2026-01-01T00:00:00.5+00:00'" + where(damaged));
  exec("UPDATE sessions SET created_at = '2026-01-01T00:00:00.25+00:00'" + where(good));

  auto listed = store().list_agent_sessions(agent);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].dump(), R"({"created_at":"2026-01-01T00:00:00.5+00:00","label":null,)"
                                 R"("message_count":0,"session_id":")" +
                                     base::to_string(damaged.id) + R"("})");
  EXPECT_EQ((*listed)[1]["message_count"], 2);
  auto all = store().list_all_sessions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]["agent_id"], base::to_string(agent));
  EXPECT_TRUE(store().list_agent_sessions(base::new_uuid_v4()).value().empty());
}

TEST_F(SessionTest, LabelsAndDeletion) {
  auto work = fresh({user("w")});
  work.label = "Work";
  save(work);
  auto other_agents = fresh();
  other_agents.agent_id = base::new_uuid_v4();
  other_agents.label = "Home";
  save(other_agents);

  auto found = store().find_session_by_label(agent, "Work");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, work.id);
  EXPECT_EQ((*found)->agent_id, agent);
  EXPECT_FALSE(store().find_session_by_label(agent, "work").value());
  EXPECT_FALSE(store().find_session_by_label(agent, "Home").value());
  EXPECT_FALSE(store().get_session(base::new_uuid_v4()).value());

  ASSERT_TRUE(store().set_session_label(work.id, std::nullopt));
  EXPECT_EQ(store().list_agent_sessions(agent).value()[0]["label"], nullptr);
  ASSERT_TRUE(store().set_session_label(base::new_uuid_v4(), "x"));
  ASSERT_TRUE(store().delete_session(base::new_uuid_v4()));

  ASSERT_TRUE(substrate_->canonical_sessions().append_canonical_session(agent, {{user("c")}}));
  ASSERT_TRUE(store().delete_agent_sessions(agent));
  EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM canonical_sessions"), "1");
}

TEST_F(SessionTest, IdsInAnotherTextFormAreNeverMatched) {
  auto session = fresh({user("a")});
  save(session);
  exec("UPDATE sessions SET id = upper(id)");
  EXPECT_FALSE(store().get_session(session.id).value());
  ASSERT_TRUE(store().delete_session(session.id));
  EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(SessionTest, ControlPlanesAreCollectedOncePerServerSession) {
  auto shared = base::new_uuid_v4();
  auto plane = [&](std::string url, base::Uuid id) {
    auto session = fresh();
    session.infer_control_plane =
        PersistedInferControlPlane{.infer_session_id = id, .infer_base_url = std::move(url)};
    save(session);
    return session;
  };
  plane("http://127.0.0.1:7", shared);
  plane("http://127.0.0.1:7/", shared);
  plane("http://127.0.0.1:7", base::new_uuid_v4());
  auto tabs = fresh();
  save(tabs);
  exec("UPDATE sessions SET infer_control_plane_json = char(9, 9)" + where(tabs));
  auto planes = store().load_infer_control_plane(agent);
  ASSERT_TRUE(planes) << planes.error().text();
  EXPECT_EQ(planes->size(), 2u);
}

// Two turns that loaded the same session each add their own messages; neither is lost.
TEST_F(SessionTest, ConcurrentTurnsNeverDropEachOthersMessages) {
  auto session = fresh({user("start")});
  save(session);
  constexpr int kWriters = 6;
  constexpr int kTurns = 5;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int t = 0; t < kTurns; ++t) {
        auto turn = store().get_session(session.id);
        ASSERT_TRUE(turn && *turn);
        auto record = std::move(**turn);
        record.messages.push_back(user("w" + std::to_string(w) + " asks " + std::to_string(t)));
        ASSERT_TRUE(store().save_session(record));  // the interim save
        record.messages.push_back(user("w" + std::to_string(w) + " hears " + std::to_string(t)));
        auto saved = store().save_session(record);
        ASSERT_TRUE(saved) << saved.error().text();
      }
    });
  }
  writers.clear();
  auto final = load(session.id);
  ASSERT_EQ(final.messages.size(), 1u + 2 * kWriters * kTurns);
  auto all = texts(final.messages);
  for (int w = 0; w < kWriters; ++w) {
    for (int t = 0; t < kTurns; ++t) {
      auto asks = std::ranges::find(all, "w" + std::to_string(w) + " asks " + std::to_string(t));
      auto hears = std::ranges::find(all, "w" + std::to_string(w) + " hears " + std::to_string(t));
      ASSERT_NE(asks, all.end());
      ASSERT_NE(hears, all.end());
      EXPECT_LT(asks, hears);
    }
  }
}

TEST_F(SessionTest, CopiesOfOneLoadNeverDropEachOthersMessages) {
  struct Case {
    std::string name;
    std::function<std::pair<Session, Session>(Session&)> copies;
  };
  const Case cases[] = {
      {"two copies of the loaded record",
       [](Session& loaded) {
         return std::pair<Session, Session>{loaded, loaded};
       }},
      {"the loaded record and a copy of it",
       [](Session& loaded) {
         return std::pair<Session, Session>{Session(loaded), loaded};
       }},
      {"copies made by assignment",
       [](Session& loaded) {
         Session a, b;
         a = loaded;
         b = a;
         return std::pair<Session, Session>{std::move(a), std::move(b)};
       }},
  };
  for (const auto& c : cases) {
    auto session = fresh({user("start")});
    save(session);
    auto loaded = load(session.id);
    auto [a, b] = c.copies(loaded);
    a.messages.push_back(user("from a"));
    b.messages.push_back(user("from b"));
    save(a);
    save(b);
    EXPECT_EQ(texts(load(session.id).messages),
              (std::vector<std::string>{"start", "from a", "from b"}))
        << c.name;
    // Each copy goes on from its own save.
    a.messages.push_back(user("a again"));
    save(a);
    EXPECT_EQ(texts(load(session.id).messages),
              (std::vector<std::string>{"start", "from a", "from b", "a again"}))
        << c.name;
  }
}

TEST_F(SessionTest, RewriteKeepsMessagesAppendedMeanwhile) {
  save(fresh());
  auto session = fresh({user("1"), user("2"), user("3")});
  save(session);
  auto compactor = load(session.id);
  auto turn = load(session.id);

  turn.messages.push_back(user("4"));
  save(turn);
  compactor.messages = {user("summary of 1-3")};
  save(compactor);
  EXPECT_EQ(texts(load(session.id).messages), (std::vector<std::string>{"summary of 1-3", "4"}));

  // The turn goes on with its own record: its next message lands after the compaction, and
  // the merged-in state is not lost on later saves of the same record.
  turn.messages.push_back(user("5"));
  save(turn);
  turn.messages.push_back(user("6"));
  save(turn);
  EXPECT_EQ(texts(load(session.id).messages),
            (std::vector<std::string>{"summary of 1-3", "4", "5", "6"}));
}

// A save of a row that still holds what its holder last stored or read replaces it in one
// statement: the row it leaves is the one a record made in memory (which writes its messages
// and fields as they are) leaves.
TEST_F(SessionTest, ASaveOfTheRowAsItWasSeenLeavesWhatARecordMadeInMemoryLeaves) {
  struct Case {
    const char* name;
    bool reload;  // the holder read the row back before the change
    std::function<void(Session&)> change;
  };
  const std::vector<Case> cases = {
      {"messages appended", false, [](Session& s) { s.messages.push_back(user("more")); }},
      {"messages rewritten", true, [](Session& s) { s.messages = {user("summary")}; }},
      {"fields set", false,
       [](Session& s) {
         s.label = "work";
         s.context_window_tokens = 4096;
         s.sticky_workflow = json{{"tools", {"b"}}};
         s.last_tool_activity_unix_ms = 1700000000001;
         s.infer_control_plane = PersistedInferControlPlane{.infer_session_id = base::new_uuid_v4(),
                                                            .bundle_version = 2};
       }},
      {"fields cleared", true,
       [](Session& s) {
         s.label.reset();
         s.context_window_tokens = 0;
         s.sticky_workflow.reset();
         s.last_tool_activity_unix_ms.reset();
         s.infer_control_plane.reset();
         s.messages.clear();
       }},
      {"nothing changed", true, [](Session&) {}},
  };
  const std::string columns =
      "hex(messages), typeof(messages), context_window_tokens, label, infer_control_plane_json, "
      "sticky_workflow_json, last_tool_activity_unix_ms, agent_id, created_at";
  for (const auto& c : cases) {
    auto held = fresh({user("first"), user("second")});
    held.label = "old";
    held.context_window_tokens = 10;
    held.sticky_workflow = json{{"a", 1}};
    held.last_tool_activity_unix_ms = 5;
    save(held);
    if (c.reload) held = load(held.id);
    c.change(held);
    // The same record made afresh in memory, written as a row of its own.
    Session made = held;
    made.id = base::new_uuid_v4();
    made.sync = {};
    save(held);
    save(made);
    const std::string created = value("SELECT created_at FROM sessions" + where(held));
    exec("UPDATE sessions SET created_at = '" + created + "'" + where(made));
    EXPECT_EQ(value("SELECT " + columns + " FROM sessions" + where(held)),
              value("SELECT " + columns + " FROM sessions" + where(made)))
        << c.name;
    EXPECT_EQ(texts(load(held.id).messages), texts(held.messages)) << c.name;
  }

  // A row that no longer holds what the holder saw is never replaced by it in one statement:
  // stored as text, it is written again as the holder's blob; changed by another writer, that
  // writer's messages are kept.
  auto held = fresh({user("one")});
  save(held);
  exec("UPDATE sessions SET messages = CAST(messages AS TEXT)" + where(held));
  held.messages.push_back(user("two"));
  save(held);
  EXPECT_EQ(value("SELECT typeof(messages) FROM sessions" + where(held)), "blob");
  EXPECT_EQ(texts(load(held.id).messages), (std::vector<std::string>{"one", "two"}));
  auto other = load(held.id);
  other.messages.push_back(user("from other"));
  save(other);
  held.messages.push_back(user("three"));
  save(held);
  EXPECT_EQ(texts(load(held.id).messages),
            (std::vector<std::string>{"one", "two", "from other", "three"}));
}

// A save over the row as it was seen, whatever the messages' size before and after, leaves the
// row the single UPDATE over what was seen left (a twin row takes that UPDATE): every column's
// bytes, the rowid, a sound database. Taken back with its turn's rows, it leaves the row as it
// was. A blob that grows is logged with fewer pages: its old pages are freed before the new
// ones are taken, and taken again.
TEST_F(SessionTest, ASaveOfAnotherSizeLeavesTheRowTheSingleUpdateOverTheSeenRowLeaves) {
  const auto many = [](int count, std::size_t bytes, char letter = 'a') {
    std::vector<Message> out;
    for (int i = 0; i < count; ++i) out.push_back(user(std::string(bytes, letter + i % 20)));
    return out;
  };
  const auto where_id = [](const std::string& id) { return " WHERE id = '" + id + "'"; };
  const std::string columns =
      "hex(messages), typeof(messages), context_window_tokens, label, infer_control_plane_json, "
      "sticky_workflow_json, last_tool_activity_unix_ms, agent_id, created_at, updated_at";
  // The same but the messages, which a long row's appended ones leave in its tail rows.
  const std::string other_columns =
      "typeof(messages), context_window_tokens, label, infer_control_plane_json, "
      "sticky_workflow_json, last_tool_activity_unix_ms, agent_id, created_at, updated_at";
  const auto log_bytes = [&] {
    return std::filesystem::file_size(home_.db_path().string() + "-wal");
  };
  // The save as it was: one UPDATE of every column while the row holds what was seen.
  const auto single_update = [&](const std::string& twin, const Session& held,
                                 const std::string& seen) {
    const std::string blob = encode_messages_blob(held.messages).value();
    const std::string at = value("SELECT updated_at FROM sessions" + where(held));
    auto changed = execute(
        raw(),
        "UPDATE sessions SET messages = ?1, context_window_tokens = ?2, label = ?3, "
        "infer_control_plane_json = ?4, sticky_workflow_json = ?5, last_tool_activity_unix_ms = "
        "?6, updated_at = ?7 WHERE id = ?8 AND messages = ?9",
        {Blob{blob}, static_cast<std::int64_t>(held.context_window_tokens), held.label, nullptr,
         std::string_view(R"({"a":1})"), held.last_tool_activity_unix_ms, at, twin, Blob{seen}});
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1);
  };
  struct Case {
    const char* name;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const std::vector<Case> cases = {
      {"grows onto overflow pages", many(6, 2'000), many(12, 2'000)},
      {"grows within its page", many(2, 100), many(3, 100)},
      {"grows from no messages", {}, many(6, 2'000)},
      {"grows over several overflow pages", many(6, 2'000), many(30, 2'000)},
      {"shrinks to its page", many(30, 2'000), many(2, 100)},
      {"shrinks by a page", many(12, 2'000), many(10, 2'000)},
      {"shrinks to no messages", many(12, 2'000), {}},
      {"keeps its size, other bytes", many(12, 2'000), many(12, 2'000, 'A')},
      {"keeps its bytes", many(12, 2'000), many(12, 2'000)},
  };
  for (const auto& c : cases) {
    auto held = fresh(c.before);
    held.label = "work";
    held.sticky_workflow = json{{"a", 1}};
    save(held);
    held = load(held.id);
    const std::string seen = encode_messages_blob(c.before).value();
    const std::string twin = base::to_string(base::new_uuid_v4());
    exec("INSERT INTO sessions SELECT '" + twin +
         "', agent_id, messages, "
         "context_window_tokens, created_at, updated_at, label, infer_control_plane_json, "
         "sticky_workflow_json, last_tool_activity_unix_ms FROM sessions" +
         where(held));
    const std::string rowid = value("SELECT rowid FROM sessions" + where(held));
    held.messages = c.after;
    held.context_window_tokens = 77;
    const auto logged_before = log_bytes();
    save(held);
    const auto saved_bytes = log_bytes() - logged_before;
    single_update(twin, held, seen);
    const auto single_bytes = log_bytes() - logged_before - saved_bytes;
    // Compared whole, but not printed: the rows are many kilobytes.
    EXPECT_TRUE(value("SELECT " + other_columns + " FROM sessions" + where(held)) ==
                value("SELECT " + other_columns + " FROM sessions" + where_id(twin)))
        << c.name;
    EXPECT_TRUE(stored_hex(held) ==
                value("SELECT lower(hex(messages)) FROM sessions" + where_id(twin)))
        << c.name;
    EXPECT_TRUE(stored_hex(held) == test_support::hex(encode_messages_blob(c.after).value()))
        << c.name;
    EXPECT_EQ(value("SELECT rowid FROM sessions" + where(held)), rowid) << c.name;
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok") << c.name;
    EXPECT_EQ(texts(load(held.id).messages), texts(c.after)) << c.name;
    if (std::string_view(c.name) == "grows onto overflow pages") {
      // The first case runs on a database without free pages, where the single UPDATE logs the
      // old pages zeroed besides the new ones.
      EXPECT_LT(saved_bytes, single_bytes) << c.name;
    }

    // The same save taken back with its turn's rows leaves the row as it was.
    auto again = load(held.id);
    const std::string kept = value("SELECT " + columns + " FROM sessions" + where(held));
    const std::string kept_tail = value(
        "SELECT ifnull(group_concat(seq || hex(messages) || message_count), '') FROM "
        "session_tail WHERE session_id = '" +
        base::to_string(held.id) + "'");
    again.messages = c.before;
    again.label = "other";
    auto written = TurnWrites(substrate_->pool())
                       .write_together(
                           [&] {
                             EXPECT_TRUE(store().save_session(again)) << c.name;
                             return false;
                           },
                           [](const MemoryError&) {});
    EXPECT_TRUE(written) << c.name;
    EXPECT_TRUE(value("SELECT " + columns + " FROM sessions" + where(held)) == kept) << c.name;
    EXPECT_TRUE(value("SELECT ifnull(group_concat(seq || hex(messages) || message_count), '') "
                      "FROM session_tail WHERE session_id = '" +
                      base::to_string(held.id) + "'") == kept_tail)
        << c.name;
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok") << c.name;
  }
}

TEST_F(SessionTest, AFailedSaveLeavesTheRowAndThePendingMessageWhateverTakesItBack) {
  // Of three messages the save empties the row before it fills it again (messages of another
  // size), and the fill is refused; of six it writes the row's other columns and then a tail row,
  // which is refused. A save that took back nothing would leave the row without its messages, or
  // with the columns of a save that did not happen.
  exec("CREATE TABLE marks (n INTEGER)");
  exec(
      "CREATE TRIGGER refuse_fill BEFORE UPDATE ON sessions WHEN instr(NEW.messages, "
      "CAST('refused answer' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  exec(
      "CREATE TRIGGER refuse_tail BEFORE INSERT ON session_tail WHEN instr(NEW.messages, "
      "CAST('refused answer' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  struct Case {
    const char* name;
    FailedSave failed;
    bool in_group;
    bool group_goes_on;  // the group's rows are kept after the failed save
  };
  const std::vector<Case> cases = {
      {"on its own, taking back itself", FailedSave::TakesBackItself, false, false},
      {"on its own, left to the caller", FailedSave::LeftToCaller, false, false},
      {"in a group that goes on", FailedSave::TakesBackItself, true, true},
      {"in a group taken back", FailedSave::LeftToCaller, true, false},
  };
  for (const int messages : {3, 6}) {
    for (const auto& c : cases) {
      std::vector<Message> before;
      for (int i = 0; i < messages; ++i) before.push_back(user(std::string(2'000, 'a' + i)));
      auto held = fresh(before);
      save(held);
      held = load(held.id);
      held.messages.push_back(user("question"));
      auto pending = SessionStore::encode_pending_message(held, before.size());
      ASSERT_TRUE(pending && *pending) << c.name;
      ASSERT_TRUE(store().save_session(held, std::move(**pending))) << c.name;
      const std::string row =
          value("SELECT hex(messages) || '/' || context_window_tokens FROM sessions" + where(held));
      held.messages.push_back(user("refused answer"));
      held.context_window_tokens = 99;

      std::optional<MemoryResult<void>> saved;
      const auto save_it = [&] {
        saved = store().save_session(held, SessionStore::encode_session(held).value(), c.failed);
      };
      if (c.in_group) {
        auto written =
            TurnWrites(substrate_->pool())
                .write_together(
                    [&] {
                      auto connection = checkout(*substrate_->pool());
                      EXPECT_TRUE(connection) << c.name;
                      if (connection) {
                        EXPECT_TRUE(execute(connection->db(), "INSERT INTO marks VALUES (1)", {}))
                            << c.name;
                      }
                      save_it();
                      return c.group_goes_on;
                    },
                    [](const MemoryError&) {});
        EXPECT_TRUE(written) << c.name;
      } else {
        save_it();
      }
      ASSERT_TRUE(saved) << c.name;
      ASSERT_FALSE(*saved) << c.name;
      EXPECT_NE(saved->error().text().find("the disk is full"), std::string::npos) << c.name;
      EXPECT_TRUE(value("SELECT hex(messages) || '/' || context_window_tokens FROM sessions" +
                        where(held)) == row)
          << c.name << messages;
      EXPECT_EQ(value("SELECT count(*) FROM session_tail WHERE session_id = '" +
                      base::to_string(held.id) + "'"),
                "0")
          << c.name << messages;
      EXPECT_EQ(value("SELECT count(*) FROM pending_user_messages WHERE session_id = '" +
                      base::to_string(held.id) + "'"),
                "1")
          << c.name;
      EXPECT_EQ(value("SELECT count(*) FROM marks"), c.group_goes_on ? "1" : "0") << c.name;
      EXPECT_EQ(value("PRAGMA integrity_check"), "ok") << c.name;
      exec("DELETE FROM marks");

      // Saved as a caller that takes back its rows, the answer is committed with them, and the
      // pending message goes in the same commit.
      held.messages.back() = user("answer");
      auto written =
          TurnWrites(substrate_->pool())
              .write_together(
                  [&] {
                    EXPECT_TRUE(store().save_session(
                        held, SessionStore::encode_session(held).value(), FailedSave::LeftToCaller))
                        << c.name;
                    return true;
                  },
                  [](const MemoryError&) {});
      EXPECT_TRUE(written) << c.name;
      EXPECT_TRUE(stored_hex(held) ==
                  test_support::hex(encode_messages_blob(held.messages).value()))
          << c.name << messages;
      EXPECT_EQ(value("SELECT count(*) FROM pending_user_messages"), "0") << c.name;
      EXPECT_EQ(texts(load(held.id).messages).back(), "answer") << c.name;
    }
  }
}

// Six messages of 2,000 bytes: a row long enough that the saves appending to it write tail rows.
std::vector<Message> long_start() {
  std::vector<Message> out;
  for (int i = 0; i < 6; ++i) out.push_back(user(std::string(2'000, 'a' + i)));
  return out;
}

// Appends to a long row go into tail rows, the row's messages left as they are, and every
// reader reads them with the row: loads (by id and by label, from a load or from the last save),
// listings. The save past the bound, a rewrite and the deletions take the tail rows away.
TEST_F(SessionTest, AppendsToALongRowGoIntoTailRowsThatEveryReaderReadsWithIt) {
  auto session = fresh(long_start());
  session.label = "long";
  save(session);
  const std::string id = base::to_string(session.id);
  const std::string tail_rows = "SELECT count(*) FROM session_tail WHERE session_id = '" + id + "'";
  const std::string row = value("SELECT hex(messages) FROM sessions" + where(session));
  for (int turn = 1; turn <= 16; ++turn) {
    SCOPED_TRACE(turn);
    // Every other turn goes on from a load, the others from the last save.
    if (turn % 2 == 0) session = load(session.id);
    session.messages.push_back(user("question " + std::to_string(turn)));
    session.messages.push_back(user("answer " + std::to_string(turn)));
    session.context_window_tokens = static_cast<std::uint64_t>(turn);
    save(session);
    EXPECT_EQ(value(tail_rows), std::to_string(turn));
    EXPECT_TRUE(value("SELECT hex(messages) FROM sessions" + where(session)) == row);
    EXPECT_EQ(value("SELECT context_window_tokens FROM sessions" + where(session)),
              std::to_string(turn));
    EXPECT_TRUE(stored_hex(session) ==
                test_support::hex(encode_messages_blob(session.messages).value()));
    EXPECT_EQ(texts(load(session.id).messages), texts(session.messages));
    auto labelled = store().find_session_by_label(agent, "long");
    ASSERT_TRUE(labelled && *labelled);
    EXPECT_EQ(texts((*labelled)->messages), texts(session.messages));
    auto listed = store().list_agent_sessions(agent);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front()["message_count"], session.messages.size());
  }
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");

  // Past the bound the row takes every message again.
  session.messages.push_back(user("past the bound"));
  save(session);
  EXPECT_EQ(value(tail_rows), "0");
  EXPECT_TRUE(value("SELECT lower(hex(messages)) FROM sessions" + where(session)) ==
              test_support::hex(encode_messages_blob(session.messages).value()));
  EXPECT_EQ(texts(load(session.id).messages), texts(session.messages));

  // A rewrite over tail rows leaves the row with the rewritten messages alone.
  session.messages.push_back(user("one more"));
  save(session);
  EXPECT_EQ(value(tail_rows), "1");
  session.messages = {user("summary")};
  save(session);
  EXPECT_EQ(value(tail_rows), "0");
  EXPECT_EQ(texts(load(session.id).messages), (std::vector<std::string>{"summary"}));

  // The deletions take a session's tail rows with its row, and no other session's.
  const auto other_agent = base::new_uuid_v4();
  auto kept = fresh(long_start());
  kept.agent_id = other_agent;
  auto second = fresh(long_start());
  for (Session* each : {&session, &kept, &second}) {
    if (each == &session) each->messages = long_start();
    save(*each);
    each->messages.push_back(user("appended"));
    save(*each);
  }
  EXPECT_EQ(value("SELECT count(*) FROM session_tail"), "3");
  ASSERT_TRUE(store().delete_session(session.id));
  EXPECT_EQ(value(tail_rows), "0");
  ASSERT_TRUE(store().delete_agent_sessions(agent));
  EXPECT_EQ(value("SELECT group_concat(session_id) FROM session_tail"), base::to_string(kept.id));
  EXPECT_EQ(texts(load(kept.id).messages).size(), 7u);
}

// A turn's save encodes only the messages after those its last save wrote and joins them onto
// that blob: while the row holds that very blob they go into a tail row. Encoded before another
// save of the holder rewrote the row, the blob is compared with what the row holds instead, and
// written whole.
TEST_F(SessionTest, ABlobJoinedOntoTheLastSaveIsAppendedOnlyWhileTheRowHoldsThatSave) {
  auto session = fresh(long_start());
  save(session);
  const std::string tail_rows =
      "SELECT count(*) FROM session_tail WHERE session_id = '" + base::to_string(session.id) + "'";
  const auto save_encoded = [&](EncodedSession encoded) {
    auto saved = store().save_session(session, std::move(encoded));
    ASSERT_TRUE(saved) << saved.error().text();
  };
  for (int turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    const std::size_t unchanged = session.messages.size();
    session.messages.push_back(user("question " + std::to_string(turn)));
    session.messages.push_back(user("answer " + std::to_string(turn)));
    auto encoded = SessionStore::encode_session(session, unchanged);
    ASSERT_TRUE(encoded) << encoded.error().text();
    save_encoded(std::move(*encoded));
    EXPECT_EQ(value(tail_rows), std::to_string(turn));
    EXPECT_TRUE(stored_hex(session) ==
                test_support::hex(encode_messages_blob(session.messages).value()));
  }

  const std::size_t unchanged = session.messages.size();
  auto messages = session.messages;
  messages.push_back(user("after the rewrite"));
  session.messages = messages;
  auto joined = SessionStore::encode_session(session, unchanged);
  ASSERT_TRUE(joined) << joined.error().text();
  // The holder rewrites its long row meanwhile (its first message changed).
  session.messages = long_start();
  session.messages.front() = user(std::string(2'000, 'z'));
  save(session);
  ASSERT_EQ(value(tail_rows), "0");
  save_encoded(std::move(*joined));
  EXPECT_EQ(value(tail_rows), "0");
  EXPECT_TRUE(stored_hex(session) == test_support::hex(encode_messages_blob(messages).value()));
  EXPECT_EQ(texts(load(session.id).messages), texts(messages));
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// A save whose holder saw the session with or without tail rows, after another writer changed
// them, merges with what is there instead of writing over it: the holder's new message goes after
// the messages the session holds then, and its next save goes on from there.
TEST_F(SessionTest, ASaveOverTailRowsAnotherWriterChangedKeepsTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Session&)> meanwhile;  // given another copy of the loaded session
  };
  const auto last_seq = [&](const Session& s) {
    return value("SELECT max(seq) FROM session_tail WHERE session_id = '" + base::to_string(s.id) +
                 "'");
  };
  const std::vector<Case> cases = {
      {"another record appended",
       [&](Session& other) {
         other.messages.push_back(user("other's"));
         save(other);
       }},
      {"another record rewrote the messages",
       [&](Session& other) {
         other.messages = {user("summary")};
         save(other);
       }},
      {"another record appended twice and rewrote",
       [&](Session& other) {
         other.messages.push_back(user("other's"));
         save(other);
         other.messages.push_back(user("other's again"));
         save(other);
         other.messages.erase(other.messages.begin());
         save(other);
       }},
      {"a tail row's message changed in place",
       [&](Session& other) {
         if (last_seq(other).empty()) {
           other.messages.push_back(user("XXX"));
           save(other);
         }
         const std::string changed = std::string(
             split_messages_blob(encode_messages_blob(std::vector<Message>{user("YYY")}).value())
                 ->elements);
         exec("UPDATE session_tail SET messages = x'" + test_support::hex(changed) +
              "' WHERE session_id = '" + base::to_string(other.id) +
              "' AND seq = " + last_seq(other));
       }},
      {"the last tail row removed",
       [&](Session& other) {
         if (last_seq(other).empty()) {
           other.messages.push_back(user("XXX"));
           save(other);
         }
         exec("DELETE FROM session_tail WHERE session_id = '" + base::to_string(other.id) +
              "' AND seq = " + last_seq(other));
       }},
  };
  for (const int appended : {0, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(appended) + " tail rows seen");
      auto session = fresh(long_start());
      save(session);
      for (int i = 0; i < appended; ++i) {
        session.messages.push_back(user("appended " + std::to_string(i)));
        save(session);
      }
      auto held = load(session.id);
      auto other = load(session.id);
      c.meanwhile(other);
      auto expected = texts(load(session.id).messages);
      held.messages.push_back(user("held's"));
      save(held);
      expected.push_back("held's");
      EXPECT_EQ(texts(load(session.id).messages), expected);
      held.messages.push_back(user("held's next"));
      save(held);
      expected.push_back("held's next");
      EXPECT_EQ(texts(load(session.id).messages), expected);
      EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    }
  }
}

// Another writer's change to the row's own messages, of the same size and with the tail rows left
// as they were, is seen by the next save over the row as it is by one over a row without tail
// rows: the messages are merged and written whole into the row.
TEST_F(SessionTest, ARowChangedInPlaceUnderTheTailRowsIsMerged) {
  for (const int appended : {0, 2}) {
    SCOPED_TRACE(std::to_string(appended) + " tail rows seen");
    auto session = fresh(long_start());
    save(session);
    for (int i = 0; i < appended; ++i) {
      session.messages.push_back(user("appended " + std::to_string(i)));
      save(session);
    }
    auto held = load(session.id);
    const std::string tail_rows = "SELECT count(*) FROM session_tail WHERE session_id = '" +
                                  base::to_string(session.id) + "'";
    ASSERT_EQ(value(tail_rows), std::to_string(appended));
    // Four of the second message's 'b's become 'z's: the row keeps its size.
    std::string row = value("SELECT lower(hex(messages)) FROM sessions" + where(session));
    std::size_t at = row.find("62626262");
    while (at != std::string::npos && at % 2 != 0) at = row.find("62626262", at + 1);
    ASSERT_NE(at, std::string::npos);
    row.replace(at, 8, "7a7a7a7a");
    exec("UPDATE sessions SET messages = x'" + row + "'" + where(session));
    auto expected = load(session.id).messages;
    ASSERT_EQ(expected.size(), held.messages.size());
    ASSERT_NE(texts(expected)[1], texts(held.messages)[1]);

    held.messages.push_back(user("held's"));
    save(held);
    expected.push_back(user("held's"));
    EXPECT_EQ(texts(load(session.id).messages), texts(expected));
    EXPECT_EQ(value(tail_rows), "0");
    EXPECT_TRUE(value("SELECT lower(hex(messages)) FROM sessions" + where(session)) ==
                test_support::hex(encode_messages_blob(expected).value()));
  }
}

// Saves written with a turn's rows know the rows their holder's last such save wrote without
// reading them, and still see every other write of them since: another record's save or kept
// message folded in (this process, on the same connection), a change on another connection, and
// the holder's own save taken back with its turn. They leave what saves on their own leave,
// whether the holder then appends or rewrites its messages.
TEST_F(SessionTest, SavesWithTheTurnsRowsSeeEveryOtherWriteOfTheRowsSinceTheirLast) {
  const auto last_seq = [&](const Session& s) {
    return value("SELECT max(seq) FROM session_tail WHERE session_id = '" + base::to_string(s.id) +
                 "'");
  };
  struct Case {
    const char* name;
    std::function<void(Session& held)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Session&) {}},
      {"another record appended",
       [&](Session& held) {
         auto other = load(held.id);
         other.messages.push_back(user("other's"));
         save(other);
       }},
      {"another record rewrote the messages",
       [&](Session& held) {
         auto other = load(held.id);
         other.messages = {user("summary")};
         save(other);
       }},
      {"another record's kept message folded in",
       [&](Session& held) {
         auto other = load(held.id);
         other.messages.push_back(user("kept"));
         auto pending = SessionStore::encode_pending_message(other, other.messages.size() - 1);
         ASSERT_TRUE(pending && *pending);
         ASSERT_TRUE(store().save_session(other, std::move(**pending)));
         ASSERT_TRUE(other.sync.pending_row);
         ASSERT_TRUE(fold_pending_message(*substrate_->pool(), *other.sync.pending_row));
       }},
      {"a tail row changed on another connection",
       [&](Session& held) {
         const std::string changed = std::string(
             split_messages_blob(encode_messages_blob(std::vector<Message>{user("YYY")}).value())
                 ->elements);
         exec("UPDATE session_tail SET messages = x'" + test_support::hex(changed) +
              "' WHERE session_id = '" + base::to_string(held.id) +
              "' AND seq = " + last_seq(held));
       }},
      {"the last tail row removed on another connection",
       [&](Session& held) {
         exec("DELETE FROM session_tail WHERE session_id = '" + base::to_string(held.id) +
              "' AND seq = " + last_seq(held));
       }},
      {"the holder's next save taken back with its turn",
       [&](Session& held) {
         held.messages.push_back(user("taken back"));
         with_turn(held, false);
       }},
  };
  // The holder loaded again with the messages it holds, as the next turn loads it.
  const auto reload = [&](Session& held) {
    KnownMessages known;
    {
      std::lock_guard lock(held.sync.mutex);
      known.blob = held.sync.stored_blob;
      known.save_mark = held.sync.save_mark;
    }
    known.messages = held.messages;
    auto again = store().get_session(held.id, std::move(known));
    ASSERT_TRUE(again && *again);
    held = std::move(**again);
  };
  // The session's messages after the holder's saves around `meanwhile`, with the turns' rows or
  // on their own, the holder loaded again after its first or not.
  const auto run = [&](const Case& c, bool turns, bool rewrite, bool loaded) {
    auto session = fresh(long_start());
    save(session);
    session.messages.push_back(user("appended"));
    save(session);
    auto held = load(session.id);
    const auto write = [&] { turns ? with_turn(held, true) : save(held); };
    held.messages.push_back(user("held's"));
    write();
    EXPECT_FALSE(last_seq(held).empty());
    if (loaded) reload(held);
    c.meanwhile(held);
    if (rewrite) held.messages.erase(held.messages.begin());
    held.messages.push_back(user("held's next"));
    write();
    held.messages.push_back(user("held's last"));
    write();
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    return texts(load(session.id).messages);
  };
  for (const auto& c : cases) {
    for (const bool rewrite : {false, true}) {
      for (const bool loaded : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (rewrite ? ", then a rewrite" : ", then appends") +
                     (loaded ? ", loaded again" : ""));
        EXPECT_EQ(run(c, true, rewrite, loaded), run(c, false, rewrite, loaded));
      }
    }
  }
}

// The next turn's load of a session with the messages of the last turn's save, whose rows that
// save wrote on the writers' connection, gives what a load of the rows gives: the cells as the
// save wrote them (not as the holder changed them since), and after any other write of the rows
// since (this process on any connection, another process, a save taken back) the rows as they
// now are. The session saves after it as after a load of the rows.
TEST_F(SessionTest, ALoadWithTheLastTurnsSavedMessagesSeesEveryWriteOfTheRowsSinceThatSave) {
  const auto on_raw = [&](const Session& held, const std::string& set) {
    exec("UPDATE sessions SET " + set + where(held));
  };
  struct Case {
    const char* name;
    std::function<void(Session& held)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Session&) {}},
      {"another record appended",
       [&](Session& held) {
         auto other = load(held.id);
         other.messages.push_back(user("other's"));
         save(other);
       }},
      {"another record compacted the messages with a turn's rows",
       [&](Session& held) {
         auto other = load(held.id);
         other.messages = {user("summary")};
         with_turn(other, true);
       }},
      {"the label set",
       [&](Session& held) { ASSERT_TRUE(store().set_session_label(held.id, "new")); }},
      {"a cell changed on another connection",
       [&](Session& held) { on_raw(held, "context_window_tokens = 7"); }},
      {"the messages changed on another connection",
       [&](Session& held) {
         on_raw(held, "messages = x'" +
                          test_support::hex(
                              encode_messages_blob(std::vector<Message>{user("raw")}).value()) +
                          "'");
         exec("DELETE FROM session_tail WHERE session_id = '" + base::to_string(held.id) + "'");
       }},
      {"a cell changed by another process",
       [&](Session& held) {
         const std::string sql = "UPDATE sessions SET label = 'child'" + where(held);
         const pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           auto db = base::Database::open(home_.db_path());
           _exit(db && db->exec("PRAGMA busy_timeout=5000") && db->exec(sql) ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
       }},
      {"the session deleted", [&](Session& held) { ASSERT_TRUE(store().delete_session(held.id)); }},
      {"the holder's next save taken back with its turn",
       [&](Session& held) {
         held.messages.push_back(user("taken back"));
         held.label = "taken back";
         with_turn(held, false);
       }},
  };
  // Every field a load gives, the messages as text.
  const auto fields = [](const std::optional<Session>& s) {
    if (!s) return std::string("none");
    json out{
        {"agent", base::to_string(s->agent_id)},
        {"messages", texts(s->messages)},
        {"tokens", s->context_window_tokens},
        {"label", s->label ? json(*s->label) : json()},
        {"plane", s->infer_control_plane ? json(encode_infer_control_plane(*s->infer_control_plane))
                                         : json()},
        {"sticky", s->sticky_workflow ? *s->sticky_workflow : json()},
        {"tool_time",
         s->last_tool_activity_unix_ms ? json(*s->last_tool_activity_unix_ms) : json()}};
    return out.dump();
  };
  for (const bool tail : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tail ? ", over tail rows" : ""));
      auto first = fresh(tail ? long_start() : std::vector<Message>{user("first")});
      save(first);
      auto held = load(first.id);
      held.messages.push_back(user("held's"));
      held.label = "held";
      held.context_window_tokens = 42;
      held.sticky_workflow = json{{"step", 2}};
      held.last_tool_activity_unix_ms = 1'234;
      held.infer_control_plane = PersistedInferControlPlane{
          .infer_session_id = base::new_uuid_v4(), .infer_base_url = "http://127.0.0.1:1/"};
      with_turn(held, true);
      // Changed in memory after the save: never what a load gives.
      held.label = "changed since";
      held.context_window_tokens = 43;
      c.meanwhile(held);
      KnownMessages known;
      {
        std::lock_guard lock(held.sync.mutex);
        known.blob = held.sync.stored_blob;
        known.save_mark = held.sync.save_mark;
      }
      known.messages = held.messages;
      auto taken = store().get_session(held.id, std::move(known));
      auto plain = store().get_session(held.id);
      ASSERT_TRUE(taken && plain);
      EXPECT_EQ(fields(*taken), fields(*plain));
      if (!*taken) continue;
      // The next turn's save over what it loaded, and a save over a load of the rows.
      const auto next = [&](Session loaded) {
        loaded.messages.push_back(user("next"));
        with_turn(loaded, true);
        auto after = store().get_session(loaded.id);
        EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
        return after ? fields(*after) : std::string("failed");
      };
      const std::string saved_over_taken = next(**taken);
      ASSERT_TRUE(store().delete_session(held.id));
      save(**plain);
      EXPECT_EQ(saved_over_taken, next(load(held.id)));
    }
  }
}

// A row whose array header is in a longer form than this encoder writes (another writer's
// bytes) keeps taking appends in tail rows, from the last save and from a load: the row is
// compared with the header it holds.
TEST_F(SessionTest, AppendsGoOnInTailRowsOverARowWithALongFormHeader) {
  auto session = fresh(long_start());
  save(session);
  const std::string row = value("SELECT lower(hex(messages)) FROM sessions" + where(session));
  ASSERT_EQ(row.substr(0, 2), "96");
  // The same six messages under a 16-bit array header.
  const std::string long_form = "dc0006" + row.substr(2);
  exec("UPDATE sessions SET messages = x'" + long_form + "'" + where(session));
  const std::string tail_rows =
      "SELECT count(*) FROM session_tail WHERE session_id = '" + base::to_string(session.id) + "'";
  session = load(session.id);
  for (int turn = 1; turn <= 4; ++turn) {
    SCOPED_TRACE(turn);
    if (turn == 3) session = load(session.id);
    session.messages.push_back(user("appended " + std::to_string(turn)));
    save(session);
    EXPECT_EQ(value(tail_rows), std::to_string(turn));
    EXPECT_TRUE(value("SELECT lower(hex(messages)) FROM sessions" + where(session)) == long_form);
    EXPECT_EQ(texts(load(session.id).messages), texts(session.messages));
  }
}

// Appends in tail rows leave the row's messages as the rewrite before them wrote them, while its
// other columns take each save's, whichever way the holder goes on: from its last save (alone or
// with a turn's rows), from a load with its known messages whose save's mark holds or no longer
// does (another session was saved meanwhile), or from a plain load.
TEST_F(SessionTest, AppendsKeepTheRowsMessagesWhileItsColumnsChangeHoweverTheHolderGoesOn) {
  enum class Next { LastSave, LastTurn, KnownMarked, KnownAfterOtherWrite, PlainLoad };
  const std::pair<const char*, Next> cases[] = {
      {"from the last save", Next::LastSave},
      {"from the last turn's save", Next::LastTurn},
      {"from a load with known messages", Next::KnownMarked},
      {"from a load with known messages after another session's save", Next::KnownAfterOtherWrite},
      {"from a plain load", Next::PlainLoad},
  };
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    auto session = fresh(long_start());
    save(session);
    const std::string row = value("SELECT hex(messages) FROM sessions" + where(session));
    const std::string tail_rows = "SELECT count(*) FROM session_tail WHERE session_id = '" +
                                  base::to_string(session.id) + "'";
    for (int turn = 1; turn <= 4; ++turn) {
      SCOPED_TRACE(turn);
      if (turn > 1 && (next == Next::KnownMarked || next == Next::KnownAfterOtherWrite)) {
        // Another session saved meanwhile: the mark no longer holds, and the rows are read.
        if (next == Next::KnownAfterOtherWrite) save(fresh({user("another session")}));
        KnownMessages known;
        {
          std::lock_guard lock(session.sync.mutex);
          known.blob = session.sync.stored_blob;
          known.save_mark = session.sync.save_mark;
        }
        known.messages = session.messages;
        auto loaded = store().get_session(session.id, std::move(known));
        ASSERT_TRUE(loaded && *loaded);
        session = std::move(**loaded);
      } else if (turn > 1 && next == Next::PlainLoad) {
        session = load(session.id);
      }
      session.messages.push_back(user("question " + std::to_string(turn)));
      session.messages.push_back(user("answer " + std::to_string(turn)));
      session.context_window_tokens = static_cast<std::uint64_t>(100 + turn);
      session.label = "turn " + std::to_string(turn);
      if (next == Next::LastSave) {
        save(session);
      } else {
        with_turn(session, true);
      }
      EXPECT_EQ(value(tail_rows), std::to_string(turn));
      EXPECT_TRUE(value("SELECT hex(messages) FROM sessions" + where(session)) == row);
      EXPECT_EQ(
          value("SELECT context_window_tokens || ' ' || label FROM sessions" + where(session)),
          std::to_string(100 + turn) + " turn " + std::to_string(turn));
      EXPECT_TRUE(stored_hex(session) ==
                  test_support::hex(encode_messages_blob(session.messages).value()));
      EXPECT_EQ(texts(load(session.id).messages), texts(session.messages));
    }
  }
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// Folded, the tail rows go into their sessions' rows, which then hold the whole encoding; tail
// rows of a session without a row go, those of a row that does not read stay.
TEST_F(SessionTest, FoldingTheTailRowsLeavesEachSessionWholeInItsRow) {
  auto first = fresh(long_start());
  auto second = fresh(long_start());
  auto damaged = fresh(long_start());
  for (Session* each : {&first, &second, &damaged}) {
    save(*each);
    for (int i = 0; i < 3; ++i) {
      each->messages.push_back(user("appended " + std::to_string(i)));
      save(*each);
    }
  }
  exec("UPDATE sessions SET messages = x'c1'" + where(damaged));
  exec("INSERT INTO session_tail VALUES ('gone', 1, x'a474657874', 1)");
  auto folded = fold_session_tails(raw());
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(*folded, 2u);
  for (const Session* each : {&first, &second}) {
    EXPECT_TRUE(value("SELECT lower(hex(messages)) FROM sessions" + where(*each)) ==
                test_support::hex(encode_messages_blob(each->messages).value()));
    EXPECT_EQ(texts(load(each->id).messages), texts(each->messages));
  }
  EXPECT_EQ(value("SELECT group_concat(DISTINCT session_id) FROM session_tail"),
            base::to_string(damaged.id));
}

// A user message kept for a session with tail rows goes after all of its messages at the start.
TEST_F(SessionTest, AKeptUserMessageIsFoldedAfterTheTailRowsMessages) {
  auto session = fresh(long_start());
  save(session);
  session.messages.push_back(user("appended"));
  save(session);
  session.messages.push_back(user("question"));
  auto pending = SessionStore::encode_pending_message(session, session.messages.size() - 1);
  ASSERT_TRUE(pending && *pending);
  ASSERT_TRUE(store().save_session(session, std::move(**pending)));
  auto folded = fold_pending_messages(raw());
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(*folded, 1u);
  EXPECT_EQ(texts(load(session.id).messages), texts(session.messages));
  EXPECT_EQ(value("SELECT count(*) FROM session_tail"), "0");
}

// A file of the schema before the tail rows, its sessions written whole, opens at the current
// version with the same sessions, whose saves then go on in tail rows.
TEST(SessionTailMigrationTest, ARowWrittenBeforeTheTailRowsReadsTheSameAndTakesAppendsAfterIt) {
  testing::TestHome home;
  const auto session_id = base::new_uuid_v4();
  const auto agent_id = base::new_uuid_v4();
  auto messages = long_start();
  {
    auto db = testing::open_raw(home.db_path());
    ASSERT_TRUE(run_migrations_to(db, 23));
    const std::string blob = encode_messages_blob(messages).value();
    ASSERT_TRUE(execute(db,
                        "INSERT INTO sessions (id, agent_id, messages, context_window_tokens, "
                        "label, created_at, updated_at) VALUES (?1, ?2, ?3, 5, 'old', 't', 't')",
                        {base::to_string(session_id), base::to_string(agent_id), Blob{blob}}));
  }
  auto opened = open_memory_substrate(home.db_path(), 0.1f, {});
  ASSERT_TRUE(opened) << opened.error().text();
  auto substrate = std::move(*opened);
  EXPECT_EQ(read_schema_version(home.db_path()), SCHEMA_VERSION);
  auto loaded = substrate->sessions().get_session(session_id);
  ASSERT_TRUE(loaded && *loaded);
  Session session = std::move(**loaded);
  EXPECT_EQ(texts(session.messages), texts(messages));
  EXPECT_EQ(session.label, "old");
  EXPECT_EQ(session.context_window_tokens, 5u);
  for (int turn = 0; turn < 3; ++turn) {
    session.messages.push_back(user("turn " + std::to_string(turn)));
    ASSERT_TRUE(substrate->sessions().save_session(session));
  }
  auto raw = testing::open_raw(home.db_path());
  EXPECT_EQ(testing::single_value(raw, "SELECT count(*) FROM session_tail"), "3");
  auto again = substrate->sessions().get_session(session_id);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(texts((*again)->messages), texts(session.messages));
  auto listed = substrate->sessions().list_all_sessions();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front()["message_count"], 9);
}

TEST_F(SessionTest, RecordMadeInMemoryWritesItsMessagesAsTheyAre) {
  auto session = fresh({user("old")});
  save(session);
  Session reset = fresh();
  reset.id = session.id;
  save(reset);
  EXPECT_TRUE(load(session.id).messages.empty());

  // A copy given a new id does not take the original's row as its own.
  auto copy = reset;
  copy.id = base::new_uuid_v4();
  copy.messages = {user("copy")};
  save(copy);
  EXPECT_EQ(texts(load(copy.id).messages), (std::vector<std::string>{"copy"}));
  EXPECT_TRUE(load(session.id).messages.empty());
}

TEST_F(SessionTest, DamagedRowIsReplacedByTheNextSave) {
  auto session = fresh({user("a")});
  save(session);
  auto loaded = load(session.id);
  exec("UPDATE sessions SET messages = x'c1'" + where(session));
  loaded.messages.push_back(user("b"));
  save(loaded);
  EXPECT_EQ(texts(load(session.id).messages), (std::vector<std::string>{"a", "b"}));
}

// Messages of every kind a turn holds, with the JSON and times they carry.
std::vector<Message> messages_of_every_kind() {
  using types::ContentBlock;
  Message meta = user("with host metadata");
  meta.role = Role::assistant;
  meta.host_meta = json{{"tokens", 120},
                        {"neg", -7},
                        {"big", 1ull << 60},
                        {"ratio", 0.125},
                        {"zero", -0.0},
                        {"list", {1, "two", nullptr, false}},
                        {"nested", {{"a", {{"b", {1.5, {{"c", "d"}}}}}}}},
                        {"text", "ünïcödé ✓"}};
  Message blocks{
      .role = Role::assistant,
      .content = std::vector<ContentBlock>{
          ContentBlock{ContentBlock::Text{.text = "t", .provider_metadata = json{{"sig", "x"}}}},
          ContentBlock{ContentBlock::Thinking{.thinking = "hmm"}},
          ContentBlock{ContentBlock::ToolUse{.id = "u1",
                                             .name = "file_read",
                                             .input = {{"path", "a"}, {"n", 3}},
                                             .provider_metadata = json{{"p", 1}}}},
          ContentBlock{ContentBlock::Image{.media_type = "image/png", .data = "AAAA"}}}};
  Message result{
      .role = Role::user,
      .content = std::vector<ContentBlock>{ContentBlock{ContentBlock::ToolResult{
          .tool_use_id = "u1", .tool_name = "file_read", .content = "body", .is_error = true}}}};
  Message orchestrated = user("orchestrated");
  types::OrchestrationContext context;
  context.orchestrator_id = base::new_uuid_v4();
  context.call_chain = {context.orchestrator_id, base::new_uuid_v4()};
  context.depth = 1;
  context.shared_vars = {{"k", json{{"v", 2}}}, {"list", json::array({1, -2})}};
  context.remaining_budget_ms = 5000;
  context.trace_id = "trace";
  context.created_at = base::TimePoint{} + std::chrono::nanoseconds(1'700'000'000'123'456'789);
  context.efficient_mode = "balanced";
  orchestrated.orchestration_ctx = context;
  Message hidden = user("hidden");
  hidden.visibility = types::Visibility::llm_only;
  return {user("plain"), meta, blocks, result, orchestrated, hidden};
}

TEST_F(SessionTest, KnownMessagesAreTakenOnlyForTheBlobTheyWereEncodedTo) {
  // A turn hands its saved messages to the next one, which takes them instead of decoding the
  // row; what it loads must be what decoding the row gives, and anything but the very blob
  // they were encoded to is decoded.
  const std::vector<Message> kept_marker{user("kept, never to be seen")};
  struct Case {
    const char* what;
    std::function<void(Session&)> meanwhile;  // done to the row after the save
    bool same_bytes;                          // the known blob is what the row holds
  };
  const Case cases[] = {
      {"row as saved", {}, true},
      {"another writer appended since",
       [&](Session& saved) {
         auto other = load(saved.id);
         other.messages.push_back(user("other writer"));
         save(other);
       },
       false},
      {"row rewritten with the same count",
       [&](Session& saved) {
         Session rewritten = fresh({user("x")});
         rewritten.id = saved.id;
         save(rewritten);
       },
       false},
      {"row damaged",
       [&](Session& saved) { exec("UPDATE sessions SET messages = x'c1'" + where(saved)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = fresh(messages_of_every_kind());
    save(session);
    const auto blob = session.sync.view_blob;
    ASSERT_TRUE(blob);
    if (c.meanwhile) c.meanwhile(session);
    for (bool copy_of_bytes : {false, true}) {
      KnownMessages known{copy_of_bytes ? std::make_shared<const std::string>(*blob) : blob,
                          c.same_bytes ? session.messages : kept_marker};
      auto taken = store().get_session(session.id, known);
      auto plain = store().get_session(session.id);
      ASSERT_EQ(static_cast<bool>(taken), static_cast<bool>(plain));
      if (!plain) {
        EXPECT_EQ(taken.error().text(), plain.error().text());
        continue;
      }
      ASSERT_TRUE(*taken && *plain);
      const Session& a = **taken;
      const Session& b = **plain;
      EXPECT_EQ(a.messages, b.messages);
      EXPECT_EQ(encode_messages_blob(a.messages).value(), encode_messages_blob(b.messages).value());
      ASSERT_TRUE(a.sync.view_blob && b.sync.view_blob);
      EXPECT_EQ(*a.sync.view_blob, *b.sync.view_blob);
      EXPECT_EQ(*a.sync.stored_blob, *b.sync.stored_blob);
      EXPECT_EQ(a.sync.view_blob == known.blob, c.same_bytes);
      EXPECT_EQ(a.agent_id, b.agent_id);
      EXPECT_EQ(a.context_window_tokens, b.context_window_tokens);
    }
    // A session taken so saves after it as a decoded one does.
    if (c.same_bytes) {
      auto taken = store().get_session(session.id, KnownMessages{blob, session.messages});
      ASSERT_TRUE(taken && *taken);
      (**taken).messages.push_back(user("next turn"));
      save(**taken);
      auto expected = session.messages;  // a second set would carry other orchestrator ids
      expected.push_back(user("next turn"));
      EXPECT_EQ(load(session.id).messages, expected);
    }
  }
}

// A load over tail rows takes the holder's known messages only when the row and its tail rows
// hold that blob's bytes, header included; otherwise it decodes them, and loads and fails as a
// load without known messages does. The kept-user-message fold appends after the same bytes.
TEST_F(SessionTest, KnownMessagesOverTailRowsAreTakenOnlyForTheirBytes) {
  const std::vector<Message> kept_marker{user("kept, never to be seen")};
  struct Case {
    const char* what;
    int appends;            // saves that each add one tail row
    const char* meanwhile;  // done to the stored rows after the saves ('$' is the session id)
    bool same_bytes;        // the row and its tail rows still join to the known blob
  };
  const Case cases[] = {
      {"no tail rows", 0, "", true},
      {"one tail row", 1, "", true},
      {"sixteen tail rows", 16, "", true},
      {"a damaged tail row", 2,
       "UPDATE session_tail SET messages = x'c1' WHERE session_id = '$' AND seq = 1", false},
      {"a tail row counting one message more", 2,
       "UPDATE session_tail SET message_count = message_count + 1 WHERE session_id = '$' AND "
       "seq = 2",
       false},
      {"a tail row counting one message less", 2,
       "UPDATE session_tail SET message_count = message_count - 1 WHERE session_id = '$' AND "
       "seq = 1",
       false},
      // The counts are the header's only: moved between tail rows they join to the same bytes.
      {"a message counted in the other tail row", 2,
       "UPDATE session_tail SET message_count = message_count + (CASE seq WHEN 1 THEN -1 ELSE 1 "
       "END) WHERE session_id = '$'",
       true},
      {"a tail row's bytes one short", 1,
       "UPDATE session_tail SET messages = substr(messages, 1, length(messages) - 1) WHERE "
       "session_id = '$'",
       false},
      {"a damaged row under tail rows", 1, "UPDATE sessions SET messages = x'c1' WHERE id = '$'",
       false},
      // Tail rows of other bytes as long, first, second or last; the same rows in the other
      // order.
      {"the first of three tail rows of other bytes as long", 3,
       "UPDATE session_tail SET messages = (SELECT messages FROM session_tail t WHERE "
       "t.session_id = session_tail.session_id AND t.seq = 3) WHERE session_id = '$' AND seq = 1",
       false},
      {"the second of three tail rows of other bytes as long", 3,
       "UPDATE session_tail SET messages = (SELECT messages FROM session_tail t WHERE "
       "t.session_id = session_tail.session_id AND t.seq = 3) WHERE session_id = '$' AND seq = 2",
       false},
      {"the last of three tail rows of other bytes as long", 3,
       "UPDATE session_tail SET messages = (SELECT messages FROM session_tail t WHERE "
       "t.session_id = session_tail.session_id AND t.seq = 1) WHERE session_id = '$' AND seq = 3",
       false},
      {"the tail rows in the other order", 2,
       "UPDATE session_tail SET seq = -seq WHERE session_id = '$'", false},
      // Differences after tail rows that match, and at the end.
      {"the middle one of three tail rows changed in place", 3,
       "UPDATE session_tail SET messages = CAST(replace(CAST(messages AS TEXT), 'appended 1', "
       "'appended X') AS BLOB) WHERE session_id = '$' AND seq = 2",
       false},
      {"the last tail row removed", 2,
       "DELETE FROM session_tail WHERE session_id = '$' AND seq = 2", false},
      {"a tail row more", 1,
       "INSERT INTO session_tail (session_id, seq, messages, message_count) SELECT session_id, "
       "seq + 1, messages, message_count FROM session_tail WHERE session_id = '$'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = fresh(long_start());
    save(session);
    for (int i = 0; i < c.appends; ++i) {
      session.messages.push_back(user("appended " + std::to_string(i)));
      save(session);
    }
    const std::string id = base::to_string(session.id);
    ASSERT_EQ(value("SELECT count(*) FROM session_tail WHERE session_id = '" + id + "'"),
              std::to_string(c.appends));
    std::string change = c.meanwhile;
    if (const auto at = change.find('$'); at != std::string::npos) change.replace(at, 1, id);
    if (!change.empty()) exec(change);
    const auto blob = session.sync.view_blob;
    ASSERT_TRUE(blob);
    for (bool copy_of_bytes : {false, true}) {
      SCOPED_TRACE(copy_of_bytes);
      KnownMessages known{copy_of_bytes ? std::make_shared<const std::string>(*blob) : blob,
                          kept_marker};
      auto taken = store().get_session(session.id, known);
      auto plain = store().get_session(session.id);
      ASSERT_EQ(static_cast<bool>(taken), static_cast<bool>(plain));
      if (!plain) {
        EXPECT_FALSE(c.same_bytes);
        EXPECT_EQ(taken.error().text(), plain.error().text());
        continue;
      }
      ASSERT_TRUE(*taken && *plain);
      const Session& a = **taken;
      const Session& b = **plain;
      EXPECT_EQ(a.sync.view_blob == known.blob, c.same_bytes);
      EXPECT_EQ(a.messages, c.same_bytes ? kept_marker : b.messages);
      if (c.same_bytes) {
        EXPECT_EQ(b.messages, session.messages);
      }
      ASSERT_TRUE(a.sync.stored_blob && b.sync.stored_blob);
      EXPECT_EQ(*a.sync.stored_blob, *b.sync.stored_blob);
      EXPECT_EQ(a.sync.tail_rows, b.sync.tail_rows);
      EXPECT_EQ(a.sync.tail_last, b.sync.tail_last);
      EXPECT_EQ(a.sync.row_header, b.sync.row_header);
      EXPECT_EQ(a.sync.row_count, b.sync.row_count);
      EXPECT_EQ(a.sync.row_elements, b.sync.row_elements);
    }
    if (!c.same_bytes) continue;
    // A kept user message folds in after the row's and the tail rows' messages.
    session.messages.push_back(user("question"));
    auto pending = SessionStore::encode_pending_message(session, session.messages.size() - 1);
    ASSERT_TRUE(pending && *pending);
    ASSERT_TRUE(store().save_session(session, std::move(**pending)));
    auto folded = fold_pending_messages(raw());
    ASSERT_TRUE(folded) << folded.error().text();
    EXPECT_EQ(*folded, 1u);
    EXPECT_EQ(value("SELECT count(*) FROM session_tail WHERE session_id = '" + id + "'"), "0");
    EXPECT_TRUE(value("SELECT lower(hex(messages)) FROM sessions" + where(session)) ==
                test_support::hex(encode_messages_blob(session.messages).value()));
  }
}

TEST_F(SessionTest, ALoadReadsTheCommittedRowWhileAWriterHoldsTheWritersConnection) {
  // Loads read on the writers' connection when it is idle. Taken by a writer with the row
  // rewritten and not committed, the load reads the committed row on another connection, even
  // on the writer's own thread (waiting for the writers' connection, it would wait for itself).
  auto session = fresh({user("a"), user("b")});
  save(session);
  std::optional<PooledConnection> writer;
  {
    auto taken = substrate_->pool()->acquire_writer(std::chrono::milliseconds(100));
    ASSERT_TRUE(taken);
    writer.emplace(std::move(*taken));
  }
  testing::exec_ok(writer->db(), "BEGIN IMMEDIATE");
  testing::exec_ok(writer->db(), "UPDATE sessions SET messages = X'91a178'" + where(session));
  EXPECT_EQ(texts(load(session.id).messages), (std::vector<std::string>{"a", "b"}));
  testing::exec_ok(writer->db(), "ROLLBACK");
  writer.reset();
  // Idle again, the writers' connection reads what it wrote and committed itself.
  session.messages.push_back(user("c"));
  save(session);
  EXPECT_EQ(texts(load(session.id).messages), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SessionTest, EncodingOnlyTheLaterMessagesGivesTheBytesOfTheWholeEncoding) {
  // A holder saying how many first messages are still as its last load or save saw them has
  // only the later ones encoded; the blob must be the whole encoding whatever was done since.
  using Change = std::function<void(std::vector<Message>&)>;
  const auto append = [](std::vector<Message>& m) {
    m.push_back(user("next"));
    m.push_back(user("and one more"));
  };
  struct Case {
    const char* what;
    std::function<Session(Session&)> holder;  // the holder after the first save
    Change change;
    std::ptrdiff_t unchanged;  // counted from the end of the messages when negative
    bool keeps_bytes;          // the holder's last load or save left bytes that can be kept
  };
  const Case cases[] = {
      {"saved, then appended", [](Session& s) { return s; }, append, 6, true},
      {"saved, appended, the new ones counted too", [](Session& s) { return s; }, append, -1, true},
      {"saved, nothing new", [](Session& s) { return s; }, {}, 6, true},
      {"saved, one changed in place", [](Session& s) { return s; },
       [&](std::vector<Message>& m) {
         m[2].content = std::string("[image processed]");
         append(m);
       },
       2, true},
      {"saved, one removed", [](Session& s) { return s; },
       [&](std::vector<Message>& m) {
         m.erase(m.begin() + 3);
         append(m);
       },
       3, true},
      {"saved, all removed", [](Session& s) { return s; },
       [](std::vector<Message>& m) { m.clear(); }, 0, false},
      {"loaded by decoding the row", [&](Session& s) { return load(s.id); }, append, 6, false},
      {"taken as known messages",
       [&](Session& s) {
         auto taken = store().get_session(s.id, KnownMessages{s.sync.view_blob, s.messages});
         EXPECT_TRUE(taken && *taken);
         return taken && *taken ? **taken : Session{};
       },
       append, 6, true},
      {"a copy under another id",
       [](Session& s) {
         Session copy = s;
         copy.id = base::new_uuid_v4();
         return copy;
       },
       append, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = fresh(messages_of_every_kind());
    save(first);
    Session holder = c.holder(first);
    if (c.change) c.change(holder.messages);
    const auto n = static_cast<std::ptrdiff_t>(holder.messages.size());
    const auto unchanged =
        static_cast<std::size_t>(c.unchanged < 0 ? n + 1 + c.unchanged : c.unchanged);
    auto whole = SessionStore::encode_session(holder);
    auto later = SessionStore::encode_session(holder, unchanged);
    ASSERT_TRUE(whole && later);
    EXPECT_EQ(*later->blob, *whole->blob);
    EXPECT_EQ(*later->blob, encode_messages_blob(holder.messages).value());
    // The later messages' bytes from a holder that has them already: taken only where they are
    // the ones to be encoded (wrong ones would show), never when they count other messages.
    for (std::size_t from = 0; from <= holder.messages.size(); ++from) {
      const auto rest =
          encode_messages_blob(std::span<const Message>(holder.messages).subspan(from)).value();
      const auto parts = split_messages_blob(rest).value();
      for (const auto& known : {SessionStore::KnownElements{from, parts.count, parts.elements},
                                SessionStore::KnownElements{from, parts.count + 1, "not ours"}}) {
        auto with = SessionStore::encode_session(holder, unchanged, known);
        ASSERT_TRUE(with);
        EXPECT_EQ(*with->blob, *whole->blob) << "from " << from << ", count " << known.count;
      }
    }
    // Whether earlier bytes can be kept shows when a change is not told: then they are.
    if (holder.messages.empty()) continue;
    auto untold = holder;
    untold.messages[0].content = std::string("changed without saying so");
    auto kept = SessionStore::encode_session(untold, untold.messages.size());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->blob != encode_messages_blob(untold.messages).value(), c.keeps_bytes);
    // What is saved from it reads back as the holder's messages.
    save(holder);
    auto saved = holder;
    saved.messages.push_back(user("after the save"));
    auto again = SessionStore::encode_session(saved, saved.messages.size() - 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->blob, encode_messages_blob(saved.messages).value());
    ASSERT_TRUE(store().save_session(saved, std::move(*again)));
    EXPECT_EQ(load(holder.id).messages, saved.messages);
  }
}

TEST_F(SessionTest, ARowInAnotherEncodingIsEncodedAgainWhole) {
  // A row another writer stored with wider headers decodes to the same messages; its bytes
  // are not this encoder's, so a save of the loaded session encodes every message.
  auto session = fresh({user("hi"), user("there")});
  save(session);
  const std::string ours = encode_messages_blob(session.messages).value();
  std::string wider = ours;
  const std::string fixstr = std::string("\xa2hi");
  const auto at = wider.find(fixstr);
  ASSERT_NE(at, std::string::npos);
  wider.replace(at, fixstr.size(), std::string("\xd9\x02hi"));
  exec("UPDATE sessions SET messages = x'" + test_support::hex(wider) + "'" + where(session));
  auto loaded = load(session.id);
  ASSERT_EQ(loaded.messages, session.messages);
  loaded.messages.push_back(user("next"));
  auto encoded = SessionStore::encode_session(loaded, 2);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded->blob, encode_messages_blob(loaded.messages).value());
  EXPECT_EQ(encoded->blob->find(std::string("\xd9\x02hi")), std::string::npos);
}

// A small pool with a short check-out time, so that holding every connection fails fast.
class SessionPoolTest : public SessionTest {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
};

TEST_F(SessionPoolTest, ExhaustedPool) {
  auto held = exhaust_pool();
  EXPECT_EQ(store().save_session(fresh()).error().kind, MemoryErrorKind::Internal);
  EXPECT_EQ(store().get_session(base::new_uuid_v4()).error().kind, MemoryErrorKind::Internal);
}

}  // namespace
}  // namespace velmiros::memory
