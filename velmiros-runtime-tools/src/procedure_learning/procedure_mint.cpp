// Assembling a pattern's experience, minting a candidate artifact from it, and rendering a
// procedure as a skill document, manifests and a program skeleton.
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "velmiros/base/time.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Also bounds what one experience can cite: at most 100 source trajectories, and no more than 100
// observations drawn from history.
constexpr std::size_t kTrajectoriesRead = 100;
constexpr std::int64_t kFailureWindowSecs = 7'776'000;  // 90 days
// Applies to the query, before failures are filtered by agent and tool, so rows of other agents
// use up part of it.
constexpr std::int64_t kFailureNodesRead = 500;
constexpr std::size_t kFailureIdsKept = 20;
// Counted in characters, not bytes. The dots come on top, so a shortened title has 83 characters.
constexpr std::size_t kTitleChars = 80;

// Limits a score to 0 to 1, so 1.4 becomes 1 and -0.2 becomes 0. NaN is handed back unchanged.
float clamp_unit(float value) {
  return std::isnan(value) ? value : std::clamp(value, 0.0f, 1.0f);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The same key gives the same id, so callers decide through the key what makes two experiences
// equal.
std::string experience_id(std::string_view key) {
  return "experience:" + sha256_hex(key);
}

// Asks whether each wanted tool occurs in some step. Order, repeats and extra steps do not matter:
// "read" and "edit" match a run of edit, list, read. Names are compared without surrounding white
// space.
bool uses_tools(const vm::TrajectoryRow& row, const std::vector<std::string>& tools) {
  // all_of is true for an empty list, so without this test a pattern with no tools would match
  // each trajectory that has steps.
  if (row.steps.empty() || tools.empty()) return false;
  return std::all_of(tools.begin(), tools.end(), [&](const std::string& tool) {
    const auto wanted = text::trim_white_space(tool);
    return std::any_of(row.steps.begin(), row.steps.end(), [&](const vm::TrajectoryStep& step) {
      return text::trim_white_space(step.operation) == wanted;
    });
  });
}

// Collects up to 20 failures of this agent that involve one of the tools. A failed query gives an
// empty list, so the experience is built without failure links and not refused.
std::vector<std::string> matching_failure_ids(vm::GraphMemoryStore& store,
                                              std::string_view agent_id,
                                              const std::vector<std::string>& tools) {
  std::vector<std::string> ids;
  auto nodes = store.query_nodes_by_type_since(
      "failure", base::now_unix_seconds() - kFailureWindowSecs, kFailureNodesRead);
  if (!nodes) return ids;
  for (const auto& node : *nodes) {
    if (ids.size() >= kFailureIdsKept) break;
    // The query selects by type and time only, so the agent has to be matched here.
    if (node.agent_id != agent_id) continue;
    const auto* failure = std::get_if<vm::FailureNode>(&node.node_type);
    if (!failure) continue;
    // The failure's own tool name wins and source_tool is used only when that is unset; a node
    // with neither is passed over.
    const auto& tool = failure->tool_name ? failure->tool_name : failure->source_tool;
    if (tool && std::find(tools.begin(), tools.end(), *tool) != tools.end()) {
      ids.push_back(base::to_string(node.id));
    }
  }
  return ids;
}

// A text on one line of a program or a comment: control characters would end the line or the
// comment early, so each becomes a space.
std::string one_line(std::string_view text) {
  // Each control byte is replaced on its own, so a carriage return and line feed pair leaves two
  // spaces.
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// A TOML basic string's content: the one-line escape (the manifests hold one line each), then
// the control characters it leaves that a basic string cannot hold (a carriage return, DEL ...)
// as escapes TOML reads back: a raw one makes the whole manifest unreadable. A tab is allowed
// there and stays as the escape left it.
std::string toml_text(std::string_view text) {
  std::string out;
  for (char c : escape_single_line(text)) {
    // Taken as unsigned so that bytes of UTF-8 characters count as 0x80 and above and pass through
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Expects raw text; text that is already escaped would have its backslashes doubled.
std::string toml_quoted(std::string_view text) {
  return "\"" + toml_text(text) + "\"";
}

// Takes the first line of the intent: "Fix build" followed by a line break and more text gives
// "Fix build". Trimming first keeps leading blank lines from producing an empty title.
std::string title_of(std::string_view intent) {
  const auto trimmed = text::trim_white_space(intent);
  if (trimmed.empty()) return "Learned Procedure";
  auto line = trimmed.substr(0, trimmed.find('\n'));
  // The cut is made at the line feed, so a Windows line ending leaves its carriage return behind.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text::utf8_length(line) > kTitleChars) {
    // Cuts by characters, so a multi-byte character is not split: 81 characters become the first
    // 80 plus dots, while exactly 80 stay whole.
    return std::string(text::utf8_prefix(line, kTitleChars)) + "...";
  }
  return std::string(line);
}

}  // namespace

// Stands in when no recorded run fits. It makes one event for each observed tool and marks it
// successful, so success here is assumed and not recorded. There are no source trajectories, and
// the confidence is taken over as the fitness without rescaling.
ProcedureExperience procedure_experience_without_history(std::string_view agent_id,
                                                         const ProcedureObservation& observation) {
  const auto now_ms = base::now_unix_millis();
  ProcedureExperience out{
      .id = experience_id(std::string(agent_id) + ":" + observation.intent + ":" +
                          join(observation.tools, "->")),
      .agent_id = std::string(agent_id),
      .intent = std::string(text::trim_white_space(observation.intent)),
      .observation_count = observation.observation_count,
      .fitness = observation.confidence,
      .freshness = observation.freshness.value_or(vm::ContextFreshness::Unknown)};
  for (std::size_t i = 0; i < observation.tools.size(); ++i) {
    out.events.push_back({.step_id = fmt::format("event-{:02}", i + 1),
                          .timestamp_ms = now_ms + static_cast<std::int64_t>(i),
                          .adapter = "tool",
                          .operation = observation.tools[i],
                          .success = true});
  }
  return out;
}

// Builds the experience from the agent's successful trajectories that use all the tools. A store
// that does not open, a failed listing or no match each lead to
// procedure_experience_without_history, so the caller always gets an experience and no error.
ProcedureExperience build_procedure_experience(const std::filesystem::path& home,
                                               std::string_view agent_id,
                                               const ProcedureObservation& observation) {
  auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home, agent_id));
  if (!store) return procedure_experience_without_history(agent_id, observation);
  auto rows = vm::list_trajectories(*store, agent_id, std::nullopt, kTrajectoriesRead);
  if (!rows) return procedure_experience_without_history(agent_id, observation);
  // Holds pointers into rows, so rows must stay alive and unchanged until the last use of kept.
  std::vector<const vm::TrajectoryRow*> kept;
  for (const auto& row : *rows) {
    if (row.outcome == vm::TrajectoryOutcome::Success && uses_tools(row, observation.tools)) {
      kept.push_back(&row);
    }
  }
  // From here on kept has at least one entry, which the calls to front() below depend on.
  if (kept.empty()) return procedure_experience_without_history(agent_id, observation);

  ProcedureExperience out{.agent_id = std::string(agent_id),
                          .intent = std::string(text::trim_white_space(observation.intent)),
                          .trigger = "agent_loop_completed"};
  // Frame variables and telemetry stay with the trajectory.
  for (auto step : kept.front()->steps) {
    step.frame_vars.reset();
    step.tool_telemetry.reset();
    out.events.push_back(std::move(step));
  }
  for (const auto* row : kept) out.source_trajectory_ids.push_back(base::to_string(row->id));
  // The observed confidence counts only while no step carries vitals. Otherwise the mean trust
  // replaces it and is not blended with it. The mean is taken over steps, so a long trajectory
  // weighs more than a short one.
  float fitness = clamp_unit(observation.confidence);
  double trust_sum = 0;
  std::size_t trust_count = 0;
  for (const auto* row : kept) {
    for (const auto& step : row->steps) {
      if (!step.vitals) continue;
      trust_sum += step.vitals->trust;
      ++trust_count;
    }
  }
  if (trust_count > 0) fitness = static_cast<float>(trust_sum / static_cast<double>(trust_count));
  // Maps the score from 0 to 1 onto 0.65 to 1, so matching history guarantees at least 0.65: a
  // mean trust of 0.8 gives 0.8 * 0.35 + 0.65 = 0.93.
  out.fitness = clamp_unit(clamp_unit(fitness) * 0.35f + 0.65f);
  // Takes the larger of the two counts and not their sum, as both may count the same runs: 3
  // observed and 5 matching give 5.
  out.observation_count = std::max<std::uint32_t>(observation.observation_count,
                                                  static_cast<std::uint32_t>(kept.size()));
  out.freshness = observation.freshness.value_or(vm::ContextFreshness::Unknown);
  // The first step with a recorded freshness overrides the observed value; with none recorded, the
  // observed value or Unknown stands.
  for (const auto& step : kept.front()->steps) {
    if (step.freshness_at_step) {
      out.freshness = *step.freshness_at_step;
      break;
    }
  }
  out.source_failure_ids = matching_failure_ids(*store, agent_id, observation.tools);
  // Must follow the collection of the trajectory ids. One more matching run changes this id, but
  // not the artifact id, which procedure_fingerprint takes from intent and events.
  out.id = experience_id(std::string(agent_id) + ":" + observation.intent + ":" +
                         join(out.source_trajectory_ids, ":"));
  return out;
}

