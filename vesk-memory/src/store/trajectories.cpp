// The rows of `vesk_trajectories`: one per recorded turn, listed by agent and time.
#include <cmath>

#include <nlohmann/json.hpp>

#include "store/store_rows.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/trajectory_forms.hpp"

namespace vesk::memory {

using namespace store_rows;

// Works in two passes: each row first becomes a document value that is converted in one go, then
// the converted steps are overwritten one row at a time. The second pass pairs rows_json[i] with
// rows[i], so the first must push exactly one value per row, in order.
nlohmann::json trajectory_rows_to_json_value(const std::vector<TrajectoryRow>& rows) {
  Array out;
  for (const auto& row : rows) {
    Value value = write_graph_record(row, {"graph_trajectory_node_id", "project_id",
                                           "vesk_source_hash", "frame_vars", "fitness_delta"});
    // A delta that is there but has no JSON number is shown as null, not as no delta at all.
    if (row.fitness_delta && !std::isfinite(*row.fitness_delta)) {
      value.as_table().emplace_back("fitness_delta", Value());
    }
    widen_floats(value);
    out.push_back(std::move(value));
  }
  nlohmann::json rows_json = velmiros::document::to_json(Value(std::move(out)));
  // Steps in their reply form: absent previews, errors, vitals and freshness as null.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Starts as an explicit array because a default nlohmann value is null: a turn without steps
    // then shows as [] and not as null.
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : rows[i].steps) steps.push_back(trajectory_step_to_json_value(step));
    rows_json[i]["steps"] = std::move(steps);
  }
  return rows_json;
}

// Checks the vitals before anything is written, so a refused row leaves the table as it was. A row
// whose id is already stored takes the place of the earlier one.
StoreResult<void> write_trajectory_row(GraphMemoryStore& store, const TrajectoryRow& row) {
  for (const auto& step : row.steps) {
    if (step.vitals &&
        (!std::isfinite(step.vitals->trust) || !std::isfinite(step.vitals->mean_logprob) ||
         !std::isfinite(step.vitals->entropy)))
      return std::unexpected(StoreError::invalid_node("trajectory step " + step.step_id +
                                                      " holds vitals that are not finite"));
  }
  // The JSON texts are named locals because their bindings only borrow them; they have to outlive
  // the insert call at the end.
  const std::string steps = compact_text(velmiros::document::write_value(row.steps));
  const std::string outcome = compact_text(velmiros::document::write_value(row.outcome));
  std::optional<std::string> frame_vars;
  if (row.frame_vars) frame_vars = compact_text(*row.frame_vars);
  std::optional<velmiros::base::UuidText> node_id;
  if (row.graph_trajectory_node_id) node_id.emplace(*row.graph_trajectory_node_id);
  // A missing delta and one that is NaN or infinite are both bound as NULL, so either reads back
  // as no delta. Unlike bad vitals, a delta that is not finite does not refuse the row.
  const bool finite_delta = row.fitness_delta && std::isfinite(*row.fitness_delta);
  // No node row changes (the replaced row, if any, is a trajectory row).
  const store_rows::AccountedWrite accounted(store);
  // Both statements take the same thirteen bindings, so their column lists and placeholders must
  // stay in step with each other and with the list below. The UUID texts made inside that list are
  // temporaries that last until this whole expression ends, which covers the call.
  return insert_else_replace(
      store.database(),
      "INSERT INTO vesk_trajectories ( id, episode_id, graph_trajectory_node_id, agent_id, "
      "session_id, project_id, recorded_at, outcome_json, vesk_source_hash, duration_ms, "
      "steps_json, frame_vars_json, fitness_delta ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13) ON CONFLICT(id) DO NOTHING",
      "INSERT OR REPLACE INTO vesk_trajectories ( id, episode_id, "
      "graph_trajectory_node_id, agent_id, session_id, project_id, recorded_at, "
      "outcome_json, vesk_source_hash, duration_ms, steps_json, frame_vars_json, "
      "fitness_delta ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      {text(velmiros::base::UuidText(row.id).view()),
       text(velmiros::base::UuidText(row.episode_id).view()),
       node_id ? text(node_id->view()) : null(), text(row.agent_id), text(row.session_id),
       optional_text(row.project_id), integer(row.recorded_at), text(outcome),
       optional_text(row.vesk_source_hash), integer(static_cast<std::int64_t>(row.duration_ms)),
       text(steps), optional_text(frame_vars),
       finite_delta ? real(static_cast<double>(*row.fitness_delta)) : null()});
}

