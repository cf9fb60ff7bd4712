// Patch dispatch: each active procedural patch of a turn checked, run through its adapter, its
// fitness raised and written back; and the graph-patch adapter that hands a patch's payload to
// the host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vesk/runtime/runtime/turn_records.hpp"
#include "vesk/runtime/runtime/vesk_runtime.hpp"

namespace vesk::runtime {

// One result per node, in the nodes' order; write-back failures are appended to `warnings`.
std::vector<PatchDispatchResult> dispatch_patches(VeskRuntime& runtime,
                                                  const std::vector<memory::VeskMemoryNode>& nodes,
                                                  const TurnFrame& frame,
                                                  std::vector<TurnWarning>& warnings);

// The host's handling of a graph-patch payload: the payload back, or its refusal.
using HostDispatch = std::function<std::expected<nlohmann::json, VeskRuntimeError>(nlohmann::json)>;

inline constexpr std::string_view kGraphPatchAdapterName = "graph_patch";

class GraphPatchAdapter final : public PatchAdapter {
 public:
  explicit GraphPatchAdapter(HostDispatch host_dispatch = {})
      : host_dispatch_(std::move(host_dispatch)) {}
  std::string name() const override { return std::string(kGraphPatchAdapterName); }
  // {"frame_keys", "graph_writes": [], "label", "patch_version"} for a procedural node whose
  // declared reads are all in the frame, handed to the host when one is set.
  std::expected<nlohmann::json, VeskRuntimeError> execute(
      const PatchDispatchContext& context) override;

 private:
  HostDispatch host_dispatch_;
};

}  // namespace vesk::runtime
