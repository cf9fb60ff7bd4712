// The user's message a turn keeps on its own before its model call: the turn's next save of the
// session writes it with the session and removes it together; a start after a crash in between
// puts it into the session where the whole save would have; it is never in both, never lost.
#include "velmiros/memory/sessions/pending_messages.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "memory_test_support.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::memory {
namespace {

using types::Message;
using types::Role;

// Plays a turn that stores its user message ahead of the model call, then checks what the database
// holds after the next start. A session is saved and loaded back, the message is encoded against
// that load and saved on its own, something else happens, and a reopened substrate must show the
// message once and in its place. The crash cases run in a forked child that ends itself with
// SIGKILL, so the parent judges it by its wait status and by the file. The other tests cover
// histories that refuse the separate save, and a message whose session row is gone.
Message text(Role role, std::string body) {
  return Message{.role = role, .content = std::move(body)};
}

// Reduces messages to their plain text, so an expected conversation can be written as a list of
// strings and a mismatch prints readably.
std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(message_plain_text(m));
  return out;
}

// The members are public because the case lambdas reach them through a PendingMessagesTest
// reference, which protected access from the derived test classes would not allow.
class PendingMessagesTest : public testing::SubstrateFixture {
 public:
  ConnectionPool& pool() { return *substrate_->pool(); }
  std::shared_ptr<ConnectionPool> substrate_pool() { return substrate_->pool(); }
  const SessionStore& store() { return substrate_->sessions(); }

  // A stored session of two messages, loaded as a turn loads it.
  Session stored() {
    // Returns the loaded record rather than the one built here, so the tests start from the sync
    // state a load leaves.
    Session session;
    session.id = base::new_uuid_v4();
    session.agent_id = base::new_uuid_v4();
    session.messages = {text(Role::user, "hello"), text(Role::assistant, "hi")};
    EXPECT_TRUE(store().save_session(session));
    return load(session.id);
  }
  Session load(const base::Uuid& id) {
    // Two layers are checked: the outer result holds a failed read, the inner optional a missing
    // row. On either, the test is marked failed and an empty Session comes back, so callers go on
    // without dereferencing nothing.
    auto loaded = store().get_session(id);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no row" : loaded.error().text());
    return loaded && *loaded ? **loaded : Session{};
  }
  // The turn's save before its model call, of `session` with `message` appended.
  void keep_user_message(Session& session, const std::string& message) {
    session.messages.push_back(text(Role::user, message));
    // The second argument counts the messages before the new one: for a stored session of two, the
    // push makes three and 2 is passed.
    auto encoded = SessionStore::encode_pending_message(session, session.messages.size() - 1);
    // A fatal assertion leaves only this helper, not the test that called it; the forked child
    // therefore compares failure counts before it plays its case.
    ASSERT_TRUE(encoded && *encoded) << "not kept on its own";
    ASSERT_TRUE(store().save_session(session, std::move(**encoded)));
  }
  std::string where(const Session& s) { return " WHERE id = '" + base::to_string(s.id) + "'"; }
  std::string pending() { return value("SELECT COUNT(*) FROM pending_user_messages"); }
  // The start of the next daemon on the same file.
  void restart() {
    // The old substrate is let go before the same file is opened again, so the two never overlap.
    substrate_.reset();
    auto opened = open_memory_substrate(home_.db_path(), 0.1f, settings());
    ASSERT_TRUE(opened) << opened.error().text();
    substrate_ = std::move(*opened);
  }
};

