// The agent bundle `agents/<id>/bundle.veskbundle`: the agent's workflow, a bounded newest-first
// selection of its memory records, its persona traits and the adapters its workflow calls, as
// one JSON file the external language runtime starts from. Written through a `.tmp` sibling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/vesk_bundle/bundle_error.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kBundleFileName = "bundle.veskbundle";

struct BundleCaps {
  std::optional<std::uint64_t> max_nodes;
  std::optional<std::uint64_t> export_max_nodes;
  std::uint64_t max_json_bytes = 0;
  std::uint64_t bundle_max_file_bytes = 0;
  std::uint64_t max_persona_traits = 0;
};
// The caps from their environment variables, read now.
BundleCaps read_bundle_caps();

struct BundleExportReport {
  std::filesystem::path bundle_path;
  std::filesystem::path main_graph;
  std::optional<std::filesystem::path> snapshot;
  bool workflow_from_default = false;
  std::uint64_t memory_nodes = 0;
  std::uint64_t persona_traits = 0;
  std::uint64_t tools = 0;
  bool truncated = false;
};

// `<home>/agents/<agent id>/bundle.veskbundle`.
std::filesystem::path bundle_path(const std::filesystem::path& home, std::string_view agent_id);

BundleResult<BundleExportReport> export_agent_bundle(const std::filesystem::path& home,
                                                     std::string_view agent_id);

// ---- memory selection ----------------------------------------------------------------------

// Node id to node object, shared by the two memory sources of one export; a later node of the
// same id replaces the earlier one.
using BundleNodeMap = std::map<std::string, nlohmann::json>;

// One source file's nodes into the map: host-form nodes as bundle records, bundle-form nodes as
// they are, at most `max_nodes` entries looked at. "node without id in <path>" for an entry of
// neither form.
BundleResult<void> collect_bundle_memory(std::vector<nlohmann::json> nodes, const BundleCaps& caps,
                                         BundleNodeMap& map, const std::filesystem::path& file);

// The ordering key of a memory record: its `created_at` as seconds (an RFC 3339 text, or a
// number as it is), else 0.
double node_created_at_secs(const nlohmann::json& node);

// The workflow of the program "S app core noop" as the language's compiler gives it.
const nlohmann::json& default_noop_workflow_ir();

}  // namespace velmiros::runtime
