// The configuration of a test kernel whose provider is played by the fake provider server.
#pragma once

#include "kernel_test_support.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel::testing {

// The home holds an OpenAI key in its `.env`; the provider's URL is the server's; memory
// consolidation is off, so no background pass touches the store during a test.
inline types::KernelConfig fake_provider_kernel_config(
    const TestHome& home, const test_support::FakeProviderServer& server) {
  home.write(".env", "OPENAI_API_KEY=test-key\n");
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  config.memory.consolidation_interval_hours = 0;
  config.provider_urls["openai"] = server.base_url() + "/v1";
  return config;
}

// An agent named `name` on the fake provider's OpenAI model.
inline types::AgentManifest fake_provider_manifest(std::string name) {
  types::AgentManifest manifest;
  manifest.name = std::move(name);
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  return manifest;
}

}  // namespace velmiros::kernel::testing
