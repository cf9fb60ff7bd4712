// The blocking workers and the stores' asynchronous operations: errors passed through, work that
// ends abnormally, abandoned saves, and saves batched together with and without deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory_test_support.hpp"
#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/substrate/blocking_work.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono_literals;
using types::Message;

class AsyncOperationsTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
  const base::Uuid agent = base::new_uuid_v4();
};

// Workers are started as work arrives: as many tasks run at once as there are workers, never
// more, and each gets its own result.
TEST(BlockingWorkersTest, RunsAsManyTasksAtOnceAsItHasWorkers) {
  BlockingWorkers workers(4);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, arrived = 0, peak = 0;
  std::vector<PendingResult<int>> pending;
  for (int i = 0; i < 6; ++i) {
    pending.push_back(workers.run([&, i]() -> MemoryResult<int> {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++inside);
      ++arrived;
      changed.notify_all();
      // The first four meet only if four run side by side.
      const bool met = changed.wait_for(lock, 10s, [&] { return arrived >= 4; });
      --inside;
      if (!met) return std::unexpected(MemoryError::internal("ran alone"));
      return i;
    }));
  }
  for (int i = 0; i < 6; ++i) {
    auto result = pending[i].wait(30s);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, i);
  }
  EXPECT_EQ(peak, 4);
}

TEST_F(AsyncOperationsTest, StoreErrorsPassThroughWithTheirOwnKind) {
  auto held = exhaust_pool();
  Session session{.id = base::new_uuid_v4(), .agent_id = agent};
  auto saved = substrate_->save_session_async(session).wait();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Internal error: timed out waiting for connection");
}

TEST_F(AsyncOperationsTest, WorkThatEndsAbnormallyIsAnInternalErrorAndTheWorkersGoOn) {
  auto failed =
      substrate_
          ->run_blocking([]() -> MemoryResult<int> { throw std::runtime_error("disk on fire"); })
          .wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Internal error: memory task failed: disk on fire");
  EXPECT_TRUE(substrate_->recall_async("", 1, std::nullopt).wait());
}

TEST_F(AsyncOperationsTest, AbandonedSaveStillReachesTheDatabase) {
  Session session{.id = base::new_uuid_v4(),
                  .agent_id = agent,
                  .messages = {Message{.role = types::Role::user, .content = "kept"}}};
  {
    auto pending = substrate_->save_session_async(session);
    // The caller gives up at once.
    (void)pending.wait(0ms);
  }
  substrate_.reset();  // lets the queued work finish
  EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), "1");
}

