// The status snapshot's blocks of the proposal and procedure-learning counters.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

// The three switches, the 24 proposal counters, "proposal_validated" and "proposal_adopted".
nlohmann::json improvement_proposals_metrics_json();
// The eleven procedure-learning counters.
nlohmann::json procedure_learning_metrics_json();

}  // namespace velmiros::runtime
