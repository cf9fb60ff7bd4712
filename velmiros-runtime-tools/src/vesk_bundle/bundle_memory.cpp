// The memory records of a bundle: each source file's nodes, host-form ones made into bundle
// records, filed under their ids; and the creation time that orders them.
#include <chrono>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/vesk_bundle/bundle_export.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

namespace {

using nlohmann::json;

// Files memory nodes in a map keyed by id and reads back the creation time of a record. The
// collector walks one source's nodes, has host-form ones rewritten as bundle records and moves the
// others in as they are. The map belongs to the caller and can be passed to several calls, so a
// later node with the same id replaces an earlier one and the order of calls decides which
// survives. Category and label are worked out separately, from the node and its kind.
constexpr std::size_t kFactLabelChars = 200;

const base::Logger& logger() {
  static const base::Logger log("marlquin.vesk_bundle");
  return log;
}

// An object under "node_type" marks the host form, a string there the bundle form. Records built
// below carry a string and no top-level "memory_category", so reading them back does not wrap them
// a second time.
bool is_host_form(const json& entry) {
  return entry.is_object() && ((entry.contains("node_type") && entry["node_type"].is_object()) ||
                               entry.contains("memory_category"));
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A recognised category on the node outranks its kind, whatever its letter case; an unknown one
// falls through to the kind. "runtime_state" becomes "semantic" even on a procedural node.
std::string category_of(const json& node, const std::optional<std::string>& kind) {
  if (auto category = text_member(node, "memory_category")) {
    const auto lower = text::to_ascii_lower(*category);
    if (lower == "persona" || lower == "episodic" || lower == "semantic" || lower == "procedural") {
      return lower;
    }
    if (lower == "runtime_state") return "semantic";
  }
  if (kind == "procedural") return "procedural";
  if (kind == "episode") return "episodic";
  if (kind == "persona") return "persona";
  return "semantic";
}

// The label follows the kind, not the category, so a node that names only its category is labelled
// with its id. An episode whose first tool call is "grep" becomes "episode:grep".
std::string label_of(const json& /*node*/, const json& payload,
                     const std::optional<std::string>& kind, const std::string& id) {
  if (kind == "episode") {
    const auto calls = payload.find("tool_calls");
    if (calls != payload.end() && calls->is_array() && !calls->empty() &&
        calls->front().is_string()) {
      return "episode:" + calls->front().get<std::string>();
    }
    return "episode";
  }
  if (kind == "persona") return text_member(payload, "trait_name").value_or("persona");
  if (kind == "semantic") {
    auto fact = text_member(payload, "fact").value_or("");
    return fact.empty() ? std::string("fact")
                        : std::string(text::utf8_prefix(fact, kFactLabelChars));
  }
  if (kind == "procedural") return text_member(payload, "pattern_name").value_or("pattern");
  if (kind == "runtime_state") return "runtime_state";
  return id;
}

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds < 0 ? 0.0 : seconds;
}

json bundle_record(const json& node, const std::string& id) {
  // A node may name its category and carry no kind at all; it then has no kind's members.
  static const json kNoKind = json::object();
  // Payload refers to the node's own kind object, or to the static empty one, without a copy. A
  // string "node_type" beside a "memory_category" therefore yields no kind and no members.
  const auto kind_member = node.find("node_type");
  const json& payload =
      kind_member != node.end() && kind_member->is_object() ? *kind_member : kNoKind;
  std::optional<std::string> kind;
  if (auto type = text_member(payload, "type")) kind = text::to_ascii_lower(*type);
  json tags = json::array({"source:velmiros_export", "native_id:" + id});
  if (kind == "semantic" && payload.contains("tags") && payload["tags"].is_array()) {
    for (const auto& tag : payload["tags"]) {
      if (!tag.is_string() || tag.get<std::string>().empty()) continue;
      // Also compares with the two tags set above, so a node can't repeat them. Own tags "a", "a"
      // and "" add just one "a".
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
  }
  // Only an episode with a numeric timestamp keeps its own time, taken as seconds. Other nodes get
  // the time of this conversion.
  double created_at = now_seconds();
  if (kind == "episode" && payload.contains("timestamp") && payload["timestamp"].is_number()) {
    created_at = payload["timestamp"].get<double>();
  }
  json record = {{"id", id},
                 {"node_type", category_of(node, kind)},
                 {"agent_id", text_member(node, "agent_id").value_or("")},
                 {"label", label_of(node, payload, kind, id)},
                 {"payload", {{"native_snapshot", node}}},
                 {"tags", std::move(tags)},
                 {"created_at", created_at},
                 {"contradicted_by", json::array()}};
  // These members are left out, not set to null, when missing or of the wrong type.
  if (kind == "episode") {
    if (auto gate = text_member(payload, "vitals_gate")) record["vitals_gate"] = *gate;
    if (auto phase = text_member(payload, "vitals_phase")) record["vitals_phase"] = *phase;
    if (payload.contains("vitals_trust") && payload["vitals_trust"].is_number()) {
      record["vitals_trust"] = payload["vitals_trust"].get<double>();
    }
  }
  return record;
}

}  // namespace

// An entry not in host form and without a string id ends the collection with an error; entries
// filed before it stay in the map.
BundleResult<void> collect_bundle_memory(std::vector<nlohmann::json> nodes, const BundleCaps& caps,
                                         BundleNodeMap& map, const std::filesystem::path& file) {
  std::uint64_t taken = 0;
  std::uint64_t skipped = 0;
  for (auto& entry : nodes) {
    // The count starts at zero on each call, so the cap applies per file and not to the whole map.
    // With a cap of 2 and five nodes, two are taken and three skipped, and the skipped ones are
    // not checked for an id.
    if (caps.max_nodes && taken >= *caps.max_nodes) {
      ++skipped;
      continue;
    }
    ++taken;
    if (is_host_form(entry)) {
      auto id = text_member(entry, "id");
      // A host node without an id is passed over without an error, though it has already used a
      // place under the cap.
      if (!id) continue;
      map[*id] = bundle_record(entry, *id);
    } else if (auto id = text_member(entry, "id")) {
      map[*id] = std::move(entry);
    } else {
      return std::unexpected(BundleError::invalid_input("node without id in " + file.string()));
    }
  }
  if (skipped > 0) {
    logger().warn(
        "stopped ingesting nodes at VESK_GRAPH_MEMORY_MAX_NODES",
        {{"file", file.string()},
         {"skipped", skipped},
         {"cap", caps.max_nodes ? std::to_string(*caps.max_nodes) : std::string("none")}});
  }
  return {};
}

// Numbers are returned as they stand and strings are parsed as dates. A missing, unparsable or
// otherwise typed value gives 0, which sorts like the epoch itself.
double node_created_at_secs(const nlohmann::json& node) {
  if (!node.is_object() || !node.contains("created_at")) return 0;
  const auto& value = node["created_at"];
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  auto text = value.get<std::string>();
  // Index 10 is the place just after "YYYY-MM-DD", so "2024-05-01 12:00:00Z" gets the "T" handed
  // to the parser. The size test keeps the index in range.
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
  const auto parsed = base::parse_rfc3339(text);
  return parsed ? static_cast<double>(base::unix_seconds(*parsed)) : 0.0;
}

}  // namespace velmiros::runtime