// A loaded session saved twice off the caller's thread, with a message added before each save:
// the row holds every message once.
TEST_F(AsyncOperationsTest, RepeatedAsyncSavesOfALoadedSessionStoreEachMessageOnce) {
  Session first{.id = base::new_uuid_v4(), .agent_id = agent};
  ASSERT_TRUE(substrate_->sessions().save_session(first));
  auto loaded = substrate_->sessions().get_session(first.id);
  ASSERT_TRUE(loaded && *loaded);
  Session session = std::move(**loaded);
  for (const char* text : {"one", "two", "three"}) {
    session.messages.push_back(Message{.role = types::Role::user, .content = text});
    auto saved = substrate_->save_session_async(session).wait();
    ASSERT_TRUE(saved) << saved.error().text();
    session.sync = std::move(*saved);
  }
  auto stored = substrate_->sessions().get_session(first.id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((**stored).messages.size(), 3u);
  EXPECT_EQ(std::get<std::string>((**stored).messages[2].content), "three");
}

// A session the caller encoded is saved as the plain save saves it: the same row, and a sync
// state under which the next save appends only what is new, also after another writer's save
// in between; the same for the encoded save run on the caller's thread.
TEST_F(AsyncOperationsTest, AnEncodedSaveStoresAndSyncsAsThePlainSave) {
  using Save = std::function<MemoryResult<SessionSyncState>(const Session&)>;
  const Save plain = [&](const Session& s) { return substrate_->save_session_async(s).wait(); };
  const Save encoded = [&](const Session& s) -> MemoryResult<SessionSyncState> {
    VELMIROS_TRY(auto bytes, SessionStore::encode_session(s));
    return substrate_->save_session_async(s, std::move(bytes)).wait();
  };
  // On the caller's thread within a limit: the save leaves its sync state in the session.
  const Save here = [&](const Session& s) -> MemoryResult<SessionSyncState> {
    VELMIROS_TRY(auto bytes, SessionStore::encode_session(s));
    auto saved = run_within(
        5s, {}, 1s, [&] { return substrate_->sessions().save_session(s, std::move(bytes)); });
    if (!saved) return std::unexpected(saved.error());
    return s.sync;
  };
  auto run = [&](const Save& save) {
    Session first{.id = base::new_uuid_v4(), .agent_id = agent};
    EXPECT_TRUE(substrate_->sessions().save_session(first));
    auto ours = substrate_->sessions().get_session(first.id);
    auto theirs = substrate_->sessions().get_session(first.id);
    EXPECT_TRUE(ours && *ours && theirs && *theirs);
    Session session = std::move(**ours);
    session.label = "work";
    session.context_window_tokens = 4321;
    session.sticky_workflow = nlohmann::json{{"tools", {"b", "a"}}};
    session.last_tool_activity_unix_ms = 1700000000000;
    session.infer_control_plane = PersistedInferControlPlane{.bundle_version = 2};
    std::vector<std::string> row;
    for (const char* text : {"one", "two", "three"}) {
      session.messages.push_back(Message{.role = types::Role::user, .content = text});
      auto saved = save(session);
      EXPECT_TRUE(saved) << saved.error().text();
      if (!saved) return row;
      session.sync = std::move(*saved);
      if (std::string_view(text) == "one") {
        (**theirs).messages.push_back(Message{.role = types::Role::user, .content = "between"});
        EXPECT_TRUE(substrate_->sessions().save_session(**theirs));
      }
    }
    auto stored = substrate_->sessions().get_session(first.id);
    EXPECT_TRUE(stored && *stored);
    for (const auto& message : (**stored).messages) {
      row.push_back(std::get<std::string>(message.content));
    }
    const std::string where = " FROM sessions WHERE id = '" + base::to_string(first.id) + "'";
    row.push_back(
        value("SELECT label || '|' || context_window_tokens || '|' || "
              "sticky_workflow_json || '|' || infer_control_plane_json || '|' || "
              "last_tool_activity_unix_ms" +
              where));
    return row;
  };
  const auto expected = run(plain);
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(expected[1], "between");
  EXPECT_NE(expected[4].find("work|4321|"), std::string::npos) << expected[4];
  EXPECT_EQ(run(encoded), expected);
  EXPECT_EQ(run(here), expected);
}

class BatchedSavesTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override { return {.max_connections = 8}; }
};

// Holds the main database's write lock on a thread of its own from its making until `release`:
// its transaction runs `inside` first, and is committed (or taken back) at the release.
class WriteLockHeld {
 public:
  WriteLockHeld(std::shared_ptr<ConnectionPool> pool, std::function<void()> inside = {},
                bool commit = true)
      : thread_([this, pool = std::move(pool), inside = std::move(inside), commit] {
          TurnWrites writes(pool);
          EXPECT_TRUE(writes.begin());
          if (inside) inside();
          begun_.set_value();
          release_.get_future().wait();
          if (commit) {
            EXPECT_TRUE(writes.commit());
          } else {
            writes.rollback();
          }
        }) {
    begun_.get_future().wait();
  }
  WriteLockHeld(const WriteLockHeld&) = delete;
  WriteLockHeld& operator=(const WriteLockHeld&) = delete;
  ~WriteLockHeld() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> begun_;
  std::promise<void> release_;
  bool released_ = false;
  std::jthread thread_;
};

