// A booted kernel whose provider is the fake provider server, with one agent ("scribe", an
// OpenAI-compatible model) and the real API server on 127.0.0.1 port 0 in front of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "velmiros/api/kernel_view.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/server.hpp"
#include "velmiros/kernel/kernel.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api::testing {

class BootedApiTest : public ::testing::Test {
 protected:
  // `configure` may change the kernel configuration before the boot.
  void boot(const std::function<void(types::KernelConfig&)>& configure = {}) {
    if (const char* previous = ::getenv("VELMIROS_HOME")) previous_home_ = previous;
    ::setenv("VELMIROS_HOME", home_.path().c_str(), 1);
    std::ofstream(home_.path() / ".env") << "OPENAI_API_KEY=test-key\n";
    types::KernelConfig config;
    config.home_dir = home_.path();
    config.data_dir = home_.path() / "data";
    config.memory.consolidation_interval_hours = 0;
    config.provider_urls["openai"] = provider_.base_url() + "/v1";
    if (configure) configure(config);
    auto booted = kernel::boot_with_config(std::move(config));
    ASSERT_TRUE(booted) << booted.error().display();
    kernel_ = *booted;

    types::AgentManifest manifest;
    manifest.name = "scribe";
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().display();
    agent_ = base::to_string(*id);

    auto bound = ApiServer::bind(*PeerAddress::parse("127.0.0.1"), {});
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    auto [router, state] = build_router(api_kernel_from(kernel_), server_->local_address());
    state_ = state;
    server_->start(router);
    port_ = server_->local_address().ip.port;
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (kernel_) kernel_->shutdown();
    if (previous_home_) {
      ::setenv("VELMIROS_HOME", previous_home_->c_str(), 1);
    } else {
      ::unsetenv("VELMIROS_HOME");
    }
  }

  test_support::TestDir home_;
  std::optional<std::string> previous_home_;
  test_support::FakeProviderServer provider_;
  std::shared_ptr<kernel::Kernel> kernel_;
  std::string agent_;
  std::unique_ptr<ApiServer> server_;
  std::shared_ptr<AppState> state_;
  std::uint16_t port_ = 0;
  std::string url_;
};

}  // namespace velmiros::api::testing
