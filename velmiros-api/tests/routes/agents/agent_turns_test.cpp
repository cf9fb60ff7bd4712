// Agent turns behind the HTTP API, against a booted kernel whose provider answers slowly: a
// busy agent leaves every other route and agent answering, its queue is bounded, and a stop
// refuses the turns that have not begun and writes the running turn's reply.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "booted_api.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;

class AgentTurnsTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }

  // `count` replies that each take `delay` to arrive.
  void enqueue_slow(int count, std::chrono::milliseconds delay) {
    for (int i = 0; i < count; ++i) {
      auto reply = ScriptedReply::of_text("Reply " + std::to_string(i) + ".", ScriptedUsage{4, 2});
      reply.delay = delay;
      provider_.enqueue(reply);
    }
  }
  // Queued turns answer one after another; on a loaded machine the last of nine may take long.
  std::future<testing::HttpReply> send_async(const std::string& agent, const std::string& text,
                                             const std::string& route = "/message") {
    return std::async(std::launch::async, [this, agent, text, route] {
      return operator_http({.method = "POST",
                            .target = "/api/agents/" + agent + route,
                            .headers = {"Content-Type: application/json"},
                            .body = nlohmann::json{{"message", text}}.dump(),
                            .timeout_ms = 60000});
    });
  }
  std::future<testing::HttpReply> complete_async(const std::string& text) {
    return std::async(std::launch::async, [this, text] {
      const nlohmann::json body = {{"model", "scribe"},
                                   {"stream", true},
                                   {"messages", {{{"role", "user"}, {"content", text}}}}};
      return operator_http({.method = "POST",
                            .target = "/v1/chat/completions",
                            .headers = {"Content-Type: application/json"},
                            .body = body.dump(),
                            .timeout_ms = 60000});
    });
  }
  // Health, the dashboard and the agent list answer at once.
  void expect_free_routes() {
    for (const std::string target : {"/api/health", "/", "/api/agents"}) {
      auto begun = std::chrono::steady_clock::now();
      auto reply = operator_http({.target = target, .timeout_ms = 3000});
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << target;
    }
  }
};

// More messages wait for one agent than the server has workers: health, the dashboard and
// the agent list still answer at once, another agent's turn runs beside them, and the
// message past the agent's queue limit is refused.
TEST_F(AgentTurnsTest, ABusyAgentFreezesNothingAndItsQueueIsBounded) {
  const std::string other = spawn("second");
  // The first turn runs long enough for every message to be filed behind it, however slowly
  // the machine starts the senders; the rest answer quickly.
  enqueue_slow(1, 5000ms);
  enqueue_slow(11, 100ms);
  std::vector<std::future<testing::HttpReply>> waiting;
  for (std::size_t i = 0; i < kernel::kTurnQueueLimit + 1; ++i) {
    waiting.push_back(send_async(agent_, "message " + std::to_string(i)));
  }
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  expect_free_routes();
  auto beside = send_async(other, "are you free?").get();
  EXPECT_EQ(beside.status, 200) << beside.body;

  int busy = 0, answered = 0;
  for (auto& reply : waiting) {
    auto done = reply.get();
    if (done.status == 429) {
      ++busy;
      auto body = nlohmann::json::parse(done.body);
      EXPECT_EQ(body["error"], "Agent busy");
      EXPECT_EQ(body["detail"],
                "Agent " + agent_ + " already holds 8 messages waiting or running.");
    } else {
      EXPECT_EQ(done.status, 200) << done.body;
      ++answered;
    }
  }
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(answered, static_cast<int>(kernel::kTurnQueueLimit));
}

