// The browser modes, their words and the choice of a default.
#include "velmiros/runtime/browser/browser_mode.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/quoted.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::browser {
namespace {

// Translates between browser modes and the words for them, and picks a mode when the caller names
// none. Several words lead to the same mode on input, while output uses one fixed word per mode.
// Tool input and configuration go through the same parser but differ on an unknown word: tool
// input gets an error, configuration falls back to a flag.
constexpr std::array<std::pair<std::string_view, BrowserMode>, 11> kModeWords{{
    {"headless", BrowserMode::Headless},
    {"", BrowserMode::Headless},
    {"headed", BrowserMode::Headed},
    {"headful", BrowserMode::Headed},
    {"visible", BrowserMode::Headed},
    {"windowed", BrowserMode::Headed},
    {"gui", BrowserMode::Headed},
    {"attach", BrowserMode::Attach},
    {"connect", BrowserMode::Attach},
    {"existing", BrowserMode::Attach},
    {"user_chrome", BrowserMode::Attach},
}};

}  // namespace

std::string_view browser_mode_word(BrowserMode mode) {
  switch (mode) {
    case BrowserMode::Headless:
      return "headless";
    case BrowserMode::Headed:
      return "headed";
    case BrowserMode::Attach:
      return "attach";
  }
  // Reached only by a value that matches no case above, such as a number cast to the type.
  return "headless";
}

std::optional<BrowserMode> parse_browser_mode(std::string_view word) {
  // Case and outer white space do not matter, so " Headful " matches headful; the comparison is
  // otherwise exact, and "head" matches nothing.
  const std::string folded = text::to_ascii_lower(text::trim_white_space(word));
  for (const auto& [accepted, mode] : kModeWords) {
    if (folded == accepted) return mode;
  }
  return std::nullopt;
}

BrowserResult<std::optional<BrowserMode>> browser_mode_arg(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find("mode");
  // A missing, non-string or blank mode means that no choice was made, which leaves the decision
  // to the caller.
  if (found == input.end() || !found->is_string()) return std::nullopt;
  const auto& word = found->get_ref<const std::string&>();
  if (text::trim_white_space(word).empty()) return std::nullopt;
  if (auto mode = parse_browser_mode(word)) return mode;
  return std::unexpected(
      BrowserError::invalid_input("Invalid browser mode: " + text::debug_quoted(word) +
                                  ". Use one of \"headless\", \"headed\", \"attach\"."));
}

BrowserMode default_browser_mode(const types::BrowserConfig& config) {
  // A recognised default_mode wins over the headless flag, which counts only when the word is
  // unknown.
  if (auto mode = parse_browser_mode(config.default_mode)) return *mode;
  return config.headless ? BrowserMode::Headless : BrowserMode::Headed;
}

}  // namespace velmiros::runtime::browser
