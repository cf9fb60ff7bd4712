#include "velmiros/runtime/driver_creation.hpp"

namespace velmiros::runtime {

std::expected<SharedLlmDriver, LlmError> create_driver(const DriverConfig& config,
                                                       const EnvLookup& env) {
  auto plan = plan_driver(config, env);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return build_provider_driver(*plan);
}

LlmError driver_not_available(DriverKind kind) {
  return LlmError::api(0, "The " + std::string(driver_kind_name(kind)) +
                              " driver is not available in this build yet");
}

std::expected<SharedLlmDriver, LlmError> build_provider_driver(const DriverPlan& plan) {
  // The provider drivers (their wire protocols) come with their own libraries; each kind is
  // constructed here from its plan as it arrives.
  return std::unexpected(driver_not_available(plan.kind));
}

}  // namespace velmiros::runtime
