// The audit trail: chaining, reloading, tamper detection, the entries kept and failed inserts.
#include "velmiros/memory/audit/audit_log.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmiros/base/crypto/sha256.hpp"

#include "memory_test_support.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {
namespace {

using types::AuditAction;

class AuditLogTest : public testing::SubstrateFixture {};

TEST_F(AuditLogTest, AppendsChainOntoThePreviousHashAndStoreEveryRow) {
  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  auto first =
      log->append("system", AuditAction::ConfigChange, "config set: memory.decay", "completed");
  auto second =
      log->append("agent-1", AuditAction::AgentMessage, "tokens_in=1, tokens_out=2", "ok");
  ASSERT_TRUE(first && second);

  auto entries = log->audit_log_recent(10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].seq, 0u);
  EXPECT_EQ(entries[0].prev_hash, kAuditGenesisHash);
  EXPECT_EQ(entries[0].hash, *first);
  EXPECT_EQ(entries[1].prev_hash, *first);
  EXPECT_EQ(log->audit_log_tip_hash(), *second);
  EXPECT_TRUE(entries[0].timestamp.ends_with("+00:00"));
  EXPECT_TRUE(log->audit_log_verify());
  EXPECT_EQ(rows("SELECT seq || ':' || action FROM audit_entries ORDER BY seq"),
            (std::vector<std::string>{"0:ConfigChange", "1:AgentMessage"}));
  EXPECT_EQ(log->audit_log_recent(1).front().seq, 1u);
}

TEST_F(AuditLogTest, ReopenedTrailContinuesFromTheLastStoredRow) {
  std::string tip;
  {
    auto log = AuditLog::verify_audit_chain(substrate_->pool());
    ASSERT_TRUE(log->append("system", AuditAction::AuthAttempt, "dashboard login success", ""));
    tip = *log->append("system", AuditAction::ConfigChange, "", "");
  }
  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_EQ(log->size(), 2u);
  EXPECT_EQ(log->audit_log_tip_hash(), tip);
  ASSERT_TRUE(log->append("system", AuditAction::ConfigChange, "shutdown requested via API", "ok"));
  auto last = log->audit_log_recent(1).front();
  EXPECT_EQ(last.seq, 2u);
  EXPECT_EQ(last.prev_hash, tip);
  EXPECT_TRUE(log->audit_log_verify());
}

TEST_F(AuditLogTest, VerificationFindsAChangedOrUnlinkedEntry) {
  {
    auto log = AuditLog::verify_audit_chain(substrate_->pool());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(log->append("system", AuditAction::CronJobRun, "job=nightly", "started"));
    }
  }
  exec("UPDATE audit_entries SET detail = 'job=other' WHERE seq = 1");
  auto changed = AuditLog::verify_audit_chain(substrate_->pool());
  auto checked = changed->audit_log_verify();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, AuditBreakKind::HashMismatch);
  EXPECT_EQ(checked.error().seq, 1u);
  EXPECT_TRUE(checked.error().message.starts_with("hash mismatch at seq 1: expected "))
      << checked.error().message;

  exec("UPDATE audit_entries SET detail = 'job=nightly' WHERE seq = 1");
  exec("UPDATE audit_entries SET prev_hash = 'x' WHERE seq = 2");
  auto unlinked = AuditLog::verify_audit_chain(substrate_->pool());
  auto broken = unlinked->audit_log_verify();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AuditBreakKind::ChainBreak);
  EXPECT_EQ(broken.error().seq, 2u);
  EXPECT_TRUE(broken.error().message.starts_with("chain break at seq 2: expected prev_hash "))
      << broken.error().message;
  EXPECT_TRUE(broken.error().message.ends_with(" but found x"));
}

