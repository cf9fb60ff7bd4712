// The compaction entry over a real main database and a provider played over HTTP; the
// compaction of a session a turn holds against the one that loads it, over a table of sessions.
#include "velmiros/kernel/turn_state/session_compaction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/runtime/compaction/compaction.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using types::Message;
using types::Role;

// Fixed ids, because the tests compare error texts and whole table rows that contain them.
const base::Uuid kAgent = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kSession = *base::parse_uuid("5e55e55e-0000-4000-8000-000000000001");

// Each test gets a database in its own directory, a driver that talks to the scripted server, and
// a host that knows one agent. Members are destroyed in reverse order, so the directory and the
// server outlive the database and the driver that use them.
class SessionCompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        memory::open_memory_substrate(dir_.path() / "main.db", 0.1f, {.max_connections = 4});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use memory_ and
    // driver_ unchecked.
    ASSERT_TRUE(opened) << opened.error().text();
    memory_ = *opened;
    runtime::DriverConfig config{
        .provider = "openai",
        .api_key = "k",
        .base_url = server_.base_url(),
        .http_client = std::make_shared<const runtime::LlmHttpClient>(
            runtime::HttpClientSettings{"velmiros-test", std::chrono::seconds(20)}),
        .base_url_trusted = true};
    // The lookup answers nothing for any name, which leaves the driver with the values of the
    // config above.
    auto driver = runtime::create_driver(
        config, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(driver) << driver.error().text();
    driver_ = *driver;
    // Any other id is unknown to the host; the test of unknown agents relies on that.
    host_.agent_entry = [](const base::Uuid& id) -> std::optional<CompactionAgent> {
      if (id != kAgent) return std::nullopt;
      return CompactionAgent{kSession, "gpt-x"};
    };
    host_.resolve_driver = [this](const base::Uuid&) {
      return KernelOpResult<runtime::SharedLlmDriver>(driver_);
    };
  }

  // The roles alternate from user on, and each text carries its index, so a test can tell from the
  // text which messages were kept.
  void store_messages(std::size_t count) {
    memory::Session session;
    session.id = kSession;
    session.agent_id = kAgent;
    session.label = "main";
    for (std::size_t i = 0; i < count; ++i) {
      session.messages.push_back(
          Message{i % 2 == 0 ? Role::user : Role::assistant, fmt::format("message {}", i)});
    }
    // An assertion in a helper returns from the helper only. The test goes on and fails at its own
    // checks.
    ASSERT_TRUE(memory_->sessions().save_session(session));
  }

  // One call may carry several statements. The connection is held only until the helper returns,
  // so it does not take a place in the pool of four during a compaction.
  void exec(const std::string& sql) {
    auto connection = memory_->pool()->acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    auto done = connection->db().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  test_support::TestDir dir_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<memory::MemorySubstrate> memory_;
  runtime::SharedLlmDriver driver_;
  CompactionHost host_;
};

TEST_F(SessionCompactionTest, ALongSessionKeepsItsNewestMessagesAndTheSummaryGoesToTheCanonical) {
  store_messages(41);
  server_.enqueue(test_support::ScriptedReply::of_text("They counted to forty."));

  auto report = compact_session(host_, *memory_, kAgent);
  ASSERT_TRUE(report) << report.error().text();
  // Of 41 messages the newest 10 stay and 31 are summarized; the reply "They counted to forty." is
  // 22 characters long.
  EXPECT_EQ(*report,
            "Compacted 31 messages into summary (22 chars), kept 10 recent messages. Post-audit: "
            "clean.");

  // Two layers are opened: the result of the read, then the session that may not exist.
  auto session = **memory_->sessions().get_session(kSession);
  ASSERT_EQ(session.messages.size(), 10u);
  // Indexes 0 to 30 went into the summary, so the kept part runs from 31 to 40.
  EXPECT_EQ(std::get<std::string>(session.messages.front().content), "message 31");
  EXPECT_EQ(std::get<std::string>(session.messages.back().content), "message 40");
  EXPECT_EQ(session.label, "main");

  auto canonical = *memory_->canonical_sessions().load_canonical_session(kAgent);
  EXPECT_EQ(canonical.compacted_summary, "They counted to forty.");
  // The canonical record starts again with the ten kept messages, and its cursor stands at 0.
  EXPECT_EQ(canonical.compaction_cursor, 0u);
  EXPECT_EQ(canonical.messages.size(), 10u);
}

