// One run of the built `velmiros start` program for the end-to-end tests: started on a home with
// a free port, found through the daemon.json it writes, called over HTTP, and stopped by a
// signal. Its output is appended to daemon.log beside the home; the run's part of the log is
// printed when the test has failed by the time the run ends. Its calls carry the operator token
// of the home, as the dashboard does once signed in by the address the daemon printed.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::app_testing {

// Keys a developer's environment may hold; the daemon under test must see none of them (bare
// names are removed from its environment).
inline const std::vector<std::string> kProviderKeys = {"OPENAI_API_KEY",    "OPENROUTER_API_KEY",
                                                       "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
                                                       "GROQ_API_KEY",      "DEEPSEEK_API_KEY"};

// A home whose default model is an OpenAI-compatible one played by the fake provider.
inline void write_fake_provider_home(const std::filesystem::path& home,
                                     const test_support::FakeProviderServer& provider,
                                     const std::string& key_variable = "OPENAI_API_KEY") {
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "[default_model]\n"
                                         "provider = \"openai\"\n"
                                         "model = \"gpt-4o-mini\"\n"
                                         "api_key_env = \""
                                      << key_variable
                                      << "\"\n"
                                         "base_url = \""
                                      << provider.base_url() << "/v1\"\n";
  std::ofstream(home / "secrets.env") << "OPENAI_API_KEY=e2e-test-key\n";
}

// A test whose daemon runs on such a home under a temporary folder.
class FakeProviderHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    write_fake_provider_home(home_, provider_);
  }

  test_support::TestDir dir_;
  std::filesystem::path home_;
  test_support::FakeProviderServer provider_;
};

class DaemonRun {
 public:
  // `choose_home`: the run gets VELMIROS_HOME=home; without it `env` must lead the daemon to
  // `home` itself (through HOME).
  DaemonRun(const std::filesystem::path& home, std::vector<std::string> env = {},
            bool choose_home = true)
      : home_(home) {
    if (choose_home) env.push_back("VELMIROS_HOME=" + home.string());
    env.insert(env.end(), {"MARLQUIN_LISTEN=127.0.0.1:0", "ASAN_OPTIONS=detect_leaks=0"});
    log_start_ = std::filesystem::exists(log()) ? std::filesystem::file_size(log()) : 0;
    pid_ = test_support::spawn({test_support::test_path("daemon").string(), "start"}, env,
                               log().string());
    EXPECT_GT(pid_, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (auto info = kernel::read_live_daemon_info(home); info && info->pid == unsigned(pid_)) {
        address_ = info->listen_addr;
        token_ = test_support::file_text(home / "operator.token");
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
        EXPECT_FALSE(token_.empty()) << "the daemon made no operator token in " << home;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the daemon did not announce itself in " << home << "/daemon.json";
  }
  ~DaemonRun() {
    if (pid_ > 0) stop();
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- daemon.log of this run ---\n" << log_text() << "\n";
    }
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status after the signal (128 + signal for a signal); -1 when it did not end
  // within 30 seconds.
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = test_support::wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
    return status;
  }

  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  // The header that makes a request the operator's.
  std::string authorization() const { return "Bearer " + token_; }
  // What this run has written to the log so far.
  std::string log_text() const { return test_support::file_text(log()).substr(log_start_); }

  base::HttpResponse call(std::string method, const std::string& path, std::string body = "") {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = "http://" + address_ + path;
    request.timeout = std::chrono::seconds(60);
    request.headers.push_back({"Authorization", authorization()});
    if (!body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = std::move(body);
    }
    auto response = base::http_request(std::move(request));
    EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error().message);
    return response ? *response : base::HttpResponse{};
  }
  nlohmann::json get_json(const std::string& path) {
    auto response = call("GET", path);
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    return nlohmann::json::parse(response.body, nullptr, false);
  }
  base::HttpResponse send_message(const std::string& agent, const std::string& text) {
    return call("POST", "/api/agents/" + agent + "/message",
                nlohmann::json{{"message", text}}.dump());
  }

 private:
  std::filesystem::path log() const { return home_.parent_path() / "daemon.log"; }

  std::filesystem::path home_;
  std::uintmax_t log_start_ = 0;
  pid_t pid_ = -1;
  std::string address_;
  std::string token_;
};

}  // namespace velmiros::app_testing
