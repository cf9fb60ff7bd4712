// A turn's write transaction: the stores' writes of one thread land together or not at all,
// store transactions inside it are savepoints, asynchronous calls join it, and the audit chain
// follows a rollback.
#include "velmiros/memory/turn_writes/turn_writes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

using types::AuditAction;
using types::Message;
using types::Role;

class TurnWritesTest : public testing::SubstrateFixture {
 protected:
  void SetUp() override {
    SubstrateFixture::SetUp();
    usage_.emplace(substrate_->pool());
    audit_ = AuditLog::verify_audit_chain(substrate_->pool());
    session_.id = base::new_uuid_v4();
    session_.agent_id = agent_;
  }

  // What one turn writes, each through its own store.
  void write_a_turn() {
    session_.messages.push_back(Message{.role = Role::user, .content = std::string("hi")});
    session_.messages.push_back(Message{.role = Role::assistant, .content = std::string("hello")});
    ASSERT_TRUE(substrate_->sessions().save_session(session_));
    ASSERT_TRUE(substrate_->canonical_sessions().append_canonical_session(
        agent_, std::span<const Message>(session_.messages)));
    auto usage = usage_->record_usage({.agent_id = agent_, .model = "m", .input_tokens = 5});
    ASSERT_TRUE(usage);
    PromptReceipt receipt;
    receipt.utilization = PromptUtilization{.injected_node_turn_counts = {{"n1", 1}}};
    ASSERT_TRUE(
        usage_->record_prompt_accounting(agent_, "m", receipt, MeteredUsage{*usage, 5, 0, 0.0}));
    ASSERT_TRUE(usage_->record_compression_event({.mode = "off", .agent_id = agent_}));
    // Handed to the workers outside a turn; inside one it runs here, in the transaction.
    ASSERT_TRUE(
        substrate_
            ->remember_async(agent_, "the user said hi", MemorySource::Conversation, "episodic", {})
            .wait(std::chrono::seconds(5)));
    ASSERT_TRUE(audit_->append(base::to_string(agent_), AuditAction::AgentMessage,
                               "tokens_in=5, tokens_out=0", "ok"));
  }

  // The turn's rows as another connection sees them, one count per table.
  std::vector<std::string> stored() {
    return rows(
        "SELECT (SELECT COUNT(*) FROM sessions) || (SELECT COUNT(*) FROM canonical_sessions) || "
        "(SELECT COUNT(*) FROM usage_events) || (SELECT COUNT(*) FROM "
        "graph_memory_prompt_accounting) || (SELECT COUNT(*) FROM graph_memory_node_turn_counts) "
        "|| (SELECT COUNT(*) FROM eco_compression_events) || (SELECT COUNT(*) FROM memories) || "
        "(SELECT COUNT(*) FROM audit_entries)");
  }

  const base::Uuid agent_ = base::new_uuid_v4();
  std::optional<UsageStore> usage_;
  std::shared_ptr<AuditLog> audit_;
  Session session_;
};

TEST_F(TurnWritesTest, ATurnsRowsAreSeenTogetherOnceCommittedAndNeverHalfway) {
  ASSERT_TRUE(audit_->append("system", AuditAction::ConfigChange, "before", "ok"));
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    {
      TurnWrites writes(substrate_->pool());
      ASSERT_TRUE(writes.begin());
      ASSERT_TRUE(writes.active());
      write_a_turn();
      // Nothing is visible to anyone else before the commit.
      EXPECT_EQ(stored(), (std::vector<std::string>{"00000001"}));
      if (commit) {
        ASSERT_TRUE(writes.commit());
        EXPECT_FALSE(writes.active());
      }
    }
    EXPECT_EQ(stored(), (std::vector<std::string>{commit ? "11111112" : "00000001"}));
    // The audit trail in memory is the stored one, and goes on from it.
    EXPECT_EQ(audit_->size(), commit ? 2u : 1u);
    EXPECT_TRUE(audit_->audit_log_verify());
    session_.messages.clear();
    session_.sync = {};
  }
  ASSERT_TRUE(audit_->append("system", AuditAction::ConfigChange, "after", "ok"));
  auto reopened = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_EQ(reopened->size(), 3u);
  EXPECT_TRUE(reopened->audit_log_verify());
  EXPECT_EQ(reopened->audit_log_tip_hash(), audit_->audit_log_tip_hash());
  EXPECT_EQ(rows("SELECT seq || ':' || detail FROM audit_entries ORDER BY seq"),
            (std::vector<std::string>{"0:before", "1:tokens_in=5, tokens_out=0", "2:after"}));
}

