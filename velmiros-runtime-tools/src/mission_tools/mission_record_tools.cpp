// mission_handoff_record and mission_assertion_check: a worker's hand-off stored with its
// feature, and an assertion's verification run and recorded, with the proposals each may file.
#include <limits>

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/mission_remediation/mission_remediation.hpp"
#include "velmiros/runtime/mission_tools/mission_call.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"
#include "velmiros/runtime/mission_tools/verification_runner.hpp"
#include "vesk/mission/reading.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;
using nlohmann::json;

constexpr float kHandoffImportance = 0.6f;

// Three outcomes: true, false, or nullopt for a missing field, a non-boolean value or an input
// that is no object. The caller supplies the default through value_or.
std::optional<bool> flag_member(const json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The hand-off's issues are kept in their written form: the stored hand-off, its remediation
// and its readers see one shape.
std::expected<types::Handoff, std::string> read_handoff_argument(const json& input) {
  // A missing hand-off is passed on as JSON null, so the record reader decides on it and words the
  // error in the same way as for a malformed one.
  const json value = input.is_object() && input.contains("handoff") ? input.at("handoff") : json();
  auto handoff = vmi::read_handoff_record(document::from_json(value), false);
  if (!handoff) return std::unexpected(handoff.error().json_text());
  return std::move(*handoff);
}

// Where the hand-off of a feature is kept: the graph of the agent that dispatched the feature to
// the caller, while it is dispatched, else the caller's own.
struct HandoffTarget {
  std::string owner;
  std::optional<std::string> mission_id;  // the dispatched mission, when dispatched
};

// The assignment is looked up by worker and feature together. When there is one, the owner's id
// and the mission come from it, and both the store opened and the node written later follow that
// owner instead of the caller.
HandoffTarget handoff_target(const std::string& caller, const std::string& feature_id) {
  if (auto assigned = feature_assignment(caller, feature_id)) {
    return {assigned->owner_agent_id, assigned->mission_id};
  }
  return {caller, std::nullopt};
}

// Finds the stored node, not just the feature, because the caller has to write the same node back
// with a new status and edge. An id with no match is an error.
std::expected<vm::VeskMemoryNode, std::string> find_feature_node(vm::GraphMemoryStore& store,
                                                                 const HandoffTarget& target,
                                                                 const std::string& feature_id) {
  std::vector<vm::VeskMemoryNode> nodes;
  // With a known mission only nodes linked to its mission node are searched, so a feature with the
  // same id in another mission cannot be picked by mistake. Without one, every feature node the
  // store returns is a candidate.
  if (target.mission_id) {
    auto subgraph = vmi::load_mission_subgraph(store, target.owner, *target.mission_id);
    if (!subgraph) return std::unexpected(subgraph.error().text());
    auto linked = store.out_neighbors_by_label(subgraph->mission_node_id, vmi::kHasFeature);
    if (!linked) return std::unexpected(linked.error().text());
    nodes = std::move(*linked);
  } else {
    auto listed = store.query_nodes_by_type("feature");
    if (!listed) return std::unexpected(listed.error().text());
    nodes = std::move(*listed);
  }
  for (auto& node : nodes) {
    // Nodes that cannot be read as a feature are passed over, so one malformed node does not stop
    // the search.
    auto feature = vmi::node_as_feature(node);
    if (feature && feature->feature_id == feature_id) return std::move(node);
  }
  return std::unexpected("feature not found: " + feature_id);
}

json id_list(const std::vector<base::Uuid>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(base::to_string(id));
  return out;
}

// The newest assertion node of the agent carrying the id.
std::expected<vm::VeskMemoryNode, std::string> own_assertion_node(vm::GraphMemoryStore& store,
                                                                  std::string_view agent_id,
                                                                  const std::string& assertion_id) {
  auto nodes = store.query_nodes_by_type("assertion");
  if (!nodes) return std::unexpected(nodes.error().text());
  // The first match in the order the store returns wins. The owner is compared as well, since the
  // query is by type only and the same assertion id may exist under another agent.
  for (auto& node : *nodes) {
    auto assertion = vmi::node_as_assertion(node);
    if (assertion && assertion->assertion_id == assertion_id && node.agent_id == agent_id) {
      return std::move(node);
    }
  }
  return std::unexpected("assertion not found: " + assertion_id);
}

// Gives true, false or null. States Passed and Failed under one milestone give false, Passed alone
// gives true, and null means that no assertion of this agent belongs to the milestone or that the
// query failed.
json all_milestone_assertions_passed(vm::GraphMemoryStore& store, std::string_view agent_id,
                                     const std::string& milestone) {
  auto nodes = store.query_nodes_by_type("assertion");
  if (!nodes) return nullptr;
  bool any = false;
  bool all = true;
  for (const auto& node : *nodes) {
    if (node.agent_id != agent_id) continue;
    auto assertion = vmi::node_as_assertion(node);
    // An assertion without a milestone compares unequal to any name and is skipped here too.
    if (!assertion || assertion->milestone != milestone) continue;
    any = true;
    all = all && assertion->state == vmi::AssertionState::Passed;
  }
  return any ? json(all) : json(nullptr);
}

}  // namespace