// Saves that wait for the write lock together are written in one transaction, or in the
// transaction another writer commits meanwhile: each gets its own outcome, none before its row
// is committed, and the sync state each answer carries makes the next save append only what is
// new.
TEST_F(BatchedSavesTest, SavesWaitingTogetherEachGetTheirOwnOutcomeAfterTheirCommit) {
  // A save labelled "refused" fails inside the database, among the others' rows.
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON sessions WHEN NEW.label = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON sessions WHEN NEW.label = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  constexpr int kSessions = 7;
  std::vector<Session> sessions;
  std::vector<std::vector<std::string>> expected(kSessions, {"first"});
  for (int i = 0; i < kSessions; ++i) {
    Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
    session.messages.push_back(Message{.role = types::Role::user, .content = "first"});
    ASSERT_TRUE(substrate_->sessions().save_session(session));
    sessions.push_back(std::move(session));
  }
  auto stored_texts = [&](const Session& session) {
    std::vector<std::string> texts;
    auto stored = substrate_->sessions().get_session(session.id);
    EXPECT_TRUE(stored && *stored);
    if (stored && *stored) {
      for (const auto& m : (**stored).messages) texts.push_back(std::get<std::string>(m.content));
    }
    return texts;
  };
  // The holder of the write lock commits its own row (the queued saves can join it) or takes
  // it back (they cannot).
  for (bool holder_commits : {true, true, false, true}) {
    const int round = static_cast<int>(expected[0].size());
    SCOPED_TRACE(round);
    const std::string text = "message " + std::to_string(round);
    const int refused = round % kSessions;
    Session own{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
    own.messages.push_back(Message{.role = types::Role::user, .content = "the holder's"});
    WriteLockHeld holder(
        substrate_->pool(), [&] { EXPECT_TRUE(substrate_->sessions().save_session(own)); },
        holder_commits);
    std::vector<PendingResult<SessionSyncState>> pending;
    for (int i = 0; i < kSessions; ++i) {
      Session& session = sessions[i];
      session.messages.push_back(Message{.role = types::Role::user, .content = text});
      session.label = i == refused ? std::optional<std::string>("refused") : std::nullopt;
      pending.push_back(i % 2 == 0 ? substrate_->save_session_async(session)
                                   : substrate_->save_session_async(
                                         session, *SessionStore::encode_session(session)));
    }
    std::this_thread::sleep_for(100ms);
    holder.release();
    for (int i = 0; i < kSessions; ++i) {
      auto saved = pending[i].wait();
      if (i == refused) {
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().text().find("refused by the test"), std::string::npos)
            << saved.error().text();
        // Saved again with the next round's message.
        sessions[i].messages.pop_back();
      } else {
        ASSERT_TRUE(saved) << saved.error().text();
        sessions[i].sync = std::move(*saved);
        expected[i].push_back(text);
      }
      // Committed by the time the answer came.
      EXPECT_EQ(stored_texts(sessions[i]), expected[i]) << i;
    }
    EXPECT_EQ(substrate_->sessions().get_session(own.id).value().has_value(), holder_commits);
  }
}

