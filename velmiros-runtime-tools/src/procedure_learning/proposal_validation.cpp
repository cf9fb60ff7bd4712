// The structural, strict and external checks of a proposed text.
#include "velmiros/runtime/procedure_learning/proposal_validation.hpp"

#include <filesystem>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/mission/fix_feature_payload.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// The external validator may run for a while (it is a whole checker), but never holds its
// thread for good.
constexpr auto kExternalValidateTimeout = std::chrono::minutes(5);

bool is_blank(std::string_view text) {
  return text::trim_white_space(text).empty();
}

// The text's lines ending at line feeds, a carriage return before each dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

enum class Payload { Artifact, Patch, Plan, Lifecycle, FixFeature, None };

// The first record the whole text reads as, in the order the validators try them.
struct ReadPayload {
  Payload kind = Payload::None;
  std::optional<vm::ProcedureArtifact> artifact;
  std::optional<vm::ProcedurePatch> patch;
  std::optional<vm::ProcedureExecutionPlan> plan;
  std::optional<vm::ProcedureLifecycleAction> action;
  std::optional<vesk::mission::MissionFixFeaturePayload> fix;
};

ReadPayload read_payload(std::string_view text) {
  ReadPayload out;
  if (auto a = vm::deserialize_procedure_artifact(text)) {
    out.kind = Payload::Artifact;
    out.artifact = std::move(*a);
  } else if (auto p = vm::deserialize_procedure_patch(text)) {
    out.kind = Payload::Patch;
    out.patch = std::move(*p);
  } else if (auto plan = vm::deserialize_execution_plan(text)) {
    out.kind = Payload::Plan;
    out.plan = std::move(*plan);
  } else if (auto action = vm::deserialize_lifecycle_action(text)) {
    out.kind = Payload::Lifecycle;
    out.action = std::move(*action);
  } else if (auto fix = vesk::mission::read_fix_feature_payload(text)) {
    out.kind = Payload::FixFeature;
    out.fix = std::move(*fix);
  }
  return out;
}

