// The proposal ledger's statements on one agent's SQLite file.
#include "velmiros/runtime/procedure_learning/proposal_ledger.hpp"

#include <algorithm>

#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/procedure_learning/proposal_validation.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

namespace {

// Stores one agent's improvement proposals in SQLite and guards their states. A row is inserted as
// not accepted once its text matches its hash, validation sets or clears accepted, and
// mark_proposal_adopted records the graph node, but only on a row that is accepted and not yet
// adopted. Every function works on a ProposalLedger from open_proposal_ledger_db, which sets the
// lock wait and brings the table up to date. Failures come back as LedgerError values, which
// from_ledger maps to the host's error kinds.
constexpr int kLedgerBusyTimeoutMs = 5000;
constexpr std::uint64_t kMaxListLimit = 200;

// Runs at each open, so both statements use IF NOT EXISTS. The index has the shape of the
// listing's query: one agent's rows, newest first.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS improvement_proposals ( id TEXT PRIMARY KEY, agent_id TEXT NOT "
    "NULL, kind TEXT NOT NULL, original_hash TEXT NOT NULL, proposed_hash TEXT NOT NULL, "
    "envelope_json TEXT NOT NULL, proposed_vesk_text TEXT NOT NULL, accepted INTEGER NOT NULL "
    "DEFAULT 0, validation_error TEXT, created_at INTEGER NOT NULL, adopted_at INTEGER, "
    "adopted_graph_node_id TEXT );"
    "CREATE INDEX IF NOT EXISTS idx_improvement_proposals_agent ON "
    "improvement_proposals(agent_id, created_at DESC);";

LedgerError db_error(const base::SqliteError& error) {
  return LedgerError::database(error.text());
}

// A row's id column as a UUID; a row written outside the ledger may hold anything.
LedgerResult<base::Uuid> row_id(const base::Statement& statement, int column) {
  const auto text = statement.column_text(column);
  // The offending text goes into the error, so the bad row can be found in the file.
  if (auto id = base::parse_uuid(text)) return *id;
  return std::unexpected(LedgerError::database("invalid proposal id in ledger: " + text));
}

// The column must hold text: another storage class is the database layer's type error.
LedgerResult<std::string> text_column(const base::Statement& statement, int column) {
  const auto type = statement.column_type(column);
  // SQLite types values, not columns: a BLOB put into a TEXT column stays a BLOB, and NOT NULL
  // does not stop it. Reading it as text would hide that, so the storage class is tested first.
  if (type != base::ColumnType::Text) {
    return std::unexpected(LedgerError::database(
        "Invalid column type " + std::string(base::column_type_name(type)) +
        " at index: " + std::to_string(column) + ", name: " + statement.column_name(column)));
  }
  return statement.column_text(column);
}

}  // namespace

// Hash mismatch and adoption preconditions have fixed texts and ignore detail, which is why they
// are built with an empty one. The database and JSON kinds put their source in front of it.
std::string LedgerError::text() const {
  switch (kind) {
    case Kind::HashMismatch:
      return std::string(kHashMismatchText);
    case Kind::Database:
      return "sqlite: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::AdoptionPreconditions:
      return std::string(kAdoptionPreconditionsText);
  }
  return detail;
}

// Callers can act on a wrong hash or a conflict, so those two keep a kind of their own. Database
// and JSON failures both become Ledger and differ only in the text's prefix.
ProcedureLearningError ProcedureLearningError::from_ledger(const LedgerError& error) {
  switch (error.kind) {
    case LedgerError::Kind::HashMismatch:
      return {ProcedureLearningErrorKind::HashMismatch, error.text()};
    case LedgerError::Kind::AdoptionPreconditions:
      return {ProcedureLearningErrorKind::Conflict, error.text()};
    case LedgerError::Kind::Database:
    case LedgerError::Kind::Json:
      break;
  }
  return {ProcedureLearningErrorKind::Ledger, error.text()};
}