namespace {

// The index counts from 0, as SQLite's result columns do. A bad outcome, for example, gives
// "Invalid column type Text at index: 7, name: outcome_json".
StoreError invalid_column(int index, std::string_view name) {
  return StoreError::invalid_row("Invalid column type Text at index: " + std::to_string(index) +
                                 ", name: " + std::string(name));
}

// The outcome from its JSON text: its name as a string, or the object form.
std::expected<TrajectoryOutcome, ReadError> outcome_from_json(std::string_view text) {
  // Text that is not JSON and JSON that is not an outcome both come back as a ReadError;
  // decode_row reports either one as column 7.
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return velmiros::document::read_value<TrajectoryOutcome>(*value, kGraphReading);
}

// Reads columns by position, 0 to 12, so the order must match the SELECT in list_trajectories. The
// first bad UUID, outcome or steps column fails the row; only the frame variables are read
// leniently.
StoreResult<TrajectoryRow> decode_row(velmiros::base::Statement& stmt) {
  TrajectoryRow row;
  auto uuid_column = [&](int index, std::string_view name) -> StoreResult<Uuid> {
    auto uuid = velmiros::base::parse_uuid_any_form(stmt.column_text(index));
    if (!uuid) return std::unexpected(invalid_column(index, name));
    return *uuid;
  };
  VELMIROS_TRY(row.id, uuid_column(0, "id"));
  VELMIROS_TRY(row.episode_id, uuid_column(1, "episode_id"));
  // NULL means the turn has no linked node and leaves the field empty, while a value that is there
  // but does not parse still fails the row.
  if (!stmt.column_is_null(2)) {
    VELMIROS_TRY(Uuid node, uuid_column(2, "graph_trajectory_node_id"));
    row.graph_trajectory_node_id = node;
  }
  row.agent_id = stmt.column_text(3);
  row.session_id = stmt.column_text(4);
  row.project_id = stmt.column_optional_text(5);
  row.recorded_at = stmt.column_int64(6);
  auto outcome = outcome_from_json(stmt.column_text(7));
  if (!outcome) return std::unexpected(invalid_column(7, "outcome_json"));
  row.outcome = *outcome;
  row.vesk_source_hash = stmt.column_optional_text(8);
  // Raised to 0 before the cast, since a negative value would wrap: -5 would become
  // 18446744073709551611.
  row.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stmt.column_int64(9)));
  auto steps_value = velmiros::document::parse_json(stmt.column_text(10));
  if (!steps_value) return std::unexpected(invalid_column(10, "steps_json"));
  auto steps =
      velmiros::document::read_value<std::vector<TrajectoryStep>>(*steps_value, kGraphReading);
  if (!steps) return std::unexpected(invalid_column(10, "steps_json"));
  row.steps = std::move(*steps);
  // Frame variables that do not parse are left unset and the row is still returned.
  if (auto frame = stmt.column_optional_text(11)) {
    if (auto value = velmiros::document::parse_json(*frame)) row.frame_vars = std::move(*value);
  }
  // The writer widened a float to a double, which is exact, so narrowing it here gives the same
  // float back.
  if (!stmt.column_is_null(12)) row.fitness_delta = static_cast<float>(stmt.column_double(12));
  return row;
}

}  // namespace

// Returns one agent's turns, newest first; turns with an equal recorded_at come in no set order.
// `since` is inclusive.
StoreResult<std::vector<TrajectoryRow>> list_trajectories(GraphMemoryStore& store,
                                                          std::string_view agent_id,
                                                          std::optional<std::int64_t> since,
                                                          std::uint64_t limit) {
  // A limit of 0 becomes 1 and 501 becomes 500. Clamping happens before the cast because a huge
  // unsigned value could turn negative, and SQLite takes a negative LIMIT as no limit.
  const auto effective = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500));
  constexpr std::string_view kColumns =
      "SELECT id, episode_id, graph_trajectory_node_id, agent_id, session_id, project_id, "
      "recorded_at, outcome_json, vesk_source_hash, duration_ms, steps_json, frame_vars_json, "
      "fitness_delta FROM vesk_trajectories WHERE agent_id = ?1 ";
  // The limit is ?3 when there is a `since` and ?2 when there is none, so each SQL tail must stay
  // paired with its own binding list.
  auto stmt = since ? prepare(store.database(),
                              std::string(kColumns) +
                                  "AND recorded_at >= ?2 ORDER BY recorded_at DESC LIMIT ?3",
                              {text(agent_id), integer(*since), integer(effective)})
                    : prepare(store.database(),
                              std::string(kColumns) + "ORDER BY recorded_at DESC LIMIT ?2",
                              {text(agent_id), integer(effective)});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TrajectoryRow> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(StoreError::sqlite(step.error()));
    if (!*step) break;
    // One row that does not decode fails the whole call, and the rows read before it are dropped.
    VELMIROS_TRY(auto row, decode_row(*stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vesk::memory