// Appends to out. Failed events become steps too, but only successful ones add to
// succeeded_operations, from which the required tools are filled. An operation that failed once
// and then worked appears both there and among the known failures.
void distill_procedure_steps(const std::vector<vm::TrajectoryStep>& events,
                             ProcedureDistillation& out) {
  for (const auto& event : events) {
    if (event.success) {
      out.succeeded_operations.insert(event.operation);
    } else if (event.error) {
      // A failed event without an error text adds no known failure; its step below is the only
      // trace of it.
      out.known_failures.push_back(event.operation + ": " + *event.error);
    }
    // The plain "tool" adapter is taken for granted, so only others are listed as required.
    if (event.adapter != "tool") out.required_adapters.insert(event.adapter);
    // Numbered from the steps already in out, so the first is step-01 and a second call would
    // continue the count. The schema says only that the arguments are an object and does not
    // restrict the fields.
    out.steps.push_back(vm::ProcedureStep{
        .step_id = fmt::format("step-{:02}", out.steps.size() + 1),
        .title = event.operation,
        .kind = {.kind = vm::ProcedureStepKind::Kind::ToolCall,
                 .first = event.operation,
                 .args_schema = vm::Value(vm::Table{{"type", vm::Value("object")}})}});
  }
}

ProcedureCandidate experience_to_procedure_candidate(const ProcedureExperience& experience) {
  ProcedureCandidate candidate{.experience_id = experience.id,
                               .source_trajectory_ids = experience.source_trajectory_ids,
                               .source_failure_ids = experience.source_failure_ids};
  for (const auto& event : experience.events) {
    // A step calls its operation; an event that names none ends the steps there.
    if (text::trim_white_space(event.operation).empty()) break;
    candidate.steps.push_back(event);
  }
  return candidate;
}