LedgerResult<ProposalLedger> open_proposal_ledger_db(const std::filesystem::path& path) {
  auto db = base::Database::open(path);
  if (!db) return std::unexpected(db_error(db.error()));
  // Set before the schema runs, since creating the table may already meet a lock held by another
  // connection. SQLite then waits up to 5 seconds before it reports the database as busy.
  if (auto timeout = db->set_pragma("busy_timeout", std::to_string(kLedgerBusyTimeoutMs));
      !timeout) {
    return std::unexpected(db_error(timeout.error()));
  }
  if (auto schema = db->exec(kSchema); !schema) return std::unexpected(db_error(schema.error()));
  // Ledgers made before adoption existed lack the two columns; on a current one both
  // statements fail with a duplicate column, which is expected.
  (void)db->exec("ALTER TABLE improvement_proposals ADD COLUMN adopted_at INTEGER");
  // As above.
  (void)db->exec("ALTER TABLE improvement_proposals ADD COLUMN adopted_graph_node_id TEXT");
  return ProposalLedger(std::move(*db));
}

// Hashes the text byte for byte, so one added newline makes it fail, while the envelope's hash may
// have outer blanks or upper-case digits.
bool proposed_hash_matches(const ProposalEnvelope& envelope, std::string_view proposed_text) {
  base::Sha256 hash;
  hash.update(proposed_text);
  return hash.finish_hex() == text::to_ascii_lower(text::trim_white_space(envelope.proposed_hash));
}

LedgerResult<base::Uuid> insert_improvement_proposal(ProposalLedger& ledger,
                                                     std::string_view agent_id,
                                                     const ProposalEnvelope& envelope,
                                                     std::string_view proposed_text) {
  // Checked before anything is prepared, so a mismatch leaves the ledger as it was. Only
  // proposed_hash can be tested here, as the original text is not passed in.
  if (!proposed_hash_matches(envelope, proposed_text)) {
    return std::unexpected(LedgerError{LedgerError::Kind::HashMismatch, {}});
  }
  // Hashes are kept in one form (trimmed, lower case), so that listings compare them as text.
  ProposalEnvelope stored = envelope;
  stored.proposed_hash = text::to_ascii_lower(text::trim_white_space(envelope.proposed_hash));
  stored.original_hash = text::to_ascii_lower(text::trim_white_space(envelope.original_hash));
  const auto id = base::new_uuid_v4();
  const auto now = base::now_unix_seconds();
  // Serialised after the hashes are normalised, so the JSON column and the two hash columns hold
  // the same text. The caller's envelope is not changed.
  const auto envelope_json = vesk::memory::serialize_proposal_envelope(stored);
  // A new row starts with accepted 0 and no validation error, so it cannot be marked adopted until
  // a validation has passed.
  auto statement = ledger.db().prepare(
      "INSERT INTO improvement_proposals ( id, agent_id, kind, original_hash, proposed_hash, "
      "envelope_json, proposed_vesk_text, accepted, validation_error, created_at ) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, 0, NULL, ?8)");
  if (!statement) return std::unexpected(db_error(statement.error()));
  const auto id_text = base::to_string(id);
  // The list is built before the loop starts, so all eight binds have run when the first result is
  // looked at; the first failure in parameter order is returned.
  for (auto bound :
       {statement->bind_text(1, id_text), statement->bind_text(2, agent_id),
        statement->bind_text(3, stored.kind), statement->bind_text(4, stored.original_hash),
        statement->bind_text(5, stored.proposed_hash), statement->bind_text(6, envelope_json),
        statement->bind_text(7, proposed_text), statement->bind_int64(8, now)}) {
    if (!bound) return std::unexpected(db_error(bound.error()));
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(db_error(ran.error()));
  return id;
}

LedgerResult<std::vector<ProposalSummary>> list_improvement_proposals(ProposalLedger& ledger,
                                                                      std::string_view agent_id,
                                                                      std::uint64_t limit) {
  // Brings the limit into 1 to 200: a limit of 0 gives one row, 1,000 gives 200. The cast to a
  // signed integer below cannot overflow after this.
  const auto clamped = std::clamp<std::uint64_t>(limit, 1, kMaxListLimit);
  // Leaves out the proposed text and the envelope, which can be large; get_improvement_proposal
  // reads them for a single row.
  auto statement = ledger.db().prepare(
      "SELECT id, kind, original_hash, proposed_hash, accepted, validation_error, created_at, "
      "adopted_at, adopted_graph_node_id FROM improvement_proposals WHERE agent_id = ?1 ORDER BY "
      "created_at DESC LIMIT ?2");
  if (!statement) return std::unexpected(db_error(statement.error()));
  if (auto b = statement->bind_text(1, agent_id); !b) return std::unexpected(db_error(b.error()));
  if (auto b = statement->bind_int64(2, static_cast<std::int64_t>(clamped)); !b) {
    return std::unexpected(db_error(b.error()));
  }
  std::vector<ProposalSummary> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(db_error(more.error()));
    if (!*more) break;
    // One row with an unreadable id fails the whole listing; it is not skipped. Result columns
    // count from 0, whereas bound parameters count from 1.
    auto id = row_id(*statement, 0);
    if (!id) return std::unexpected(id.error());
    rows.push_back({.id = *id,
                    .kind = statement->column_text(1),
                    .original_hash = statement->column_text(2),
                    .proposed_hash = statement->column_text(3),
                    .accepted = statement->column_int64(4) != 0,
                    .validation_error = statement->column_optional_text(5),
                    .created_at = statement->column_int64(6),
                    .adopted_at = statement->column_optional_int64(7),
                    .adopted_graph_node_id = statement->column_optional_text(8)});
  }
  return rows;
}

