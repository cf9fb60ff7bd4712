// Reading the learning counters into the status snapshot.
#include "velmiros/runtime/procedure_learning/learning_metrics.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"

namespace velmiros::runtime {

// Turns the learning counters into flat JSON objects, one for proposals and one for procedures.
// The functions only load the counters and never reset them. The loads are separate, so an object
// built while counters move can mix values from slightly different moments. The accepted, rejected
// and adopted counts appear twice in the proposal object, which is why they are held in locals:
// with 4 accepted and 2 rejected, proposal_validated is 6 even if another validation ends
// meanwhile.
nlohmann::json improvement_proposals_metrics_json() {
  const auto& c = proposal_counters();
  // Loaded first, so that the two sums agree with their parts within one object.
  const std::uint64_t accepted = c.validate_accepted.load();
  const std::uint64_t rejected = c.validate_rejected.load();
  const std::uint64_t adopted = c.adopt_to_graph_ok.load();
  // nlohmann::json makes an object of this list only while each entry is a pair that starts with a
  // string; one entry of another shape would turn the whole result into an array. The three
  // switches are asked at the time of the call.
  return {{"env_enabled", improvement_proposals_enabled()},
          {"auto_submit_env_enabled", auto_submit_pattern_proposals_enabled()},
          {"auto_validate_env_enabled", auto_validate_pattern_proposals_enabled()},
          {"submit_ok", c.submit_ok.load()},
          {"submit_hash_mismatch", c.submit_hash_mismatch.load()},
          {"submit_ledger_error", c.submit_ledger_error.load()},
          {"submit_when_disabled", c.submit_when_disabled.load()},
          {"validate_accepted", accepted},
          {"validate_rejected", rejected},
          {"validate_ledger_error", c.validate_ledger_error.load()},
          {"validate_when_disabled", c.validate_when_disabled.load()},
          {"adopt_to_graph_ok", adopted},
          {"adopt_idempotent", c.adopt_idempotent.load()},
          {"adopt_ledger_repair", c.adopt_ledger_repair.load()},
          {"adopt_to_graph_error", c.adopt_to_graph_error.load()},
          {"adopt_not_adoptable", c.adopt_not_adoptable.load()},
          {"adopt_graph_write_error", c.adopt_graph_write_error.load()},
          {"adopt_when_disabled", c.adopt_when_disabled.load()},
          {"auto_submit_ok", c.auto_submit_ok.load()},
          {"auto_submit_dedup", c.auto_submit_dedup.load()},
          {"auto_submit_disabled", c.auto_submit_disabled.load()},
          {"auto_submit_error", c.auto_submit_error.load()},
          {"auto_validate_accepted", c.auto_validate_accepted.load()},
          {"auto_validate_rejected", c.auto_validate_rejected.load()},
          {"auto_validate_error", c.auto_validate_error.load()},
          {"proposal_validated", accepted + rejected},
          {"proposal_adopted", adopted}};
}

// Draws on a counter set separate from the proposal counters. No value is used twice or summed
// here, so each is loaded in place.
nlohmann::json procedure_learning_metrics_json() {
  const auto& c = procedure_learning_counters();
  return {{"procedure_auto_submit_ok", c.procedure_auto_submit_ok.load()},
          {"procedure_auto_submit_dedup", c.procedure_auto_submit_dedup.load()},
          {"procedure_auto_submit_disabled", c.procedure_auto_submit_disabled.load()},
          {"procedure_auto_submit_error", c.procedure_auto_submit_error.load()},
          {"procedure_patch_submit_ok", c.procedure_patch_submit_ok.load()},
          {"procedure_patch_submit_dedup", c.procedure_patch_submit_dedup.load()},
          {"procedure_patch_submit_error", c.procedure_patch_submit_error.load()},
          {"procedure_draft_stage_ok", c.procedure_draft_stage_ok.load()},
          {"procedure_draft_stage_error", c.procedure_draft_stage_error.load()},
          {"procedure_reuse_outcome_ok", c.procedure_reuse_outcome_ok.load()},
          {"procedure_reuse_outcome_error", c.procedure_reuse_outcome_error.load()}};
}

}  // namespace velmiros::runtime
