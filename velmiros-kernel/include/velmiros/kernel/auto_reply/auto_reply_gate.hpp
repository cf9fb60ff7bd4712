// Whether an incoming channel message may get an automatic reply at all: auto-reply must be on,
// and no suppression pattern may occur in the message.
#pragma once

#include <optional>
#include <string_view>

#include "velmiros/base/uuid.hpp"

namespace velmiros::types {
struct AutoReplyConfig;
}

namespace velmiros::kernel {

// The agent id when a reply may be made; nothing when auto-reply is off or a pattern occurs in
// the message (both lower-cased, plain substring). `channel` is the asker's name, unused.
std::optional<base::Uuid> should_auto_reply(const types::AutoReplyConfig& config,
                                            std::string_view message, std::string_view channel,
                                            const base::Uuid& agent);

}  // namespace velmiros::kernel
