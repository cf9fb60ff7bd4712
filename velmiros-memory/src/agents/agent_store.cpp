// The agent store on `agents`.
#include "velmiros/memory/agents/agent_store.hpp"

#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/agents/stored_manifest.hpp"

namespace velmiros::memory {
namespace {

// Stores agents as rows of the SQLite table `agents`, with the manifest as a msgpack blob and the
// remaining fields as text. Saving first adds the columns an older table lacks, then inserts or
// updates by id. Loading does not depend on that step: it falls back to a narrower query, drops
// unusable rows with a log line, and rewrites manifests whose bytes differ from a fresh encoding
// once reading is over. Every operation takes its own connection from the pool.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::structured");
  return instance;
}

// The string only carries raw bytes. Saving and the load-time comparison both go through here, so
// a change to the encoding makes the next load rewrite the manifests it affects.
MemoryResult<std::string> encode_manifest(const types::AgentManifest& manifest) {
  std::vector<std::uint8_t> bytes;
  document::MsgpackWriter writer(bytes, document::MsgpackForm::named);
  if (auto written = types::write_agent_manifest_blob(writer, manifest); !written) {
    return std::unexpected(MemoryError::serialization(written.error().message));
  }
  return std::string(bytes.begin(), bytes.end());
}

// The columns the store adds to a table made before it kept them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAddedColumns = {{
    {"session_id", "ALTER TABLE agents ADD COLUMN session_id TEXT DEFAULT ''"},
    {"identity", "ALTER TABLE agents ADD COLUMN identity TEXT DEFAULT '{}'"},
}};

// Adds the columns the table lacks; true when both are there afterwards. A failed addition
// (another connection added the column first) is of no consequence here: the next save looks
// again.
bool add_missing_columns(base::Database& db) {
  bool present = true;
  for (const auto& [column, sql] : kAddedColumns) {
    // The ALTER runs only when the column is absent, and a failure on one column does not stop the
    // attempt on the other.
    if (!column_exists(db, "agents", column) && !db.exec(sql)) present = false;
  }
  return present;
}

// The widest query the table allows: older tables lack the two columns the store adds.
constexpr std::array<std::string_view, 3> kAgentQueries = {
    "SELECT id, name, manifest, state, created_at, updated_at, session_id, identity FROM agents",
    "SELECT id, name, manifest, state, created_at, updated_at, session_id FROM agents",
    "SELECT id, name, manifest, state, created_at, updated_at FROM agents",
};

}  // namespace

MemoryResult<void> AgentStore::save_agent(const StoredAgent& agent) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto manifest, encode_manifest(agent.manifest));
  const std::string state = types::encode_agent_state(agent.state);
  const std::string now = now_db_timestamp();
  // The flag spares later saves the column lookups. Two threads may both find it false and both do
  // the work, which is harmless because existing columns are left alone.
  if (!columns_present_.load(std::memory_order_acquire) && add_missing_columns(connection.db())) {
    columns_present_.store(true, std::memory_order_release);
  }
  const std::string identity = types::encode_agent_identity(agent.identity);
  // created_at is missing from the update list, so saving an existing id again keeps the creation
  // time of its first insert while updated_at moves to now.
  VELMIROS_TRY_STATUS(
      execute(connection.db(),
              "INSERT INTO agents (id, name, manifest, state, created_at, updated_at, session_id, "
              "identity)\n"
              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
              "             ON CONFLICT(id) DO UPDATE SET name = ?2, manifest = ?3, state = ?4, "
              "updated_at = ?6, session_id = ?7, identity = ?8",
              {base::to_string(agent.id), agent.name, Blob{manifest}, state,
               db_timestamp(agent.created_at), now, base::to_string(agent.session_id), identity}));
  return {};
}

