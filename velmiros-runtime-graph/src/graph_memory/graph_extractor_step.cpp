// The graph-extractor step of the post-turn pass, with the correction tick and the text of its
// report.
#include "velmiros/runtime/graph_memory/graph_extractor_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"

namespace velmiros::runtime {

namespace {

namespace vm = vesk::memory;
namespace vr = vesk::runtime;

// Persona rows of the last 36,500 days count as the agent having persona nodes.
constexpr std::int64_t kPersonaWindowSeconds = 3'153'600'000;
constexpr std::int64_t kPersonaRowsRead = 500;

// Never destroyed: passes run on threads that are not joined, and one still running while the
// program exits may log.
const base::Logger& writer_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::graph_memory_writer");
  return *logger;
}
const base::Logger& learning_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::post_turn_learning");
  return *logger;
}

void warn_error(const std::string& agent_id, std::string_view message,
                const std::optional<std::string>& error) {
  if (error) writer_log().warn(message, {{"agent_id", agent_id}, {"error", *error}});
}

bool has_persona_rows(vm::GraphMemoryStore& store, const std::string& agent_id) {
  auto nodes = store.query_nodes_by_type_since(
      "persona", base::now_unix_seconds() - kPersonaWindowSeconds, kPersonaRowsRead);
  // A failed read counts as no rows: the tick then writes nothing.
  if (!nodes) return false;
  return std::any_of(nodes->begin(), nodes->end(),
                     [&](const auto& node) { return node.agent_id == agent_id; });
}

// A run that merged nothing still moves the axes: each is pulled towards neutral, and the
// scores are stored only for an agent that has persona nodes already (its first snapshot
// comes from a run with signals or from the turn's own axis step).
std::optional<std::string> correction_tick(vr::GraphExtractorTask& task,
                                           vm::GraphMemoryStore& store, bool persona_rows) {
  for (const auto axis : kPersonaAxes) nudge_axis(task.engine, axis, vr::kNeutralAxisScore);
  const auto snapshot = snapshot_persona_engine(task.engine);
  if (!persona_rows) return std::nullopt;
  if (snapshot.agent_id != task.engine.agent_id) {
    return fmt::format("PersonaSnapshot agent_id {} does not match engine agent_id {}",
                       snapshot.agent_id, task.engine.agent_id);
  }
  if (auto written = write_axis_evolution_snapshot(store, task.engine.agent_id, snapshot.axes);
      !written) {
    return written.error().text();
  }
  return std::nullopt;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : std::string("None");
}

}  // namespace

void append_correction_error(std::optional<std::string>& target, std::string_view error) {
  if (!target) {
    target = std::string(error);
    return;
  }
  *target += "; correction write: ";
  *target += error;
}

std::string extraction_report_text(const vr::ExtractionReport& report) {
  std::string axes;
  for (const auto& [axis, state] : report.persona_snapshot.axes) {
    if (!axes.empty()) axes += ", ";
    axes += fmt::format("{}: {}", persona_axis_name(axis), state.score);
  }
  return fmt::format(
      "ExtractionReport {{ agent_id: {}, merged_signals: {}, facts_written: {}, extract_error: "
      "{}, pattern_error: {}, persona_error: {}, semantic_nodes_updated: {}, signals_extracted: "
      "{}, signals_applied: {}, persona_snapshot: {{ {} }}, timestamp: {} }}",
      nlohmann::json(report.agent_id).dump(), report.merged_signals.size(),
      report.facts_written ? "Some(" + std::to_string(*report.facts_written) + ")"
                           : std::string("None"),
      optional_text(report.extract_error), optional_text(report.pattern_error),
      optional_text(report.persona_error), report.semantic_nodes_updated, report.signals_extracted,
      report.signals_applied, axes,
      base::format_rfc3339(report.timestamp, base::SecondsFraction::micros));
}

GraphExtractorStep run_graph_extractor_step(AgentGraphMemoryWriter& writer, bool streaming) {
  const auto& agent_id = writer.agent_id();
  GraphExtractorStep step;
  std::optional<bool> ran;
  // The extractor's writes (recurrences, episode tags, the axis snapshot) in one commit.
  writer.write_together([&] {
    ran = writer.with_store([&](vm::GraphMemoryStore& store) {
      const bool persona_rows = has_persona_rows(store, agent_id);
      auto task = vr::restore_persona_snapshot(agent_id);
      step.report = vr::persona_turn_evolution(task, store);
      warn_error(agent_id, "graph extractor signal merge failed", step.report.extract_error);
      warn_error(agent_id, "graph extractor pattern persistence failed", step.report.pattern_error);
      warn_error(agent_id, "graph extractor persona evolution write failed",
                 step.report.persona_error);
      if (step.report.merged_signals.empty()) {
        if (auto failed = correction_tick(task, store, persona_rows)) {
          writer_log().warn("graph extractor persona evolution write failed",
                            {{"agent_id", agent_id}, {"error", *failed}});
          append_correction_error(step.report.persona_error, *failed);
        }
      }
      return true;
    });
  });
  if (!ran) {
    // The store stayed busy past the wait: nothing of the step ran, so nothing is announced.
    step.report.agent_id = agent_id;
    step.report.timestamp = std::chrono::system_clock::now();
    step.report.extract_error = "graph memory store is busy";
    writer_log().warn("graph extractor signal merge failed",
                      {{"agent_id", agent_id}, {"error", *step.report.extract_error}});
  } else if (!step.report.persona_error) {
    GraphMemoryWriteProvenance provenance;
    provenance.node_kind = "persona";
    provenance.reason =
        step.report.merged_signals.empty() ? "persona_correction_tick" : "graph_extractor_pass";
    provenance.summary =
        fmt::format("Persona evolution: {} signals merged, {} semantic rows touched",
                    step.report.merged_signals.size(), step.report.semantic_nodes_updated);
    writer.notify("persona", std::move(provenance));
  }
  step.failed = step.report.extract_error || step.report.pattern_error || step.report.persona_error;
  if (step.failed) {
    learning_log().warn("post-turn persona evolution pass completed with errors",
                        {{"agent_id", agent_id},
                         {"streaming", streaming},
                         {"report", extraction_report_text(step.report)}});
  }
  return step;
}

}  // namespace velmiros::runtime
