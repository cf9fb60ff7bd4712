// The small pure steps of message delivery that are no part of the kernel object: the reply's
// preview, free models and the refusal texts of the cost windows.
#include "velmiros/kernel/turn_state/message_dispatch.hpp"

#include <fmt/format.h>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {

std::string reply_preview(std::string_view reply) {
  reply = text::trim_white_space(reply);
  return std::string(reply.substr(0, text::floor_char_boundary(reply, 220)));
}

bool is_free_model(std::string_view model) {
  return text::to_ascii_lower(model).find(":free") != std::string::npos;
}

std::string cost_refusal_text(QuotaBlockReason reason, const std::optional<std::string>& agent_id,
                              double spent, double limit) {
  std::string_view window = "hourly";
  if (reason == QuotaBlockReason::DailyCost || reason == QuotaBlockReason::GlobalDailyCost) {
    window = "daily";
  } else if (reason == QuotaBlockReason::MonthlyCost ||
             reason == QuotaBlockReason::GlobalMonthlyCost) {
    window = "monthly";
  }
  if (agent_id) {
    return fmt::format("Agent {} exceeded {} cost quota: ${:.4f} / ${:.4f}", *agent_id, window,
                       spent, limit);
  }
  return fmt::format("Global {} budget exceeded: ${:.4f} / ${:.4f}", window, spent, limit);
}

}  // namespace velmiros::kernel
