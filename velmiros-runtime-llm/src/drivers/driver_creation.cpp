// Building a planned provider driver, or the configuration error that says what to set.
#include "velmiros/runtime/drivers/driver_creation.hpp"

#include "velmiros/runtime/drivers/anthropic.hpp"
#include "velmiros/runtime/drivers/coding_agent_drivers.hpp"
#include "velmiros/runtime/drivers/copilot.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/native_infer_driver.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/vertex.hpp"

namespace velmiros::runtime {

std::expected<SharedLlmDriver, LlmError> create_driver(const DriverConfig& config,
                                                       const EnvLookup& env) {
  auto plan = plan_driver(config, env);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return build_provider_driver(*plan, env);
}

LlmError driver_not_available(DriverKind kind) {
  return LlmError::api(0, "The " + std::string(driver_kind_name(kind)) +
                              " driver is not available in this build yet");
}

std::expected<SharedLlmDriver, LlmError> build_provider_driver(const DriverPlan& plan,
                                                               const EnvLookup& env) {
  // The provider drivers (their wire protocols) come with their own libraries; each kind is
  // constructed here from its plan as it arrives.
  switch (plan.kind) {
    case DriverKind::OpenAi:
      return std::make_shared<const OpenAiDriver>(
          plan.api_key, plan.base_url, OpenAiDriver::HeaderList{}, plan.http_client, plan.azure);
    case DriverKind::Anthropic:
      return std::make_shared<const AnthropicDriver>(plan.api_key, plan.base_url, plan.http_client);
    case DriverKind::Gemini:
      return std::make_shared<const GeminiDriver>(plan.api_key, plan.base_url, plan.http_client);
    case DriverKind::Vertex:
      return std::make_shared<const VertexDriver>(plan.project_id, plan.region, plan.http_client,
                                                  VertexDriverOptions{.env = env});
    case DriverKind::Copilot:
      return std::make_shared<const CopilotDriver>(plan.api_key);
    case DriverKind::ClaudeCode:
      return std::make_shared<const ClaudeCodeDriver>(plan.tool_path, plan.skip_permissions);
    case DriverKind::QwenCode:
      return std::make_shared<const QwenCodeDriver>(plan.tool_path, plan.skip_permissions);
    case DriverKind::NativeInfer:
      return std::make_shared<const NativeInferDriver>(
          NativeInferClient{plan.base_url, plan.native_infer_key, plan.http_client});
    default:
      return std::unexpected(driver_not_available(plan.kind));
  }
}

}  // namespace velmiros::runtime
