// Staging minted procedures and pattern proposals, and writing procedure skill folders.
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"

#include <thread>

#include <fmt/format.h>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// The draft check lists more than the ledger returns; it serves at most its 200 newest.
constexpr std::uint64_t kDraftLedgerListLimit = 500;
// Both submit paths pass this limit for their own hash check, so an equal proposal older than the
// 200 newest rows goes unnoticed and can be submitted again.
constexpr std::uint64_t kLedgerListLimit = 200;

// One file of a skill folder. The name is a view, so its text must outlive the write; both callers
// pass literals. The content is owned.
struct SkillFile {
  std::string_view name;
  std::string content;
};

// Writes the files in list order and stops at the first failure, leaving the earlier ones on disk.
// Each file is replaced whole, but the set is not. Callers therefore put procedure.json last:
// artifact_known takes that file as the sign of a staged draft, and a folder that broke off
// halfway must not count as one.
ProcedureLearningResult<std::filesystem::path> write_skill_folder(
    const std::filesystem::path& dir, std::string_view create_error, std::string_view write_prefix,
    const std::vector<SkillFile>& files) {
  std::error_code ec;
  // A folder that already exists is no error here, so writing the same procedure again replaces
  // its files in place.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(ProcedureLearningError::io(std::string(create_error) + ec.message()));
  for (const auto& file : files) {
    if (auto written = base::write_file_atomic(dir / std::string(file.name), file.content);
        !written) {
      return std::unexpected(ProcedureLearningError::io(
          std::string(write_prefix) + std::string(file.name) + ": " + written.error().text()));
    }
  }
  return dir;
}

// Puts the separator between parts only: "read" and "edit" with " -> " give "read -> edit", one
// part stands alone, and no parts give an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A text on one line of the program: control characters become spaces, so that a name cannot
// end its comment or label line.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of a UTF-8 character would be negative there,
    // compare below 0x20 and be blanked. The replacement is one byte for one, so the length stays
    // the same.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Mints with the default thresholds and passes a refusal on as an error. The proposed text is the
// artifact's pretty serialization, and proposed_hash covers exactly that text, so any later change
// to the text must come with a new hash.
ProcedureLearningResult<MintProposal> build_procedure_mint_proposal(
    const ProcedureExperience& experience, const PatternPromotionCandidate& candidate) {
  auto artifact = mint_procedure_artifact(experience, MintThresholds{});
  if (!artifact) return std::unexpected(artifact.error());
  MintProposal out;
  out.proposed_text = vm::serialize_procedure_artifact_pretty(*artifact);
  // There is no earlier text to hash, so original_hash is taken from a key of agent and experience
  // id. The rationale takes its label from the candidate, but its numbers from the experience,
  // where history may have changed them.
  out.envelope = {
      .schema_version = 1,
      .original_hash = sha256_hex("procedure_mint:" + experience.agent_id + ":" + experience.id),
      .proposed_hash = sha256_hex(out.proposed_text),
      .kind = "procedure_mint",
      .rationale = fmt::format(
          "Auto-mint reusable procedure from recurrent pattern `{}` ({} observations, fitness "
          "{:.2f}).",
          candidate.label, experience.observation_count, experience.fitness),
      .freshness_at_proposal = experience.freshness,
      .impact_decision = vm::ImpactDecision::AllowExecute};
  return out;
}

// Because a failed listing gives false, callers go on to submit: an unreadable ledger can let a
// repeat through, but it does not block learning.
bool listed_duplicate(const std::filesystem::path& home, std::string_view agent_id,
                      std::uint64_t limit, const auto& is_duplicate) {
  auto listed = list_proposals(home, agent_id, limit);
  if (!listed) return false;  // a failed listing counts as empty
  return std::any_of(listed->begin(), listed->end(), is_duplicate);
}

