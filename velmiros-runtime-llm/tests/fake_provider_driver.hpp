// An OpenAI-compatible driver that talks to the fake provider server, for the agent-turn tests.
#pragma once

#include <expected>

#include "drivers/driver_test_support.hpp"
#include "test_env.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {

inline std::expected<SharedLlmDriver, LlmError> fake_provider_driver(
    const test_support::FakeProviderServer& server) {
  return create_driver({.provider = "openai",
                        .api_key = "sk-test",
                        .base_url = server.base_url() + "/v1",
                        .http_client = testing::test_client(),
                        .base_url_trusted = true},
                       test_env({}));
}

}  // namespace velmiros::runtime
