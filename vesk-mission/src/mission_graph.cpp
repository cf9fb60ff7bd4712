// Loading, creating and saving a mission in its agent's memory graph.
#include "vesk/mission/mission_graph.hpp"

#include <type_traits>
#include <unordered_set>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::mission {
namespace {

namespace vm = vesk::memory;

// Stores missions as graph nodes and reads them back: a mission node has edges to its feature and
// assertion nodes, and feature nodes have edges to hand-offs. Loading starts from mission_nodes,
// which filters by agent, and follows those edges; saving finds its node through the same path. A
// store failure ends the operation with an error, while a record that does not decode is skipped.
// Hand-off issues are also checked through an installed reader, which learns from a thread-local
// flag whether it is reading a tool argument.
const velmiros::base::Logger& logger() {
  static const velmiros::base::Logger logger("vesk_mission::mission_graph");
  return logger;
}

constexpr float kMissionImportance = 0.8f;
constexpr float kFeatureImportance = 0.6f;

// A node with no agent id belongs to every agent, so it shows up in each agent's missions.
bool owned_by(const vm::VeskMemoryNode& node, std::string_view agent_id) {
  return node.agent_id.empty() || node.agent_id == agent_id;
}

// The nodes of `kind` that `label` edges from `from` reach, decoded; a target whose record does
// not decode is logged and left out like one that is gone.
template <typename Record, typename Payload>
vm::StoreResult<std::vector<Record>> records_along(vm::GraphStore& store, const Uuid& from,
                                                   std::string_view label,
                                                   std::vector<vm::VeskMemoryNode>* nodes) {
  auto targets = store.out_neighbors_by_label(from, label);
  if (!targets) return std::unexpected(std::move(targets.error()));
  std::vector<Record> out;
  for (auto& target : *targets) {
    // A target of another kind gives no record and no warning, but it is still handed over through
    // nodes below.
    if (const auto* payload = std::get_if<Payload>(&target.node_type)) {
      auto record = read_mission_value<Record>(payload->object);
      if (record) {
        out.push_back(std::move(*record));
      } else {
        logger().warn("Skipping mission graph node that does not decode",
                      {{"node_id", velmiros::base::to_string(target.id)},
                       {"error", record.error().json_text()}});
      }
    }
    // This comes last because payload points into target. Targets whose record did not decode are
    // passed on too, so the hand-offs of such a feature can still be followed.
    if (nodes) nodes->push_back(std::move(target));
  }
  return out;
}

// Reads a payload as the given record and writes it again, so the result has passed the record's
// checks and is in written form. Hand-offs take their own branch because their issues need a
// second reading.
template <typename Record>
std::expected<Value, ReadError> read_node_record(const Value& payload) {
  auto record = [&] {
    if constexpr (std::is_same_v<Record, velmiros::types::Handoff>) {
      return read_handoff_record(payload);
    } else {
      return read_mission_value<Record>(payload);
    }
  }();
  if (!record) return std::unexpected(std::move(record.error()));
  return mission_value(*record);
}

}  // namespace