TEST_F(PendingMessagesTest, TheMessageIsInTheSessionOnceWhateverHappensAfterIt) {
  struct Case {
    const char* name;
    // What happens after the message was kept, before the restart.
    std::function<void(PendingMessagesTest&, Session&)> then;
    std::vector<std::string> after_restart;
  };
  const std::vector<Case> cases = {
      {"killed during the model call", [](auto&, Session&) {}, {"hello", "hi", "ping"}},
      {"the turn completed",
       [](PendingMessagesTest& test, Session& session) {
         session.messages.push_back(text(Role::assistant, "pong"));
         ASSERT_TRUE(test.store().save_session(session));
       },
       {"hello", "hi", "ping", "pong"}},
      {"an exit that saves the session as it is (failed call, stop)",
       [](PendingMessagesTest& test, Session& session) {
         ASSERT_TRUE(test.store().save_session(session));
         EXPECT_EQ(test.pending(), "0");
         // A later save of the same holder finds nothing left to remove.
         session.messages.push_back(text(Role::assistant, "pong"));
         ASSERT_TRUE(test.store().save_session(session));
       },
       {"hello", "hi", "ping", "pong"}},
      {"another writer appended before the turn's save",
       [](PendingMessagesTest& test, Session& session) {
         // This load does not see "ping", which is still waiting outside the session row. So
         // "aside" is stored first, and the turn's save puts "ping" and "pong" after it.
         Session other = test.load(session.id);
         other.messages.push_back(text(Role::user, "aside"));
         ASSERT_TRUE(test.store().save_session(other));
         session.messages.push_back(text(Role::assistant, "pong"));
         ASSERT_TRUE(test.store().save_session(session));
       },
       {"hello", "hi", "aside", "ping", "pong"}},
      {"the turn's rows taken back, the message folded in at once",
       [](PendingMessagesTest& test, Session& session) {
         // Copied before the save that is taken back, so the folds below name the row kept first,
         // whatever that save does to the session's sync state.
         const auto row = session.sync.pending_row;
         ASSERT_TRUE(row);
         {
           TurnWrites writes(test.substrate_pool());
           ASSERT_TRUE(writes.begin());
           session.messages.push_back(text(Role::assistant, "pong"));
           ASSERT_TRUE(test.store().save_session(session));
           // Takes back the session row and the removal of the pending row together, which is why
           // the count below is 1 again and "pong" is missing after the restart.
           writes.rollback();
         }
         EXPECT_EQ(test.pending(), "1");
         ASSERT_TRUE(fold_pending_message(test.pool(), *row));
         ASSERT_TRUE(fold_pending_message(test.pool(), *row));  // gone: nothing
       },
       {"hello", "hi", "ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Uuid id = stored().id;
    const std::string before =
        value("SELECT lower(hex(messages)) FROM sessions WHERE id = '" + base::to_string(id) + "'");
    // A daemon of its own, killed once the case is played.
    substrate_.reset();
    // Counts the results recorded for the running test. The child inherits the count at the fork,
    // so it looks for a change from failures_before instead of for zero.
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failures_before = failures();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through how it ends: exit code 2 when the substrate does not open, 1 when
    // an assertion failed, and death by SIGKILL when the case was played through.
    if (child == 0) {
      auto opened = open_memory_substrate(home_.db_path(), 0.1f, settings());
      if (!opened) _exit(2);
      substrate_ = std::move(*opened);
      Session session = load(id);
      keep_user_message(session, "ping");
      if (failures() == failures_before) c.then(*this, session);
      if (failures() != failures_before) _exit(1);
      // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy the database, as
      // in a real crash.
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Failures recorded in the child's memory never reach the parent, so any ending but SIGKILL
    // has to fail the case here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    if (std::string(c.name) == "killed during the model call") {
      // The session row was not written before the call; the message waits beside it.
      EXPECT_EQ(value("SELECT lower(hex(messages)) FROM sessions WHERE id = '" +
                      base::to_string(id) + "'"),
                before);
      EXPECT_EQ(pending(), "1");
    }
    restart();
    EXPECT_EQ(pending(), "0");
    Session session;
    session.id = id;
    const Session loaded = load(session.id);
    EXPECT_EQ(texts(loaded.messages), c.after_restart);
    // The bytes a save of those messages writes.
    auto whole = encode_messages_blob(loaded.messages);
    ASSERT_TRUE(whole);
    // Reads the session row alone, so the folded message must be inside the row's own blob, byte
    // for byte as a whole save would encode it.
    EXPECT_EQ(value("SELECT lower(hex(messages)) FROM sessions" + where(session)),
              test_support::hex(*whole));
    // Cases share one database; the next one starts without this session.
    exec("DELETE FROM sessions");
  }
}

TEST_F(PendingMessagesTest, OnlyAnAppendToTheRowAsSeenIsKeptOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(PendingMessagesTest&, Session&)> make;
    // Example: two stored messages plus "ping" make three. With 1 here the test passes 3 - 1 - 1 =
    // 1 as the unchanged count, saying that the second message changed.
    std::size_t unchanged_less = 0;  // messages before the new one changed in place
  };
  const std::vector<Case> cases = {
      {"a session never stored",
       [](PendingMessagesTest&, Session& session) {
         session = Session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
       }},
      {"a message changed in place", [](PendingMessagesTest&, Session&) {}, 1},
      {"two messages since the load",
       [](PendingMessagesTest&, Session& session) {
         // With "ping" there are four messages and 3 is passed as unchanged, yet the load saw only
         // two: the caller's count alone must not be enough.
         session.messages.push_back(text(Role::user, "first"));
       }},
      {"a message already kept",
       [](PendingMessagesTest& test, Session& session) {
         test.keep_user_message(session, "first");
       }},
      {"saved as another session",
       [](PendingMessagesTest&, Session& session) { session.id = base::new_uuid_v4(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = stored();
    c.make(*this, session);
    session.messages.push_back(text(Role::user, "ping"));
    const std::size_t unchanged = session.messages.size() - 1 - c.unchanged_less;
    auto encoded = SessionStore::encode_pending_message(session, unchanged);
    // Refusal is not an error: the call succeeds and its optional is empty, which tells the caller
    // to save the whole session.
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(*encoded);
  }
  // With no messages at all there is nothing to keep, even though the count of 0 matches the size.
  Session empty{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  auto encoded = SessionStore::encode_pending_message(empty, 0);
  ASSERT_TRUE(encoded);
  EXPECT_FALSE(*encoded);
}

TEST_F(PendingMessagesTest, AMessageWhoseSessionWasRemovedIsDroppedAtTheStart) {
  Session session = stored();
  keep_user_message(session, "ping");
  // The row is deleted with plain SQL instead of through the store, so the start itself has to
  // deal with the message.
  exec("DELETE FROM sessions" + where(session));
  restart();
  EXPECT_EQ(pending(), "0");
  // The start must not make up a session row to hold the leftover message.
  EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(value("PRAGMA user_version"), "24");  // the schema's version stays
}

}  // namespace
}  // namespace velmiros::memory
