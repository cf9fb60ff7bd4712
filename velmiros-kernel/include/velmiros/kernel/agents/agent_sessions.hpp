// The summary a session reset leaves behind: a slug of the first user words and the first
// user messages of the conversation's last ten messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/messages/message.hpp"

namespace velmiros::kernel {

struct SessionSummary {
  std::string slug;
  std::string text;
};

// The first six words joined by "-", lower-cased, only letters, digits and "-", 60 at most.
std::string session_summary_slug(std::string_view first_user_text);

// None when the last ten messages hold no plain-text user message.
std::optional<SessionSummary> summarize_session(const std::vector<types::Message>& messages,
                                                std::string_view date);

}  // namespace velmiros::kernel
