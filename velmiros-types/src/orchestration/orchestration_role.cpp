// The role sentence of each orchestration pattern.
#include "velmiros/types/orchestration/orchestration_role.hpp"

#include <variant>

namespace velmiros::types {

std::string pattern_role_description(const OrchestrationPattern& pattern) {
  struct Sentence {
    std::string operator()(const OrchestrationPattern::AdHoc&) const {
      return "Ad-hoc delegation (no formal orchestration pattern).";
    }
    std::string operator()(const OrchestrationPattern::Workflow& w) const {
      return "Workflow step " + std::to_string(w.step_index) + " (" + w.step_name +
             "); workflow id " + base::to_string(w.workflow_id.value) + ".";
    }
    std::string operator()(const OrchestrationPattern::MapReduce& m) const {
      std::string text =
          "Map-reduce job " + m.job_id + ", " + (m.phase == MapReducePhase::Map ? "map" : "reduce");
      return m.item_index ? text + " phase, item " + std::to_string(*m.item_index) + "."
                          : text + " phase.";
    }
    std::string operator()(const OrchestrationPattern::Supervisor& s) const {
      return "Supervised task (" + s.task_type + ") under supervisor " +
             base::to_string(s.supervisor_id) + ".";
    }
    std::string operator()(const OrchestrationPattern::Delegation& d) const {
      return "Delegation for capability \"" + d.capability_required + "\" from delegator " +
             base::to_string(d.delegator_id) + ".";
    }
    std::string operator()(const OrchestrationPattern::Coordination& c) const {
      return "Coordinated task \"" + c.task_id + "\" under coordinator " +
             base::to_string(c.coordinator_id) + ".";
    }
  };
  return std::visit(Sentence{}, pattern.value);
}

}  // namespace velmiros::types