TEST_F(SessionCompactionTest, AFailedWriteKeepsWhatWasStoredBeforeIt) {
  // The summary goes first: refused, nothing changes; the session refused, the summary stays.
  // Refused after its row was rewritten (at the removal of the tail rows), the summary takes
  // back the rewrite too.
  struct Case {
    const char* name;
    const char* refused_table;
    bool summary_kept;
    std::size_t session_messages;
    bool canonical_tail = false;  // a canonical row and a tail row before the compaction
  };
  const Case cases[] = {
      {"nothing refused", nullptr, true, 10},
      {"the session refused", "sessions", true, 41},
      {"the summary refused", "canonical_sessions", false, 41},
      {"the summary's tail rows refused", "canonical_session_tail", false, 41, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases share one database, so each begins by emptying the three tables.
    exec(
        "DELETE FROM sessions; DELETE FROM canonical_sessions; DELETE FROM "
        "canonical_session_tail");
    store_messages(41);
    const auto& canonical_store = memory_->canonical_sessions();
    // The first append makes the canonical row, the second a tail row. SQLite fires triggers for
    // each row, so without a tail row the refused DELETE would meet nothing and the compaction
    // would go through.
    if (c.canonical_tail) {
      const std::vector<Message> first{Message{Role::user, "a"}};
      ASSERT_TRUE(canonical_store.append_canonical_session(kAgent, first));
      const std::vector<Message> turn{Message{Role::user, "b"}, Message{Role::assistant, "c"}};
      auto appended = canonical_store.prepare_append(kAgent, turn);
      ASSERT_TRUE(appended.tail);
      ASSERT_TRUE(canonical_store.store_prepared(appended));
    }
    // Read after the tail row is in place, since this is the state a refused summary has to fall
    // back to.
    const auto canonical_before = canonical_store.load_canonical_session(kAgent);
    ASSERT_TRUE(canonical_before);
    if (c.refused_table != nullptr) {
      // All three kinds of change are refused, so the case does not depend on which statement the
      // store writes with. ABORT undoes only the statement that hit it; earlier writes of the same
      // transaction go only if the store rolls them back.
      for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
        exec(
            fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} BEGIN SELECT "
                        "RAISE(ABORT, 'refused'); END",
                        change, c.refused_table));
      }
    }
    server_.enqueue(test_support::ScriptedReply::of_text("They counted to forty."));
    auto report = compact_session(host_, *memory_, kAgent);
    // Dropped before the next case, whose clearing DELETE would otherwise be refused too. The
    // first case creates no triggers, hence IF EXISTS.
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
      exec(fmt::format("DROP TRIGGER IF EXISTS refuse_{}", change));
    }
    if (c.refused_table == nullptr) {
      EXPECT_TRUE(report) << report.error().text();
    } else {
      ASSERT_FALSE(report);
      // The trigger's own word has to appear in the error, which shows that the refused write
      // stopped the compaction and not something before it.
      EXPECT_NE(report.error().text().find("refused"), std::string::npos) << report.error().text();
    }
    auto canonical = canonical_store.load_canonical_session(kAgent);
    ASSERT_TRUE(canonical) << canonical.error().text();
    EXPECT_EQ(canonical->compacted_summary,
              c.summary_kept ? std::optional<std::string>("They counted to forty.")
                             : std::optional<std::string>());
    // Summary and messages belong together: when the one was not kept, the messages have to be the
    // earlier ones too, including those from the tail row.
    if (!c.summary_kept) {
      EXPECT_EQ(canonical->messages, canonical_before->messages);
    }
    EXPECT_EQ((**memory_->sessions().get_session(kSession)).messages.size(), c.session_messages);
  }
}