// The turn's own save on its thread, under its deadline: the first to come writes itself, those
// queued behind it ride along in the transaction committed meanwhile; every answer after its
// commit, every sync state left in the caller's session.
TEST_F(BatchedSavesTest, SavesOnTheCallersThreadUnderADeadlineRideAlongOrWriteThemselves) {
  constexpr int kSessions = 5;
  std::vector<Session> sessions(kSessions);
  for (auto& session : sessions) {
    session = Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
    session.messages.push_back(Message{.role = types::Role::user, .content = "first"});
    ASSERT_TRUE(substrate_->sessions().save_session(session));
  }
  for (const std::string text : {"second", "third"}) {
    WriteLockHeld holder(substrate_->pool());
    std::vector<std::jthread> savers;
    std::vector<std::optional<MemoryResult<void>>> saved(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      sessions[i].messages.push_back(Message{.role = types::Role::user, .content = text});
      savers.emplace_back([&, i] {
        saved[i] = run_within(5s, {}, 1s, [&] {
          return substrate_->save_session_here(sessions[i],
                                               *SessionStore::encode_session(sessions[i]));
        });
      });
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    holder.release();
    savers.clear();
    for (int i = 0; i < kSessions; ++i) {
      ASSERT_TRUE(saved[i] && *saved[i]) << (saved[i] ? saved[i]->error().text() : "no answer");
      auto stored = substrate_->sessions().get_session(sessions[i].id);
      ASSERT_TRUE(stored && *stored);
      std::vector<std::string> texts;
      for (const auto& m : (**stored).messages) texts.push_back(std::get<std::string>(m.content));
      EXPECT_EQ(texts.back(), text) << i;
      EXPECT_EQ(texts.size(), text == "second" ? 2u : 3u) << i;
    }
  }
}

// Saves that come while turns' rows are written together wait for that commit and ride along
// in it, or write themselves once it has ended; none is lost or left waiting, and each answer
// comes after its row is committed.
TEST_F(BatchedSavesTest, SavesComingWhileTurnsAreWrittenTogetherAreAllCommittedAndAnswered) {
  constexpr int kSavers = 4;
  constexpr int kRounds = 25;
  std::vector<Session> sessions(kSavers);
  for (auto& session : sessions) {
    session = Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  }
  auto last_text = [&](const Session& session) {
    auto stored = substrate_->sessions().get_session(session.id);
    if (!stored || !*stored || (**stored).messages.empty()) return std::string("none");
    return std::get<std::string>((**stored).messages.back().content);
  };
  std::atomic<int> turns_written = 0;
  // Turns, each holding its rows back a moment so that their groups are being written while
  // the saves come.
  std::vector<std::jthread> turns;
  for (int t = 0; t < 3; ++t) {
    turns.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        TurnWrites writes(substrate_->pool());
        const std::function<bool()> rows = [&] {
          Session turn{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
          turn.messages.push_back(Message{.role = types::Role::user, .content = "turn"});
          EXPECT_TRUE(substrate_->sessions().save_session(turn));
          std::this_thread::sleep_for(1ms);
          return true;
        };
        EXPECT_TRUE(writes.write_together(rows, {}));
        ++turns_written;
      }
    });
  }
  std::vector<std::jthread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      Session& session = sessions[i];
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = "save " + std::to_string(r);
        session.messages.push_back(Message{.role = types::Role::user, .content = text});
        if (i % 2 == 0) {
          auto saved = substrate_->save_session_async(session).wait(10s);
          ASSERT_TRUE(saved) << saved.error().text();
          session.sync = std::move(*saved);
        } else {
          auto saved = run_within(10s, {}, 5s, [&] {
            return substrate_->save_session_here(session, *SessionStore::encode_session(session));
          });
          ASSERT_TRUE(saved) << saved.error().text();
        }
        // Committed by the time the answer came.
        ASSERT_EQ(last_text(session), text) << i;
      }
    });
  }
  savers.clear();
  turns.clear();
  EXPECT_EQ(turns_written, 3 * kRounds);
  for (int i = 0; i < kSavers; ++i) {
    auto stored = substrate_->sessions().get_session(sessions[i].id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored).messages.size(), static_cast<std::size_t>(kRounds)) << i;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), std::to_string(kSavers + 3 * kRounds));
}

