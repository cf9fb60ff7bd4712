// The code-assistant provider's device login (the OAuth device authorization grant): asking the
// code-hosting site for a device code, then polling its token endpoint until the user has
// entered the code. Each call makes one request of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "velmiros/runtime/llm/provider_setup_error.hpp"

namespace velmiros::runtime {

// The OAuth application the login runs for: VELMIROS_COPILOT_OAUTH_CLIENT_ID, else the built-in
// identifier of the code-assistant provider's application.
std::string copilot_oauth_client_id();

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct DeviceFlowPoll {
  struct Pending {};
  struct Complete {
    std::string access_token;
  };
  struct SlowDown {
    std::uint64_t interval = 10;
  };
  struct Expired {};
  struct AccessDenied {};
  struct Error {
    std::string message;
  };
  std::variant<Pending, Complete, SlowDown, Expired, AccessDenied, Error> outcome;
};

// `site` is the code-hosting site's web origin (https://github.com; tests point it elsewhere).
std::expected<DeviceCodeResponse, ProviderSetupError> start_device_flow(std::string_view site,
                                                                        std::string_view client_id);
DeviceFlowPoll poll_device_flow(std::string_view site, std::string_view client_id,
                                std::string_view device_code);

// The token endpoint's answer read as the outcome of one poll (the HTTP status is not looked at).
DeviceFlowPoll read_token_poll(std::string_view body);

}  // namespace velmiros::runtime
