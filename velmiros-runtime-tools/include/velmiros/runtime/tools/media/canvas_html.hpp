// The HTML of a canvas an agent presents: the refusals of plainly active content (script and
// frame tags, event-handler attributes, script URL schemes), then an allow-list pass that keeps
// only known presentational elements and attributes and drops everything else, so that no
// markup the list does not name reaches a file or a browser frame.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

inline constexpr std::size_t kMaxCanvasHtmlBytes = 524'288;

// The fragment unchanged when none of the refusals applies; else the refusal's text.
std::expected<std::string, ToolError> check_canvas_html(std::string_view html,
                                                        std::size_t max_bytes);

// The fragment with every element, attribute and URL outside the allow-list removed, comments
// and processing instructions dropped, and text and attribute values re-escaped. The content of
// dropped script-like elements (script, style, template, noscript, iframe, object, embed) goes
// with them; other dropped elements keep their text.
std::string sanitize_canvas_html(std::string_view html);

// Appends `text` with "&", "<", ">", '"' and "'" written as entities: an attribute value the
// sanitiser keeps, or the title of a canvas document.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace velmiros::runtime::tools
