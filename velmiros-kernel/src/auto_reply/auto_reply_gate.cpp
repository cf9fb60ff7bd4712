// The auto-reply gate.
#include "velmiros/kernel/auto_reply/auto_reply_gate.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/auto_reply.hpp"

namespace velmiros::kernel {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::auto_reply");
  return instance;
}

}  // namespace

std::optional<base::Uuid> should_auto_reply(const types::AutoReplyConfig& config,
                                            std::string_view message, std::string_view,
                                            const base::Uuid& agent) {
  if (!config.enabled) return std::nullopt;
  const std::string lower = text::unicode_lower(message);
  for (const auto& pattern : config.suppress_patterns) {
    if (lower.find(text::unicode_lower(pattern)) != std::string::npos) {
      logger().debug("Auto-reply suppressed by pattern", {{"pattern", pattern}});
      return std::nullopt;
    }
  }
  return agent;
}

}  // namespace velmiros::kernel