// A trail longer than the process keeps, stored as append() stores it: every check of the
// whole chain still covers the entries only the table holds.
TEST_F(AuditLogTest, ALongTrailIsCheckedWholeAndItsNewestEntriesAreRead) {
  const std::size_t total = kAuditKeptEntries + 300;
  std::string sql = "BEGIN;";
  std::string prev(kAuditGenesisHash);
  for (std::size_t seq = 0; seq < total; ++seq) {
    const std::string detail = fmt::format("job={}", seq);
    const std::string hash = audit_entry_hash(seq, "2026-01-01T00:00:00+00:00", "system",
                                              AuditAction::CronJobRun, detail, "ok", prev);
    sql += fmt::format(
        "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, "
        "prev_hash, hash) VALUES ({}, '2026-01-01T00:00:00+00:00', 'system', 'CronJobRun', "
        "'{}', 'ok', '{}', '{}');",
        seq, detail, prev, hash);
    prev = hash;
  }
  exec(sql + "COMMIT;");

  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_TRUE(log->audit_log_verify());
  EXPECT_EQ(log->size(), total);
  EXPECT_EQ(log->audit_log_tip_hash(), prev);
  ASSERT_TRUE(log->append("system", AuditAction::CronJobRun, "job=next", "ok"));
  EXPECT_TRUE(log->audit_log_verify());
  auto newest = log->audit_log_recent(total + 1);
  ASSERT_EQ(newest.size(), kAuditKeptEntries);
  EXPECT_EQ(newest.front().seq, total + 1 - kAuditKeptEntries);
  EXPECT_EQ(newest.front().detail, fmt::format("job={}", total + 1 - kAuditKeptEntries));
  EXPECT_EQ(newest.back().seq, total);
  EXPECT_EQ(newest.back().prev_hash, prev);

  // Breaks among the oldest entries, which the process no longer keeps once loaded.
  // A row that cannot be read (a cell of another type, a text that is not UTF-8) is left out
  // of the trail, so the next one no longer chains.
  struct Case {
    std::string change, undo, error_start;
    std::size_t unread = 0;
  };
  const std::vector<Case> cases{
      {"UPDATE audit_entries SET detail = 'job=other' WHERE seq = 5",
       "UPDATE audit_entries SET detail = 'job=5' WHERE seq = 5", "hash mismatch at seq 5: "},
      {"UPDATE audit_entries SET detail = x'6a6f62' WHERE seq = 9",
       "UPDATE audit_entries SET detail = 'job=9' WHERE seq = 9", "chain break at seq 10: ", 1},
      {"UPDATE audit_entries SET outcome = CAST(x'6fff' AS TEXT) WHERE seq = 11",
       "UPDATE audit_entries SET outcome = 'ok' WHERE seq = 11", "chain break at seq 12: ", 1},
      {"UPDATE audit_entries SET prev_hash = 'x' WHERE seq = 7", "", "chain break at seq 7: "},
  };
  for (const auto& c : cases) {
    exec(c.change);
    auto reopened = AuditLog::verify_audit_chain(substrate_->pool());
    auto checked = reopened->audit_log_verify();
    ASSERT_FALSE(checked) << c.change;
    EXPECT_TRUE(checked.error().message.starts_with(c.error_start)) << checked.error().message;
    EXPECT_EQ(std::to_string(reopened->size() + c.unread),
              rows("SELECT COUNT(*) FROM audit_entries")[0]);
    // The first break stays the answer as the trail grows, and a new entry takes the seq after
    // the highest stored one, a row that cannot be read included.
    const std::string highest = rows("SELECT MAX(seq) FROM audit_entries")[0];
    ASSERT_TRUE(reopened->append("system", AuditAction::CronJobRun, "job=later", "ok"));
    EXPECT_EQ(reopened->audit_log_recent(1).back().seq, std::stoull(highest) + 1);
    auto again = reopened->audit_log_verify();
    ASSERT_FALSE(again) << c.change;
    EXPECT_EQ(again.error(), checked.error());
    if (!c.undo.empty()) exec(c.undo);
  }
}

