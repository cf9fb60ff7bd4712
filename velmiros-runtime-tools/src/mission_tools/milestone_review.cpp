// The review features of a finished milestone: scrutiny of each feature under review, then an
// interactive user test with the operator that fulfils the milestone's assertions.
#include <set>

#include "velmiros/runtime/mission_remediation/mission_remediation.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"
#include "vesk/mission/milestones.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vmi = vesk::mission;

// Adds the review tasks of finished milestones to a mission's graph as ordinary features. It takes
// the mission's own milestone list, or else the distinct milestones of its features in sorted
// order, and asks for a review plan for each. A plan yields one scrutiny feature per feature under
// review and one user test that waits for all of them. Order and repetition are governed by the
// derived ids alone: they serve as preconditions and also show which tasks the subgraph already
// has.
std::vector<std::string> milestones_to_review(const vmi::MissionSubgraph& subgraph) {
  if (!subgraph.mission.milestone_ids.empty()) return subgraph.mission.milestone_ids;
  std::set<std::string> seen;
  for (const auto& feature : subgraph.features) {
    if (feature.milestone) seen.insert(*feature.milestone);
  }
  return {seen.begin(), seen.end()};
}

// The pointer refers into the subgraph's own list, so it holds only as long as that list lives
// unchanged; nullptr means there is no such feature.
const vmi::Feature* feature_with_id(const vmi::MissionSubgraph& subgraph, std::string_view id) {
  for (const auto& feature : subgraph.features) {
    if (feature.feature_id == id) return &feature;
  }
  return nullptr;
}

// The review reads the files the reviewed feature changed, so it is scheduled like it: two
// reviews of overlapping files never run in one batch.
vmi::Feature scrutiny_feature(const std::string& milestone, const std::string& target,
                              const vmi::Feature* reviewed) {
  vmi::Feature feature;
  feature.feature_id = "scrutiny-" + target;
  feature.description = "Scrutiny review for feature " + target;
  feature.milestone = milestone;
  // If the reviewed feature is not in the subgraph, the list stays empty and the review names no
  // files.
  if (reviewed) feature.touches_files = reviewed->touches_files;
  // The reviewed feature is the precondition, which places the review after the work it looks at.
  feature.preconditions = {target};
  feature.expected_behavior = {"Review implementation vs expected behavior",
                               "Record blocking issues in handoff if found"};
  return feature;
}

vmi::Feature user_test_feature(const vmi::MilestoneReviewPlan& plan, std::string_view agent_id) {
  vmi::Feature feature;
  feature.feature_id = "user-test-" + plan.milestone;
  feature.description = "Interactive user testing for milestone " + plan.milestone;
  feature.milestone = plan.milestone;
  // These strings must equal the ids that scrutiny_feature gives. For milestone m1 with features
  // f1 and f2, user-test-m1 waits for scrutiny-f1 and scrutiny-f2; a change of the prefix on one
  // side would leave it waiting for features that do not exist.
  for (const auto& target : plan.feature_ids) feature.preconditions.push_back("scrutiny-" + target);
  feature.expected_behavior = {"Walk through user-visible flows",
                               "Confirm acceptance criteria with operator"};
  feature.verification_steps = {types::VerificationStep{types::VerificationStep::AgentSupervise{
      std::string(agent_id), "User-test milestone " + plan.milestone,
      "Operator confirms milestone acceptance"}}};
  feature.fulfills = plan.assertion_ids;
  return feature;
}

}  // namespace

// Returns the ids of the features written by this call, which is an empty list when there was
// nothing to add. A failed write ends the call with a store error.
MissionToolResult<std::vector<std::string>> add_milestone_review_tasks(
    vesk::memory::GraphMemoryStore& store, std::string_view agent_id,
    const vmi::MissionSubgraph& subgraph) {
  std::vector<std::string> written;
  auto write = [&](const vmi::Feature& feature) -> MissionToolResult<void> {
    auto id = write_fix_feature(store, agent_id, subgraph.mission_node_id, feature);
    if (!id) return std::unexpected(MissionToolError::store(id.error().text()));
    // Recorded after the store has taken the feature, so the result lists no task that failed to
    // be written.
    written.push_back(feature.feature_id);
    return {};
  };
  for (const auto& milestone : milestones_to_review(subgraph)) {
    auto plan = vmi::milestone_review_plan(milestone, subgraph.features, subgraph.assertions);
    // Without a plan the milestone has nothing to review at present and is passed over.
    if (!plan) continue;
    for (const auto& target : plan->feature_ids) {
      // Tasks already in the subgraph are left alone, so a repeated call adds only what is
      // lacking. The subgraph is not updated by the writes here, so the caller has to read it
      // again before calling a second time.
      if (feature_with_id(subgraph, "scrutiny-" + target)) continue;
      if (auto done = write(scrutiny_feature(milestone, target, feature_with_id(subgraph, target)));
          !done) {
        return std::unexpected(done.error());
      }
    }
    if (feature_with_id(subgraph, "user-test-" + milestone)) continue;
    if (auto done = write(user_test_feature(*plan, agent_id)); !done) {
      return std::unexpected(done.error());
    }
  }
  return written;
}

}  // namespace velmiros::runtime::mission
