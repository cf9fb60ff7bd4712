// The built daemon's OpenAI-compatible API, called by the `openai` npm package with the API
// key: the agents listed as models, a whole and a streamed completion of the default assistant
// played by the fake provider, clean errors for an unknown model and a wrong key, a turn that
// fails after its stream opened, a client that gives up on a stream (the turn still finishes)
// and one that gives up on a whole answer (which stops the turn).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "daemon_run.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros {
namespace {

using nlohmann::json;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;

constexpr const char* kApiKey = "oai-e2e-key";

class OpenAiClientTest : public app_testing::FakeProviderHomeTest {
 protected:
  void SetUp() override {
    FakeProviderHomeTest::SetUp();
    std::stringstream config;
    config << std::ifstream(home_ / "config.toml").rdbuf();
    std::ofstream(home_ / "config.toml") << "api_key = \"" << kApiKey << "\"\n" << config.str();
  }

  // One run of the npm client; its JSON report (null, with a failure recorded, when it did not
  // finish cleanly). With `give_up_at`, a step that gives up on an answer does so once the
  // provider has received that many requests: the turn it leaves is then surely in its model
  // call, whatever the machine's load.
  json run_client(const std::string& address, const std::string& model, const std::string& step,
                  std::optional<std::size_t> give_up_at = std::nullopt) {
    const auto script = test_support::test_path("openai-client") / "chat.mjs";
    const auto output = dir_.path() / ("openai-" + step + ".out");
    const auto go = dir_.path() / ("openai-" + step + ".go");
    std::vector<std::string> args{test_support::test_path("node").string(),
                                  script.string(),
                                  "http://" + address + "/v1",
                                  kApiKey,
                                  model,
                                  step};
    if (give_up_at) args.push_back(go.string());
    pid_t pid = test_support::spawn(std::move(args), {}, output.string());
    EXPECT_GT(pid, 0) << "node did not start";
    if (pid > 0 && give_up_at) {
      EXPECT_TRUE(provider_.wait_for_requests(*give_up_at, std::chrono::seconds(60)))
          << "the slow model call never reached the provider";
      std::ofstream(go) << "go\n";
    }
    const int status = pid > 0 ? test_support::wait_exit(pid, std::chrono::seconds(90)) : -1;
    const std::string text = test_support::file_text(output);
    EXPECT_EQ(status, 0) << text;
    auto report = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1), nullptr, false);
    EXPECT_TRUE(report.is_object()) << text;
    return report;
  }
};

TEST_F(OpenAiClientTest, TheNpmClientListsCompletesStreamsAndGetsCleanErrors) {
  app_testing::DaemonRun daemon(home_, app_testing::kProviderKeys);
  provider_.enqueue(
      ScriptedReply::of_text("<think>plan</think>Hello there.", ScriptedUsage{10, 5}));
  auto streamed = ScriptedReply::of_text("Streamed in small pieces.", {12, 4});
  streamed.delta_bytes = 5;
  provider_.enqueue(streamed);

  json report = run_client(daemon.address(), "marlquin:assistant", "main");
  EXPECT_EQ(report["models"],
            (json::array(
                {{{"id", "marlquin:assistant"}, {"object", "model"}, {"owned_by", "marlquin"}}})));
  const json& whole = report["whole"];
  EXPECT_EQ(whole["object"], "chat.completion");
  EXPECT_EQ(whole["model"], "assistant");
  EXPECT_EQ(whole["content"], "Hello there.");
  EXPECT_EQ(whole["role"], "assistant");
  EXPECT_EQ(whole["finish"], "stop");
  EXPECT_EQ(whole["usage"],
            (json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(whole["id"].get<std::string>().size(), 45u);

  const json& s = report["streamed"];
  EXPECT_EQ(s["text"], "Streamed in small pieces.");
  EXPECT_EQ(s["finishes"], json::array({"stop"}));
  EXPECT_EQ(s["roles"], json::array({"assistant"}));
  EXPECT_EQ(s["ids"].size(), 1u);
  EXPECT_EQ(s["models"], json::array({"assistant"}));
  EXPECT_GE(s["chunks"].get<int>(), 4);  // role, at least two pieces, stop

  EXPECT_EQ(report["unknown"]["status"], 404);
  EXPECT_EQ(report["unknown"]["code"], "model_not_found");
  EXPECT_EQ(report["unknown"]["type"], "invalid_request_error");
  EXPECT_NE(report["unknown"]["message"].get<std::string>().find(
                "No agent found for model 'nobody-here'"),
            std::string::npos);
  EXPECT_EQ(report["wrong_key"]["status"], 401);

  // The only user turn of the whole request reached the model; the system message did not.
  ASSERT_GE(provider_.requests().size(), 2u);
  EXPECT_NE(provider_.requests()[0].body.find("Say hello."), std::string::npos);
  EXPECT_EQ(provider_.requests()[0].body.find("Be brief."), std::string::npos);
}

TEST_F(OpenAiClientTest, AFailedTurnEndsTheStreamWithAnErrorAndTurnsOutliveTheirClients) {
  app_testing::DaemonRun daemon(home_, app_testing::kProviderKeys);
  provider_.enqueue(ScriptedReply::of_error(400, "the model refused the request"));
  json failing = run_client(daemon.address(), "assistant", "failing");
  EXPECT_EQ(failing["seen"]["finishes"], json::array());
  ASSERT_TRUE(failing["error"].is_object()) << failing.dump();
  EXPECT_NE(failing["error"]["message"].get<std::string>().find("Agent processing failed"),
            std::string::npos);

  // The first answer takes three seconds; the client gives up on the stream after the role
  // chunk while the turn waits for the model. The streamed turn does not depend on its client:
  // it finishes and is stored, and the next message is answered after it, with it in its
  // history.
  auto finishing = ScriptedReply::of_text("Finished without its client.");
  finishing.delay = std::chrono::seconds(3);
  provider_.enqueue(finishing);
  provider_.enqueue(ScriptedReply::of_text("Quick answer."));
  json gone = run_client(daemon.address(), "assistant", "disconnect", 2);
  EXPECT_EQ(gone["first"], (json{{"role", "assistant"}}));
  EXPECT_EQ(gone["after"]["content"], "Quick answer.");
  EXPECT_NE(provider_.requests().back().body.find("Finished without its client."),
            std::string::npos);

  // A whole answer's client that leaves while the turn waits for the model does not stop the
  // turn either: it finishes and is stored, and the next message has it in its history.
  auto slow = ScriptedReply::of_text("Finished for a gone client.");
  slow.delay = std::chrono::seconds(3);
  provider_.enqueue(slow);
  provider_.enqueue(ScriptedReply::of_text("Quick again."));
  json left = run_client(daemon.address(), "assistant", "whole-disconnect", 4);
  EXPECT_TRUE(left["aborted"].is_string()) << left.dump();  // the client saw its own abort
  EXPECT_EQ(left["after"]["content"], "Quick again.");
  EXPECT_NE(provider_.requests().back().body.find("Finished for a gone client."),
            std::string::npos);
}

}  // namespace
}  // namespace velmiros
