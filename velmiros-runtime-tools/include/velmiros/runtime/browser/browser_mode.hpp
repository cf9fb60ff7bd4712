// How a session's browser runs: launched without a window, launched with one, or attached to a
// browser the user started with remote debugging. The words that name the modes in tool input,
// configuration and messages, and the rule that picks a mode when none is asked for.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/browser/browser_error.hpp"
#include "velmiros/types/config/browser.hpp"

namespace velmiros::runtime::browser {

enum class BrowserMode { Headless, Headed, Attach };

// "headless", "headed" or "attach".
std::string_view browser_mode_word(BrowserMode mode);

// A mode word, blanks around it and ASCII letter case ignored; the empty word is Headless, and
// "headful", "visible", "windowed", "gui", "connect", "existing", "user_chrome" are accepted too.
std::optional<BrowserMode> parse_browser_mode(std::string_view word);

// The "mode" member of a tool's input: none when it is missing, not a string or blank; an
// unknown word is the error "Invalid browser mode: "tab". Use one of ...".
BrowserResult<std::optional<BrowserMode>> browser_mode_arg(const nlohmann::json& input);

// The configured default: `default_mode` as a mode word, else headless or headed as
// `headless` says.
BrowserMode default_browser_mode(const types::BrowserConfig& config);

}  // namespace velmiros::runtime::browser
