// The one statement that reads a turn's prompt rows (the shared prompt entry and the agent's
// rows), each cell checked for its storage class.
#include "velmiros/memory/turn_writes/turn_prompt_rows.hpp"

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

// A key-value cell: missing (NULL, as the value column never holds one) or a blob.
MemoryResult<std::optional<std::string>> entry_bytes(const base::Statement& row, int index) {
  if (row.column_type(index) == base::ColumnType::Null) return std::optional<std::string>();
  VELMIROS_TRY(auto bytes, cell_blob(row, index));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

TurnPromptRows read_turn_prompt_rows(ConnectionPool& pool, const base::Uuid& shared_owner,
                                     std::string_view shared_key, const base::Uuid& agent,
                                     std::optional<std::string_view> agent_key) {
  const auto failed = [&](const MemoryError& error) {
    TurnPromptRows rows{std::unexpected(error), std::unexpected(error),
                        std::optional<std::string>()};
    if (agent_key) rows.agent_entry_bytes = std::unexpected(error);
    return rows;
  };
  auto connection = checkout_reader(pool);
  if (!connection) return failed(connection.error());
  const base::UuidText owner_text(shared_owner);
  const base::UuidText agent_text(agent);
  auto statement = connection->db().prepare(
      "SELECT (SELECT value FROM kv_store WHERE agent_id = ?1 AND key = ?2) AS value, "
      "(SELECT compacted_summary FROM canonical_sessions WHERE agent_id = ?3) AS "
      "compacted_summary, (SELECT value FROM kv_store WHERE agent_id = ?3 AND key = ?4) AS value");
  if (!statement) return failed(sqlite_failure(statement.error()));
  // The values outlive the statement, made after them and released before they go: bound
  // without a copy. A NULL key finds no entry.
  int index = 0;
  for (const SqlParam& param : {SqlParam(owner_text), SqlParam(shared_key), SqlParam(agent_text),
                                agent_key ? SqlParam(*agent_key) : SqlParam(nullptr)}) {
    if (auto bound = param.bind(*statement, ++index, /*borrow=*/true); !bound) {
      return failed(sqlite_failure(bound.error()));
    }
  }
  auto found = next_row(*statement);
  if (!found) return failed(found.error());
  if (!*found) return failed(MemoryError::internal("the prompt rows' statement gave no row"));
  TurnPromptRows rows{std::optional<nlohmann::json>(), cell_optional_text(*statement, 1),
                      std::optional<std::string>()};
  if (auto shared = entry_bytes(*statement, 0); !shared) {
    rows.shared_entry = std::unexpected(shared.error());
  } else if (*shared) {
    auto value = parse_json_document(**shared);
    if (!value) {
      rows.shared_entry = std::unexpected(value.error());
    } else {
      rows.shared_entry = std::optional<nlohmann::json>(std::move(*value));
    }
  }
  if (agent_key) rows.agent_entry_bytes = entry_bytes(*statement, 2);
  return rows;
}

}  // namespace velmiros::memory