TEST_F(TurnWritesTest, AFailedStoreCallUndoesOnlyItsOwnRows) {
  // The accounting row goes in, then its node count fails: the store's own transaction, a
  // savepoint here, takes its row back, and the rest of the turn commits.
  exec("DROP TABLE graph_memory_node_turn_counts");
  TurnWrites writes(substrate_->pool());
  ASSERT_TRUE(writes.begin());
  ASSERT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "m"}));
  PromptReceipt receipt;
  receipt.utilization = PromptUtilization{.injected_node_turn_counts = {{"n1", 1}}};
  EXPECT_FALSE(usage_->record_prompt_accounting(agent_, "m", receipt, std::nullopt));
  ASSERT_TRUE(usage_->record_compression_event({.mode = "off", .agent_id = agent_}));
  ASSERT_TRUE(writes.commit());
  EXPECT_EQ(value("SELECT (SELECT COUNT(*) FROM usage_events) || (SELECT COUNT(*) FROM "
                  "graph_memory_prompt_accounting) || (SELECT COUNT(*) FROM "
                  "eco_compression_events)"),
            "101");
}

TEST_F(TurnWritesTest, OnlyTheThreadThatBeganItWritesInIt) {
  TurnWrites writes(substrate_->pool());
  ASSERT_TRUE(writes.begin());
  ASSERT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "in the turn"}));
  // Another thread's write waits for the turn's commit, then commits on its own.
  std::jthread other([&] {
    EXPECT_EQ(TurnWrites::current(*substrate_->pool()), nullptr);
    EXPECT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "elsewhere"}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events"), "0");
  ASSERT_TRUE(writes.commit());
  other.join();
  EXPECT_EQ(rows("SELECT model FROM usage_events ORDER BY model"),
            (std::vector<std::string>{"elsewhere", "in the turn"}));
  // Ended: every store has its own transaction again.
  EXPECT_EQ(TurnWrites::current(*substrate_->pool()), nullptr);
  ASSERT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "after"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events"), "3");
}

// The turn's own reads (its session, recall) run on its connection and see its rows; another
// thread's meanwhile reads what is committed, on another connection, without waiting for the
// writers' connection the turn holds.
TEST_F(TurnWritesTest, TheTurnsReadsSeeItsRowsAndOthersReadWithoutWaitingForIt) {
  TurnWrites writes(substrate_->pool());
  ASSERT_TRUE(writes.begin());
  write_a_turn();
  const auto read_session = [&] {
    auto loaded = substrate_->sessions().get_session(
        session_.id, KnownMessages{session_.sync.view_blob, session_.messages});
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded && *loaded ? (**loaded).messages.size() : 0;
  };
  const auto recall = [&] {
    auto found = substrate_->semantic().recall_memory_contents("said hi", 5,
                                                               MemoryFilter{.agent_id = agent_});
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::vector<std::string>{};
  };
  EXPECT_EQ(read_session(), 2u);
  EXPECT_EQ(recall(), std::vector<std::string>{"the user said hi"});
  std::jthread other([&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_session(), 0u);
    EXPECT_EQ(recall(), std::vector<std::string>{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  });
  other.join();
  ASSERT_TRUE(writes.commit());
  EXPECT_EQ(read_session(), 2u);
  EXPECT_EQ(recall(), std::vector<std::string>{"the user said hi"});
}

TEST_F(TurnWritesTest, TheNextWriterBeginsOnlyOnceTheTurnHasLetGoOfWhatItHeld) {
  // A lock kept until the turn ends (as the audit chain's is), whose undo takes a while after
  // the rollback has already given SQLite's write lock back.
  std::mutex chain;
  TurnWrites writes(substrate_->pool());
  ASSERT_TRUE(writes.begin());
  ASSERT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "taken back"}));
  writes.hold_until_end(std::unique_lock(chain),
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  std::atomic<int> chain_free = -1;
  std::jthread other([&] {
    EXPECT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "elsewhere"}));
    auto connection = checkout(*substrate_->pool());
    ASSERT_TRUE(connection);
    auto begun = base::Transaction::begin(connection->db());
    ASSERT_TRUE(begun) << begun.error().message;
    const bool free = chain.try_lock();
    if (free) chain.unlock();
    chain_free = free ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writes.rollback();
  other.join();
  EXPECT_EQ(chain_free, 1);
  EXPECT_EQ(rows("SELECT model FROM usage_events"), (std::vector<std::string>{"elsewhere"}));
}