// Streamed messages, over the agent route and the OpenAI-compatible one, wait on the same
// bounded lane: while more of them wait than the server has workers, the other routes answer,
// and the one past the limit is refused before its stream starts.
TEST_F(AgentTurnsTest, StreamedMessagesWaitOnTheBoundedLaneToo) {
  enqueue_slow(1, 5000ms);
  enqueue_slow(11, 100ms);
  std::vector<std::future<testing::HttpReply>> waiting;
  for (std::size_t i = 0; i < kernel::kTurnQueueLimit + 1; ++i) {
    waiting.push_back(send_async(agent_, "message " + std::to_string(i), "/message/stream"));
  }
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  waiting.push_back(complete_async("one more"));
  std::this_thread::sleep_for(300ms);  // every request is filed by now
  expect_free_routes();

  int busy = 0, answered = 0;
  for (auto& reply : waiting) {
    auto done = reply.get();
    if (done.status == 429) {
      ++busy;
      EXPECT_NE(done.body.find("Agent busy"), std::string::npos) << done.body;
    } else {
      EXPECT_EQ(done.status, 200) << done.body;
      EXPECT_NE(done.body.find("Reply "), std::string::npos) << done.body;
      ++answered;
    }
  }
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(answered, static_cast<int>(kernel::kTurnQueueLimit));
}

// Workflow runs whose steps wait for a busy agent hold no worker either: with more of them
// waiting than the server has workers, the other routes answer, and each run completes.
TEST_F(AgentTurnsTest, WorkflowRunsWaitingForTheirAgentFreezeNothing) {
  auto made = operator_http(
      {.method = "POST",
       .target = "/api/workflows",
       .headers = {"Content-Type: application/json"},
       .body =
           nlohmann::json{
               {"name", "brief"},
               {"steps",
                {{{"name", "write"}, {"agent_name", "scribe"}, {"prompt", "Brief: {{input}}"}}}}}
               .dump()});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string run_path = "/api/workflows/" +
                               nlohmann::json::parse(made.body)["workflow_id"].get<std::string>() +
                               "/run";
  const int runs = 9;  // one more than the server's workers
  enqueue_slow(runs, 1200ms);
  std::vector<std::future<testing::HttpReply>> waiting;
  for (int i = 0; i < runs; ++i) {
    waiting.push_back(std::async(std::launch::async, [this, run_path, i] {
      return operator_http({.method = "POST",
                            .target = run_path,
                            .headers = {"Content-Type: application/json"},
                            .body = nlohmann::json{{"input", std::to_string(i)}}.dump(),
                            .timeout_ms = 30000,
                            .source_ip = "127.0.0." + std::to_string(10 + i)});
    }));
  }
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  std::this_thread::sleep_for(300ms);
  expect_free_routes();
  for (auto& reply : waiting) {
    auto done = reply.get();
    EXPECT_EQ(done.status, 200) << done.body;
  }
}

// A stop refuses streamed turns that wait as it refuses the others.
TEST_F(AgentTurnsTest, AStopRefusesWaitingStreamedTurns) {
  enqueue_slow(3, 1500ms);
  auto running = send_async(agent_, "first", "/message/stream");
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  auto second = send_async(agent_, "second", "/message/stream");
  std::this_thread::sleep_for(300ms);
  server_->stop([this] { kernel_->stop_turns(5s, 5s); });

  auto first_reply = running.get();
  EXPECT_EQ(first_reply.status, 200) << first_reply.body;
  EXPECT_NE(first_reply.body.find("Reply 0."), std::string::npos) << first_reply.body;
  auto refused = second.get();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("Daemon shutting down"), std::string::npos) << refused.body;
  EXPECT_EQ(provider_.requests().size(), 1u);
}

// A stop while one turn runs and two wait: the waiting ones are refused with 503 and never
// reach the model, the running one ends and its reply reaches its client.
TEST_F(AgentTurnsTest, AStopRefusesWaitingTurnsAndWritesTheRunningTurnsReply) {
  enqueue_slow(3, 1500ms);
  auto running = send_async(agent_, "first");
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  auto second = send_async(agent_, "second");
  auto third = send_async(agent_, "third");
  std::this_thread::sleep_for(300ms);  // both wait on the agent's lane by now
  server_->stop([this] { kernel_->stop_turns(5s, 5s); });

  auto first_reply = running.get();
  EXPECT_EQ(first_reply.status, 200) << first_reply.body;
  EXPECT_EQ(nlohmann::json::parse(first_reply.body)["response"], "Reply 0.");
  for (auto* waiting : {&second, &third}) {
    auto refused = waiting->get();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "Daemon shutting down");
  }
  EXPECT_EQ(provider_.requests().size(), 1u);
}

}  // namespace
}  // namespace velmiros::api