// The kept entries give back every stored text as it was read, whatever the hashes hold: the
// digits the trail writes, and texts that only look like them or are nothing like them.
TEST_F(AuditLogTest, LoadedEntriesAreReadBackWithTheirStoredTexts) {
  const std::string digest = audit_entry_hash(0, "t", "a", AuditAction::ToolInvoke, "", "", "");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> hashes{
      digest,
      std::string(kAuditGenesisHash),
      std::string(64, 'f'),
      upper,                       // upper-case digits
      digest.substr(1),            // 63 digits
      digest + "0",                // 65 digits
      "g" + digest.substr(1),      // one digit out of range
      digest.substr(0, 63) + "/",  // the character below '0'
      "",
      "x",
      "\u00e9" + digest.substr(2),  // multi-byte
  };
  std::string sql = "BEGIN;";
  std::vector<AuditEntry> stored;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    AuditEntry entry{.seq = i,
                     .timestamp = i % 2 == 0 ? "2026-01-01T00:00:00.123456+00:00" : "",
                     .agent_id = i % 3 == 0 ? "" : "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
                     .action = AuditAction::AgentMessage,
                     .detail = i % 2 == 0 ? fmt::format("tokens_in={} \u2014 d\u00fcn", i) : "",
                     .outcome = i % 4 == 0 ? "" : "ok",
                     .prev_hash = hashes[(i + 3) % hashes.size()],
                     .hash = hashes[i]};
    sql += fmt::format(
        "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, "
        "prev_hash, hash) VALUES ({}, '{}', '{}', 'AgentMessage', '{}', '{}', '{}', '{}');",
        entry.seq, entry.timestamp, entry.agent_id, entry.detail, entry.outcome, entry.prev_hash,
        entry.hash);
    stored.push_back(std::move(entry));
  }
  exec(sql + "COMMIT;");

  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_EQ(log->audit_log_recent(hashes.size()), stored);
  EXPECT_EQ(log->audit_log_tip_hash(), hashes.back());
  auto appended = log->append("system", AuditAction::ConfigChange, "after", "ok");
  ASSERT_TRUE(appended);
  const auto newest = log->audit_log_recent(1).front();
  EXPECT_EQ(newest.prev_hash, hashes.back());
  EXPECT_EQ(newest.hash, *appended);
}

// Timestamps and agent ids come back as they were stored, those in the forms the trail writes
// and those only near them; previous hashes too, whether they chain onto the entry before or not.
TEST_F(AuditLogTest, LoadedTimestampsAgentIdsAndPreviousHashesAreReadBackAsStored) {
  const std::vector<std::string> timestamps{
      "2026-01-01T00:00:00+00:00",
      "2026-01-01T00:00:00.120+00:00",
      "2026-01-01T00:00:00.123456+00:00",
      "2026-01-01T00:00:00.123456789+00:00",
      "2026-01-01T00:00:00.120000+00:00",  // a fraction longer than it needs
      "2026-01-01T00:00:00.000+00:00",
      "2026-01-01T00:00:00Z",
      "2026-01-01t00:00:00+00:00",
      "2026-01-01T02:00:00+02:00",
      "1969-12-31T23:59:59.999999999+00:00",
      "2300-01-01T00:00:00+00:00",  // past what a time point holds
      "yesterday",
      "",
  };
  const std::vector<std::string> agent_ids{
      "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
      "0F8E3C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B",
      "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b",
      "0f8e3c1a5-b6d-4e7f-8a9b-0c1d2e3f4a5b",  // a hyphen one place on
      "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5g",
      "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a\u00e9",  // 36 bytes, ending in a two-byte letter
      "00000000-0000-0000-0000-000000000001",
      "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "system",
      "",
  };
  std::string sql = "BEGIN;";
  std::vector<AuditEntry> stored;
  std::string before(kAuditGenesisHash);
  for (std::size_t i = 0; i < 2 * timestamps.size(); ++i) {
    AuditEntry entry{.seq = i,
                     .timestamp = timestamps[i % timestamps.size()],
                     .agent_id = agent_ids[i % agent_ids.size()],
                     .action = AuditAction::AgentMessage,
                     .detail = fmt::format("turn {}", i),
                     .outcome = "ok",
                     // Every fifth one does not chain onto the entry before.
                     .prev_hash = i % 5 == 3 ? std::string(64, 'a') : before};
    entry.hash = audit_entry_hash(entry.seq, entry.timestamp, entry.agent_id, entry.action,
                                  entry.detail, entry.outcome, entry.prev_hash);
    before = entry.hash;
    sql += fmt::format(
        "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, "
        "prev_hash, hash) VALUES ({}, '{}', '{}', 'AgentMessage', '{}', '{}', '{}', '{}');",
        entry.seq, entry.timestamp, entry.agent_id, entry.detail, entry.outcome, entry.prev_hash,
        entry.hash);
    stored.push_back(std::move(entry));
  }
  exec(sql + "COMMIT;");

  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  EXPECT_EQ(log->audit_log_recent(stored.size()), stored);
  for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{5}}) {
    EXPECT_EQ(log->audit_log_recent(n),
              std::vector(stored.end() - static_cast<std::ptrdiff_t>(n), stored.end()))
        << n;
  }
  auto appended =
      log->append("0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", AuditAction::ConfigChange, "after", "ok");
  ASSERT_TRUE(appended);
  const auto newest = log->audit_log_recent(1).front();
  EXPECT_EQ(newest.prev_hash, stored.back().hash);
  EXPECT_EQ(newest.hash, *appended);
  EXPECT_EQ(newest.agent_id, "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
}

