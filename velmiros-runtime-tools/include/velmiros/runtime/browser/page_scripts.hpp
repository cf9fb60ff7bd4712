// The JavaScript expressions the command executor evaluates in a page. Each does its whole job
// in one evaluation and answers JSON text made by `JSON.stringify` (the wait probe answers null
// when nothing matches). Texts from the model go in only as JSON string literals, so quotes,
// backslashes and line breaks reach the page as they were given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmiros::runtime::browser {

inline constexpr std::string_view kReadyStateScript = "document.readyState";
inline constexpr std::string_view kLocationScript = "location.href";
inline constexpr std::string_view kHistoryBackScript = "history.back(); 'ok'";
inline constexpr std::string_view kPageInfoScript =
    "JSON.stringify({title: document.title, url: location.href})";

// The text as a JSON string literal (RFC 8259); invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// {url, title, readyState, elementCount, elements}: the first 100 interactive elements.
std::string_view snapshot_script();
// {title, url, content}: the page's main text in a light markdown form, cut at 50000.
std::string_view read_page_script();
// {found, tag, visible} for the first element matching the selector, else null.
std::string wait_probe_script(std::string_view selector);
// {url, readyState, title, selectorMatchCount, totalElements, interactiveElements}.
std::string page_state_script(std::string_view selector);
// Scrolls by the offsets; {scrollX, scrollY} after it.
std::string scroll_script(std::int32_t dx, std::int32_t dy);

// The element actions: each finds one element by its strategies, acts on it and answers
// success true with what it did, or success false with diagnostics naming the next tool.
std::string click_text_script(std::string_view text);
std::string click_script(std::string_view selector);
std::string type_script(std::string_view selector, std::string_view text);
std::string fill_script(std::string_view field, std::string_view value);

}  // namespace velmiros::runtime::browser
