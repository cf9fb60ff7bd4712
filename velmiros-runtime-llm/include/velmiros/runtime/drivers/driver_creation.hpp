// Driver creation: a provider configuration becomes a ready driver, or the configuration error
// that says what to set. plan_driver (driver_plan.hpp) decides; build_provider_driver makes the
// provider's driver object from the plan.
#pragma once

#include <expected>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/driver_plan.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

std::expected<SharedLlmDriver, LlmError> create_driver(const DriverConfig& config,
                                                       const EnvLookup& env = process_env());

// The one place where a plan becomes a provider driver (the cloud, command-line and native
// inference drivers). Drivers that this build does not have yet are refused with
// kDriverNotAvailable. `env` is what a driver reads while it runs (the Vertex AI token).
std::expected<SharedLlmDriver, LlmError> build_provider_driver(
    const DriverPlan& plan, const EnvLookup& env = process_env());

// "The <kind> driver is not available in this build yet" (an Api error of status 0).
LlmError driver_not_available(DriverKind kind);

}  // namespace velmiros::runtime
