// The compaction entry over a real main database and a provider played over HTTP.
#include "velmiros/kernel/turns/session_compaction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "velmiros/memory/turn_writes.hpp"
#include "velmiros/runtime/llm/driver_creation.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using types::Message;
using types::Role;

// Runs compact_session against a database in a temporary directory and a scripted provider server,
// then reads back what the session and the canonical session hold. The fixture opens the memory,
// builds a driver that talks to the server and fills host_ with the two callbacks through which a
// compaction finds its agent and driver. A test stores its messages and queues the provider's
// replies first, then compacts and compares the report with the stored rows.
const base::Uuid kAgent = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kSession = *base::parse_uuid("5e55e55e-0000-4000-8000-000000000001");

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
    auto driver = runtime::create_driver(
        config, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(driver) << driver.error().text();
    driver_ = *driver;
    // Only kAgent is known here; the nullopt for other ids is what the unknown-agent check relies
    // on.
    host_.agent_entry = [](const base::Uuid& id) -> std::optional<CompactionAgent> {
      if (id != kAgent) return std::nullopt;
      return CompactionAgent{kSession, "gpt-x"};
    };
    host_.resolve_driver = [this](const base::Uuid&) {
      return std::expected<runtime::SharedLlmDriver, std::string>(driver_);
    };
  }

  // The texts are numbered from 0, so a test can tell which messages survived: a count of 41
  // stores "message 0" to "message 40", beginning with the user and alternating.
  void store_messages(std::size_t count) {
    memory::Session session;
    session.id = kSession;
    session.agent_id = kAgent;
    session.label = "main";
    for (std::size_t i = 0; i < count; ++i) {
      session.messages.push_back(
          Message{i % 2 == 0 ? Role::user : Role::assistant, fmt::format("message {}", i)});
    }
    ASSERT_TRUE(memory_->sessions().save_session(session));
  }

  void exec(const std::string& sql) {
    auto connection = memory_->pool()->acquire();
    ASSERT_TRUE(connection) << connection.error();
    auto done = connection->db().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the driver before the server
  // stops, and of the memory before the directory goes.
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
  ASSERT_TRUE(report) << report.error();
  // 41 stored less the 10 kept gives 31, and the queued summary is 22 characters long.
  EXPECT_EQ(*report,
            "Compacted 31 messages into summary (22 chars), kept 10 recent messages. Post-audit: "
            "clean.");

  auto session = **memory_->sessions().get_session(kSession);
  ASSERT_EQ(session.messages.size(), 10u);
  // Messages 0 to 30 went into the summary, so the kept ones start at 31.
  EXPECT_EQ(std::get<std::string>(session.messages.front().content), "message 31");
  EXPECT_EQ(std::get<std::string>(session.messages.back().content), "message 40");
  EXPECT_EQ(session.label, "main");

  auto canonical = *memory_->canonical_sessions().load_canonical_session(kAgent);
  EXPECT_EQ(canonical.compacted_summary, "They counted to forty.");
  // The cursor is 0 beside a list of the ten kept messages, not 31, the number compacted.
  EXPECT_EQ(canonical.compaction_cursor, 0u);
  EXPECT_EQ(canonical.messages.size(), 10u);
}

