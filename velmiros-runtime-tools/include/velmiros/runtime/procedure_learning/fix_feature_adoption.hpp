// The adoption of an accepted fix-feature proposal into its mission: the fix feature written as
// a node of the mission's graph, linked to the assertion it repairs, and the mission set running
// again.
#pragma once

#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_error.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/feature.hpp"
#include "vesk/mission/fix_feature_payload.hpp"

namespace velmiros::runtime::mission {

// The feature as a new node of the mission node's graph, linked by "HAS_FEATURE".
ProcedureLearningResult<base::Uuid> write_fix_feature(vesk::memory::GraphMemoryStore& store,
                                                      std::string_view agent_id,
                                                      const base::Uuid& mission_node_id,
                                                      const vesk::mission::Feature& feature);

// The payload's fix feature added to its mission, linked by "FIXES" to the assertion it
// repairs, and a paused or waiting mission set running again; the fix feature node's id.
ProcedureLearningResult<base::Uuid> adopt_proposal_into_mission(
    vesk::memory::GraphMemoryStore& store, std::string_view agent_id,
    const vesk::mission::MissionFixFeaturePayload& payload);

}  // namespace velmiros::runtime::mission
