// The clean-up of a tool result before a summarising model reads it: long encoded blobs, role
// markers and instruction phrases that could steer the summariser, and an over-long text.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::runtime {

// A run of base64 characters longer than this is replaced by a placeholder.
inline constexpr std::size_t kLongestKeptBase64Run = 1000;
// A sanitised text is cut to at most this many bytes.
inline constexpr std::size_t kSanitisedTextCap = 10'000;

// Three passes: base64 runs over 1,000 characters become "[base64 blob, N chars removed]"; each
// role marker or instruction phrase, in any letter case, becomes "[injection marker removed]";
// a text over 10,000 bytes keeps its first 10,000 (on a character boundary) and
// "...[truncated from N chars]".
std::string strip_injection_markers(std::string_view text);

}  // namespace velmiros::runtime
