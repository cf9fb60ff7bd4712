// Reply formatting per platform: agents answer in Markdown, and each channel takes its own
// markup. Pure functions; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/types/config/channel_overrides.hpp"

namespace velmiros::channels {

// Markdown unchanged, Telegram HTML, Slack mrkdwn, or a short plain-text stripping.
std::string markdown_to_channel_format(std::string_view text, types::OutputFormat format);
// For plain text, the thorough line-by-line stripping; otherwise markdown_to_channel_format.
std::string format_for_channel(std::string_view text, types::OutputFormat format);

std::string escape_html(std::string_view text);
std::string markdown_inline_to_html(std::string_view text);
// The heading text after 1 to 6 "#" and a space.
std::optional<std::string> parse_heading(std::string_view text);
// The item text after ASCII digits and ". " or ") ".
std::optional<std::string> parse_numbered_item(std::string_view text);

}  // namespace velmiros::channels
