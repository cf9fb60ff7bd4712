// The trigger service (`TriggerService`): the engine with every agent's event triggers, the
// registration of a trigger for an agent the registry holds, and of a proactive schedule's
// condition. The registry is reached only through `TriggerHost`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/triggers/trigger_engine.hpp"

namespace velmiros::kernel {

struct TriggerHost {
  // True when the registry holds the agent, in whatever state.
  std::function<bool(const base::Uuid& agent)> agent_registered;
};

class TriggerService {
 public:
  explicit TriggerService(TriggerHost host);
  TriggerService(const TriggerService&) = delete;
  TriggerService& operator=(const TriggerService&) = delete;

  // The triggers and their evaluation; the engine checks no agent.
  TriggerEngine& engine() { return engine_; }
  const TriggerEngine& engine() const { return engine_; }

  // Registers a trigger for an agent the registry holds, in whatever state; an unknown id is
  // refused with agent-not-found and nothing is registered. The new trigger's id.
  std::expected<base::Uuid, KernelError> register_for_agent(const base::Uuid& agent,
                                                            TriggerPattern pattern,
                                                            std::string prompt_template,
                                                            std::uint64_t max_fires);
  // A proactive schedule's condition ("all", "event:<kind>", "memory:<key>") with its prompt,
  // without a firing limit; a condition that does not read registers nothing.
  void register_proactive(const base::Uuid& agent, const std::string& condition,
                          const std::string& prompt);

 private:
  TriggerHost host_;
  TriggerEngine engine_;
};

}  // namespace velmiros::kernel
