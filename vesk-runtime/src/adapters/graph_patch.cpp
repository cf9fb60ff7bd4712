// The graph-patch adapter: a patch's label, version and frame keys handed to the host.
#include <nlohmann/json.hpp>

#include "velmiros/text/quoted.hpp"
#include "vesk/runtime/runtime/patch_dispatch.hpp"

namespace vesk::runtime {

std::expected<nlohmann::json, VeskRuntimeError> GraphPatchAdapter::execute(
    const PatchDispatchContext& context) {
  const auto* procedure = std::get_if<memory::ProceduralNode>(&context.node.node_type);
  if (!procedure) {
    return std::unexpected(
        VeskRuntimeError::invalid_node("graph_patch: PatchDispatchContext.node is not procedural"));
  }
  for (const auto& name : procedure->declared_reads) {
    if (!context.frame.contains(name)) {
      return std::unexpected(VeskRuntimeError::refused(
          "graph_patch: declared read " + velmiros::text::debug_quoted(name) +
          " missing from frame (adapter safety check)"));
    }
  }
  nlohmann::json keys = nlohmann::json::array();
  // The frame is a sorted map: its keys come in ascending byte order.
  for (const auto& entry : context.frame) keys.push_back(entry.first);
  nlohmann::json payload = {{"label", context.label},
                            {"patch_version", procedure->patch_version},
                            {"frame_keys", std::move(keys)},
                            {"graph_writes", nlohmann::json::array()}};
  if (host_dispatch_) return host_dispatch_(std::move(payload));
  return payload;
}

}  // namespace vesk::runtime