// As the oldest kept entries go, every entry kept still gives back the texts its hash was made
// of, the first one kept its previous hash included.
TEST(AuditLogInMemory, EntriesKeptPastTheBoundGiveBackTheTextsOfTheirHashes) {
  AuditLog log;
  const std::size_t total = kAuditKeptEntries + 700;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(log.append(i % 2 == 0 ? "system" : "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
                           AuditAction::ToolInvoke, fmt::format("call {}", i), "ok"));
    if (i % 300 != 299) continue;
    const auto kept = log.audit_log_recent(kAuditKeptEntries);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const auto& entry = kept[k];
      ASSERT_EQ(audit_entry_hash(entry.seq, entry.timestamp, entry.agent_id, entry.action,
                                 entry.detail, entry.outcome, entry.prev_hash),
                entry.hash)
          << "seq " << entry.seq << " after " << i + 1;
      if (k > 0) {
        ASSERT_EQ(entry.prev_hash, kept[k - 1].hash) << "seq " << entry.seq;
      }
    }
  }
  EXPECT_TRUE(log.audit_log_verify());
}

// A turn's entries taken back after the trail passed its bound leave fewer entries kept than
// audit_log_recent() gives: the oldest one kept is read back too, its previous hash included, as
// the table holds it, before and after the trail goes on.
TEST_F(AuditLogTest, EntriesTakenBackPastTheBoundLeaveTheOldestKeptOneAsStored) {
  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  for (std::size_t i = 0; i < kAuditKeptEntries + 300; ++i) {
    ASSERT_TRUE(log->append("0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", AuditAction::ToolInvoke,
                            fmt::format("call {}", i), "ok"));
  }
  {
    TurnWrites writes(substrate_->pool());
    ASSERT_TRUE(writes.begin());
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(log->append("system", AuditAction::ToolInvoke, "taken back", "ok"));
    }
  }
  for (const char* after : {"taken back", "one more"}) {
    SCOPED_TRACE(after);
    const auto kept = log->audit_log_recent(kAuditKeptEntries);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), kAuditKeptEntries);
    EXPECT_EQ(kept.back().hash, log->audit_log_tip_hash());
    EXPECT_EQ(kept,
              AuditLog::verify_audit_chain(substrate_->pool())->audit_log_recent(kept.size()));
    ASSERT_TRUE(log->append("system", AuditAction::ConfigChange, "one more", "ok"));
  }
  EXPECT_TRUE(log->audit_log_verify());
}

TEST(AuditLogInMemory, KeepsItsNewestEntriesAndChecksTheWholeChain) {
  AuditLog log;
  const std::size_t total = kAuditKeptEntries + 500;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(log.append("system", AuditAction::ToolInvoke, fmt::format("call {}", i), "ok"));
  }
  EXPECT_EQ(log.size(), total);
  EXPECT_TRUE(log.audit_log_verify());
  auto newest = log.audit_log_recent(total);
  ASSERT_EQ(newest.size(), kAuditKeptEntries);
  EXPECT_EQ(newest.front().seq, total - kAuditKeptEntries);
  EXPECT_EQ(newest.back().detail, fmt::format("call {}", total - 1));
  EXPECT_EQ(log.audit_log_recent(3).front().seq, total - 3);
  EXPECT_EQ(newest.back().hash, log.audit_log_tip_hash());
}

TEST(AuditEntryHash, TextMovedBetweenFieldsChangesTheHash) {
  auto hash = [](std::string_view detail, std::string_view outcome) {
    return audit_entry_hash(12, "2025-03-01T10:00:00.250+00:00", "system",
                            AuditAction::ConfigChange, detail, outcome, kAuditGenesisHash);
  };
  EXPECT_NE(hash("config set: a", "bcompleted"), hash("config set: ab", "completed"));
  EXPECT_EQ(hash("x", "y"), hash("x", "y"));
  EXPECT_EQ(hash("x", "y").size(), 64u);
  EXPECT_NE(audit_entry_hash(1, "t", "a", AuditAction::ToolInvoke, "", "", "p"),
            audit_entry_hash(1, "t", "a", AuditAction::ShellExec, "", "", "p"));
}

