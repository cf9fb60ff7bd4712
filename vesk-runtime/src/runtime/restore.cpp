// Building a runtime: its counters and cached persona text restored from the agent's newest
// runtime-state node.
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "vesk/runtime/runtime/vesk_runtime.hpp"

namespace vesk::runtime {

namespace {

// Builds a runtime for the configured agent, carrying over the turn count, the turn of the last
// extraction and the cached persona text from its stored state. The state is loaded through the
// cell first, and config and cell are then moved into the new runtime. A failed load or an absent
// state leaves the counters at zero and the text unset.
const velmiros::base::Logger& logger() {
  static const velmiros::base::Logger log("vesk_runtime::runtime");
  return log;
}

// The persona text kept as a JSON string literal; anything else restores nothing.
std::optional<std::string> decode_persona_text(const std::string& literal) {
  // With exceptions off, malformed text parses to a discarded value, which is not a string and so
  // takes the same exit as other JSON types.
  const auto value = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

VeskRuntime restore_runtime_state(RuntimeConfig config, GraphCell cell) {
  // Copied because config is moved into the runtime before the extractor's initializer uses the
  // id.
  const std::string agent_id = config.agent_id;
  std::uint64_t turn_count = 0;
  std::uint64_t last_extraction = 0;
  std::optional<std::string> persona;
  // Without an agent id there is no state to look up, so the store is not touched.
  if (!agent_id.empty()) {
    auto loaded = cell.with_locked_store(
        [&](memory::GraphMemoryStore& store) { return store.load_runtime_state(agent_id); });
    if (!loaded) {
      logger().warn("failed to load runtime state — starting fresh",
                    {{"error", loaded.error().text()}});
    } else if (*loaded) {
      const auto& state = **loaded;
      logger().info("restored runtime state",
                    {{"agent_id", agent_id}, {"turn_count", state.turn_count}});
      turn_count = state.turn_count;
      last_extraction = state.last_extraction_at_turn;
      if (state.persona_snapshot_json) persona = decode_persona_text(*state.persona_snapshot_json);
    }
  }
  VeskRuntime runtime{.config = std::move(config),
                      .extractor = restore_persona_snapshot(agent_id),
                      .cached_persona = std::move(persona),
                      .cell = std::move(cell)};
  runtime.turn_count = turn_count;
  runtime.last_extraction_at_turn = last_extraction;
  return runtime;
}

}  // namespace vesk::runtime