TEST_F(SessionCompactionTest, CompactionsBesideTurnsWrittenTogetherAllLand) {
  // Several agents compact while other threads' turns have their rows written together: each
  // compaction's writes go into those groups (or begin one), and every write is stored.
  constexpr int kAgents = 4;
  constexpr int kTurns = 25;
  std::vector<base::Uuid> agents;
  std::vector<base::Uuid> sessions;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(base::new_uuid_v4());
    sessions.push_back(base::new_uuid_v4());
    memory::Session session{.id = sessions.back(), .agent_id = agents.back()};
    for (int m = 0; m < 41; ++m) {
      session.messages.push_back(
          Message{m % 2 == 0 ? Role::user : Role::assistant, fmt::format("message {}", m)});
    }
    ASSERT_TRUE(memory_->sessions().save_session(session));
    // The agents' requests reach the server in no fixed order, so all the replies have the same
    // text and it does not matter which agent gets which.
    server_.enqueue(test_support::ScriptedReply::of_text("They counted to forty."));
  }
  // Called from the compacting threads without a lock. That works because both vectors are filled
  // before the first thread starts and are only read afterwards.
  host_.agent_entry = [&](const base::Uuid& id) -> std::optional<CompactionAgent> {
    for (int i = 0; i < kAgents; ++i) {
      if (agents[i] == id) return CompactionAgent{sessions[i], "gpt-x"};
    }
    return std::nullopt;
  };
  // Sized in advance: each thread writes to its own element, and no vector grows while the threads
  // hold references to it.
  std::vector<memory::Session> turns(kAgents);
  std::vector<std::expected<std::string, CompactionError>> reports(kAgents);
  std::vector<int> stored(kAgents, 0);
  {
    // The jthreads join when the vector is destroyed at the end of this scope, so the checks below
    // see finished work.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAgents; ++i) {
      // Set before the thread that uses it is started. These sessions belong to fresh agents, so
      // they share no rows with the compactions, only the database.
      turns[i] = memory::Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
      threads.emplace_back([&, i] {
        for (int t = 0; t < kTurns; ++t) {
          turns[i].messages.push_back(Message{Role::user, fmt::format("turn {}", t)});
          // The callback tells whether its save worked, and a write counts only if the whole call
          // reports success.
          auto written =
              memory::TurnWrites(memory_->pool())
                  .write_together(
                      [&] { return memory_->sessions().save_session(turns[i]).has_value(); }, {});
          if (written) ++stored[i];
        }
      });
      threads.emplace_back([&, i] { reports[i] = compact_session(host_, *memory_, agents[i]); });
    }
  }
  for (int i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reports[i]) << reports[i].error().text();
    EXPECT_EQ((**memory_->sessions().get_session(sessions[i])).messages.size(), 10u);
    EXPECT_EQ(memory_->canonical_sessions().load_canonical_session(agents[i])->compacted_summary,
              std::optional<std::string>("They counted to forty."));
    // 25 successful saves, each with one message more than the last, so the stored session has to
    // end with 25 messages.
    EXPECT_EQ(stored[i], kTurns);
    EXPECT_EQ((**memory_->sessions().get_session(turns[i].id)).messages.size(),
              static_cast<std::size_t>(kTurns));
  }
}

// Conversations for the held-session table: plain texts; tool calls with their results (the
// split falls between a call and its result, and one result in the kept part lost its call, so
// the repair changes the kept messages); host metadata on every answer.
enum class Shape { Plain, ToolCalls, HostMeta };