// The digest is SHA-256 over each field as "<byte length>:<bytes>" in order (seq in decimal,
// the action's written name): digests of the stored rows' format, worked out apart from this
// code, for fields empty, multi-byte, long and at the largest seq, and the reference written
// the way the entries were hashed before, for the same cases.
TEST(AuditEntryHash, DigestsOfTheStoredFormat) {
  struct Case {
    std::uint64_t seq;
    std::string timestamp, agent_id;
    AuditAction action;
    std::string detail, outcome, prev_hash, digest;
  };
  const std::vector<Case> cases{
      {12, "2025-03-01T10:00:00.250+00:00", "system", AuditAction::ConfigChange, "config set: a",
       "bcompleted", std::string(kAuditGenesisHash),
       "570f7039f00fd366cea4cade6e64c75800fc37bc4f9f953b5010e7359b401fee"},
      {18446744073709551615u, "", "", AuditAction::AgentMessage, "", "", "",
       "93f80955fe701d6b3f6cae14a8762bd68d81b6fe750e5086c5e0957bb4e1f238"},
      {0, "2026-12-21T21:44:27.514146476+00:00", "agent-1", AuditAction::AgentMessage,
       "tokens_in=1, tokens_out=2 \u2014 \u00fcn\u00ef", "ok", std::string(64, 'a'),
       "4355b48bb7ea534bbc7dbeb9b5da77f95fb5b0f817dd69a1a18983610084b258"},
  };
  const auto reference = [](const Case& c) {
    base::Sha256 sha;
    for (const std::string& field :
         {fmt::format("{}", c.seq), c.timestamp, c.agent_id,
          std::string(document::written_name(c.action)), c.detail, c.outcome, c.prev_hash}) {
      sha.update(fmt::format("{}:", field.size()));
      sha.update(field);
    }
    return sha.finish_hex();
  };
  std::vector<Case> all = cases;
  // A detail past any buffer's first guess.
  all.push_back({7, "t", "a", AuditAction::ToolInvoke, std::string(10'000, 'd'), "o", "p", ""});
  for (const auto& c : all) {
    const std::string hash = audit_entry_hash(c.seq, c.timestamp, c.agent_id, c.action, c.detail,
                                              c.outcome, c.prev_hash);
    EXPECT_EQ(hash, reference(c)) << c.seq << " " << c.detail.size();
    if (!c.digest.empty()) {
      EXPECT_EQ(hash, c.digest) << c.seq;
    }
  }
}

// A small pool with a short check-out time, so that holding every connection fails fast.
class AuditLogPoolTest : public AuditLogTest {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
};

TEST_F(AuditLogPoolTest, AFailedInsertIsAnErrorAndTheChainStaysWhereItWas) {
  auto log = AuditLog::verify_audit_chain(substrate_->pool());
  std::string tip = *log->append("system", AuditAction::ConfigChange, "a", "ok");
  exec("DROP TABLE audit_entries");
  auto failed = log->append("system", AuditAction::ConfigChange, "b", "ok");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Memory error: ")) << failed.error().text();
  EXPECT_EQ(log->size(), 1u);
  EXPECT_EQ(log->audit_log_tip_hash(), tip);

  auto held = exhaust_pool();
  auto timed_out = log->append("system", AuditAction::ConfigChange, "c", "ok");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(
      timed_out.error().text().starts_with("Internal error: timed out waiting for connection"));
  EXPECT_EQ(log->size(), 1u);
}

TEST(AuditLogInMemory, ChainsWithoutADatabaseAndWritesItsJson) {
  AuditLog log;
  ASSERT_TRUE(log.append(kAuditDesktopActor, AuditAction::UpdateCheck, "desktop_check_for_updates",
                         "started"));
  EXPECT_TRUE(log.audit_log_verify());
  auto json = audit_entry_json(log.audit_log_recent(1).front());
  std::vector<std::string> keys;
  for (auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "timestamp", "agent_id", "action", "detail",
                                            "outcome", "prev_hash", "hash"}));
  EXPECT_EQ(json["action"], "UpdateCheck");
}

}  // namespace
}  // namespace velmiros::memory