// Steps 6 to 8 of staging: the same procedure in the graph, a staged draft, or an equal
// proposal in the ledger.
bool artifact_known(const std::filesystem::path& home, std::string_view agent_id,
                    const vm::ProcedureArtifact& artifact, const ProposalEnvelope& envelope) {
  // A graph store that cannot be opened or listed is no verdict; the search moves on to the
  // staging folder and then to the ledger.
  if (auto store = vm::open_graph_memory_store(agent_graph_memory_db_path(home, agent_id))) {
    if (auto listed = vm::list_procedural_nodes(*store)) {
      for (const auto& known : *listed) {
        // The id comes from intent and events alone, so this catches a procedure whose counts have
        // moved on. With 6 observations instead of 5 the serialized text and its hash differ,
        // while the id is the same.
        if (known.id == artifact.id) return true;
      }
    }
  }
  // The error code keeps exists from throwing; a path that cannot be examined counts as not
  // staged.
  std::error_code ec;
  if (std::filesystem::exists(procedure_staging_dir(home, agent_id, artifact.id) / "procedure.json",
                              ec)) {
    return true;
  }
  return listed_duplicate(home, agent_id, kDraftLedgerListLimit, [&](const ProposalSummary& row) {
    return row.proposed_hash == envelope.proposed_hash ||
           (row.kind == "procedure_mint" &&
            row.original_hash.find(artifact.id) != std::string::npos);
  });
}

}  // namespace