// Finds the feature, files remediation proposals, stores the hand-off as a node of its own, then
// marks the feature completed and links it to that node. Completing the feature is what lets
// mission_dispatch regard features that depend on it as ready.
tools::ToolResult mission_handoff_record(const json& input, const tools::ToolContext& context) {
  auto caller = mission_capability_gate(context);
  if (!caller) return std::unexpected(caller.error().text());
  auto feature_id = tools::string_member(input, "feature_id");
  if (!feature_id) return std::unexpected(std::string("Missing required field: feature_id"));
  auto handoff = read_handoff_argument(input);
  if (!handoff) return std::unexpected("invalid handoff payload: " + handoff.error());
  // Must be settled before the store is opened, because the target's owner, which may differ from
  // the caller, decides whose graph is used.
  const auto target = handoff_target(*caller, *feature_id);
  auto store = open_mission_graph_store(context, target.owner);
  if (!store) return std::unexpected(store.error().text());
  auto feature_node = find_feature_node(*store, target, *feature_id);
  if (!feature_node) return std::unexpected(feature_node.error());

  // Proposals are an extra: without a mission_id in the input, without a home directory, or when
  // filing fails, the list stays empty and the hand-off is recorded all the same.
  std::vector<base::Uuid> proposals;
  const auto named = tools::string_member(input, "mission_id");
  if (named && !named->empty()) {
    if (context.home_dir) {
      auto filed = remediation_context(*context.home_dir, *store, target.owner, *handoff);
      if (filed) proposals = std::move(*filed);
    }
  }
  vm::VeskMemoryNode node;
  // The id is chosen here rather than taken from the write, since the feature's edge below needs
  // it.
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Handoff;
  node.importance_score = kHandoffImportance;
  node.agent_id = target.owner;
  // Project and plugin data are taken over from the feature, so the hand-off is filed alongside
  // the work it describes.
  node.project_id = feature_node->project_id;
  node.node_type = vm::HandoffPayload{vmi::mission_value(*handoff)};
  node.plugin_data = feature_node->plugin_data;
  // Written before the feature, so the edge added below points to a node that already exists. If
  // this write fails, the stored feature keeps its old status.
  if (auto written = store->write_node(node); !written)
    return std::unexpected(written.error().text());
  auto feature = vmi::node_as_feature(*feature_node);
  if (!feature) return std::unexpected("feature not found: " + *feature_id);
  feature->status = vmi::FeatureStatus::Completed;
  // The status was changed on a decoded copy. The payload has to be rebuilt from it, or the write
  // below would store the old status again.
  feature_node->node_type = vm::FeaturePayload{vmi::mission_value(*feature)};
  feature_node->edges.push_back(vm::VeskEdge{node.id, std::string(vmi::kHandedOffBy)});
  // One write carries both the completed status and the edge to the hand-off.
  if (auto written = store->write_node(*feature_node); !written) {
    return std::unexpected(written.error().text());
  }
  return tools::compact_json({{"feature_id", *feature_id},
                              {"handoff_node_id", base::to_string(node.id)},
                              {"ok", true},
                              {"remediation_proposal_ids", id_list(proposals)}});
}