std::vector<Message> conversation(std::size_t count, Shape shape) {
  using types::ContentBlock;
  std::vector<Message> messages;
  for (std::size_t i = 0; i < count; ++i) {
    const Role role = i % 2 == 0 ? Role::user : Role::assistant;
    Message message{role, fmt::format("message {}", i)};
    // Indexes 2, 6, 10 and so on make a call, and the index after each answers it under the id
    // call-(i-1). Message 30 makes call-30 and 31 answers it; keeping ten of 41 messages starts at
    // 31, just between the two.
    if (shape == Shape::ToolCalls && i % 4 == 2) {
      message.content = std::vector<ContentBlock>{
          ContentBlock{ContentBlock::Text{"let me look", std::nullopt}},
          ContentBlock{ContentBlock::ToolUse{fmt::format("call-{}", i), "file_read",
                                             nlohmann::json{{"path", fmt::format("/f{}", i)}},
                                             std::nullopt}}};
    } else if (shape == Shape::ToolCalls && i % 4 == 3) {
      // Message 35 would answer call-34. With another id it is a result without a call, and
      // call-34 is left without a result.
      const std::string call = i == 35 ? "call-gone" : fmt::format("call-{}", i - 1);
      message.content = std::vector<ContentBlock>{
          ContentBlock{ContentBlock::ToolResult{call, "file_read", "contents", false}}};
    } else if (shape == Shape::HostMeta && role == Role::assistant) {
      // The metadata nests an object and a list and holds a figure that differs from message to
      // message, so a lost or swapped entry shows in the stored bytes.
      message.host_meta = nlohmann::json{
          {"input_tokens", i}, {"model", "gpt-x"}, {"figures", {{"cost", 0.25}, {"tags", {"a"}}}}};
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Every row a compaction writes or leaves, byte for byte (times left out: each write has its
// own).
std::string stored_rows(memory::MemorySubstrate& memory) {
  auto connection = memory.pool()->acquire();
  if (!connection) return connection.error().message;
  std::string out;
  // Blobs are read as hex, since as plain text they could be cut at a zero byte. Where a table may
  // hold several rows the order is fixed, so equal contents give equal strings.
  for (const char* sql :
       {"SELECT id, agent_id, hex(messages), context_window_tokens, label, "
        "infer_control_plane_json, sticky_workflow_json, last_tool_activity_unix_ms FROM "
        "sessions ORDER BY id",
        "SELECT agent_id, hex(messages), compaction_cursor, compacted_summary FROM "
        "canonical_sessions",
        "SELECT agent_id, seq, hex(messages), message_count FROM canonical_session_tail ORDER BY "
        "agent_id, seq",
        "SELECT session_id, hex(message) FROM pending_user_messages ORDER BY rowid"}) {
    auto statement = connection->db().prepare(sql);
    if (!statement) return statement.error().text();
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      for (int i = 0; i < statement->column_count(); ++i) {
        // A null is spelled out, so it cannot pass for an empty text.
        out += statement->column_is_null(i) ? "NULL" : statement->column_text(i);
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

TEST_F(SessionCompactionTest, AHeldSessionCompactsAsTheLoadedOneAndTheTurnGoesOnAlike) {
  // Each case runs on databases of their own, from the same stored session and with the same
  // summary: the entry that loads the session, after which the turn reads it again (or, on
  // failure, keeps the copy it loaded), against the entry given the turn's own copy; and, with
  // the turn's copy first saved with one more message (as a streamed turn saves its answer
  // before it compacts), the loading entry against the one for a copy that saved itself. The
  // turn then adds a message and saves, as the next step of a turn does.
  const base::Uuid other = *base::parse_uuid("5e55e55e-0000-4000-8000-000000000002");
  struct Case {
    const char* name;
    std::size_t count;
    Shape shape;
    const char* refused_table = nullptr;
    bool held_is_another_session = false;
  };
  // 12 and 30 messages stay at or under the threshold and are not compacted. From 41 on a summary
  // is made, and the refused tables and the foreign session are tried on those lengths.
  const Case cases[] = {
      {"short", 12, Shape::Plain},
      {"at the threshold", 30, Shape::Plain},
      {"long", 41, Shape::Plain},
      {"tool calls and repairs", 41, Shape::ToolCalls},
      {"host metadata", 45, Shape::HostMeta},
      {"the session save refused", 41, Shape::HostMeta, "sessions"},
      {"the summary store refused", 41, Shape::ToolCalls, "canonical_sessions"},
      {"the agent has another session now", 41, Shape::HostMeta, nullptr, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a caller or a later turn could notice: the report, the rows after the compaction,
    // the turn's copy, the rows after its next save, and the body sent to the provider.
    struct Outcome {
      std::expected<std::string, CompactionError> report;
      std::string rows;
      memory::Session turn;
      std::string rows_after_next_save;
      std::string summary_request;
    };
    // The four ways form two pairs: Held is compared with Loaded, and Saved with SavedThenLoaded.
    enum class Holder { Loaded, Held, SavedThenLoaded, Saved };
    auto run_once = [&](Holder holder) {
      // The counter goes up with each run, so no run finds rows of another.
      auto opened = memory::open_memory_substrate(dir_.path() / fmt::format("run{}.db", run++),
                                                  0.1f, {.max_connections = 4});
      EXPECT_TRUE(opened);
      auto& memory = **opened;
      memory::Session stored{.id = kSession, .agent_id = kAgent};
      stored.messages = conversation(c.count, c.shape);
      // The optional fields are filled so that a way of compacting that drops one of them shows up
      // in the comparison.
      stored.label = "main";
      stored.context_window_tokens = 128'000;
      stored.sticky_workflow = nlohmann::json{{"workflow", "w"}, {"step", 2}};
      stored.last_tool_activity_unix_ms = 1'700'000'000'000;
      EXPECT_TRUE(memory.sessions().save_session(stored));
      memory::Session turn_stored = stored;
      turn_stored.id = other;
      if (c.held_is_another_session) {
        EXPECT_TRUE(memory.sessions().save_session(turn_stored));
      }
      // The host still names kSession as the agent's session; in this case the turn holds the
      // other one.
      const base::Uuid turn_session = c.held_is_another_session ? other : kSession;
      Outcome outcome;
      // Read back from the store instead of reusing the value built above, so the turn starts from
      // a copy as a load gives it.
      outcome.turn = **memory.sessions().get_session(turn_session);
      // Saved before the triggers are created, or the save itself would be refused.
      if (holder == Holder::SavedThenLoaded || holder == Holder::Saved) {
        outcome.turn.messages.push_back(Message{Role::assistant, "the streamed answer"});
        EXPECT_TRUE(memory.sessions().save_session(outcome.turn));
      }
      if (c.refused_table != nullptr) {
        auto connection = memory.pool()->acquire();
        for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
          EXPECT_TRUE(connection->db().exec(
              fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} BEGIN SELECT "
                          "RAISE(ABORT, 'refused'); END",
                          change, c.refused_table)));
        }
      }
      // Queued for the short cases too, which never ask for it. What is left over does no harm, as
      // every reply in this test has the same text.
      server_.enqueue(test_support::ScriptedReply::of_text("They counted on."));
      const std::size_t requests_before = server_.requests().size();
      if (holder == Holder::Held) {
        outcome.report = compact_held_session(host_, memory, kAgent, outcome.turn);
      } else if (holder == Holder::Saved) {
        outcome.report = compact_saved_session(host_, memory, kAgent, outcome.turn);
      } else {
        outcome.report = compact_session(host_, memory, kAgent);
        if (outcome.report) {
          if (auto again = memory.sessions().get_session(turn_session); again && *again) {
            outcome.turn = std::move(**again);
          }
        }
      }
      // The server is shared by all runs, so the last request counts only if this run made one.
      // For a short session the body stays empty.
      if (server_.requests().size() > requests_before) {
        outcome.summary_request = server_.requests().back().body;
      }
      // The triggers have to go before the turn's next save, which would be refused as well.
      if (c.refused_table != nullptr) {
        auto connection = memory.pool()->acquire();
        for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
          EXPECT_TRUE(connection->db().exec(fmt::format("DROP TRIGGER refuse_{}", change)));
        }
      }
      outcome.rows = stored_rows(memory);
      // Counted before the push, so it covers the messages already there and the new one lies past
      // it.
      const std::size_t unchanged = outcome.turn.messages.size();
      outcome.turn.messages.push_back(Message{Role::user, "and the next one"});
      auto encoded = memory::SessionStore::encode_session(outcome.turn, unchanged);
      EXPECT_TRUE(encoded);
      EXPECT_TRUE(memory.sessions().save_session(outcome.turn, std::move(*encoded)));
      // The second dump tests the turn's copy itself: if the compaction left it out of step with
      // the database, the rows of the next save would differ.
      outcome.rows_after_next_save = stored_rows(memory);
      return outcome;
    };
    const auto expect_alike = [](const Outcome& held, const Outcome& loaded, const char* what) {
      SCOPED_TRACE(what);
      // Covers both outcomes: two reports are equal when their texts are, and two failures when
      // their errors are.
      EXPECT_EQ(held.report, loaded.report);
      EXPECT_EQ(held.rows, loaded.rows);
      EXPECT_EQ(held.summary_request, loaded.summary_request);
      EXPECT_EQ(held.turn.messages, loaded.turn.messages);
      EXPECT_EQ(held.turn.label, loaded.turn.label);
      EXPECT_EQ(held.turn.context_window_tokens, loaded.turn.context_window_tokens);
      EXPECT_EQ(held.turn.sticky_workflow, loaded.turn.sticky_workflow);
      EXPECT_EQ(held.turn.last_tool_activity_unix_ms, loaded.turn.last_tool_activity_unix_ms);
      EXPECT_EQ(held.rows_after_next_save, loaded.rows_after_next_save);
    };
    const Outcome loaded = run_once(Holder::Loaded);
    const Outcome held = run_once(Holder::Held);
    expect_alike(held, loaded, "as loaded");
    const Outcome saved_then_loaded = run_once(Holder::SavedThenLoaded);
    const Outcome saved = run_once(Holder::Saved);
    expect_alike(saved, saved_then_loaded, "as saved");
  }
}

TEST_F(SessionCompactionTest, TheEntryStoresWhatTheRetainedCopiesRepairedAndEncodedTwiceStored) {
  // The entry against its steps done one by one on a copy of the loaded session, as it used to
  // do them: the retained messages copied, repaired from that copy, the session encoded, and
  // the canonical record prepared by encoding the unrepaired copy. Same rows, report, and
  // summary request, for repairs that change nothing (whose blobs the two records share) and
  // repairs that change the kept messages.
  struct Case {
    const char* name;
    std::size_t count;
    Shape shape;
  };
  const Case cases[] = {
      {"plain texts, a clean repair", 41, Shape::Plain},
      {"tool calls, one result lost its call", 41, Shape::ToolCalls},
      {"tool calls, the split moved before a call", 42, Shape::ToolCalls},
      {"host metadata on every answer", 45, Shape::HostMeta},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::expected<std::string, CompactionError> report;
      std::string rows;
      std::string summary_request;
    };
    // Both ways start from the same stored messages and the same reply, each on its own database
    // file, so a difference in the rows can only come from the steps.
    auto run_once = [&](bool by_steps) {
      auto opened = memory::open_memory_substrate(dir_.path() / fmt::format("steps{}.db", run++),
                                                  0.1f, {.max_connections = 4});
      EXPECT_TRUE(opened);
      auto& memory = **opened;
      memory::Session stored{.id = kSession, .agent_id = kAgent};
      stored.messages = conversation(c.count, c.shape);
      stored.label = "main";
      EXPECT_TRUE(memory.sessions().save_session(stored));
      server_.enqueue(test_support::ScriptedReply::of_text("They counted on."));
      Outcome outcome;
      if (by_steps) {
        memory::Session session = **memory.sessions().get_session(kSession);
        // Taken while the session is as loaded, before its messages are replaced; the canonical
        // record is prepared from it further down.
        const auto loaded_blob = session.sync.view_blob;
        auto compacted = runtime::compact_messages(*driver_, "gpt-x", session.messages, {});
        // The repaired messages go into the session, while compacted.retained_messages keeps the
        // unrepaired ones for the canonical record. For the case with a lost call the two records
        // therefore differ.
        auto repaired = runtime::repair_message_history(compacted.retained_messages);
        session.messages = std::move(repaired.messages);
        auto encoded = memory::SessionStore::encode_session(session);
        EXPECT_TRUE(encoded);
        auto prepared = memory.canonical_sessions().prepare_compaction(
            kAgent, compacted.summary, compacted.retained_messages, *loaded_blob);
        // The summary is stored before the session, the order the entry keeps as well.
        EXPECT_TRUE(memory.canonical_sessions().store_prepared_compaction(prepared));
        EXPECT_TRUE(memory.sessions().save_session(session, std::move(*encoded)));
        // The kept count is that of the repaired messages, which may be another number than was
        // retained.
        outcome.report =
            runtime::compaction_report(compacted.summarized_count, compacted.summary.size(),
                                       session.messages.size(), repaired.stats);
      } else {
        memory::Session session = **memory.sessions().get_session(kSession);
        outcome.report = compact_held_session(host_, memory, kAgent, session);
      }
      // Every case has more than 30 messages, so each run has just sent a request and the last one
      // is its own.
      outcome.summary_request = server_.requests().back().body;
      outcome.rows = stored_rows(memory);
      return outcome;
    };
    const Outcome steps = run_once(true);
    const Outcome entry = run_once(false);
    ASSERT_TRUE(entry.report) << entry.report.error().text();
    EXPECT_EQ(entry.report, steps.report);
    EXPECT_EQ(entry.rows, steps.rows);
    EXPECT_EQ(entry.summary_request, steps.summary_request);
  }
}

TEST_F(SessionCompactionTest, ShortOrMissingSessionsAndUnknownAgentsChangeNothing) {
  // Nothing is stored yet. An agent without a stored session counts as having 0 messages and is
  // not an error.
  EXPECT_EQ(*compact_session(host_, *memory_, kAgent),
            "No compaction needed (0 messages, threshold 30)");
  // Exactly 30 is still not over the threshold; compaction starts with 31.
  store_messages(30);
  EXPECT_EQ(*compact_session(host_, *memory_, kAgent),
            "No compaction needed (30 messages, threshold 30)");
  // Both calls returned before asking the provider for a summary.
  EXPECT_TRUE(server_.requests().empty());

  auto stranger = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");
  // The host returns no entry for this id, and the error carries the id in its text.
  auto unknown = compact_session(host_, *memory_, stranger);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Agent not found: bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(unknown.error().kind, CompactionErrorKind::AgentNotFound);
}

TEST_F(SessionCompactionTest, AProviderThatKeepsFailingLeavesTheFallbackSummary) {
  // One message over the threshold: 10 are kept and 21 removed, the figures in the fallback text.
  store_messages(31);
  // More failures than the compaction should use up in retries, so no attempt meets a good reply.
  // The test does not fix the number of attempts.
  for (int i = 0; i < 20; ++i) server_.enqueue(test_support::ScriptedReply::of_error(500, "down"));
  auto report = compact_session(host_, *memory_, kAgent);
  // A provider that is down is no failure of the compaction: the messages are still cut, and a
  // fixed text takes the summary's place.
  ASSERT_TRUE(report) << report.error().text();
  auto canonical = *memory_->canonical_sessions().load_canonical_session(kAgent);
  EXPECT_EQ(canonical.compacted_summary,
            "[Session compacted: 21 messages removed. Recent 10 messages preserved. "
            "Summarization was unavailable.]");
}

}  // namespace
}  // namespace velmiros::kernel
