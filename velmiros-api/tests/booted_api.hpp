// A booted kernel whose provider is the fake provider server, with one agent ("scribe", an
// OpenAI-compatible model) and the real API server on 127.0.0.1 port 0 in front of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "velmiros/api/kernel_view.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/server/server.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api::testing {

class BootedApiTest : public ::testing::Test {
 protected:
  // `configure` may change the kernel configuration before the boot.
  void boot(const std::function<void(types::KernelConfig&)>& configure = {}) {
    boot_kernel(configure);
    agent_ = spawn("scribe");
    ASSERT_FALSE(agent_.empty());
    serve();
  }
  // The kernel alone over the fixture's home (a second boot restores what the first stored).
  void boot_kernel(const std::function<void(types::KernelConfig&)>& configure = {}) {
    if (!home_saved_) {
      home_saved_ = true;
      if (const char* previous = ::getenv("VELMIROS_HOME")) previous_home_ = previous;
    }
    ::setenv("VELMIROS_HOME", home_.path().c_str(), 1);
    std::ofstream(home_.path() / ".env") << "OPENAI_API_KEY=test-key\n";
    // The built-in daily learning job stays out of the tests' cron tables.
    base::process_env().set("VELMIROS_DISABLE_OFFLINE_LEARNING_CRON", "1");
    types::KernelConfig config;
    config.home_dir = home_.path();
    config.data_dir = home_.path() / "data";
    config.memory.consolidation_interval_hours = 0;
    config.provider_urls["openai"] = provider_.base_url() + "/v1";
    if (configure) configure(config);
    auto booted = kernel::boot_with_config(std::move(config));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }
  // The API server in front of the booted kernel.
  void serve() {
    auto bound = ApiServer::bind(*PeerAddress::parse("127.0.0.1"), {});
    ASSERT_TRUE(bound) << bound.error().text();
    server_ = std::move(*bound);
    auto [router, state] = build_router(api_kernel_from(kernel_), server_->local_address());
    state_ = state;
    operator_token_ = operator_token_of(home_.path());
    server_->start(router);
    port_ = server_->local_address().ip.port;
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // A new agent of this name; its id in hyphenated form, or "" when the spawn failed.
  std::string spawn(const std::string& name,
                    const std::function<void(types::AgentManifest&)>& adjust = {}) {
    types::AgentManifest manifest;
    manifest.name = name;
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    if (adjust) adjust(manifest);
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return id ? base::to_string(*id) : std::string();
  }

  HttpReply call(const std::string& method, const std::string& target, std::string body = {},
                 std::vector<std::string> headers = {}) const {
    return http(url_, as_operator(HttpCall{.method = method,
                                           .target = target,
                                           .headers = std::move(headers),
                                           .body = std::move(body)},
                                  operator_token_));
  }
  HttpReply get(const std::string& target) const { return call("GET", target); }
  // The call of a caller without credentials (a tool child, another program of the machine).
  HttpReply anonymous(const std::string& method, const std::string& target, std::string body = {},
                      std::vector<std::string> headers = {}) const {
    return http(url_, HttpCall{.method = method,
                               .target = target,
                               .headers = std::move(headers),
                               .body = std::move(body),
                               .anonymous = true});
  }
  // Any call made as the operator (with the token unless it names its own credentials).
  HttpReply operator_http(HttpCall c) const {
    return http(url_, as_operator(std::move(c), operator_token_));
  }
  // The operator token header, for the tests' own clients (sockets, streams).
  std::string operator_header() const { return "Authorization: Bearer " + operator_token_; }

  // POSTs the JSON body and hangs up as soon as the reply's body holds `marker`.
  HttpReply post_and_hang_up(const std::string& target, std::string body,
                             std::string marker) const {
    return http(url_, as_operator(HttpCall{.method = "POST",
                                           .target = target,
                                           .headers = {"Content-Type: application/json"},
                                           .body = std::move(body),
                                           .hang_up_at = std::move(marker)},
                                  operator_token_));
  }

  // Waits up to `limit` until the agent runs no turn and the provider was asked `requests`
  // times; whether it came to that.
  bool turn_settled(const std::string& id, std::size_t requests,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto agent = *base::parse_uuid_any_form(id);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (provider_.requests().size() == requests && !kernel_->agents().has_running_turn(agent)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The agent's stored session as "role: text" lines.
  std::vector<std::string> stored_session(const std::string& id) const {
    auto reply = get("/api/agents/" + id + "/session");
    const auto session = nlohmann::json::parse(reply.body);
    std::vector<std::string> lines;
    for (const auto& message : session["messages"]) {
      lines.push_back(message.value("role", "") + ": " + message.value("content", ""));
    }
    return lines;
  }

  // A copy of the registry entry of an agent that is registered.
  kernel::AgentEntry entry(const std::string& id) const {
    return *kernel_->agents().registry().agent_entry_snapshot(*base::parse_uuid_any_form(id));
  }

  // Stops the server and the kernel and boots both again over the same home.
  void restart() { restart_with({}); }
  // The same, with `configure` applied to the configuration of the second boot.
  void restart_with(const std::function<void(types::KernelConfig&)>& configure) {
    server_->stop();
    server_.reset();
    kernel_->shutdown();
    kernel_.reset();
    boot_kernel(configure);
    serve();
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

  // The chat platforms the bridge runs, once it lists `count` of them or 5 s have passed: an
  // adapter is listed when its start has returned, which can be after its platform saw it log in.
  template <class State = AppState>
  std::vector<std::string> running_channels(std::size_t count = 1) const {
    const std::shared_ptr<State>& state = state_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (state->channels && state->channels->running().size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state->channels ? state->channels->running() : std::vector<std::string>{};
  }

  test_support::TestDir home_;
  std::optional<std::string> previous_home_;
  bool home_saved_ = false;
  test_support::FakeProviderServer provider_;
  std::shared_ptr<kernel::Kernel> kernel_;
  std::string agent_;
  std::unique_ptr<ApiServer> server_;
  std::shared_ptr<AppState> state_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::string operator_token_;
};

}  // namespace velmiros::api::testing