// Off unless the variable holds one of four words, compared without regard to case or surrounding
// white space: " Yes " turns it on, "2" does not. procedure_auto_submit_enabled has the opposite
// default.
bool auto_validate_pattern_proposals_enabled(const EnvLookup& env) {
  const auto value = env("VESK_AUTO_VALIDATE_PATTERN_PROPOSALS");
  if (!value) return false;
  const auto word = text::to_ascii_lower(text::trim_white_space(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// One instance for the whole process, built on first use and handed out by reference. Drafts are
// staged from threads of their own, so several may bump it at the same time.
ProcedureLearningCounters& procedure_learning_counters() {
  static ProcedureLearningCounters counters;
  return counters;
}

const base::Logger& procedure_learning_log() {
  static const base::Logger logger("velmiros_runtime::procedure_learning_host");
  return logger;
}

// On when the variable is unset; only a value that is_falsy_switch_value recognizes turns it off,
// so an unknown word leaves it on.
bool procedure_auto_submit_enabled(const EnvLookup& env) {
  const auto value = env("VESK_AUTO_SUBMIT_PROCEDURE_PROPOSALS");
  return !value || !is_falsy_switch_value(*value);
}

// Turns an id into a single path component: "proc:ab12" becomes "proc_ab12", and dots and slashes
// become "_" too. The mapping is not reversible, since "a:b" and "a.b" share the folder "a_b"; the
// exact id has to be read from procedure.json.
std::string procedure_dir_name(std::string_view procedure_id) {
  std::string out;
  for (const unsigned char c : procedure_id) {
    // Continuation bytes are skipped and the lead byte gives the "_", so a two-byte letter adds
    // one "_" and not two.
    if ((c & 0xC0) == 0x80) continue;  // one "_" for a whole character outside ASCII
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? static_cast<char>(c) : '_';
  }
  // An empty name would make the path end at the agent's own folder, and the files of different
  // procedures would mix there.
  return out.empty() ? "procedure" : out;
}

// The agent id enters the path unchanged, unlike the procedure id. The code here that uses this
// path runs checked_agent_folder on the agent first, and a new caller has to keep that order.
std::filesystem::path procedure_staging_dir(const std::filesystem::path& home,
                                            std::string_view agent_id,
                                            std::string_view procedure_id) {
  return home / "skills" / "staging" / std::string(agent_id) / procedure_dir_name(procedure_id);
}

// Uses the same folder name as the staging path under another root, so a staged and a promoted
// copy of one procedure can exist side by side.
std::filesystem::path procedure_promoted_dir(const std::filesystem::path& home,
                                             std::string_view agent_id,
                                             std::string_view procedure_id) {
  return home / "skills" / "promoted" / std::string(agent_id) / procedure_dir_name(procedure_id);
}

// Replaces the draft folder's four files, all rendered from the one artifact so that they agree
// with each other.
ProcedureLearningResult<std::filesystem::path> write_procedure_staging_files(
    const std::filesystem::path& home, std::string_view agent_id,
    const vm::ProcedureArtifact& artifact) {
  // The check comes before the first directory is created, so a refused agent id leaves nothing on
  // disk.
  if (auto folder = checked_agent_folder(home, agent_id); !folder) {
    return std::unexpected(folder.error());
  }
  return write_skill_folder(
      procedure_staging_dir(home, agent_id, artifact.id),
      "create procedure staging dir: ", "write ",
      {{"SKILL.md", render_procedure_markdown(artifact)},
       {"skill.toml", render_procedure_skill_toml(artifact)},
       {"HAND.toml", render_procedure_hand_toml(artifact)},
       {"procedure.json", vm::serialize_procedure_artifact_pretty(artifact)}});
}

// Adds the program skeleton and the compiled execution plan to what a draft holds. The staged
// folder is neither read nor removed; the artifact passed in is the only source.
ProcedureLearningResult<std::filesystem::path> write_promoted_procedure_files(
    const std::filesystem::path& home, std::string_view agent_id,
    const vm::ProcedureArtifact& artifact) {
  if (auto folder = checked_agent_folder(home, agent_id); !folder) {
    return std::unexpected(folder.error());
  }
  // The renderings are all built before write_skill_folder runs, so the folder is not touched
  // until each text exists.
  return write_skill_folder(
      procedure_promoted_dir(home, agent_id, artifact.id),
      "create promoted procedure dir: ", "write promoted ",
      {{"SKILL.md", render_procedure_markdown(artifact)},
       {"skill.toml", render_procedure_skill_toml(artifact)},
       {"HAND.toml", render_procedure_hand_toml(artifact)},
       {"procedure.vesk", render_procedure_skeleton(artifact, "learned_procedure")},
       {"execution_plan.json",
        vm::serialize_execution_plan_pretty(vm::compile_execution_plan(artifact))},
       {"procedure.json", vm::serialize_procedure_artifact_pretty(artifact)}});
}

// The result has three outcomes: an error, an empty optional when there was nothing to submit
// (switched off, no tools or a duplicate), or the id of the new proposal. Each empty outcome bumps
// a counter that tells why.
ProcedureLearningResult<std::optional<base::Uuid>> stage_procedure_draft(
    const std::filesystem::path& home, std::string_view agent_id,
    const PatternPromotionCandidate& candidate) {
  auto& counters = procedure_learning_counters();
  if (!improvement_proposals_enabled() || !procedure_auto_submit_enabled()) {
    bump(counters.procedure_auto_submit_disabled);
    return std::nullopt;
  }
  // Without tools there are no steps to learn from. This case shares the duplicate counter, so
  // that counter is not purely a count of repeats.
  if (candidate.tool_sequence.empty()) {
    bump(counters.procedure_auto_submit_dedup);
    return std::nullopt;
  }
  // Must precede build_procedure_experience and artifact_known, which both build paths from the
  // agent id.
  if (auto folder = checked_agent_folder(home, agent_id); !folder) {
    return std::unexpected(folder.error());
  }
  // The candidate's fitness goes in as confidence. It stays the fitness when there is no matching
  // history; otherwise the builder rescales it or replaces it by recorded trust.
  const auto experience =
      build_procedure_experience(home, agent_id,
                                 {.intent = candidate.label,
                                  .tools = candidate.tool_sequence,
                                  .observation_count = candidate.observation_count,
                                  .confidence = candidate.fitness,
                                  .freshness = candidate.freshness});
  auto proposal = build_procedure_mint_proposal(experience, candidate);
  // A pattern below the mint thresholds ends here as an error, not as an empty result, so the
  // caller logs it as a warning.
  if (!proposal) return std::unexpected(proposal.error());
  // Reads the artifact back from the proposed text, so the duplicate check and the staged files
  // rest on what the ledger will hold. If it does not parse, the proposal can still be submitted,
  // but only its hash is checked and no draft is staged.
  const auto artifact = vm::deserialize_procedure_artifact(proposal->proposed_text);
  const bool duplicate =
      (artifact && artifact_known(home, agent_id, *artifact, proposal->envelope)) ||
      listed_duplicate(home, agent_id, kLedgerListLimit, [&](const ProposalSummary& row) {
        return row.proposed_hash == proposal->envelope.proposed_hash &&
               row.kind == "procedure_mint";
      });
  if (duplicate) {
    bump(counters.procedure_auto_submit_dedup);
    return std::nullopt;
  }
  // Submission comes before staging. Were the draft written first and the submission then failed,
  // the next attempt would find procedure.json, take the procedure for known and not submit it
  // again.
  auto id = submit_proposal(home, agent_id, proposal->envelope, proposal->proposed_text);
  if (!id) {
    bump(counters.procedure_auto_submit_error);
    return std::unexpected(id.error());
  }
  bump(counters.procedure_auto_submit_ok);
  if (artifact) {
    const std::string agent(agent_id);
    // The proposal is already in the ledger, so a failed draft is only counted and logged, and the
    // id is still returned below.
    if (auto staged = write_procedure_staging_files(home, agent_id, *artifact)) {
      bump(counters.procedure_draft_stage_ok);
      procedure_learning_log().debug(
          "staged procedure artifact draft",
          {{"agent_id", agent}, {"artifact_id", artifact->id}, {"staging_path", staged->string()}});
    } else {
      bump(counters.procedure_draft_stage_error);
      procedure_learning_log().warn(
          "failed to stage procedure artifact draft",
          {{"agent_id", agent}, {"artifact_id", artifact->id}, {"error", staged.error().text()}});
    }
  }
  return std::optional<base::Uuid>(*id);
}

// The text holds no time or random part, so equal candidates give equal text and an equal hash,
// which is what the duplicate check in submit_pattern_promote relies on. A changed observation
// count gives a new hash and so a new proposal.
MintProposal render_pattern_promote_program(const PatternPromotionCandidate& candidate) {
  const auto trimmed = text::trim_white_space(candidate.label);
  // A label of white space only falls back to "pattern", which keeps the name line and the block
  // label from being left without a name.
  const std::string name = trimmed.empty() ? "pattern" : std::string(trimmed);
  const auto joined = join(candidate.tool_sequence, " -> ");
  std::string program = "graph\n# kind: pattern_promote\n";
  program += "# pattern_name: " + one_line(name) + "\n";
  // Rounding to three decimals decides what counts as the same program: fitness 0.8121 and 0.8124
  // both print as 0.812, while 0.8126 prints as 0.813.
  program += fmt::format("# observations: {}; fitness: {:.3f}\n", candidate.observation_count,
                         candidate.fitness);
  program += "# tool_sequence:\n";
  for (std::size_t i = 0; i < candidate.tool_sequence.size(); ++i) {
    program += fmt::format("#   {}. {}\n", i + 1,
                           one_line(text::trim_white_space(candidate.tool_sequence[i])));
  }
  // The tool chain under this label is a comment as well; the only other line of the block is the
  // closing jump.
  program += "L_pattern_" + one_line(name) + ":\n";
  program += "  # " + one_line(joined) + "\n";
  program += "  J ok\n";
  MintProposal out;
  // original_hash depends on name and tools alone and so stays the same as observations grow,
  // while proposed_hash follows the full text.
  out.envelope = {
      .schema_version = 1,
      .original_hash = sha256_hex("pattern_promote:" + name + ":" + joined),
      .proposed_hash = sha256_hex(program),
      .kind = "pattern_promote",
      .rationale = fmt::format(
          "Auto-submitted: pattern '{}' crossed promotion threshold ({} observations, fitness "
          "{:.2f})",
          name, candidate.observation_count, candidate.fitness),
      .freshness_at_proposal = candidate.freshness.value_or(vm::ContextFreshness::Unknown),
      .impact_decision = vm::ImpactDecision::AllowExecute};
  // The move has to come after the envelope is filled, because proposed_hash reads the program.
  out.proposed_text = std::move(program);
  return out;
}

// Has the same three outcomes as stage_procedure_draft but its own switch and the counters of
// proposal_counters. Validation, when enabled, follows submission and does not change the result:
// a rejected proposal's id is returned too.
ProcedureLearningResult<std::optional<base::Uuid>> submit_pattern_promote(
    const std::filesystem::path& home, std::string_view agent_id,
    const PatternPromotionCandidate& candidate) {
  auto& counters = proposal_counters();
  if (!improvement_proposals_enabled() || !auto_submit_pattern_proposals_enabled()) {
    bump(counters.auto_submit_disabled);
    return std::nullopt;
  }
  if (candidate.tool_sequence.empty()) {
    bump(counters.auto_submit_dedup);
    return std::nullopt;
  }
  const auto proposal = render_pattern_promote_program(candidate);
  // The hash alone is not enough; the row's kind must also be one that is_pattern_promote_kind
  // accepts.
  if (listed_duplicate(home, agent_id, kLedgerListLimit, [&](const ProposalSummary& row) {
        return row.proposed_hash == proposal.envelope.proposed_hash &&
               is_pattern_promote_kind(row.kind);
      })) {
    bump(counters.auto_submit_dedup);
    return std::nullopt;
  }
  auto id = submit_proposal(home, agent_id, proposal.envelope, proposal.proposed_text);
  if (!id) {
    bump(counters.auto_submit_error);
    return std::unexpected(id.error());
  }
  bump(counters.auto_submit_ok);
  if (auto_validate_pattern_proposals_enabled()) {
    // Needs the id, so it can only run once the proposal is in the ledger. An error here is
    // counted and otherwise dropped.
    auto outcome = validate_proposal(home, agent_id, *id, ProposalValidateMode::Structural);
    if (!outcome) {
      bump(counters.auto_validate_error);
    } else {
      bump(outcome->accepted ? counters.auto_validate_accepted : counters.auto_validate_rejected);
    }
  }
  return std::optional<base::Uuid>(*id);
}

// Returns at once and reports only through the log and the counters. The arguments are taken by
// value and moved into the thread, which outlives this call, so no reference to the caller's data
// may be captured. The thread is detached: nothing waits for it, and process exit can cut it off
// between the two submissions. An exception leaving the lambda would end the process.
void auto_submit_learning_proposals(std::filesystem::path home, std::string agent_id,
                                    PatternPromotionCandidate candidate) {
  std::thread([home = std::move(home), agent = std::move(agent_id),
               candidate = std::move(candidate)] {
    static const base::Logger log("velmiros_runtime::graph_memory_learning");
    const auto& pattern = candidate.label;
    auto promoted = submit_pattern_promote(home, agent, candidate);
    if (!promoted) {
      log.warn("auto-submit pattern_promote improvement proposal failed",
               {{"agent_id", agent}, {"pattern", pattern}, {"error", promoted.error().text()}});
    } else if (*promoted) {
      log.debug("auto-submitted pattern_promote improvement proposal",
                {{"agent_id", agent},
                 {"pattern", pattern},
                 {"proposal_id", base::to_string(**promoted)},
                 {"observations", candidate.observation_count},
                 {"fitness", candidate.fitness}});
    } else {
      // An empty tool sequence ends up here as well as the two cases the message names.
      log.debug("auto-submit no-op (env disabled or duplicate proposed_hash)",
                {{"agent_id", agent}, {"pattern", pattern}});
    }
    // Runs whatever the first submission gave, since the two proposals are independent. They run
    // one after the other on this thread.
    auto minted = stage_procedure_draft(home, agent, candidate);
    if (!minted) {
      log.warn("auto-submit procedure_mint improvement proposal failed",
               {{"agent_id", agent}, {"pattern", pattern}, {"error", minted.error().text()}});
    } else if (*minted) {
      log.debug("auto-submitted procedure_mint improvement proposal",
                {{"agent_id", agent},
                 {"pattern", pattern},
                 {"proposal_id", base::to_string(**minted)},
                 {"observations", candidate.observation_count},
                 {"fitness", candidate.fitness}});
    } else {
      log.debug("procedure_mint auto-submit no-op", {{"agent_id", agent}, {"pattern", pattern}});
    }
  }).detach();
}

}  // namespace velmiros::runtime
