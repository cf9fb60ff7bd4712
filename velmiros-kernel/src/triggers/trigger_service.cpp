// The trigger service: registrations checked against the registry, and proactive conditions.
#include "velmiros/kernel/triggers/trigger_service.hpp"

namespace velmiros::kernel {

TriggerService::TriggerService(TriggerHost host) : host_(std::move(host)) {}

std::expected<base::Uuid, KernelError> TriggerService::register_for_agent(
    const base::Uuid& agent, TriggerPattern pattern, std::string prompt_template,
    std::uint64_t max_fires) {
  // Only presence counts: a crashed or suspended agent gets its trigger too. No registry lock
  // is held while the engine is called.
  if (!host_.agent_registered(agent)) {
    return std::unexpected(KernelError::agent_not_found(base::to_string(agent)));
  }
  return engine_.register_trigger(agent, std::move(pattern), std::move(prompt_template), max_fires);
}

void TriggerService::register_proactive(const base::Uuid& agent, const std::string& condition,
                                        const std::string& prompt) {
  if (auto pattern = parse_proactive_condition(condition)) {
    (void)engine_.register_trigger(agent, std::move(*pattern), prompt, 0);
  }
}

}  // namespace velmiros::kernel