// How one turn of the table below ends its rows.
enum class TurnEnd { keep, take_back, throw_ };

struct GroupCase {
  const char* name;
  std::vector<TurnEnd> turns;
};

class TurnsWrittenTogetherTest : public TurnWritesTest,
                                 public ::testing::WithParamInterface<GroupCase> {
 protected:
  // One turn's rows: a session, a usage row and an audit entry, then its end.
  bool turn_rows(const base::Uuid& agent, std::size_t i, TurnEnd end) {
    Session session{.id = base::new_uuid_v4(), .agent_id = agent};
    session.messages.push_back(Message{.role = Role::user, .content = "turn " + std::to_string(i)});
    EXPECT_TRUE(substrate_->sessions().save_session(session));
    EXPECT_TRUE(usage_->record_usage({.agent_id = agent, .model = "turn " + std::to_string(i)}));
    EXPECT_TRUE(audit_->append(base::to_string(agent), AuditAction::AgentMessage,
                               "turn " + std::to_string(i), "ok"));
    if (end == TurnEnd::throw_) throw std::runtime_error("turn " + std::to_string(i));
    return end == TurnEnd::keep;
  }

  // What the agent's turns left, as another connection reads it (sorted: turns written together
  // are in the order they came, which the threads below do not fix).
  std::vector<std::string> left_by(const base::Uuid& agent) {
    const std::string id = "'" + base::to_string(agent) + "'";
    auto out = rows("SELECT 'usage ' || model FROM usage_events WHERE agent_id = " + id +
                    " UNION ALL SELECT 'audit ' || detail || ' ' || outcome FROM audit_entries "
                    "WHERE agent_id = " +
                    id + " UNION ALL SELECT 'session' FROM sessions WHERE agent_id = " + id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(TurnsWrittenTogetherTest, LeaveTheRowsAndChainOfTurnsWrittenOneByOne) {
  const auto& turns = GetParam().turns;
  // One by one, each in a transaction of its own, as a turn wrote before.
  const base::Uuid alone = base::new_uuid_v4();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    TurnWrites writes(substrate_->pool());
    ASSERT_TRUE(writes.begin());
    bool keep = false;
    try {
      keep = turn_rows(alone, i, turns[i]);
    } catch (const std::runtime_error&) {
    }
    if (keep) {
      ASSERT_TRUE(writes.commit());
    } else {
      writes.rollback();
    }
  }
  ASSERT_TRUE(audit_->audit_log_verify());

  // Together: every turn queues while the write lock is held elsewhere, so that the first
  // one to get it writes them all.
  const base::Uuid together = base::new_uuid_v4();
  auto holder = std::make_optional<TurnWrites>(substrate_->pool());
  ASSERT_TRUE(holder->begin());
  std::mutex seen_mutex;
  std::set<std::thread::id> writers;
  std::vector<std::string> answers(turns.size());
  std::vector<std::jthread> threads;
  std::atomic<std::size_t> asked = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    threads.emplace_back([&, i] {
      TurnWrites writes(substrate_->pool());
      bool ran = false;
      const std::function<bool()> rows = [&] {
        {
          std::lock_guard lock(seen_mutex);
          writers.insert(std::this_thread::get_id());
        }
        ran = true;
        // Its rows are not visible before its transaction commits.
        std::unique_lock lock(seen_mutex);
        EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events WHERE model = 'turn " +
                        std::to_string(i) + "' AND agent_id = '" + base::to_string(together) + "'"),
                  "0");
        lock.unlock();
        return turn_rows(together, i, turns[i]);
      };
      ++asked;
      try {
        auto outcome = writes.write_together(rows, {});
        answers[i] = outcome ? "answered" : "failed: " + outcome.error().text();
      } catch (const std::runtime_error& thrown) {
        answers[i] = std::string("thrown: ") + thrown.what();
      }
      EXPECT_TRUE(ran);
      // Answered only once its rows are committed (or taken back).
      if (turns[i] == TurnEnd::keep) {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events WHERE model = 'turn " +
                        std::to_string(i) + "' AND agent_id = '" + base::to_string(together) + "'"),
                  "1");
      }
    });
  }
  while (asked < turns.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(holder->commit());
  threads.clear();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(answers[i], turns[i] == TurnEnd::throw_ ? "thrown: turn " + std::to_string(i)
                                                      : std::string("answered"))
        << i;
  }
  // The first to ask writes a group of all that wait, the first of those left the next one.
  const std::size_t groups =
      (turns.size() + TurnWrites::kMaxTurnsTogether - 1) / TurnWrites::kMaxTurnsTogether;
  EXPECT_EQ(writers.size(), groups) << "the turns were not written together";
  EXPECT_EQ(left_by(together), left_by(alone));
  // The chain in memory is the stored one, and goes on from it.
  EXPECT_TRUE(audit_->audit_log_verify());
  ASSERT_TRUE(audit_->append("system", AuditAction::ConfigChange, "after", "ok"));
  auto reopened = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_TRUE(reopened->audit_log_verify());
  EXPECT_EQ(reopened->size(), audit_->size());
  EXPECT_EQ(reopened->audit_log_tip_hash(), audit_->audit_log_tip_hash());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, TurnsWrittenTogetherTest,
    ::testing::Values(
        GroupCase{"one", {TurnEnd::keep}},
        GroupCase{"all_kept", {TurnEnd::keep, TurnEnd::keep, TurnEnd::keep, TurnEnd::keep}},
        GroupCase{"one_taken_back",
                  {TurnEnd::keep, TurnEnd::take_back, TurnEnd::keep, TurnEnd::keep}},
        GroupCase{"one_throws", {TurnEnd::keep, TurnEnd::keep, TurnEnd::throw_, TurnEnd::keep}},
        GroupCase{"first_taken_back", {TurnEnd::take_back, TurnEnd::keep, TurnEnd::keep}},
        GroupCase{"first_throws", {TurnEnd::throw_, TurnEnd::keep}},
        GroupCase{"one_taken_back_alone", {TurnEnd::take_back}},
        GroupCase{"none_kept", {TurnEnd::take_back, TurnEnd::throw_, TurnEnd::take_back}},
        GroupCase{"more_than_a_group",
                  std::vector<TurnEnd>(TurnWrites::kMaxTurnsTogether + 3, TurnEnd::keep)}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers that keep coming while groups are written: each is answered with its own outcome,
// only after the commit holding its rows, and a caller whose short deadline ends its wait just
// as the writer answers it takes nothing of the writer's wake-ups with it. Small writes and
// turns are mixed, some under deadlines short enough to give up waiting, as on a busy daemon;
// one that gave up leaves no rows.
TEST_F(TurnWritesTest, CallersComingWhileGroupsAreWrittenAreEachAnsweredOnceCommitted) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::atomic<int> unseen = 0;
  std::atomic<int> failed = 0;
  std::mutex reading;  // the test's own connection, one reader at a time
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const base::Uuid agent = base::new_uuid_v4();
      for (int round = 0; round < kRounds; ++round) {
        const bool light = (t + round) % 3 == 0;
        const bool take_back = (t + round) % 7 == 0;
        std::optional<WorkDeadline> deadline;
        if (t % 2 == 1) {
          deadline.emplace(std::chrono::milliseconds(1 + round % 3), std::stop_token{});
        }
        const std::string model = "t" + std::to_string(t) + " r" + std::to_string(round);
        const std::function<bool()> rows = [&] {
          return usage_->record_usage({.agent_id = agent, .model = model}).has_value() &&
                 !take_back;
        };
        TurnWrites writes(substrate_->pool());
        auto outcome = light ? writes.write_with_turns(rows) : writes.write_together(rows, {});
        // Given up in the queue (a short deadline): nothing of it was written.
        const bool gave_up =
            !outcome && outcome.error().text().find(kPoolTimeoutText) != std::string::npos;
        if (!outcome && !gave_up) ++failed;
        const std::string expected = outcome && !take_back ? "1" : "0";
        std::lock_guard lock(reading);
        if (value("SELECT COUNT(*) FROM usage_events WHERE model = '" + model + "'") != expected) {
          ++unseen;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unseen, 0) << "a caller was answered before its rows were committed or taken back";
  EXPECT_FALSE(TurnWrites::writing_together(*substrate_->pool()));
}

// A group as large as the queue lets it be: the writer's own rows wait until fifteen other
// callers (turns and small writes) are queued behind it, so that they are taken together and
// woken by one another. Every one of them returns with its own outcome, its rows committed or
// taken back as it asked.
TEST_F(TurnWritesTest, EveryCallerOfAFullGroupIsWokenWithItsOwnOutcome) {
  constexpr int kOthers = 15;
  std::atomic<int> coming = 0;
  std::vector<std::optional<MemoryResult<void>>> outcomes(kOthers + 1);
  auto rows_of = [&](int who) {
    return std::function<bool()>([&, who] {
      return usage_->record_usage({.agent_id = agent_, .model = "w" + std::to_string(who)})
                 .has_value() &&
             who % 5 != 4;
    });
  };
  const std::function<bool()> first_rows = [&] {
    while (coming.load() < kOthers) std::this_thread::yield();
    // They are about to queue; a little longer and they are in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return usage_->record_usage({.agent_id = agent_, .model = "w0"}).has_value();
  };
  std::vector<std::jthread> threads;
  threads.emplace_back(
      [&] { outcomes[0] = TurnWrites(substrate_->pool()).write_together(first_rows, {}); });
  // The first caller is writing before the others come.
  while (!TurnWrites::writing_together(*substrate_->pool())) std::this_thread::yield();
  for (int who = 1; who <= kOthers; ++who) {
    threads.emplace_back([&, who] {
      const auto rows = rows_of(who);
      ++coming;
      TurnWrites writes(substrate_->pool());
      outcomes[who] =
          who % 3 == 0 ? writes.write_with_turns(rows) : writes.write_together(rows, {});
    });
  }
  threads.clear();
  for (int who = 0; who <= kOthers; ++who) {
    SCOPED_TRACE(who);
    ASSERT_TRUE(outcomes[who].has_value());
    EXPECT_TRUE(*outcomes[who]);
    const std::string expected = who % 5 == 4 ? "0" : "1";
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM usage_events WHERE model = 'w" + std::to_string(who) + "'"),
        expected);
  }
  EXPECT_FALSE(TurnWrites::writing_together(*substrate_->pool()));
}

