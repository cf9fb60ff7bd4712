// What decides whether the daemon's analytics reports go out and where to: the environment
// switches, the service key and base URL, and the reporting day. Each reads the environment
// afresh, so a change takes effect at the next report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/time.hpp"

namespace velmiros::api {

// Off exactly when the raw value (not trimmed) is "0" or "false" in any ASCII letter case.
bool env_switched_off(std::string_view name);
// True unless the variable, trimmed and lower-cased, reads "0", "no", "off" or "false"; an
// absent variable or one that is not valid UTF-8 is true.
bool env_flag_default_on(std::string_view name);
// True exactly when the trimmed value is "1", "on", "yes" or "true" (letter case counts).
bool env_true_word(std::string_view name);

// VELMIROS_PRODUCT_ANALYTICS: the master switch of every daemon report.
bool product_analytics_env_off();
// Each daemon report's own switch: VELMIROS_PRODUCT_ANALYTICS_ECO, _PRODUCT, _GRAPH_MEMORY.
bool eco_report_env_off();
bool product_report_env_off();
bool graph_memory_report_env_off();
// VELMIROS_EMBEDDED_DESKTOP: the server runs inside the desktop process, which reports itself.
bool is_embedded_desktop();

// The trimmed VELMIROS_POSTHOG_KEY, else the trimmed VESK_POSTHOG_KEY; none when both are
// unset or blank.
std::optional<std::string> posthog_key();
// VELMIROS_POSTHOG_HOST, else VESK_POSTHOG_HOST (taken as set, even empty), else the default
// ingestion host; every trailing "/" removed.
std::string posthog_host();
// The ingestion host used when no variable names one (a build setting).
std::string_view default_posthog_host();

// The UTC date of `now` as "%Y-%m-%d".
std::string utc_day_string(base::TimePoint now);

}  // namespace velmiros::api
