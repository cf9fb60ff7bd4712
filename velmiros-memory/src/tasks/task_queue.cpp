// The task queue on the `task_queue` table.
#include "velmiros/memory/tasks/task_queue.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

// A payload that is not JSON text must not fail the search for every other task, so the trace
// is read only from payloads that are valid JSON.
constexpr std::string_view kTraceSelect =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "                         FROM task_queue\n"
    "                         WHERE status = 'pending'\n"
    "                           AND (assigned_to = ?1 OR assigned_to = '')\n"
    "                           AND CASE WHEN json_valid(CAST(payload AS TEXT))\n"
    "                                    THEN json_extract(CAST(payload AS TEXT), "
    "'$.orchestration.trace_id') END = ?2\n"
    "                         ORDER BY priority DESC, created_at ASC\n"
    "                         LIMIT 1";

// The agent's own tasks and the unassigned ones compete on equal terms: highest priority first,
// the oldest among equals. Unassigned means an empty string, as `enqueue_task` stores it; a NULL
// assignee matches neither comparison.
constexpr std::string_view kGeneralSelect =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "                 FROM task_queue\n"
    "                 WHERE status = 'pending' AND (assigned_to = ?1 OR assigned_to = '')\n"
    "                 ORDER BY priority DESC, created_at ASC\n"
    "                 LIMIT 1";

// Assignment outranks priority here: an unassigned task of priority 1 is taken before the agent's
// own task of priority 9. Priority and age decide only within each of the two groups.
constexpr std::string_view kPreferUnassignedSelect =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "                 FROM task_queue\n"
    "                 WHERE status = 'pending' AND (assigned_to = ?1 OR assigned_to = '')\n"
    "                 ORDER BY CASE WHEN assigned_to = '' THEN 0 ELSE 1 END, priority DESC, "
    "created_at ASC\n"
    "                 LIMIT 1";

// Reads the selected row and marks it claimed by the agent, on the same connection.
MemoryResult<nlohmann::json> claim_task(base::Database& db, base::Statement& row,
                                        std::string_view agent_id) {
  // The readers are strict, so a NULL in one of these columns ends the claim with an error before
  // the row is updated.
  VELMIROS_TRY(auto id, cell_text(row, 0));
  VELMIROS_TRY(auto title, cell_text(row, 1));
  VELMIROS_TRY(auto description, cell_text(row, 2));
  VELMIROS_TRY(auto assigned_to, cell_text(row, 3));
  VELMIROS_TRY(auto created_by, cell_text(row, 4));
  VELMIROS_TRY(auto created_at, cell_text(row, 5));
  // `enqueue_task` binds the payload as a blob, which is the one type this reader takes; it is
  // also why the trace search casts the column to text.
  VELMIROS_TRY(auto payload_bytes, cell_blob(row, 6));
  // Ends the selection before the same table is updated and the transaction committed. The row's
  // columns cannot be read after this, so the values needed are copied out above.
  row.reset();
  // Matches on the id alone; that the task is still pending is guaranteed by the caller's
  // transaction, which covers the selection as well.
  VELMIROS_TRY_STATUS(
      execute(db, "UPDATE task_queue SET status = 'in_progress', assigned_to = ?2 WHERE id = ?1",
              {id, agent_id}));
  // Bytes that are not JSON do not fail the claim: the caller gets an empty object and the stored
  // payload stays as it is.
  auto payload = parse_json_document(payload_bytes);
  // Status and assignee are given as the update has just written them, since the row was read
  // before it. The selections match only the agent's own id or an empty assignee, so the agent is
  // named in both cases.
  return nlohmann::json{
      {"id", id},
      {"title", title},
      {"description", description},
      {"status", "in_progress"},
      {"assigned_to", assigned_to.empty() ? std::string(agent_id) : assigned_to},
      {"created_by", created_by},
      {"created_at", created_at},
      {"payload", payload ? std::move(*payload) : nlohmann::json::object()},
  };
}

// The first row of `select`, claimed; nothing when there is none.
MemoryResult<std::optional<nlohmann::json>> claim_first(base::Database& db, std::string_view select,
                                                        std::initializer_list<SqlParam> params,
                                                        std::string_view agent_id) {
  // The statement has to outlive `claim_task`, which reads the row it stands on and then resets
  // it.
  VELMIROS_TRY(auto statement, prepare_bound(db, select, params));
  VELMIROS_TRY(bool found, next_row(statement));
  if (!found) return std::optional<nlohmann::json>();
  VELMIROS_TRY(auto claimed, claim_task(db, statement, agent_id));
  return std::optional<nlohmann::json>(std::move(claimed));
}

// For columns that may be NULL or hold another type: the caller chooses what stands in for the
// missing text, an empty string or a JSON null.
nlohmann::json text_or(const base::Statement& row, int index, nlohmann::json otherwise) {
  if (auto text = lenient_text(row, index)) return *text;
  return otherwise;
}

}  // namespace

// The match is exact and case-sensitive. No text and an unknown one both give the default
// strategy.
TaskClaimStrategy task_claim_strategy_from(std::optional<std::string_view> text) {
  if (text == "prefer_unassigned") return TaskClaimStrategy::PreferUnassigned;
  if (text == "sticky_only") return TaskClaimStrategy::StickyOnly;
  return TaskClaimStrategy::Default;
}

