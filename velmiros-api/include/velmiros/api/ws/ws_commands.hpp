// The slash commands of the chat WebSocket: each call answers with exactly one frame (a
// command result or an error) and never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/ws/ws_sender.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::api {

struct SessionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

// Estimated tokens of the agent's current session (four bytes of text per token; system and
// user messages are input, assistant messages output) and their price for its model.
kernel::KernelResult<SessionUsage> session_usage_estimate(kernel::Kernel& kernel,
                                                          const base::Uuid& agent);

// "off", "on", "full".
std::string_view verbosity_name(std::uint8_t level);

nlohmann::json handle_ws_command(const std::shared_ptr<AppState>& state, const base::Uuid& agent,
                                 const std::string& command, const std::string& args,
                                 const WsVerbosity& verbosity);

}  // namespace velmiros::api
