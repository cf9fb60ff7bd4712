// The desktop senders' switches, service key and host, and the two labels of its product
// report: the kind of version change since the last report and the update channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::desktop {

// Off exactly when the raw value is "0" or "false" in any ASCII letter case.
bool product_analytics_disabled();  // VELMIROS_PRODUCT_ANALYTICS
bool eco_analytics_disabled();      // VELMIROS_PRODUCT_ANALYTICS_ECO
bool product_events_disabled();     // VELMIROS_PRODUCT_ANALYTICS_PRODUCT

// The trimmed VELMIROS_POSTHOG_KEY; no other variable counts.
std::optional<std::string> posthog_key();
// The trimmed VELMIROS_POSTHOG_HOST (a trailing slash kept), else the default ingestion host.
std::string posthog_host();

// "first_or_unknown", "unchanged", "non_semver", "major", "minor" or "patch".
std::string_view version_change_class(const std::optional<std::string>& previous,
                                      std::string_view current);
// VELMIROS_UPDATE_CHANNEL trimmed and lower-cased (ASCII); "unset" for none or blank, "other"
// past 32 bytes.
std::string update_channel_label();

// The processor architecture of this build, as the reports name it ("x86_64").
std::string_view analytics_arch_name();

}  // namespace velmiros::desktop