MemoryResult<std::vector<StoredAgent>> AgentStore::load_all_agents() const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  std::optional<base::Statement> statement;
  base::SqliteError last_error;
  // Preparing fails when a query names a column the table lacks, so the first one that prepares is
  // the widest usable. The last error is returned only if all three fail, as when there is no
  // table.
  for (auto sql : kAgentQueries) {
    if (auto prepared = connection->prepare(sql)) {
      statement.emplace(std::move(*prepared));
      break;
    } else {
      last_error = prepared.error();
    }
  }
  if (!statement) return std::unexpected(sqlite_failure(last_error));
  // Tells which query was taken: 8 columns include session_id and identity, 7 only session_id, 6
  // neither.
  const int columns = statement->column_count();

  std::vector<StoredAgent> agents;
  // Holds lower-cased names, so after "Nova" a row named "nova" is a duplicate. The queries have
  // no ORDER BY, so SQLite's row order decides which one is kept.
  std::set<std::string> names_seen;
  std::vector<std::tuple<std::string, std::string, std::string>> repairs;  // id, bytes, name
  while (true) {
    auto row = statement->step();
    if (!row) {
      logger().warn("Skipping agent row with read error: " + row.error().text());
      // A failed step ends the reading, and the agents gathered so far are still returned.
      break;
    }
    if (!*row) break;
    RowReader cells(*statement);
    auto id_text = cells.text(0);
    auto name = cells.text(1);
    auto manifest_bytes = cells.blob(2);
    auto state_text = cells.text(3);
    auto created_text = cells.text(4);
    if (cells.error()) {
      logger().warn("Skipping agent row with read error: " + cells.error()->message);
      continue;
    }
    // These two cells bypass the row reader, so an unusable value here does not discard the row as
    // one in the first five cells does.
    auto session_text = columns >= 7 ? lenient_text(*statement, 6) : std::nullopt;
    auto identity_text = columns >= 8 ? lenient_text(*statement, 7) : std::nullopt;

    // The name counts as taken even when a later rule skips this row.
    if (!names_seen.insert(text::unicode_lower(name)).second) {
      logger().info("Skipping duplicate agent name", {{"agent", name}, {"id", id_text}});
      continue;
    }
    auto id = parse_stored_uuid(id_text);
    if (!id) {
      logger().warn("Skipping agent with bad UUID '" + id_text + "': " + id.error().message,
                    {{"agent", name}});
      continue;
    }
    document::MsgpackReader reader(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()), manifest_bytes.size()));
    auto manifest = types::read_agent_manifest_blob(reader);
    if (!manifest) {
      logger().warn("Skipping agent with incompatible manifest (schema may have changed): " +
                        manifest.error().message,
                    {{"agent", name}, {"id", id_text}});
      continue;
    }
    // A failure to encode ends the whole load with an error, unlike the bad rows around it, which
    // are just passed over.
    VELMIROS_TRY(auto current, encode_manifest(*manifest));
    if (current != manifest_bytes) {
      logger().info("Auto-repaired agent manifest (schema upgraded)",
                    {{"agent", name}, {"id", id_text}});
      // Queued before the state is decoded, so a row dropped for a bad state still gets its
      // manifest rewritten.
      repairs.emplace_back(id_text, current, name);
    }
    auto state = types::decode_agent_state(state_text);
    if (!state) {
      logger().warn("Skipping agent with bad state: " + state.error().json_text(),
                    {{"agent", name}});
      continue;
    }

    StoredAgent agent;
    agent.id = *id;
    agent.name = std::move(name);
    agent.manifest = std::move(*manifest);
    agent.state = *state;
    auto now = std::chrono::system_clock::now();
    agent.created_at = base::parse_rfc3339(created_text).value_or(now);
    // Activity is counted from this load; the stored updated_at is selected but not read.
    agent.last_active = now;
    std::optional<base::Uuid> session;
    if (session_text && !session_text->empty()) {
      if (auto parsed = parse_stored_uuid(*session_text)) session = *parsed;
    }
    // Rows that predate the column hold '' there, and they, like malformed ids, get a fresh
    // session id. It is not written back here, so it changes with each load until the agent is
    // saved.
    agent.session_id = session.value_or(base::new_uuid_v4());
    if (identity_text) {
      // Unreadable JSON leaves the default identity in place.
      if (auto identity = document::read_json_text<types::AgentIdentity>(*identity_text)) {
        agent.identity = std::move(*identity);
      }
    }
    agents.push_back(std::move(agent));
  }
  // Ends the SELECT before the updates below use the same connection; SQLite leaves undefined
  // whether a running query sees rows changed under it.
  statement.reset();

  for (const auto& [id, bytes, name] : repairs) {
    // Matches on the id text as stored, not on the parsed UUID, so a different spelling still
    // finds its row. A failure is only logged, and the next load finds the same difference again.
    auto rewritten = execute(connection.db(), "UPDATE agents SET manifest = ?1 WHERE id = ?2",
                             {Blob{bytes}, id});
    if (!rewritten) {
      logger().warn("Failed to auto-repair agent blob: " + rewritten.error().message,
                    {{"agent", name}});
    }
  }
  return agents;
}

MemoryResult<void> AgentStore::remove_agent(const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  // An unknown id deletes nothing and still counts as success.
  VELMIROS_TRY_STATUS(
      execute(connection.db(), "DELETE FROM agents WHERE id = ?1", {base::to_string(agent_id)}));
  return {};
}

}  // namespace velmiros::memory