MemoryResult<std::string> TaskQueue::enqueue_task(std::string_view title,
                                                  std::string_view description,
                                                  const std::optional<std::string>& assigned_to,
                                                  const std::optional<std::string>& created_by,
                                                  const std::optional<nlohmann::json>& payload,
                                                  std::int64_t priority) const {
  std::string payload_bytes = "{}";
  // A missing payload and one that cannot be written as JSON text, such as a string that is not
  // UTF-8, are both stored as "{}".
  if (payload) {
    if (auto text = compact_json(*payload)) payload_bytes = std::move(*text);
  }
  const std::string creator = created_by.value_or("");
  const std::string id = base::to_string(base::new_uuid_v4());
  const std::string created_at = now_db_timestamp();
  // Taken only once the id, the time and the payload text are ready, so the connection is not held
  // while they are made.
  VELMIROS_TRY(auto connection, checkout(*pool_));
  // The title also fills `task_type` and the creator also fills `agent_id`. A missing assignee is
  // stored as an empty string, which is what the selections above look for.
  VELMIROS_TRY_STATUS(execute(
      connection.db(),
      "INSERT INTO task_queue (id, agent_id, task_type, payload, status, priority, created_at, "
      "title, description, assigned_to, created_by)\n"
      "                 VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?8, ?9, ?10)",
      {id, creator, title, Blob{payload_bytes}, priority, created_at, title, description,
       assigned_to.value_or(""), creator}));
  return id;
}

MemoryResult<std::optional<nlohmann::json>> TaskQueue::next_pending_task(
    std::string_view agent_id, const std::optional<std::string>& trace_id,
    TaskClaimStrategy strategy) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  // Without a trace this strategy has nothing to search for, so it returns before asking for the
  // write lock.
  if (strategy == TaskClaimStrategy::StickyOnly && !trace_id) {
    return std::optional<nlohmann::json>();
  }
  // BEGIN IMMEDIATE holds the write lock from the selection to the claim: a second claimer
  // waits, then selects among the tasks still pending.
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));

  std::optional<nlohmann::json> claimed;
  // A task of the same trace goes first, whatever the priority of the others. An error in either
  // search returns before the commit.
  if (trace_id) {
    VELMIROS_TRY(claimed,
                 claim_first(connection.db(), kTraceSelect, {agent_id, *trace_id}, agent_id));
  }
  // Runs only when the trace search claimed nothing, so one call claims at most one task.
  // `StickyOnly` stops here rather than take work from another trace.
  if (!claimed && strategy != TaskClaimStrategy::StickyOnly) {
    auto select =
        strategy == TaskClaimStrategy::PreferUnassigned ? kPreferUnassignedSelect : kGeneralSelect;
    VELMIROS_TRY(claimed, claim_first(connection.db(), select, {agent_id}, agent_id));
  }
  // The commit comes before the task is handed out: if it fails, the caller gets the error and not
  // a task whose claim was not kept.
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return claimed;
}

// The update goes by id alone and does not look at the status, so a repeated call replaces the
// earlier result and completion time.
MemoryResult<void> TaskQueue::complete_task(std::string_view task_id,
                                            std::string_view result) const {
  const std::string completed_at = now_db_timestamp();
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto changed,
               execute(connection.db(),
                       "UPDATE task_queue SET status = 'completed', result = ?2, completed_at = ?3 "
                       "WHERE id = ?1",
                       {task_id, result, completed_at}));
  // SQLite counts the rows matched even when their values stay the same, so zero means that no
  // task has this id.
  if (changed == 0) {
    return std::unexpected(MemoryError::internal("Task not found: " + std::string(task_id)));
  }
  return {};
}

MemoryResult<std::vector<nlohmann::json>> TaskQueue::list_tasks(
    const std::optional<std::string>& status) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  constexpr std::string_view kColumns =
      "SELECT id, title, description, status, assigned_to, created_by, created_at, "
      "completed_at, result FROM task_queue";
  std::string sql(kColumns);
  // The filter is compared as given: a status that no row has yields an empty list, not an error.
  if (status) sql += " WHERE status = ?1";
  sql += " ORDER BY created_at DESC";
  // The value is bound only when the text contains ?1, so this condition must stay in step with
  // the one that adds the WHERE clause.
  auto statement =
      status ? prepare_bound(connection.db(), sql, {*status}) : prepare_bound(connection.db(), sql);
  if (!statement) return std::unexpected(statement.error());
  std::vector<nlohmann::json> tasks;
  while (true) {
    VELMIROS_TRY(bool found, next_row(*statement));
    if (!found) break;
    // Id and status are required: a row without them as text fails the whole listing. The other
    // columns are read leniently, so a NULL title becomes "" and a task not yet completed has null
    // for its completion time.
    VELMIROS_TRY(auto id, cell_text(*statement, 0));
    VELMIROS_TRY(auto task_status, cell_text(*statement, 3));
    tasks.push_back({
        {"id", id},
        {"title", text_or(*statement, 1, "")},
        {"description", text_or(*statement, 2, "")},
        {"status", task_status},
        {"assigned_to", text_or(*statement, 4, "")},
        {"created_by", text_or(*statement, 5, "")},
        {"created_at", text_or(*statement, 6, "")},
        {"completed_at", text_or(*statement, 7, nullptr)},
        {"result", text_or(*statement, 8, nullptr)},
    });
  }
  return tasks;
}

}  // namespace velmiros::memory