// Identifies a procedure by what it does: the trimmed intent, then one line for each event such as
// "tool:build:ok". Times, step ids, counts and fitness are left out, so a later run of the same
// steps gets the same artifact id and artifact_known can recognize it. Changing this format gives
// known procedures new ids.
std::string procedure_fingerprint(const ProcedureExperience& experience) {
  std::string text(text::trim_white_space(experience.intent));
  text += '\n';
  for (const auto& event : experience.events) {
    text += event.adapter + ":" + event.operation + ":" + (event.success ? "ok" : "err") + "\n";
  }
  return sha256_hex(text);
}

// Checks eligibility in a fixed order and reports only the first failed test. The artifact is
// built in memory as a Candidate; nothing is stored here.
ProcedureLearningResult<vm::ProcedureArtifact> mint_procedure_artifact(
    const ProcedureExperience& experience, const MintThresholds& thresholds) {
  if (experience.events.empty())
    return std::unexpected(
        ProcedureLearningError::not_eligible(std::string("experience has no events")));
  // Meeting the minimum exactly is enough, here and for fitness: with a minimum of 3, 3
  // observations pass and 2 are refused.
  if (experience.observation_count < thresholds.min_observations) {
    return std::unexpected(ProcedureLearningError::not_eligible(
        fmt::format("insufficient observations: {} < {}", experience.observation_count,
                    thresholds.min_observations)));
  }
  if (experience.fitness < thresholds.min_fitness) {
    return std::unexpected(ProcedureLearningError::not_eligible(fmt::format(
        "fitness below threshold: {:.3f} < {:.3f}", experience.fitness, thresholds.min_fitness)));
  }
  // A failed outcome is refused only if the thresholds ask for success; otherwise it is minted
  // like any other.
  if (thresholds.require_success && experience.outcome_failed) {
    return std::unexpected(
        ProcedureLearningError::not_eligible(std::string("experience outcome is not successful")));
  }
  ProcedureCandidate candidate = experience_to_procedure_candidate(experience);
  // The two id lists are moved out of the candidate, which is not used for them again. Its steps
  // stay in place for the distillation below.
  vm::ProcedureArtifact artifact{
      .schema_version = candidate.version,
      .id = "proc:" + procedure_fingerprint(experience),
      .title = title_of(experience.intent),
      .intent = experience.intent,
      .summary = fmt::format("Learned from {} observations with fitness {:.2f}.",
                             experience.observation_count, experience.fitness),
      .preconditions = {"Use this procedure only when the user task matches the intent."},
      .verification = {.checks = {"Confirm all required tool calls completed successfully.",
                                  "Summarize any errors instead of claiming success."},
                       .success_criteria = {"The requested workflow is completed or a safe "
                                            "failure is reported."}},
      .recovery = {"If any step fails, stop and inspect the failure before retrying."},
      .source_trajectory_ids = std::move(candidate.source_trajectory_ids),
      .source_failure_ids = std::move(candidate.source_failure_ids),
      .fitness = experience.fitness,
      .observation_count = experience.observation_count,
      .lifecycle = vm::ProcedureLifecycle::Candidate,
      .render_targets = {vm::ProcedureRenderTarget::MarkdownSkill,
                         vm::ProcedureRenderTarget::VeskGraph,
                         vm::ProcedureRenderTarget::PromptOnly}};
  ProcedureDistillation distilled;
  // Works from the candidate's steps and not from experience.events, so steps after an unnamed
  // event stay out.
  distill_procedure_steps(candidate.steps, distilled);
  artifact.steps = std::move(distilled.steps);
  artifact.known_failures = std::move(distilled.known_failures);
  artifact.required_tools.assign(distilled.succeeded_operations.begin(),
                                 distilled.succeeded_operations.end());
  artifact.required_adapters.assign(distilled.required_adapters.begin(),
                                    distilled.required_adapters.end());
  return artifact;
}

