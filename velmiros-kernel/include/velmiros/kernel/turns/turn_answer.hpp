// The answer a finished turn shows its user: the reply without reasoning blocks, or a
// placeholder that says why there is none, and how that answer reads ("completed", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmiros::kernel {

// How a finished turn's answer reads to the dashboard: "completed", "empty_model",
// "provider_error" or "user_silent".
std::string_view classify_placeholder_reply(std::string_view answer, bool silent);

// The reply text without reasoning blocks (`<think>...</think>` and its kin).
std::string strip_think_tags(std::string_view text);

// The answer shown for a turn: the stripped reply, or a placeholder that says why there is none.
std::string answer_text(std::string_view reply, bool silent, std::uint64_t input_tokens,
                        std::uint64_t output_tokens, std::uint32_t iterations);

// True when the text holds anything but ASCII white space.
bool has_visible_text(std::string_view text);

}  // namespace velmiros::kernel
