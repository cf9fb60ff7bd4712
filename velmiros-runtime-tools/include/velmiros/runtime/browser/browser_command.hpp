// One command on an agent's browser session and its answer. A command never fails as an
// operation: every outcome, good or bad, is a `BrowserResponse` whose error text is written
// for the model that reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::browser {

class BrowserSession;

// Opens the address; data is the page summary {content, title, url}.
struct NavigateCommand {
  std::string url;
};
// Clicks the first element matching the selector, or by its text; data the page summary.
struct ClickCommand {
  std::string selector;
};
// Clicks the clickable element whose text, label, title or value matches shortest.
struct ClickTextCommand {
  std::string text;
};
struct TypeCommand {
  std::string selector;
  std::string text;
};
// Fills a field named by a selector, name, test id, id, label, placeholder or label text.
struct FillCommand {
  std::string field;
  std::string value;
};
// The visible viewport as PNG: data {"format":"png","image_base64","url"}.
struct ScreenshotCommand {};
struct ReadPageCommand {};
// The page's interactive elements.
struct SnapshotCommand {};
// "up", "left", "right", anything else down; a negative amount turns the direction.
struct ScrollCommand {
  std::string direction;
  std::int32_t amount = 0;
};
// Probes for the selector every 200 ms within the budget (at most 60000 ms).
struct WaitCommand {
  std::string selector;
  std::uint64_t timeout_ms = 0;
};
// The model's own expression; data {"result": value}.
struct RunJsCommand {
  std::string expression;
};
struct BackCommand {};

using BrowserCommand =
    std::variant<NavigateCommand, ClickCommand, ClickTextCommand, TypeCommand, FillCommand,
                 ScreenshotCommand, ReadPageCommand, SnapshotCommand, ScrollCommand, WaitCommand,
                 RunJsCommand, BackCommand>;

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

// Runs the command on the session, to which the caller has exclusive access. A stop request
// cuts its pauses short; a command stopped so answers as its bound had run out.
BrowserResponse execute_browser_command(BrowserSession& session, BrowserCommand command,
                                        std::stop_token stop = {});

// The model's script as a value expression: a text with a top-level `return` becomes a called
// function; one that already is one is left as it is; blanks around it are removed.
std::string wrap_js_expression(std::string_view expression);

}  // namespace velmiros::runtime::browser
