// The `browser` section: browser automation, how a session starts, the window size and the
// limits on sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct BrowserConfig {
  bool enabled = true;
  // Also decides the session kind when `default_mode` holds no known mode word.
  bool headless = true;
  // "headless", "headed" or "attach"; kept unchecked, interpreted when a session starts.
  std::string default_mode = "headless";
  // Port on 127.0.0.1 of the DevTools endpoint of a running browser ("attach" mode).
  std::uint16_t attach_port = 9222;
  std::uint32_t viewport_width = 1280;
  std::uint32_t viewport_height = 720;
  std::uint64_t timeout_secs = 30;
  std::uint64_t idle_timeout_secs = 300;
  std::uint64_t max_sessions = 5;
  // Absent: an installed Chromium-family browser is looked for.
  std::optional<std::string> chromium_path;

  bool operator==(const BrowserConfig&) const = default;
};
VELMIROS_RECORD(BrowserConfig, enabled, headless, default_mode, attach_port, viewport_width,
                viewport_height, timeout_secs, idle_timeout_secs, max_sessions, chromium_path)
inline RecordRules velmiros_record_rules(const BrowserConfig*) {
  return {.usize_fields = {"max_sessions"}};
}
VELMIROS_RECORD_CODEC(BrowserConfig)

std::expected<BrowserConfig, ReadError> read_browser_config(const Value& value);

}  // namespace velmiros::types