// Runs the assertion's steps, stores the new state and only then reports. A failed check may also
// file a proposal for a fix. Refusals of the input and store errors come back as tool errors,
// whereas a check that fails is an ordinary result with "ok" and "passed" set to false.
tools::ToolResult mission_assertion_check(const json& input, const tools::ToolContext& context) {
  auto caller = mission_capability_gate(context);
  if (!caller) return std::unexpected(caller.error().text());
  auto assertion_id = tools::string_member(input, "assertion_id");
  if (!assertion_id) return std::unexpected(std::string("Missing required field: assertion_id"));
  // An empty mission id stands for none given: it is echoed in the answer and switches the
  // proposal off.
  const auto mission_id = tools::string_member(input, "mission_id").value_or("");
  // An assertion passes by its checks alone: a model cannot declare it passed.
  if (flag_member(input, "force_pass").value_or(false)) {
    return std::unexpected(std::string(
        "force_pass is not accepted: an assertion passes only when its verification steps do"));
  }
  // Filing with automatic remediation is the default; the caller has to send false to turn it off.
  const bool auto_remediation = flag_member(input, "auto_remediation").value_or(true);
  const auto workspace = workspace_or_current_dir(context, *caller);
  auto store = open_mission_graph_store(context, *caller);
  if (!store) return std::unexpected(store.error().text());
  auto node = own_assertion_node(*store, *caller, *assertion_id);
  if (!node) return std::unexpected(node.error());
  // The optional is not tested again because own_assertion_node returned this node only after
  // reading it as an assertion.
  auto assertion = *vmi::node_as_assertion(*node);
  auto verified = run_assertion_verification(assertion, workspace, context);
  if (!verified) {
    // The count stops at the 32-bit maximum of 4294967295; one more increment would wrap it to 0
    // and make the assertion look as if it had never failed.
    if (assertion.failed_count < std::numeric_limits<std::uint32_t>::max()) {
      ++assertion.failed_count;
    }
    // Any error from the runner leads here, a refused command or a timeout as much as a wrong exit
    // code.
    assertion.state = vmi::AssertionState::Failed;
  } else {
    assertion.state = vmi::AssertionState::Passed;
  }
  node->node_type = vm::AssertionPayload{vmi::mission_value(assertion)};
  // State and count are stored before a proposal is filed or the milestone is summed up. The
  // milestone query reads the store, so it would otherwise still see this assertion's previous
  // state.
  if (auto written = store->write_node(*node); !written)
    return std::unexpected(written.error().text());
  if (!verified) {
    json proposal = nullptr;
    if (!mission_id.empty() && context.home_dir) {
      auto filed = propose_assertion_fix(*context.home_dir, *caller, mission_id, assertion,
                                         auto_remediation);
      // Two layers are tested: filing may fail, or succeed without producing a proposal. In both
      // cases the answer carries null, and the check result is reported regardless.
      if (filed && *filed) proposal = base::to_string(**filed);
    }
    return tools::compact_json({{"assertion_id", *assertion_id},
                                {"error", verified.error().text()},
                                {"failed_count", assertion.failed_count},
                                {"mission_id", mission_id},
                                {"ok", false},
                                {"passed", false},
                                {"remediation_proposal_id", std::move(proposal)},
                                {"state", "failed"}});
  }
  // The milestone field is null when the assertion belongs to none, so readers must tell null
  // apart from false.
  return tools::compact_json(
      {{"assertion_id", *assertion_id},
       {"milestone_all_assertions_passed",
        assertion.milestone ? all_milestone_assertions_passed(*store, *caller, *assertion.milestone)
                            : json(nullptr)},
       {"mission_id", mission_id},
       {"ok", true},
       {"passed", true},
       {"state", "passed"},
       {"verification_notes", verified->notes}});
}

}  // namespace velmiros::runtime::mission
