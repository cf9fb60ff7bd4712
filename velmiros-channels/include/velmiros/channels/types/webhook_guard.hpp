// What the platform webhook receivers share in checking a request before they read it: HMAC
// signatures compared in constant time, a replay guard (a time window and the ids already
// accepted), and the JSON body with the standard refusals for a wrong content type or bad JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/types/recent_ids.hpp"

namespace velmiros::channels {

// The interface a webhook receiver binds when its section names none.
inline constexpr std::string_view kWebhookLoopback = "127.0.0.1";

// Lower-case hex of bytes. The MACs and the constant-time comparison are platform_crypto's.
std::string hex_lower(std::string_view bytes);

// Refuses a request seen before or sent too long ago (or too far ahead). Shared by the requests
// of one receiver.
class ReplayGuard {
 public:
  explicit ReplayGuard(std::chrono::seconds window, std::size_t remembered = 4096)
      : window_(window), ids_(remembered) {}
  std::chrono::seconds window() const { return window_; }
  // Whether `sent_at` lies within the window around now.
  bool fresh(base::TimePoint sent_at) const;
  // True the first time `id` is offered; an empty id is always admitted.
  bool first_sight(const std::string& id);

 private:
  std::chrono::seconds window_;
  std::mutex mutex_;
  RecentIds ids_;
};

// The body of a request that must be JSON: 415 without a JSON content type, 400 when the body is
// not JSON (or nests too deeply).
std::expected<nlohmann::json, InboundResponse> json_request_body(const InboundRequest& request);

// The query of a request target as form values (later keys win); nothing when an escape is
// malformed.
std::optional<std::map<std::string, std::string, std::less<>>> query_values(
    std::string_view target);

// A JSON value as message metadata: scalars as they are, arrays and objects as compact JSON.
MetadataValue metadata_value(const nlohmann::json& value);

// Answers of the receivers.
InboundResponse json_answer(int status, std::string body);
InboundResponse plain_answer(int status, std::string body);

}  // namespace velmiros::channels