std::optional<std::string> strict_payload_check(const ReadPayload& payload) {
  switch (payload.kind) {
    case Payload::Artifact:
      if (payload.artifact->steps.empty()) {
        return "strict: procedure artifact must include at least one step";
      }
      if (is_blank(payload.artifact->title) || is_blank(payload.artifact->intent)) {
        return "strict: procedure artifact requires non-empty title and intent";
      }
      return std::nullopt;
    case Payload::Patch:
      if (payload.patch->add_steps.empty() && payload.patch->add_known_failures.empty() &&
          payload.patch->add_recovery.empty()) {
        return "strict: procedure patch must add steps, known failures, or recovery";
      }
      return std::nullopt;
    case Payload::Plan:
      if (is_blank(payload.plan->procedure_id) || payload.plan->steps.empty()) {
        return "strict: procedure execution plan requires procedure_id and steps";
      }
      return std::nullopt;
    case Payload::Lifecycle:
      if (is_blank(payload.action->procedure_id)) {
        return "strict: procedure lifecycle action requires procedure_id";
      }
      return std::nullopt;
    case Payload::FixFeature:
      if (auto valid = vesk::mission::validate_fix_feature_payload(*payload.fix); !valid) {
        return valid.error().text();
      }
      return std::nullopt;
    case Payload::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> strict_program_check(std::string_view text) {
  const auto lines = lines_of(text);
  std::size_t after_graph = 0;
  bool seen_graph = false;
  bool has_section = false;
  for (const auto line : lines) {
    const auto trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (!seen_graph) {
      seen_graph = true;
      continue;
    }
    ++after_graph;
    if (trimmed.size() > 3 && trimmed.starts_with("## ")) has_section = true;
  }
  if (after_graph < 2) return "strict: expected at least two non-empty lines after `graph`";
  if (!has_transform_line(text) && !has_section) {
    return "strict: add at least one `tN` transform line or a `## ` top-level section";
  }
  return std::nullopt;
}

// The child's environment: this process's, less the variables that hold credentials.
base::EnvMap::Values validator_environment() {
  auto values = base::process_env().snapshot();
  std::erase_if(values, [](const auto& entry) { return base::names_a_credential(entry.first); });
  return values;
}

std::optional<std::string> external_check(std::string_view text, const EnvLookup& env) {
  const auto command = env(kExternalValidateVar);
  if (!command) return std::nullopt;
  if (command->find("%p") == std::string::npos) {
    return std::string(kExternalValidateVar) +
           " must include a single %p placeholder (temp .vesk path)";
  }
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "temp vesk: " + ec.message();
  const auto path =
      dir / ("improvement_proposal_" + base::to_string(base::new_uuid_v4()) + ".vesk");
  if (auto written = base::write_file_atomic(path, text); !written) {
    return "temp vesk: " + written.error().text();
  }
  // The path goes into a shell command line as text; bytes that are no text cannot.
  const std::string path_text = path.string();
  if (!text::is_valid_utf8(path_text)) return "temp path not utf-8";
  std::string line = *command;
  for (auto at = line.find("%p"); at != std::string::npos;
       at = line.find("%p", at + path_text.size())) {
    line.replace(at, 2, path_text);
  }
  base::ChildOptions options{.program = "sh",
                             .args = {"-c", line},
                             .environment = validator_environment(),
                             .timeout = kExternalValidateTimeout};
  auto result = base::run_child(options);
  if (!result) return "external validate spawn: " + result.error().text();
  if (result->exit_code == 0) return std::nullopt;
  return "external validate process exited with status: " +
         (result->exit_code ? "Some(" + std::to_string(*result->exit_code) + ")"
                            : std::string("None"));
}

}  // namespace

std::optional<ProposalValidateMode> parse_validate_mode(std::string_view text) {
  const auto word = text::to_ascii_lower(text::trim_white_space(text));
  if (word == "structural" || word == "s" || word == "0") return ProposalValidateMode::Structural;
  if (word == "strict" || word == "st" || word == "t" || word == "1" || word == "2") {
    return ProposalValidateMode::Strict;
  }
  if (word == "external" || word == "ext" || word == "mcp" || word == "e" || word == "3") {
    return ProposalValidateMode::External;
  }
  return std::nullopt;
}

ProposalValidateMode default_validate_mode(const EnvLookup& env) {
  const auto value = env(kDefaultValidateModeVar);
  if (!value) return ProposalValidateMode::Structural;
  return parse_validate_mode(*value).value_or(ProposalValidateMode::Structural);
}

bool has_transform_line(std::string_view text) {
  for (auto line : lines_of(text)) {
    // Leading white space only: trim both ends and keep the line's own end.
    const auto trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (line.size() >= 2 && line[0] == 't' && line[1] >= '0' && line[1] <= '9') return true;
  }
  return false;
}

std::optional<std::string> structural_check_proposal_text(std::string_view text) {
  const auto trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return "proposed_vesk_text is empty";
  if (trimmed.size() > kMaxProposedTextBytes) {
    return "proposed_vesk_text exceeds " + std::to_string(kMaxProposedTextBytes) + " bytes";
  }
  if (read_payload(trimmed).kind != Payload::None) return std::nullopt;
  for (const auto line : lines_of(trimmed)) {
    const auto word = text::trim_white_space(line);
    if (word.empty()) continue;
    if (text::to_ascii_lower(word) == "graph") return std::nullopt;
    break;
  }
  return "structural: first non-empty line must be `graph` (VESK file header)";
}

std::optional<std::string> strict_validate_proposal(std::string_view text) {
  if (auto failed = structural_check_proposal_text(text)) return failed;
  const auto trimmed = text::trim_white_space(text);
  const auto payload = read_payload(trimmed);
  if (payload.kind != Payload::None) return strict_payload_check(payload);
  return strict_program_check(trimmed);
}

std::optional<std::string> run_proposal_validator(ProposalValidateMode mode, std::string_view text,
                                                  const EnvLookup& env) {
  switch (mode) {
    case ProposalValidateMode::Structural:
      return structural_check_proposal_text(text);
    case ProposalValidateMode::Strict:
      return strict_validate_proposal(text);
    case ProposalValidateMode::External:
      if (auto failed = strict_validate_proposal(text)) return failed;
      return external_check(text, env);
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime
