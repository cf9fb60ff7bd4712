// One command on an agent's browser session and its answer. A command never fails as an
// operation: every outcome, good or bad, is a `BrowserResponse` whose error text is written
// for the model that reads it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::browser {

class BrowserSession;

// The visible viewport as PNG: data {"format":"png","image_base64","url"}.
struct ScreenshotCommand {};

using BrowserCommand = std::variant<ScreenshotCommand>;

struct BrowserResponse {
  bool success = false;
  std::optional<nlohmann::json> data;  // present exactly when success
  std::optional<std::string> error;    // present exactly when not

  static BrowserResponse succeeded(nlohmann::json data) {
    return {true, std::move(data), std::nullopt};
  }
  static BrowserResponse failed(std::string error) {
    return {false, std::nullopt, std::move(error)};
  }
};

// Runs the command on the session, to which the caller has exclusive access.
BrowserResponse execute_browser_command(BrowserSession& session, BrowserCommand command);

}  // namespace velmiros::runtime::browser