// Renders a program with one block that takes a task and outputs the procedure id. The steps
// appear only as comments, so running it does not call the tools.
std::string render_procedure_skeleton(const vm::ProcedureArtifact& artifact,
                                      std::string_view name) {
  std::string block;
  for (const unsigned char c : name) {
    // A character outside ASCII becomes one "_", whatever its encoded length.
    if ((c & 0xC0) == 0x80) continue;
    // isalnum depends on the locale and may accept bytes above ASCII, hence the second test. A
    // name like "my-tool 2" becomes "my_tool_2".
    block += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_';
  }
  if (block.empty()) block = "learned_procedure";
  // Keeps the block name from starting with a digit: "2fa" becomes "_2fa".
  if (block[0] >= '0' && block[0] <= '9') block.insert(block.begin(), '_');
  std::string id = artifact.id;
  // The id is put between quotes on the last line, where a quote of its own would end the text
  // early. The comment line above the block keeps the id with its quotes.
  std::erase(id, '"');
  std::string out = "# generated from " + one_line(artifact.id) + "\n";
  out += block + ":\n";
  out += "  in: task\n";
  out += "  # Procedure intent: " + one_line(artifact.intent) + "\n";
  // Titles come from recorded operation names; a line break in one would otherwise end the comment
  // and turn the rest into program text.
  for (const auto& step : artifact.steps) out += "  # " + one_line(step.title) + "\n";
  out += "  out \"procedure_skeleton:" + one_line(id) + "\"\n";
  return out;
}