TEST_F(SessionCompactionTest, AFailedWriteKeepsWhatWasStoredBeforeIt) {
  // The summary goes first: refused, nothing changes; the session refused, the summary stays.
  struct Case {
    const char* name;
    // Null means that no trigger is set and both writes go through.
    const char* refused_table;
    bool summary_kept;
    // The count expected afterwards: 10 if the session was rewritten, 41 if it was left as stored.
    std::size_t session_messages;
  };
  const Case cases[] = {
      {"nothing refused", nullptr, true, 10},
      {"the session refused", "sessions", true, 41},
      {"the summary refused", "canonical_sessions", false, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a summary left by the case before would pass for this
    // one's. This works only because the previous case has dropped its triggers, which would
    // refuse the deletes.
    exec("DELETE FROM sessions; DELETE FROM canonical_sessions; DELETE FROM "
         "canonical_session_tail");
    // Must come before the triggers, or the refused table would reject the fixture's own rows.
    store_messages(41);
    if (c.refused_table != nullptr) {
      // Refusing all three kinds of change makes the case independent of which statement the store
      // uses to write. RAISE(ABORT) fails that statement with the text "refused", which is looked
      // for in the report below.
      for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
        exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END",
                         change, c.refused_table));
      }
    }
    server_.enqueue(test_support::ScriptedReply::of_text("They counted to forty."));
    auto report = compact_session(host_, *memory_, kAgent);
    // IF EXISTS covers the first case, which creates no trigger.
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
      exec(fmt::format("DROP TRIGGER IF EXISTS refuse_{}", change));
    }
    if (c.refused_table == nullptr) {
      EXPECT_TRUE(report) << report.error();
    } else {
      ASSERT_FALSE(report);
      EXPECT_NE(report.error().find("refused"), std::string::npos) << report.error();
    }
    auto canonical = *memory_->canonical_sessions().load_canonical_session(kAgent);
    EXPECT_EQ(canonical.compacted_summary,
              c.summary_kept ? std::optional<std::string>("They counted to forty.")
                             : std::optional<std::string>());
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
    // Every reply has the same text, so it doesn't matter which compaction reaches the server
    // first.
    server_.enqueue(test_support::ScriptedReply::of_text("They counted to forty."));
  }
  // Replaces the fixture's callback, which knows only kAgent. The compacting threads call it at
  // the same time; it only reads the two vectors, and they no longer change once the threads
  // start.
  host_.agent_entry = [&](const base::Uuid& id) -> std::optional<CompactionAgent> {
    for (int i = 0; i < kAgents; ++i) {
      if (agents[i] == id) return CompactionAgent{sessions[i], "gpt-x"};
    }
    return std::nullopt;
  };
  // These three are sized before any thread starts and never grow, so each thread can write its
  // own element without a lock.
  std::vector<memory::Session> turns(kAgents);
  std::vector<std::expected<std::string, std::string>> reports(kAgents);
  std::vector<int> stored(kAgents, 0);
  {
    // The jthreads join when this block ends, so the checks after it read finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAgents; ++i) {
      // Fresh ids keep these turns off the sessions being compacted; the two kinds of thread meet
      // only in the database's writes.
      turns[i] = memory::Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
      // The index is captured by value because the loop moves on while the thread runs.
      threads.emplace_back([&, i] {
        for (int t = 0; t < kTurns; ++t) {
          // The session grows by one message and is saved whole each time, so the last of the 25
          // writes must leave all 25 messages.
          turns[i].messages.push_back(Message{Role::user, fmt::format("turn {}", t)});
          auto written = memory::TurnWrites(memory_->pool()).write_together(
              [&] { return memory_->sessions().save_session(turns[i]).has_value(); }, {});
          // Each thread counts only writes reported as stored, so a single failed one leaves the
          // count below kTurns.
          if (written) ++stored[i];
        }
      });
      threads.emplace_back([&, i] { reports[i] = compact_session(host_, *memory_, agents[i]); });
    }
  }
  for (int i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reports[i]) << reports[i].error();
    EXPECT_EQ((**memory_->sessions().get_session(sessions[i])).messages.size(), 10u);
    EXPECT_EQ(memory_->canonical_sessions().load_canonical_session(agents[i])->compacted_summary,
              std::optional<std::string>("They counted to forty."));
    EXPECT_EQ(stored[i], kTurns);
    EXPECT_EQ((**memory_->sessions().get_session(turns[i].id)).messages.size(),
              static_cast<std::size_t>(kTurns));
  }
}

TEST_F(SessionCompactionTest, ShortOrMissingSessionsAndUnknownAgentsChangeNothing) {
  // Nothing is stored yet: a missing session counts as one with 0 messages, not as an error.
  EXPECT_EQ(*compact_session(host_, *memory_, kAgent),
            "No compaction needed (0 messages, threshold 30)");
  // Exactly 30 is still too short; compaction starts above the threshold.
  store_messages(30);
  EXPECT_EQ(*compact_session(host_, *memory_, kAgent),
            "No compaction needed (30 messages, threshold 30)");
  // The length is judged before the provider is asked, so neither call above sent a request.
  EXPECT_TRUE(server_.requests().empty());

  auto stranger = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(compact_session(host_, *memory_, stranger).error(),
            "Agent not found: bbbbbbbb-0000-4000-8000-000000000002");
}

TEST_F(SessionCompactionTest, AProviderThatKeepsFailingLeavesTheFallbackSummary) {
  // One above the threshold, the smallest session that is compacted: 31 less 10 kept gives the 21
  // in the fallback text.
  store_messages(31);
  // Many errors are queued so that repeated attempts meet the same 500.
  for (int i = 0; i < 20; ++i) server_.enqueue(test_support::ScriptedReply::of_error(500, "down"));
  auto report = compact_session(host_, *memory_, kAgent);
  // A failed summary doesn't fail the compaction: the fallback text is stored in its place and the
  // report is still a success.
  ASSERT_TRUE(report) << report.error();
  auto canonical = *memory_->canonical_sessions().load_canonical_session(kAgent);
  EXPECT_EQ(canonical.compacted_summary,
            "[Session compacted: 21 messages removed. Recent 10 messages preserved. "
            "Summarization was unavailable.]");
}

}  // namespace
}  // namespace velmiros::kernel