// Has three outcomes: an error, an empty optional when no row has the id, and the record. The
// caller must test both levels before using it. The agent is not part of the query, so comparing
// it is left to the caller.
LedgerResult<std::optional<ProposalRecord>> get_improvement_proposal(ProposalLedger& ledger,
                                                                     const base::Uuid& id) {
  auto statement = ledger.db().prepare(
      "SELECT id, agent_id, kind, original_hash, proposed_hash, accepted, validation_error, "
      "created_at, adopted_at, adopted_graph_node_id, envelope_json, proposed_vesk_text FROM "
      "improvement_proposals WHERE id = ?1");
  if (!statement) return std::unexpected(db_error(statement.error()));
  if (auto b = statement->bind_text(1, base::to_string(id)); !b) {
    return std::unexpected(db_error(b.error()));
  }
  auto found = statement->step();
  if (!found) return std::unexpected(db_error(found.error()));
  // The id is the primary key, so there is at most one row and a single step is enough.
  if (!*found) return std::optional<ProposalRecord>();
  ProposalRecord record;
  auto stored_id = row_id(*statement, 0);
  if (!stored_id) return std::unexpected(stored_id.error());
  record.id = *stored_id;
  // The order must follow columns 1 to 4 of the SELECT, since the loop reads column i + 1 into
  // texts[i]. Swapping two entries would still compile and put the values in the wrong fields.
  std::string* texts[] = {&record.agent_id, &record.kind, &record.original_hash,
                          &record.proposed_hash};
  for (int i = 0; i < 4; ++i) {
    auto text = text_column(*statement, i + 1);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  record.accepted = statement->column_int64(5) != 0;
  record.validation_error = statement->column_optional_text(6);
  record.created_at = statement->column_int64(7);
  record.adopted_at = statement->column_optional_int64(8);
  record.adopted_graph_node_id = statement->column_optional_text(9);
  // Envelope and text are selected last, and all the column numbers used here depend on the order
  // of the SELECT. Both go through text_column, so a value of another storage class is an error.
  auto envelope_json = text_column(*statement, 10);
  if (!envelope_json) return std::unexpected(envelope_json.error());
  auto text = text_column(*statement, 11);
  if (!text) return std::unexpected(text.error());
  record.proposed_vesk_text = std::move(*text);
  // The envelope is parsed from its JSON and not rebuilt from the kind and hash columns; one that
  // does not parse fails the whole read, with the Json kind.
  auto envelope = vesk::memory::deserialize_proposal_envelope(*envelope_json);
  if (!envelope) {
    return std::unexpected(LedgerError{LedgerError::Kind::Json, envelope.error().json_text()});
  }
  record.envelope = std::move(*envelope);
  return std::optional<ProposalRecord>(std::move(record));
}

// Reads the stored text, runs the validator on it and writes the verdict back. It may be repeated,
// and each run replaces the verdict of the last. The adoption columns are not touched, so
// validating an adopted row again does not undo its adoption.
LedgerResult<ValidationOutcome> validate_improvement_proposal(ProposalLedger& ledger,
                                                              const base::Uuid& id,
                                                              ProposalValidateMode mode,
                                                              const EnvLookup& env) {
  const auto id_text = base::to_string(id);
  std::string text;
  {
    // The SELECT lives in a block of its own because SQLite keeps a read open until its statement
    // is finished. The text is copied out, and the statement is gone before the validator and the
    // UPDATE run.
    auto statement =
        ledger.db().prepare("SELECT proposed_vesk_text FROM improvement_proposals WHERE id = ?1");
    if (!statement) return std::unexpected(db_error(statement.error()));
    if (auto b = statement->bind_text(1, id_text); !b) return std::unexpected(db_error(b.error()));
    auto found = statement->step();
    if (!found) return std::unexpected(db_error(found.error()));
    // Unlike get_improvement_proposal, which returns an empty optional, a missing row is an error
    // here because there is nothing to validate.
    if (!*found) return std::unexpected(LedgerError::database("Query returned no rows"));
    text = statement->column_text(0);
  }
  // The result is an optional message: empty means the text passed, a value is the reason it was
  // refused.
  const auto failure = run_proposal_validator(mode, text, env);
  // The two statements number their parameters differently. On failure ?1 is the message and ?2
  // the id; on success the id is ?1. The binds below must follow the same choice.
  auto statement = ledger.db().prepare(
      failure ? "UPDATE improvement_proposals SET accepted = 0, validation_error = ?1 WHERE id = ?2"
              : "UPDATE improvement_proposals SET accepted = 1, validation_error = NULL WHERE id "
                "= ?1");
  if (!statement) return std::unexpected(db_error(statement.error()));
  if (failure) {
    if (auto b = statement->bind_text(1, *failure); !b) {
      return std::unexpected(db_error(b.error()));
    }
    if (auto b = statement->bind_text(2, id_text); !b) return std::unexpected(db_error(b.error()));
  } else if (auto b = statement->bind_text(1, id_text); !b) {
    return std::unexpected(db_error(b.error()));
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(db_error(ran.error()));
  return ValidationOutcome{.id = id, .accepted = !failure, .validation_error = failure};
}

// Tests and sets in a single UPDATE, so when two callers try to adopt the same proposal only one
// finds adopted_at still NULL and the other changes no row.
LedgerResult<void> mark_proposal_adopted(ProposalLedger& ledger, std::string_view id,
                                         const base::Uuid& node_id) {
  auto statement = ledger.db().prepare(
      "UPDATE improvement_proposals SET adopted_at = ?1, adopted_graph_node_id = ?2 WHERE id = "
      "?3 AND accepted = 1 AND adopted_at IS NULL");
  if (!statement) return std::unexpected(db_error(statement.error()));
  for (auto bound :
       {statement->bind_int64(1, base::now_unix_seconds()),
        statement->bind_text(2, base::to_string(node_id)), statement->bind_text(3, id)}) {
    if (!bound) return std::unexpected(db_error(bound.error()));
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(db_error(ran.error()));
  // An UPDATE that matches nothing still succeeds in SQLite, so the row count is what shows a
  // refusal. An unknown id, a row not accepted and a row already adopted all give 0 and are not
  // told apart.
  if (ledger.db().changes() != 1) {
    return std::unexpected(LedgerError{LedgerError::Kind::AdoptionPreconditions, {}});
  }
  return {};
}

}  // namespace velmiros::runtime