// Works in one pass, so the backslashes it adds are not escaped again. A line feed becomes a space
// and cannot be recovered. Other control characters, a carriage return among them, pass through,
// and toml_text deals with those.
std::string escape_single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Inserts the texts unescaped, so an intent of several lines keeps its breaks and any Markdown in
// it takes effect. Sections for tools, failures and checks are left out when empty, while the
// Procedure heading is written even without steps.
std::string render_procedure_markdown(const vm::ProcedureArtifact& artifact) {
  std::string out = "# " + artifact.title;
  out += "\n\n## Intent\n\n" + artifact.intent;
  out += "\n\n## Summary\n\n" + artifact.summary;
  if (!artifact.required_tools.empty()) {
    out += "\n\n## Required Tools\n\n";
    for (const auto& tool : artifact.required_tools) out += "- `" + tool + "`\n";
  }
  // Items of the tools list end with a line break of their own, so one more here gives the blank
  // line before the heading.
  out += "\n## Procedure\n\n";
  for (const auto& step : artifact.steps) {
    out += "- " + step.title;
    if (step.rationale) out += " \u2014 " + *step.rationale;
    out += '\n';
  }
  if (!artifact.known_failures.empty()) {
    out += "\n## Known Failures\n\n";
    for (const auto& failure : artifact.known_failures) out += "- " + failure + "\n";
  }
  if (!artifact.verification.checks.empty()) {
    out += "\n## Verification\n\n";
    for (const auto& check : artifact.verification.checks) out += "- " + check + "\n";
  }
  return out;
}

// Free text goes through toml_quoted, so a quote or line break in an intent cannot end its value.
// Only the lifecycle name is put between quotes directly, as it comes from an enum.
std::string render_procedure_skill_toml(const vm::ProcedureArtifact& artifact) {
  std::string tools;
  // Commas go between entries only, and an artifact without required tools gives an empty array.
  for (std::size_t i = 0; i < artifact.required_tools.size(); ++i) {
    if (i > 0) tools += ", ";
    tools += toml_quoted(artifact.required_tools[i]);
  }
  return fmt::format(
      "[skill]\nid = {}\nname = {}\ndescription = {}\nlifecycle = \"{}\"\n\n[procedure]\n"
      "intent = {}\nrequired_tools = [{}]\nobservation_count = {}\nfitness = {:.3f}\n",
      toml_quoted(artifact.id), toml_quoted(artifact.title), toml_quoted(artifact.summary),
      velmiros::document::written_name(artifact.lifecycle), toml_quoted(artifact.intent), tools,
      artifact.observation_count, artifact.fitness);
}

// Holds no count or fitness field; those numbers reach this manifest only through the summary used
// as its description. The schema version is written as a string, not a number.
std::string render_procedure_hand_toml(const vm::ProcedureArtifact& artifact) {
  return fmt::format(
      "[hand]\nschema_version = \"1\"\nname = {}\ndescription = {}\n\n[vesk_procedure]\n"
      "id = {}\nintent = {}\nrendered_from = \"procedure_artifact\"\n",
      toml_quoted(artifact.title), toml_quoted(artifact.summary), toml_quoted(artifact.id),
      toml_quoted(artifact.intent));
}

}  // namespace velmiros::runtime