// Saves under a deadline (a turn's own, before its model call) wait in the queue of the turns'
// rows and are written in their groups: each save and each turn gets its own outcome after the
// commit that holds its rows, a refused save or a turn taken back loses only its own rows, and
// the sync state each save leaves makes the next save store exactly what the one-by-one saves
// would have stored.
TEST_F(BatchedSavesTest, SavesUnderADeadlineGoInTheTurnsGroupsWithTheirOwnOutcomes) {
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON sessions WHEN NEW.label = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON sessions WHEN NEW.label = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto texts = [&](const base::Uuid& id) {
    std::vector<std::string> out;
    auto stored = substrate_->sessions().get_session(id);
    if (stored && *stored) {
      for (const auto& m : (**stored).messages) out.push_back(std::get<std::string>(m.content));
    }
    return out;
  };
  struct Case {
    const char* name;
    int refused_save;
    int taken_back_turn;
  };
  const Case cases[] = {{"all kept", -1, -1},
                        {"one save refused", 1, -1},
                        {"one turn taken back", -1, 2},
                        {"a save refused and a turn taken back", 0, 0}};
  constexpr int kSaves = 4;
  constexpr int kTurns = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Session> saves(kSaves);
    for (auto& session : saves) {
      session = Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
      session.messages.push_back(Message{.role = types::Role::user, .content = "first"});
      ASSERT_TRUE(substrate_->sessions().save_session(session));
    }
    std::vector<Session> turns(kTurns);
    for (auto& session : turns) {
      session = Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
      session.messages.push_back(Message{.role = types::Role::user, .content = "turn"});
    }
    // The write lock is held until every save and turn is queued.
    WriteLockHeld holder(substrate_->pool());
    std::mutex mutex;
    std::set<std::thread::id> writers;
    std::vector<std::optional<MemoryResult<void>>> saved(kSaves);
    std::vector<std::optional<MemoryResult<void>>> turned(kTurns);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kSaves; ++i) {
      Session& session = saves[i];
      session.label = i == c.refused_save ? std::optional<std::string>("refused") : std::nullopt;
      session.messages.push_back(Message{.role = types::Role::user, .content = "second"});
      callers.emplace_back([&, i] {
        saved[i] = run_within(5s, {}, 1s, [&] {
          return substrate_->save_session_here(saves[i], *SessionStore::encode_session(saves[i]));
        });
        // Committed by the time the answer came.
        if (*saved[i]) {
          EXPECT_EQ(texts(saves[i].id).size(), 2u) << i;
        }
      });
      callers.emplace_back([&, i] {
        if (i >= kTurns) return;
        TurnWrites writes(substrate_->pool());
        const std::function<bool()> rows = [&] {
          {
            std::lock_guard lock(mutex);
            writers.insert(std::this_thread::get_id());
          }
          EXPECT_TRUE(substrate_->sessions().save_session(turns[i]));
          return i != c.taken_back_turn;
        };
        turned[i] = writes.write_together(rows, {});
        if (i != c.taken_back_turn) {
          EXPECT_EQ(texts(turns[i].id).size(), 1u) << i;
        }
      });
    }
    std::this_thread::sleep_for(100ms);
    holder.release();
    callers.clear();
    // All of them came while the lock was held: one group, written by one thread.
    EXPECT_EQ(writers.size(), 1u);
    for (int t = 0; t < kTurns; ++t) {
      ASSERT_TRUE(turned[t] && *turned[t]) << t;
      EXPECT_EQ(texts(turns[t].id).size(), t == c.taken_back_turn ? 0u : 1u) << t;
    }
    for (int i = 0; i < kSaves; ++i) {
      ASSERT_TRUE(saved[i]) << i;
      if (i == c.refused_save) {
        ASSERT_FALSE(*saved[i]);
        EXPECT_NE(saved[i]->error().text().find("refused by the test"), std::string::npos)
            << saved[i]->error().text();
        EXPECT_EQ(texts(saves[i].id), (std::vector<std::string>{"first"}));
      } else {
        ASSERT_TRUE(*saved[i]) << saved[i]->error().text();
        EXPECT_EQ(texts(saves[i].id), (std::vector<std::string>{"first", "second"}));
      }
      // The next save, one by one, goes on from the sync state the grouped one left.
      saves[i].label.reset();
      saves[i].messages.push_back(Message{.role = types::Role::user, .content = "third"});
      ASSERT_TRUE(substrate_->sessions().save_session(saves[i]));
      EXPECT_EQ(texts(saves[i].id), (std::vector<std::string>{"first", "second", "third"})) << i;
    }
  }
}

// A save under a deadline that writes a group for the turns queued behind it writes their rows
// whole, even once its own deadline has passed.
TEST_F(BatchedSavesTest, ASaveWritingAGroupDoesNotCutTheOtherTurnsRowsAtItsDeadline) {
  // A check-out under a deadline lets the writer connection stop the statements of a thread
  // whose deadline has passed.
  ASSERT_TRUE(run_within(5s, {}, 1s, [&]() -> MemoryResult<void> {
    auto connection = checkout_writer(*substrate_->pool());
    if (!connection) return std::unexpected(connection.error());
    return {};
  }));
  Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages.push_back(Message{.role = types::Role::user, .content = "saved"});
  Session turn{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  turn.messages.push_back(Message{.role = types::Role::user, .content = "turn"});
  WriteLockHeld holder(substrate_->pool());
  std::optional<MemoryResult<void>> saved;
  std::jthread saver([&] {
    saved = run_within(300ms, {}, 100ms, [&] {
      return substrate_->save_session_here(session, *SessionStore::encode_session(session));
    });
  });
  const std::thread::id saver_thread = saver.get_id();
  std::this_thread::sleep_for(50ms);
  std::string counted;
  std::thread::id rows_thread;
  std::optional<MemoryResult<void>> turned;
  std::jthread turner([&] {
    TurnWrites writes(substrate_->pool());
    const std::function<bool()> rows = [&] {
      rows_thread = std::this_thread::get_id();
      std::this_thread::sleep_for(400ms);
      auto connection = checkout_writer(*substrate_->pool());
      EXPECT_TRUE(connection);
      if (!connection) return false;
      counted = testing::single_value(
          connection->db(),
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) "
          "SELECT COUNT(*) FROM n");
      EXPECT_TRUE(substrate_->sessions().save_session(turn));
      return true;
    };
    turned = writes.write_together(rows, {});
  });
  std::this_thread::sleep_for(100ms);
  holder.release();
  turner.join();
  saver.join();
  EXPECT_EQ(rows_thread, saver_thread);
  EXPECT_EQ(counted, "200000");
  ASSERT_TRUE(turned && *turned);
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().text() : "no answer");
  auto stored = substrate_->sessions().get_session(turn.id);
  ASSERT_TRUE(stored && *stored);
  stored = substrate_->sessions().get_session(session.id);
  ASSERT_TRUE(stored && *stored);
}

class ShortWaitSavesTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 500};
  }
};

// Turns that find no connection for their transaction write their rows on their own threads,
// each store on its own; a save that waited for their commit then writes itself.
TEST_F(ShortWaitSavesTest, ATurnGroupThatCannotBeginLetsTheSavesWaitingForItWriteThemselves) {
  Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages.push_back(Message{.role = types::Role::user, .content = "waited"});
  auto held = exhaust_pool();
  ASSERT_FALSE(held.empty());
  std::optional<std::string> alone;
  std::thread::id rows_thread;
  std::promise<void> asked;
  std::jthread turn([&] {
    TurnWrites writes(substrate_->pool());
    const std::function<bool()> rows = [&] {
      rows_thread = std::this_thread::get_id();
      return true;
    };
    asked.set_value();
    EXPECT_TRUE(
        writes.write_together(rows, [&](const MemoryError& error) { alone = error.text(); }));
    EXPECT_EQ(rows_thread, std::this_thread::get_id());
  });
  asked.get_future().wait();
  std::this_thread::sleep_for(50ms);
  auto pending = substrate_->save_session_async(session);
  turn.join();
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find(std::string(kPoolTimeoutText)), std::string::npos) << *alone;
  held.clear();
  auto saved = pending.wait(5s);
  ASSERT_TRUE(saved) << saved.error().text();
  auto stored = substrate_->sessions().get_session(session.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).messages.size(), 1u);
}

