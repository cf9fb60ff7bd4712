// What the chat adapters share of HTTP: a JSON request with a time-out, a download bounded in
// time and size, reason phrases for log lines, and the masking of a credential in any text that
// may be logged.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

// The text with every occurrence of `secret` replaced by "***".
std::string mask_secret(std::string_view text, std::string_view secret);

// "404 Not Found"; a code without a standard phrase reads "<unknown status code>".
std::string status_with_reason(long status);

// A status from 200 to 299.
bool http_success(long status);
// The address without the slashes it ends with.
std::string without_trailing_slashes(std::string url);

// One request with a JSON body (none when `json_body` is empty) and the given headers.
std::expected<base::HttpResponse, base::HttpError> http_json(
    std::string method, std::string url, std::string json_body, std::chrono::milliseconds timeout,
    std::vector<base::HttpHeader> headers = {}, std::stop_token stop = {});

// The bytes behind a URL, or nothing when the transfer failed, timed out, answered outside
// 200-299 or passed `max_bytes` (checked while reading).
std::optional<std::string> download_bounded(const std::string& url,
                                            std::chrono::milliseconds timeout,
                                            std::size_t max_bytes);

// The message of an HTTP client error with `secret` masked.
std::string http_error_text(const base::HttpError& error, std::string_view secret);
// The same text as an error: Timeout for a transfer that ran out of time, Connect otherwise.
ChannelError http_channel_error(const base::HttpError& error, std::string_view secret);

// The text as one URL path segment: everything but the unreserved characters percent-encoded,
// so that a platform id can add no segment, query or fragment to an address.
std::string encode_path_segment(std::string_view text);

// Sleeps up to `duration`, waking at once on a stop request; false when stopped.
bool pause_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// Reads a signed 64-bit decimal: an optional sign and digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace velmiros::channels
