// Reading and writing procedure patches, execution plans and lifecycle actions; the indented
// writer shared with the artifact; merging a patch and compiling a plan.
#include "vesk/memory/procedure_records.hpp"

#include "velmiros/document/json_text.hpp"

namespace vesk::memory {

namespace {

// Parsing and record reading share one error channel: a parse failure is moved straight out as the
// ReadError, and the record reader runs only on text that parsed.
template <typename T>
std::expected<T, ReadError> read_whole_text(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_graph_record<T>(*value);
}

void append_indent(std::string& out, std::size_t depth) {
  out.append(depth * 2, ' ');
}

// Recursive writer that expects the caller to have placed the cursor: an opening brace or bracket
// goes on the current line, and only the children and the closing mark get an indent. A table
// holding "a" with the array [1] comes out as the lines `{`, `  "a": [`, `    1`, `  ]` and `}`,
// with no newline after the last.
void append_pretty(std::string& out, const Value& value, std::size_t depth) {
  if (value.is_table()) {
    const auto& table = value.as_table();
    // Without this case an empty table would be split over two lines, since the code below puts a
    // newline after the opening brace.
    if (table.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < table.size(); ++i) {
      append_indent(out, depth + 1);
      (void)append_compact_string(out, table[i].first);  // keys are our own ASCII names
      out += ": ";
      append_pretty(out, table[i].second, depth + 1);
      // The comma goes after each entry but the last, because JSON allows no trailing comma.
      if (i + 1 < table.size()) out += ',';
      out += '\n';
    }
    append_indent(out, depth);
    out += '}';
    return;
  }
  if (value.is_array()) {
    const auto& array = value.as_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      append_indent(out, depth + 1);
      append_pretty(out, array[i], depth + 1);
      if (i + 1 < array.size()) out += ',';
      out += '\n';
    }
    append_indent(out, depth);
    out += ']';
    return;
  }
  // Scalars have no inner lines, so the compact form serves at any depth.
  out += compact_text(value);
}

}  // namespace

std::expected<ProcedurePatch, ReadError> deserialize_procedure_patch(std::string_view text) {
  return read_whole_text<ProcedurePatch>(text);
}

std::expected<ProcedureExecutionPlan, ReadError> deserialize_execution_plan(std::string_view text) {
  return read_whole_text<ProcedureExecutionPlan>(text);
}

// Does the two stages of read_whole_text by hand, because the shape of the parsed value has to be
// checked before the record reader sees it.
std::expected<ProcedureLifecycleAction, ReadError> deserialize_lifecycle_action(
    std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Both elements of the array form are needed: `reason` may be null but not left off.
  if (value->is_array() && value->as_array().size() == 1) {
    ReadError e = read_errors::invalid_length(1, "struct ProcedureLifecycleAction with 2 elements");
    // Both positions are set to the end of the parsed array, so the error points at where the
    // second element would have stood.
    e.position = value->end;
    e.end_position = value->end;
    return std::unexpected(std::move(e));
  }
  return read_graph_record<ProcedureLifecycleAction>(*value);
}

std::string pretty_text(const Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

std::string serialize_procedure_artifact_pretty(const ProcedureArtifact& artifact) {
  return pretty_text(write_graph_record(artifact));
}

std::string serialize_procedure_patch_pretty(const ProcedurePatch& patch) {
  return pretty_text(write_graph_record(patch));
}

Value execution_plan_value(const ProcedureExecutionPlan& plan) {
  return write_graph_record(plan);
}

std::string serialize_execution_plan_pretty(const ProcedureExecutionPlan& plan) {
  return pretty_text(execution_plan_value(plan));
}

// Works on a copy, so the caller's artifact is unchanged. Entries are appended after the existing
// ones without looking for duplicates: applying the same patch twice adds its steps twice.
ProcedureArtifact apply_procedure_patch(const ProcedureArtifact& artifact,
                                        const ProcedurePatch& patch) {
  ProcedureArtifact out = artifact;
  const auto append = [](auto& to, const auto& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(out.steps, patch.add_steps);
  append(out.known_failures, patch.add_known_failures);
  append(out.recovery, patch.add_recovery);
  append(out.source_failure_ids, patch.source_failure_ids);
  // The result goes back to Candidate whatever state the artifact was in, even when the patch adds
  // nothing.
  out.lifecycle = ProcedureLifecycle::Candidate;
  return out;
}

// Turns the step list into a straight chain: steps a, b, c give a with no dependency, b depending
// on a, and c depending on b. The order of artifact.steps therefore decides the order of
// execution.
ProcedureExecutionPlan compile_execution_plan(const ProcedureArtifact& artifact) {
  using Kind = ProcedureStepKind::Kind;
  ProcedureExecutionPlan plan{
      .procedure_id = artifact.id, .schema_version = 1, .verification = artifact.verification};
  for (std::size_t i = 0; i < artifact.steps.size(); ++i) {
    const auto& step = artifact.steps[i];
    ProcedureExecutionStep out{.step_id = step.step_id, .title = step.title};
    switch (step.kind.kind) {
      case Kind::ToolCall:
        out.executor = "tool";
        // Only tool calls carry an argument schema into the plan; for the other kinds the field
        // keeps its default.
        out.args_schema = step.kind.args_schema;
        break;
      case Kind::AdapterCall:
        out.executor = "adapter";
        break;
      case Kind::Validate:
        out.executor = "validate";
        break;
      case Kind::Branch:
        out.executor = "branch";
        break;
      case Kind::HumanReview:
        out.executor = "human_review";
        break;
      case Kind::Instruction:
        out.executor = "instruction";
        break;
    }
    // An adapter call needs both of its parts to name the operation: "db" and "query" become
    // "db.query". The other kinds use the first part alone.
    out.operation = step.kind.kind == Kind::AdapterCall ? step.kind.first + "." + step.kind.second
                                                        : step.kind.first;
    // The first step has no predecessor, and the guard also keeps i - 1 from wrapping round at
    // zero.
    if (i > 0) out.depends_on.push_back(artifact.steps[i - 1].step_id);
    out.on_error = "abort_and_patch";
    plan.steps.push_back(std::move(out));
  }
  return plan;
}

}  // namespace vesk::memory

namespace vesk::memory {

std::expected<ProposalEnvelope, ReadError> deserialize_proposal_envelope(std::string_view text) {
  return read_whole_text<ProposalEnvelope>(text);
}

std::expected<ProposalEnvelope, ReadError> read_proposal_envelope(const Value& value) {
  return read_graph_record<ProposalEnvelope>(value);
}

// Written in compact form, unlike the patch, plan and artifact writers above, which indent.
std::string serialize_proposal_envelope(const ProposalEnvelope& envelope) {
  return compact_text(write_graph_record(envelope));
}

}  // namespace vesk::memory
