// A turn's graph writes besides its episode: the check before the turn, the runtime state, the
// routing labels, the trajectory and the export of the whole graph.
#include "vesk/runtime/runtime/turn_writes.hpp"

#include "vesk/runtime/persona/agent_graph_index.hpp"

#include <fmt/format.h>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// Checks an agent's graph and writes what a turn leaves in the store apart from its episode. The
// check leans on the agent's graph index, which remembers the state in which the edges were last
// found whole. The trajectory path builds steps from the patches and tool names, then stores them
// as a graph node, an edge to the episode and a row. Settings are read from the environment at
// each call, and store or file failures come back as a VeskRuntimeError.
constexpr std::size_t kRoutingFactChars = 64;
constexpr std::size_t kPreviewBytes = 512;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDefaultSession = "vesk-runtime";

// A payload that is no table, a missing key and a value that is no string all give an empty text,
// so a label built from it ends at its prefix, as in "mission:".
std::string mission_member(const vm::Value& object, std::string_view key) {
  const auto* value = object.is_table() ? object.find(key) : nullptr;
  return value && value->is_string() ? value->as_string() : std::string();
}

std::optional<std::string> env_value(std::string_view name) {
  return velmiros::base::process_env().get(name);
}

// A value that is not UTF-8 counts as unset: it could be written into no node (the store's JSON
// text refuses it, which would end the turn's hold of the graph with an exception).
std::optional<std::string> env_text(std::string_view name) {
  auto value = env_value(name);
  if (value && !velmiros::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string output_preview(const nlohmann::json& output) {
  // The replace handler puts a substitute character where the output holds bytes that are not
  // UTF-8; the default handler would throw there.
  auto text = output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kPreviewBytes) return text;
  // The limit counts bytes, so the cut moves back to a character boundary and never splits a
  // character. The ellipsis comes on top: its 3 bytes make a cut preview at most 515 bytes long.
  text.resize(velmiros::text::floor_char_boundary(text, kPreviewBytes));
  text += kEllipsis;
  return text;
}

// Lists the patches first, then the tools, each group numbered from 0.
std::vector<vm::TrajectoryStep> trajectory_steps(const std::vector<std::string>& tool_names,
                                                 const std::vector<PatchDispatchResult>& patches) {
  // The clock is read once and each step adds its position, which keeps the times distinct and in
  // list order. With two patches and one tool at 1000, patch_0 gets 1000, patch_1 gets 1001 and
  // tool_0 gets 1002; these are not the times the steps ran.
  const auto now_ms = velmiros::base::now_unix_millis();
  std::vector<vm::TrajectoryStep> steps;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& patch = patches[i];
    vm::TrajectoryStep step;
    step.step_id = fmt::format("patch_{}", i);
    step.timestamp_ms = now_ms + static_cast<std::int64_t>(i);
    step.adapter = patch.adapter_name.value_or("patch");
    step.operation = patch.label.empty() ? std::string("procedural_patch") : patch.label;
    if (patch.adapter_output) step.outputs_preview = output_preview(*patch.adapter_output);
    step.duration_ms = patch.duration_ms;
    // A dispatched patch whose adapter ran and gave nothing: the adapter failed.
    step.success = !(patch.dispatched && patch.adapter_name && !patch.adapter_output);
    // A patch that was not dispatched, or that names no adapter, still counts as a success and
    // gets no error.
    if (!step.success) step.error = "adapter_execute_patch_failed";
    steps.push_back(std::move(step));
  }
  for (std::size_t j = 0; j < tool_names.size(); ++j) {
    vm::TrajectoryStep step;
    step.step_id = fmt::format("tool_{}", j);
    step.timestamp_ms = now_ms + static_cast<std::int64_t>(patches.size() + j);
    step.adapter = "builtin";
    step.operation = tool_names[j];
    // Only the names of the tools arrive here, with no outcome, so a tool step cannot lower the
    // turn's result.
    step.success = true;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

// Answers from the index while no edge can have lost an end since the last passing check, and
// otherwise runs the full check. An invalid graph is an ordinary report; only a store failure is
// returned as an error.
std::expected<memory::GraphValidationReport, VeskRuntimeError> validate_agent_graph(
    memory::GraphMemoryStore& store, std::string_view agent_id) {
  auto& index = agent_graph_index(store, agent_id);
  // A sync that fails reads the whole graph at the next; a row that does not read stays known
  // as such until it changes, and the full check meets it meanwhile.
  const bool synced = index.sync(store).has_value() && !index.any_unreadable();
  // No edge can have lost an end while the connection enforced its foreign keys (an edge to a
  // missing node is refused, a node's delete takes its edges) and no other connection wrote:
  // the edges found whole stay whole, and only the count of the agent's nodes moves.
  if (synced && index.edges_checked &&
      (!store.edges_changed_since(*index.edges_checked) || store.foreign_keys_enforced())) {
    // All four fields must equal those of the last passing check. If one differs, or the mark
    // cannot be taken, control falls through to the full check.
    if (auto now = store.changes_mark();
        now && now->data_version == index.edges_checked->data_version &&
        now->rollbacks == index.edges_checked->rollbacks &&
        now->resets == index.edges_checked->resets && now->store == index.edges_checked->store) {
      // Only the agent and the node count are filled in; the verdict and the other fields keep the
      // report's defaults.
      vm::GraphValidationReport report;
      report.agent_id = std::string(agent_id);
      report.node_count = index.own_nodes();
      return report;
    }
  }
  auto report = vm::check_agent_graph(store, agent_id);
  if (!report) return std::unexpected(VeskRuntimeError::store(std::move(report.error())));
  // The old mark goes first, so a check that finds the graph invalid, or runs without a good sync,
  // leaves none and the next call checks in full again.
  index.edges_checked.reset();
  if (synced && report->is_valid) index.edges_checked = store.changes_mark();
  return std::move(*report);
}

// The id is a name-based SHA-1 UUID of the agent id, so one agent gets the same id each time and
// its state is rewritten in one node instead of piling up. Changing the namespace or the name
// would leave the old node behind under its former id.
memory::Uuid runtime_state_node_id(std::string_view agent_id) {
  boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
  const auto made = generate(agent_id.data(), agent_id.size());
  memory::Uuid id;
  std::copy(made.begin(), made.end(), id.bytes.begin());
  return id;
}

std::expected<void, VeskRuntimeError> write_runtime_state_node(
    memory::GraphMemoryStore& store, const memory::RuntimeStateNode& state) {
  vm::VeskMemoryNode node{.id = runtime_state_node_id(state.agent_id),
                          .memory_category = vm::MemoryCategory::RuntimeState,
                          .importance_score = 0.5f,
                          .agent_id = state.agent_id,
                          .project_id = std::nullopt,
                          .node_type = state};
  if (auto written = store.write_node(node); !written) {
    return std::unexpected(VeskRuntimeError::store(std::move(written.error())));
  }
  return {};
}

// Picks the label at compile time by payload type. A type without a branch of its own lands in the
// last one and must have a kind member to compile.
std::string node_routing_label(const memory::VeskMemoryNode& node) {
  return std::visit(
      [](const auto& payload) -> std::string {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, vm::EpisodicNode>) {
          return velmiros::base::to_string(payload.turn_id);
        } else if constexpr (std::is_same_v<P, vm::SemanticNode>) {
          return std::string(velmiros::text::utf8_prefix(payload.fact, kRoutingFactChars));
        } else if constexpr (std::is_same_v<P, vm::ProceduralNode>) {
          // The pattern name stands in when the procedure has no label.
          return payload.label.empty() ? payload.pattern_name : payload.label;
        } else if constexpr (std::is_same_v<P, vm::PersonaNode>) {
          return payload.trait_name;
        } else if constexpr (std::is_same_v<P, vm::RuntimeStateNode>) {
          return "runtime_state:" + payload.agent_id;
        } else if constexpr (std::is_same_v<P, vm::TrajectoryNode>) {
          return "trajectory:" + velmiros::base::to_string(payload.episode_id);
        } else if constexpr (std::is_same_v<P, vm::FailureNode>) {
          // Both colons stay when no tool is named: source "parser" alone gives "failure:parser:".
          return "failure:" + payload.source + ":" + payload.tool_name.value_or("");
        } else if constexpr (std::is_same_v<P, vm::MissionPayload>) {
          return "mission:" + mission_member(payload.object, "mission_id");
        } else if constexpr (std::is_same_v<P, vm::FeaturePayload>) {
          return "feature:" + mission_member(payload.object, "feature_id");
        } else if constexpr (std::is_same_v<P, vm::AssertionPayload>) {
          return "assertion:" + mission_member(payload.object, "assertion_id");
        } else if constexpr (std::is_same_v<P, vm::HandoffPayload>) {
          // Handoffs are keyed by feature_id just as features are, so only the prefix tells the
          // two labels apart.
          return "handoff:" + mission_member(payload.object, "feature_id");
        } else {
          return "extension:" + payload.kind;
        }
      },
      node.node_type);
}

// On unless switched off: an unset variable, an empty one or an unknown word leaves trajectories
// enabled. Trimming and lowercasing come first, so " OFF " counts as "off".
bool trajectory_enabled() {
  const auto value = env_value("VESK_TRAJECTORY_ENABLED");
  if (!value) return true;
  const auto word = velmiros::text::to_ascii_lower(velmiros::text::trim_white_space(*value));
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

// Stores the node, then its edge, then the row, and returns at the first failure. It opens no
// transaction of its own, so undoing the earlier writes is up to the caller.
std::expected<void, VeskRuntimeError> persist_turn_trajectory(
    memory::GraphMemoryStore& store, std::string_view agent_id, const memory::Uuid& episode_id,
    const std::vector<std::string>& tool_names, const std::vector<PatchDispatchResult>& patches,
    const TurnInput& input) {
  // Without an episode there is nothing to link to; this and the switched-off case return success
  // with nothing written.
  if (episode_id.is_nil() || !trajectory_enabled()) return {};
  // The default session stays when the trace event is absent, is no object, or has no session_id
  // that is a string.
  std::string session(kDefaultSession);
  if (input.trace_event && input.trace_event->is_object()) {
    const auto found = input.trace_event->find("session_id");
    if (found != input.trace_event->end() && found->is_string())
      session = found->get<std::string>();
  }
  const auto project = env_text("VESK_MEMORY_PROJECT_ID");
  std::optional<std::string> source_hash;
  if (auto hash = env_text("VESK_SOURCE_HASH")) {
    const auto trimmed = velmiros::text::trim_white_space(*hash);
    if (!trimmed.empty()) source_hash = std::string(trimmed);
  }
  auto steps = trajectory_steps(tool_names, patches);
  // An empty list counts as all succeeded, so a turn with no patches and no tools is a Success.
  // One failed patch makes it a PartialSuccess.
  const bool all_succeeded =
      std::all_of(steps.begin(), steps.end(), [](const auto& step) { return step.success; });
  std::uint64_t duration = 0;
  for (const auto& step : steps) duration += step.duration_ms;

  // One reading in seconds serves both the node and the row, so their times agree; the steps carry
  // milliseconds.
  const auto now = velmiros::base::now_unix_seconds();
  vm::TrajectoryNode trajectory{
      .episode_id = episode_id,
      .recorded_at = now,
      .session_id = session,
      .project_id = project ? std::optional<std::string>(velmiros::text::trim_white_space(*project))
                            : std::nullopt,
      .vesk_source_hash = source_hash,
      .outcome =
          all_succeeded ? vm::TrajectoryOutcome::Success : vm::TrajectoryOutcome::PartialSuccess,
      .steps = steps,
      .duration_ms = duration};
  // A project id of nothing but white space is empty after the trim and is stored as unset, as the
  // source hash is above.
  if (trajectory.project_id && trajectory.project_id->empty()) trajectory.project_id.reset();
  vm::VeskMemoryNode node{.id = velmiros::base::new_uuid_v4(),
                          .memory_category = vm::MemoryCategory::Trajectory,
                          .agent_id = std::string(agent_id),
                          .node_type = trajectory};
  if (auto written = store.write_new_node(node); !written)
    return std::unexpected(VeskRuntimeError::store(written.error()));
  // The node has to be in the store by now, since an edge to a missing node is refused where
  // foreign keys are enforced. The episode must have been written before this call for the same
  // reason.
  if (auto edge = store.insert_graph_edge_checked(node.id, episode_id, "trajectory_of"); !edge) {
    return std::unexpected(VeskRuntimeError::store(edge.error()));
  }
  // The row repeats the node's data under an id of its own and points back to the node. The steps
  // can be moved here because the node already holds its copy.
  vm::TrajectoryRow row{.id = velmiros::base::new_uuid_v4(),
                        .episode_id = episode_id,
                        .graph_trajectory_node_id = node.id,
                        .agent_id = std::string(agent_id),
                        .session_id = session,
                        .project_id = trajectory.project_id,
                        .recorded_at = now,
                        .outcome = trajectory.outcome,
                        .vesk_source_hash = source_hash,
                        .duration_ms = duration,
                        .steps = std::move(steps)};
  if (auto written = vm::write_trajectory_row(store, row); !written) {
    return std::unexpected(VeskRuntimeError::store(std::move(written.error())));
  }
  return {};
}

// Does nothing, successfully, when the folder variable is unset or blank. The file name depends
// only on the agent id, so each export replaces the agent's previous one.
std::expected<void, VeskRuntimeError> export_graph_if_configured(memory::GraphMemoryStore& store,
                                                                 std::string_view agent_id) {
  const auto configured = env_text("VESK_GRAPH_MEMORY_VELMIROS_EXPORT").value_or("");
  const auto folder_text = velmiros::text::trim_white_space(configured);
  if (folder_text.empty()) return {};
  const std::filesystem::path folder{std::string(folder_text)};
  std::error_code ec;
  // A folder that already exists is no error here, so repeated exports pass.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(VeskRuntimeError::io("export mkdir: " + ec.message()));
  auto snapshot = vm::export_agent_graph(store, agent_id);
  if (!snapshot) return std::unexpected(VeskRuntimeError::store(snapshot.error()));
  // The whole snapshot is built in memory first, because the atomic write takes the finished text.
  std::ostringstream text;
  vm::write_graph_snapshot_indented(*snapshot, text);
  // A reader of the export never sees half of it: it is written beside and renamed.
  const auto file = folder / (std::string(agent_id) + "_graph_export.json");
  if (auto written = velmiros::base::write_file_atomic(file, text.str()); !written) {
    return std::unexpected(VeskRuntimeError::io("write export: " + written.error().text()));
  }
  return {};
}

}  // namespace vesk::runtime
