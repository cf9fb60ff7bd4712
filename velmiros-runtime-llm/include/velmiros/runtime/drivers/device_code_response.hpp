// The reply of the code-hosting site's device-authorization endpoint, the first step of the
// device login of the code-assistant provider. Every member is required, `interval` included.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"

namespace velmiros::runtime {

struct DeviceCodeResponse {
  std::string device_code;  // kept for polling, never shown
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds between polls

  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};

VELMIROS_RECORD(DeviceCodeResponse, device_code, user_code, verification_uri, expires_in, interval)

inline document::RecordRules velmiros_record_rules(const DeviceCodeResponse*) {
  return {.required = {"device_code", "user_code", "verification_uri", "expires_in", "interval"}};
}

// Reads the reply body: an object (members in any order, others skipped) or an array of the
// five values. The error's json_text() is the reader's message with its place.
std::expected<DeviceCodeResponse, document::ReadError> read_device_code_response(
    std::string_view json_text);

}  // namespace velmiros::runtime