// A small write that can wait: taken along by the next group whoever begins it, written on its
// own once its time is up or once it is hurried, and never keeping the callers queued behind it
// waiting when the writer of the last group woke it first.
TEST_F(TurnWritesTest, AWriteThatCanWaitRidesInTheNextGroupOrWritesItselfWhenItMust) {
  using namespace std::chrono_literals;
  enum class Comes { nobody, a_turn, a_hurry };
  struct Case {
    const char* what;
    std::chrono::milliseconds patience;
    Comes comes;
    bool on_the_turns_thread;
  };
  const Case cases[] = {
      {"nobody comes: written at its time", 300ms, Comes::nobody, false},
      {"a turn comes: taken along in its group", 60s, Comes::a_turn, true},
      {"hurried: written at once", 60s, Comes::a_hurry, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string model = "patient " + std::to_string(n++);
    std::thread::id ran_on;
    std::thread::id turn_thread;
    const std::function<bool()> rows = [&] {
      ran_on = std::this_thread::get_id();
      EXPECT_NE(TurnWrites::current(*substrate_->pool()), nullptr);
      return usage_->record_usage({.agent_id = agent_, .model = model}).has_value();
    };
    std::stop_source hurry;
    const auto start = std::chrono::steady_clock::now();
    std::optional<MemoryResult<void>> outcome;
    std::jthread waiting([&] {
      outcome = TurnWrites(substrate_->pool())
                    .write_with_next_turns(rows, start + c.patience, hurry.get_token());
    });
    std::this_thread::sleep_for(100ms);
    if (c.comes == Comes::a_turn) {
      std::jthread turn([&] {
        turn_thread = std::this_thread::get_id();
        EXPECT_TRUE(TurnWrites(substrate_->pool()).write_together([] { return true; }, {}));
      });
    } else if (c.comes == Comes::a_hurry) {
      hurry.request_stop();
    }
    waiting.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events WHERE model = '" + model + "'"), "1");
    EXPECT_EQ(ran_on == turn_thread, c.on_the_turns_thread);
    if (c.comes == Comes::nobody) {
      EXPECT_GE(waited, c.patience);
    } else {
      EXPECT_LT(waited, 30s);
    }
  }
}

// The writer of a full group wakes only the first caller left waiting; when that one is a write
// that can wait, it writes the next group itself instead of keeping the others asleep.
TEST_F(TurnWritesTest, AWriteThatCanWaitFirstInLineWritesForThoseBehindIt) {
  using namespace std::chrono_literals;
  std::atomic<bool> holding = true;
  const std::function<bool()> first_rows = [&] {
    while (holding) std::this_thread::sleep_for(1ms);
    return true;
  };
  std::vector<std::jthread> threads;
  threads.emplace_back(
      [&] { EXPECT_TRUE(TurnWrites(substrate_->pool()).write_together(first_rows, {})); });
  while (!TurnWrites::writing_together(*substrate_->pool())) std::this_thread::yield();
  // The first group takes the first caller and as many small writes as fit; the write that can
  // wait and a turn behind it are left for the next.
  for (std::size_t i = 1; i < TurnWrites::kMaxWritesTogether; ++i) {
    threads.emplace_back(
        [&] { EXPECT_TRUE(TurnWrites(substrate_->pool()).write_with_turns([] { return true; })); });
  }
  std::this_thread::sleep_for(100ms);
  const std::function<bool()> patient_rows = [&] {
    return usage_->record_usage({.agent_id = agent_, .model = "patient"}).has_value();
  };
  threads.emplace_back([&] {
    EXPECT_TRUE(
        TurnWrites(substrate_->pool())
            .write_with_next_turns(patient_rows, std::chrono::steady_clock::now() + 60s, {}));
  });
  std::this_thread::sleep_for(100ms);
  std::optional<std::chrono::steady_clock::duration> turn_took;
  threads.emplace_back([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(TurnWrites(substrate_->pool()).write_together([] { return true; }, {}));
    turn_took = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(100ms);
  holding = false;
  threads.clear();
  ASSERT_TRUE(turn_took.has_value());
  EXPECT_LT(*turn_took, 30s);
  EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events WHERE model = 'patient'"), "1");
}

TEST_F(TurnWritesTest, TheDataVersionHoldsForOneTransactionAndIsReadAgainForTheNext) {
  // The stores trust what they last wrote while the data version is the one they noted: a
  // version kept past its transaction would hide another connection's commit from them.
  TurnWrites writes(substrate_->pool());
  EXPECT_FALSE(writes.data_version());
  ASSERT_TRUE(writes.begin());
  const auto first = writes.data_version();
  ASSERT_TRUE(first);
  ASSERT_TRUE(usage_->record_usage({.agent_id = agent_, .model = "m"}));
  EXPECT_EQ(writes.data_version(), first);  // its own writes leave it as it is
  ASSERT_TRUE(writes.commit());
  EXPECT_FALSE(writes.data_version());
  exec("INSERT INTO usage_events (id, agent_id, timestamp, model) VALUES ('other', 'a', 't', 'm')");
  ASSERT_TRUE(writes.begin());
  const auto second = writes.data_version();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(writes.commit());
}

TEST(TurnWritesWithoutPool, BeginsNothing) {
  TurnWrites writes(nullptr);
  EXPECT_TRUE(writes.begin());
  EXPECT_FALSE(writes.active());
  EXPECT_TRUE(writes.commit());
}

}  // namespace
}  // namespace velmiros::memory