namespace {

// Set while a tool argument's hand-off is read, whose issues take null, never an empty object,
// under a severity's name.
thread_local bool t_reading_argument = false;

// The severity of an issue in whichever form it was given.
const Value* issue_severity(const Value& issue) {
  // In the array form the severity is the first element. The pointer returned leads into the issue
  // itself, so it is valid only as long as the issue is.
  if (issue.is_array()) return issue.as_array().empty() ? nullptr : &issue.as_array().front();
  if (!issue.is_table()) return nullptr;
  for (const auto& [key, member] : issue.as_table()) {
    if (key == "severity") return &member;
  }
  return nullptr;
}

// An issue of a tool argument that gives its severity as the name over a map: the map must be
// the null form, so that an empty object passes only in a stored node.
std::expected<void, ReadError> argument_severity(const Value& issue) {
  const Value* severity = issue_severity(issue);
  // A missing severity or one that is not a map is none of this check's concern; the callers read
  // the whole issue as a record first, and that reading judges it.
  if (!severity || !severity->is_table()) return {};
  if (auto name = vm::read_enum_name(*severity, false); !name)
    return std::unexpected(std::move(name.error()));
  return {};
}

// The record is read before the severity form is checked, so an issue wrong in both ways reports
// the record's error.
std::expected<Value, ReadError> written_issue(const Value& issue) {
  auto read = read_mission_value<vm::DiscoveredIssue>(issue);
  if (!read) return std::unexpected(std::move(read.error()));
  if (t_reading_argument) {
    if (auto checked = argument_severity(issue); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return mission_value(*read);
}

}  // namespace

// Registers the readers with the hand-off type and the memory layer as function pointers. The
// issue reader is used while a hand-off is being read, whereas the other four each take the
// payload of one kind of node.
void install_mission_node_readers() {
  velmiros::types::install_handoff_issue_reader(&written_issue);
  vm::install_mission_record_readers({.mission = &read_node_record<Mission>,
                                      .feature = &read_node_record<Feature>,
                                      .assertion = &read_node_record<Assertion>,
                                      .handoff = &read_node_record<velmiros::types::Handoff>});
}

// Lists the agent's missions in the order the store gives them. One broken record costs only its
// own entry, and the warning names its node.
vm::StoreResult<std::vector<MissionNode>> mission_nodes(vm::GraphStore& store,
                                                        std::string_view agent_id) {
  auto nodes = store.query_nodes_by_type(vm::kind_tag(vm::NodeKind::Mission));
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<MissionNode> out;
  for (auto& node : *nodes) {
    if (!owned_by(node, agent_id)) continue;
    const auto* payload = std::get_if<vm::MissionPayload>(&node.node_type);
    if (!payload) continue;
    auto mission = read_mission_value<Mission>(payload->object);
    if (!mission) {
      logger().warn("Skipping mission node whose record does not decode",
                    {{"node_id", velmiros::base::to_string(node.id)},
                     {"error", mission.error().json_text()}});
      continue;
    }
    // The record is decoded before this point because payload points into the node, which is moved
    // away here.
    out.push_back(MissionNode{std::move(node), std::move(*mission)});
  }
  return out;
}

// Finds the mission by its id, then collects features, assertions and the hand-offs of each
// feature. An unknown id gives a not-found error, as does a mission whose own record does not
// decode, since mission_nodes has already dropped it.
std::expected<MissionSubgraph, MissionError> load_mission_subgraph(vm::GraphStore& store,
                                                                   std::string_view agent_id,
                                                                   std::string_view mission_id) {
  auto missions = mission_nodes(store, agent_id);
  if (!missions) return std::unexpected(MissionError::store(std::move(missions.error())));
  MissionNode* chosen = nullptr;
  for (auto& entry : *missions) {
    if (entry.mission.mission_id == mission_id) {
      chosen = &entry;
      // The first match wins if several nodes carry the same mission id.
      break;
    }
  }
  if (!chosen) {
    return std::unexpected(
        MissionError::not_found(std::string(kMissionNotFound) + std::string(mission_id)));
  }
  MissionSubgraph out;
  out.mission = std::move(chosen->mission);
  out.mission_node_id = chosen->node.id;
  // The nodes are kept beside the decoded features because the hand-off search needs their node
  // ids, which a Feature does not provide here.
  std::vector<vm::VeskMemoryNode> feature_nodes;
  auto features = records_along<Feature, vm::FeaturePayload>(store, out.mission_node_id,
                                                             kHasFeature, &feature_nodes);
  if (!features) return std::unexpected(MissionError::store(std::move(features.error())));
  out.features = std::move(*features);
  auto assertions = records_along<Assertion, vm::AssertionPayload>(store, out.mission_node_id,
                                                                   kHasAssertion, nullptr);
  if (!assertions) return std::unexpected(MissionError::store(std::move(assertions.error())));
  out.assertions = std::move(*assertions);
  // A hand-off reached from two features is kept once. The set holds node ids rather than anything
  // from the record.
  std::unordered_set<std::string> seen;
  for (const auto& feature_node : feature_nodes) {
    auto handoffs = store.out_neighbors_by_label(feature_node.id, kHandedOffBy);
    if (!handoffs) return std::unexpected(MissionError::store(std::move(handoffs.error())));
    for (const auto& node : *handoffs) {
      const auto* payload = std::get_if<vm::HandoffPayload>(&node.node_type);
      // The kind is tested first, so only hand-off nodes enter the set. The id is entered before
      // decoding, so a broken hand-off shared by two features is logged a single time.
      if (!payload || !seen.insert(velmiros::base::to_string(node.id)).second) continue;
      auto handoff = read_handoff_record(payload->object);
      if (!handoff) {
        logger().warn("Skipping hand-off node that does not decode",
                      {{"node_id", velmiros::base::to_string(node.id)},
                       {"error", handoff.error().json_text()}});
        continue;
      }
      out.handoffs.push_back(std::move(*handoff));
    }
  }
  return out;
}

// Reads a hand-off from a stored node or, with stored_node false, from a tool argument, where the
// severity form is checked more strictly. The first issue refused fails the whole hand-off.
std::expected<velmiros::types::Handoff, ReadError> read_handoff_record(const Value& value,
                                                                       bool stored_node) {
  // The installed issue reader judges each issue where it stands, before the fields after it.
  const bool outer = t_reading_argument;
  // The former value is put back right after the reading, and before its result is looked at, so
  // neither a refused hand-off nor a nested call leaves the flag changed for the next reader on
  // this thread.
  t_reading_argument = !stored_node;
  auto handoff = velmiros::types::read_handoff_value(value);
  t_reading_argument = outer;
  if (!handoff) return std::unexpected(std::move(handoff.error()));
  // Each issue is read as it came, so that a key given twice in stored text is refused and an
  // error points into that text; it is kept as the issue writer writes it, keys in field order.
  for (auto& issue : handoff->discovered_issues) {
    auto read = read_mission_value<vm::DiscoveredIssue>(issue.value);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!stored_node) {
      // Without the installed reader the issue is still as given.
      if (auto checked = argument_severity(issue.value); !checked)
        return std::unexpected(std::move(checked.error()));
    }
    issue.value = mission_value(*read);
  }
  return std::move(*handoff);
}

// Writes one node per feature and then the mission node whose edges name them. It compares no ids
// with stored missions and does not examine preconditions; mission_exists and validate_feature_dag
// answer those questions.
std::expected<void, MissionError> create_mission(vm::GraphStore& store, std::string_view agent_id,
                                                 const Mission& mission,
                                                 const std::vector<Feature>& features,
                                                 const std::optional<std::string>& visibility) {
  // The text itself is not used. The call is made for its path check, so an unwritable mission is
  // refused before any node is stored.
  auto mission_record = mission_to_json(mission);
  if (!mission_record) return std::unexpected(std::move(mission_record.error()));
  vm::VeskMemoryNode mission_node;
  mission_node.id = velmiros::base::new_uuid_v4();
  mission_node.memory_category = vm::MemoryCategory::Mission;
  mission_node.importance_score = kMissionImportance;
  mission_node.agent_id = std::string(agent_id);
  mission_node.node_type = vm::MissionPayload{mission_value(mission)};
  Table plugin;
  plugin.emplace_back("mission_id", Value(mission.mission_id));
  // A blank visibility is treated like none and the key is left out; any other is stored as given,
  // untrimmed.
  if (visibility && !velmiros::text::trim_white_space(*visibility).empty()) {
    plugin.emplace_back("bootstrap_visibility", Value(*visibility));
  }
  mission_node.plugin_data = Value(std::move(plugin));
  for (const auto& feature : features) {
    // Again only the check counts: mission_value alone would not report a snapshot path that is
    // not valid UTF-8.
    if (auto checked = feature_to_json(feature); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    vm::VeskMemoryNode node;
    node.id = velmiros::base::new_uuid_v4();
    node.memory_category = vm::MemoryCategory::Feature;
    node.importance_score = kFeatureImportance;
    node.agent_id = std::string(agent_id);
    node.node_type = vm::FeaturePayload{mission_value(feature)};
    if (auto written = store.write_node(node); !written) {
      return std::unexpected(MissionError::store(std::move(written.error())));
    }
    // The edge is added only after the feature node has been written, so the mission node never
    // names a feature whose write failed.
    mission_node.edges.push_back(vm::VeskEdge{node.id, std::string(kHasFeature)});
  }
  // Written last, so that a mission found in the store already has its feature nodes there.
  if (auto written = store.write_node(mission_node); !written) {
    return std::unexpected(MissionError::store(std::move(written.error())));
  }
  return {};
}

// Replaces the record of an existing mission and never creates one. The state is stored as given,
// so a caller that changes it has to consult check_mission_transition itself.
std::expected<void, MissionError> save_mission_record(vm::GraphStore& store,
                                                      std::string_view agent_id,
                                                      const Mission& mission) {
  auto loaded = load_mission_subgraph(store, agent_id, mission.mission_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The subgraph keeps only the node's id, so the node is read again in full. Changing its payload
  // alone preserves its edges, importance and plugin data; a fresh node would lose the links to
  // the features.
  auto node = store.read_node(loaded->mission_node_id);
  if (!node) return std::unexpected(MissionError::store(std::move(node.error())));
  // The read can succeed and still find nothing, for instance when the node went away after the
  // load; that is reported as not found, not as a store failure.
  if (!*node) {
    return std::unexpected(
        MissionError::not_found(std::string(kMissionNotFound) + mission.mission_id));
  }
  // Runs the path check before the payload is replaced, so a mission that cannot be written leaves
  // the stored node untouched.
  auto record = mission_to_json(mission);
  if (!record) return std::unexpected(std::move(record.error()));
  (*node)->node_type = vm::MissionPayload{mission_value(mission)};
  if (auto written = store.write_node(**node); !written) {
    return std::unexpected(MissionError::store(std::move(written.error())));
  }
  return {};
}

// Another kind of node and a record that does not decode both give nothing, without a warning, so
// a caller cannot tell them apart.
std::optional<Feature> node_as_feature(const vm::VeskMemoryNode& node) {
  const auto* payload = std::get_if<vm::FeaturePayload>(&node.node_type);
  if (!payload) return std::nullopt;
  auto feature = read_mission_value<Feature>(payload->object);
  if (!feature) return std::nullopt;
  return std::move(*feature);
}

std::optional<Assertion> node_as_assertion(const vm::VeskMemoryNode& node) {
  const auto* payload = std::get_if<vm::AssertionPayload>(&node.node_type);
  if (!payload) return std::nullopt;
  auto assertion = read_mission_value<Assertion>(payload->object);
  if (!assertion) return std::nullopt;
  return std::move(*assertion);
}

// Counts progress links from recent episodes to this mission's features. It counts links, not
// episodes: one episode linked to two of the features adds 2.
std::expected<std::uint64_t, MissionError> mission_progress_since(vm::GraphStore& store,
                                                                  std::string_view agent_id,
                                                                  std::string_view mission_id,
                                                                  std::int64_t since) {
  auto subgraph = load_mission_subgraph(store, agent_id, mission_id);
  if (!subgraph) return std::unexpected(std::move(subgraph.error()));
  // With no features nothing could match, so the episodes are not queried.
  if (subgraph->features.empty()) return 0;
  std::unordered_set<std::string> ids;
  for (const auto& feature : subgraph->features) ids.insert(feature.feature_id);
  // At most kProgressEpisodeLimit episodes are asked for, so the count covers no more than those,
  // however early since is.
  auto episodes = store.recent_episodes_since(since, kProgressEpisodeLimit);
  if (!episodes) return std::unexpected(MissionError::store(std::move(episodes.error())));
  std::uint64_t count = 0;
  for (const auto& episode : *episodes) {
    auto linked = store.out_neighbors_by_label(episode.id, kProgressFor);
    if (!linked) return std::unexpected(MissionError::store(std::move(linked.error())));
    for (const auto& node : *linked) {
      // Features are matched by the id in their record, not by node id, so a link to a node that
      // is no readable feature adds nothing.
      if (auto feature = node_as_feature(node); feature && ids.contains(feature->feature_id)) {
        ++count;
      }
    }
  }
  return count;
}

// Sees what mission_nodes sees: a mission of another agent or one whose record does not decode
// counts as absent. A store failure is returned as an error, never as false.
vm::StoreResult<bool> mission_exists(vm::GraphStore& store, std::string_view agent_id,
                                     std::string_view mission_id) {
  auto missions = mission_nodes(store, agent_id);
  if (!missions) return std::unexpected(std::move(missions.error()));
  for (const auto& entry : *missions) {
    if (entry.mission.mission_id == mission_id) return true;
  }
  return false;
}

}  // namespace vesk::mission