// A save under a deadline queued behind a long group of turns' rows waits no longer than its
// deadline allows and gives up as a wait for the memory task does, storing nothing; the group
// keeps its rows.
TEST_F(ShortWaitSavesTest, ASaveUnderADeadlineGivesUpBehindALongGroupAndStoresNothing) {
  Session turn{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  turn.messages.push_back(Message{.role = types::Role::user, .content = "turn"});
  std::promise<void> writing;
  std::optional<MemoryResult<void>> turned;
  std::jthread turner([&] {
    TurnWrites writes(substrate_->pool());
    const std::function<bool()> rows = [&] {
      EXPECT_TRUE(substrate_->sessions().save_session(turn));
      writing.set_value();
      std::this_thread::sleep_for(1500ms);
      return true;
    };
    turned = writes.write_together(rows, {});
  });
  writing.get_future().wait();
  Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages.push_back(Message{.role = types::Role::user, .content = "late"});
  const auto start = std::chrono::steady_clock::now();
  auto saved = run_within(400ms, {}, 100ms, [&] {
    return substrate_->save_session_here(session, *SessionStore::encode_session(session));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find(std::string(kGaveUpWaiting)), std::string::npos)
      << saved.error().text();
  turner.join();
  ASSERT_TRUE(turned && *turned);
  auto stored = substrate_->sessions().get_session(turn.id);
  ASSERT_TRUE(stored && *stored);
  stored = substrate_->sessions().get_session(session.id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST_F(AsyncOperationsTest, RememberThenRecallWithoutEmbeddings) {
  auto id = substrate_
                ->remember_async(agent, "the user likes green tea", MemorySource::Conversation,
                                 "episodic", {})
                .wait();
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(substrate_
                  ->remember_async(base::new_uuid_v4(), "someone else's tea",
                                   MemorySource::Conversation, "episodic", {})
                  .wait());
  auto recalled = substrate_->recall_async("green tea", 10, std::nullopt).wait();
  ASSERT_TRUE(recalled);
  ASSERT_EQ(recalled->size(), 1u);
  EXPECT_EQ((*recalled)[0].id, *id);
  EXPECT_EQ((*recalled)[0].access_count, 0u);

  substrate_->semantic().flush_accesses();  // the accesses are written in the background
  auto mine = substrate_->recall_async("", 5, MemoryFilter{.agent_id = agent}).wait();
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].access_count, 1u);
  substrate_->semantic().flush_accesses();
  EXPECT_EQ(value("SELECT access_count FROM memories WHERE id = '" + base::to_string(*id) + "'"),
            "2");
}

TEST_F(AsyncOperationsTest, KnowledgeTasksAndConsolidation) {
  auto a = substrate_->add_entity_async({.id = "a", .name = "Ada"}).wait();
  auto b = substrate_->add_entity_async({.id = "b", .name = "Acme"}).wait();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(
      substrate_
          ->add_relation_async(
              {.source = "a", .relation = {types::RelationType::Kind::WorksAt, ""}, .target = "b"})
          .wait());
  auto matches = substrate_->query_graph_async({.source = "Ada"}).wait();
  ASSERT_TRUE(matches);
  EXPECT_EQ(matches->size(), 1u);

  auto task =
      substrate_->enqueue_task_async("t", "d", std::nullopt, "ui-user", std::nullopt, 1).wait();
  ASSERT_TRUE(task);
  EXPECT_EQ(value("SELECT created_by FROM task_queue"), "ui-user");

  auto report = substrate_->consolidate_async().wait();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->decayed, 0u);
}

}  // namespace
}  // namespace velmiros::memory
