// The two look-ups before anything speaks the DevTools protocol: which browser program to start
// (the configured path, CHROME_PATH, the standard install locations, the search path), and the
// WebSocket URL of a running browser's first page target from its DevTools target list.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/runtime/browser/browser_error.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/config/browser.hpp"

namespace velmiros::runtime::browser {

inline constexpr std::string_view kChromiumNotFound =
    "Chromium/Chrome not found. Install Chrome or set CHROME_PATH. Checked: Chrome, Chromium, "
    "Edge, Brave in standard locations.";
inline constexpr std::string_view kNoPageTarget = "No page target found in Chromium";

// The browser program: `chromium_path` when configured (missing: "Configured chromium_path not
// found: " and the text, nothing else tried), else CHROME_PATH when it exists, else the first
// existing install location of Chrome, Edge or Brave, else the first of google-chrome,
// google-chrome-stable, chromium, chromium-browser, chrome that "which" or "where.exe" names.
// Blocks while the look-up programs run. `env` gives the variables and the look-ups' PATH.
BrowserResult<std::filesystem::path> find_chromium_executable(const types::BrowserConfig& config,
                                                              const EnvLookup& env = process_env());

struct PageTargetPolling {
  int attempts = 10;
  std::chrono::milliseconds pause{300};  // before every attempt but the first
  // One request's bound: a browser that accepts the connection but never answers counts as a
  // failed attempt.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
};

// The "webSocketDebuggerUrl" of the first target of type "page" in the JSON array at
// `list_url`, asked up to `attempts` times; else "No page target found in Chromium".
BrowserResult<std::string> find_page_target(std::string_view list_url,
                                            const PageTargetPolling& polling = {},
                                            std::stop_token stop = {});

}  // namespace velmiros::runtime::browser
