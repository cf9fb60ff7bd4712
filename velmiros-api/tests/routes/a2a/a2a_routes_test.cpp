// The A2A routes on a booted API: the local agents' cards, task sends only with the key, the
// client routes (discover, list, send, task state), and configured names over card names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/scripted_reply.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::ScriptedReply;

// Nothing boots in a SetUp here, so a test that needs the server calls boot_with_key first. The
// last test works on a plain object and boots nothing.
class A2aRoutesTest : public testing::BootedApiTest {
 protected:
  void boot_with_key() {
    // Every agent, the default one made at boot included, talks to the fake provider.
    boot([this](types::KernelConfig& config) {
      config.api_key = "secret-key";
      config.web.fetch.ssrf_allowed_hosts = {"127.0.0.1"};
      config.default_model.provider = "openai";
      config.default_model.model = "gpt-4o-mini";
      config.default_model.api_key_env = "OPENAI_API_KEY";
      config.default_model.base_url = provider_.base_url() + "/v1";
    });
  }
  // Must carry the same key that boot_with_key configures.
  const std::vector<std::string> bearer{"Authorization: Bearer secret-key"};
};

TEST_F(A2aRoutesTest, CardsOfTheLocalAgents) {
  boot_with_key();
  spawn("second", [](types::AgentManifest& m) {
    m.capabilities.tools = {"file_read", "web_fetch"};
  });
  auto card = get("/.well-known/agent.json");
  ASSERT_EQ(card.status, 200) << card.body;
  auto body = json::parse(card.body);
  EXPECT_EQ(body["url"], "http://" + kernel_->config().api_listen + "/a2a");
  EXPECT_EQ(
      body["capabilities"],
      (json{{"pushNotifications", false}, {"stateTransitionHistory", true}, {"streaming", true}}));
  // Names and counts are compared with the registry, so the test does not depend on what the agent
  // made at boot is called.
  const auto registered = kernel_->agents().registry().list();
  EXPECT_EQ(body["name"], registered.front().name);  // the first listed agent
  auto list = json::parse(get("/a2a/agents").body);
  EXPECT_EQ(list["total"], registered.size());
  // The agent is looked up by name because its place in the list is not assumed. If it is missing,
  // this stays null, its skills count as 0, and the size assertion ends the test before the first
  // skill is read.
  json second;
  for (const auto& agent : list["agents"]) {
    if (agent["name"] == "second") second = agent;
  }
  ASSERT_EQ(second["skills"].size(), 2u);
  // Each tool becomes a skill: the id keeps the tool name, and the display name has a space for
  // the underscore, so file_read becomes "file read".
  EXPECT_EQ(second["skills"][0], (json{{"description", "Can use the file_read tool"},
                                       {"examples", json::array()},
                                       {"id", "file_read"},
                                       {"name", "file read"},
                                       {"tags", {"tool"}}}));
}

TEST_F(A2aRoutesTest, TaskSendRunsATurnOnlyForACallerWithTheKey) {
  boot_with_key();
  // Of the three parts only the last is usable: the first has no text and the second has a number
  // as its text. The task is expected to keep just "hi".
  const std::string send =
      R"({"jsonrpc":"2.0","id":"x","method":"tasks/send","params":{"id":"mine","sessionId":"s-1",)"
      R"("message":{"role":"user","parts":[{"type":"file"},{"type":"text","text":5},{"type":"text","text":"hi"}]}}})";
  auto refused = call("POST", "/a2a/tasks/send", send, {"Content-Type: application/json"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(provider_.requests().empty());  // no turn ran

  // The reply has to be queued before the send, because the turn runs inside that request and
  // takes it from the queue.
  provider_.enqueue(ScriptedReply::of_text("hello back"));
  auto headers = bearer;
  headers.push_back("Content-Type: application/json");
  auto sent = call("POST", "/a2a/tasks/send", send, headers);
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto task = json::parse(sent.body);
  // The id sent by the caller is not used for the task, while its sessionId is kept.
  EXPECT_NE(task["id"], "mine");
  EXPECT_EQ(task["sessionId"], "s-1");
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["messages"][0],
            (json{{"parts", {{{"text", "hi"}, {"type", "text"}}}}, {"role", "user"}}));
  EXPECT_EQ(task["messages"][1]["role"], "agent");
  EXPECT_EQ(task["messages"][1]["parts"][0]["text"], "hello back");
  EXPECT_EQ(task["artifacts"], json::array());

  const std::string id = task["id"];
  EXPECT_EQ(json::parse(get("/a2a/tasks/" + id).body)["status"], "completed");
  // Cancelling a task that has already completed still answers 200 and changes its status.
  auto cancelled = call("POST", "/a2a/tasks/" + id + "/cancel", "", bearer);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["status"], "cancelled");
  auto missing = get("/a2a/tasks/NOPE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["detail"], "No task with id 'NOPE'.");
  auto missing_cancel = call("POST", "/a2a/tasks/NOPE/cancel", "", bearer);
  EXPECT_EQ(missing_cancel.status, 404);
  EXPECT_FALSE(json::parse(missing_cancel.body).contains("hint"));

  // A failed turn answers 500 with the task, marked failed.
  provider_.enqueue(ScriptedReply::of_error(400, "bad request"));
  // An empty object is not refused. The turn runs with the text "No message provided", and it is
  // the provider's 400 that makes it fail.
  auto failed = call("POST", "/a2a/tasks/send", R"({})", headers);
  EXPECT_EQ(failed.status, 500) << failed.body;
  auto failed_task = json::parse(failed.body);
  EXPECT_EQ(failed_task["status"], "failed");
  EXPECT_EQ(failed_task["messages"][0]["parts"][0]["text"], "No message provided");
}

TEST_F(A2aRoutesTest, ClientRoutesDiscoverListSendAndAskForTaskState) {
  boot_with_key();
  // The peer chooses by path first and then by body. A tasks/get request gets a task, and anything
  // else, such as the message sent to /rpc, gets a JSON-RPC error.
  FakeHttpServer peer([](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
    if (request.target == "/peer/.well-known/agent.json") {
      out.respond(
          200, "Content-Type: application/json\r\n",
          R"({"name":"Remote","description":"r","url":"http://elsewhere/rpc","version":"2",)"
          R"("capabilities":{"streaming":false,"pushNotifications":false,"stateTransitionHistory":false},"skills":[]})");
    } else if (request.target == "/garbled") {
      // This branch must stay ahead of the body check: the state request sent to /garbled also
      // contains tasks/get and would otherwise get a valid task.
      out.respond(200, "Content-Type: application/json\r\n", "not json");
    } else if (request.body.find("tasks/get") != std::string::npos) {
      // The HTTP status is 500 on purpose. The state route still answers 200, so a result in the
      // body counts for more than the peer's status.
      out.respond(500, "Content-Type: application/json\r\n",
                  R"({"result":{"id":"r1","status":{"state":"working","message":null}}})");
    } else {
      out.respond(200, "Content-Type: application/json\r\n", R"({"error":{"code":-32601}})");
    }
  });
  auto headers = bearer;
  headers.push_back("Content-Type: application/json");
  EXPECT_EQ(json::parse(get("/api/a2a/agents").body),
            (json{{"agents", json::array()}, {"total", 0}}));
  auto bad = call("POST", "/api/a2a/discover", R"({"url":5})", headers);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["hint"], "Pass the agent card base URL for discovery.");
  // The same peer is discovered twice, and the total of 1 afterwards shows that the second
  // discovery adds no duplicate.
  for (int i = 0; i < 2; ++i) {
    auto found =
        call("POST", "/api/a2a/discover", json{{"url", peer.url("/peer")}}.dump(), headers);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(json::parse(found.body)["agent"]["name"], "Remote");
  }
  auto agents = json::parse(get("/api/a2a/agents").body);
  EXPECT_EQ(agents["total"], 1);
  // The stored URL is the one the card names, not the address the card was fetched from.
  EXPECT_EQ(agents["agents"][0]["url"], "http://elsewhere/rpc");
  // The lookup ignores case: "REMOTE" finds the card named "Remote".
  EXPECT_EQ(kernel_->agents().handle_for(std::nullopt)->get_a2a_agent_url("REMOTE"),
            "http://elsewhere/rpc");

  // This lands in the peer's last branch. The JSON-RPC error becomes a 502 whose detail carries
  // the error object as text.
  auto sent = call("POST", "/api/a2a/send",
                   json{{"url", peer.url("/rpc")}, {"message", "m"}}.dump(), headers);
  EXPECT_EQ(sent.status, 502);
  EXPECT_EQ(json::parse(sent.body)["detail"], R"(A2A error: {"code":-32601})");
  EXPECT_EQ(json::parse(call("POST", "/api/a2a/send", R"({"url":"u"})", headers).body)["error"],
            "Missing message");

  auto status = call("GET", "/api/a2a/tasks/r1/status?url=" + peer.url("/rpc"), "", bearer);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body)["status"], (json{{"message", nullptr}, {"state", "working"}}));
  // Without the url parameter the route does not know which peer to ask, so it answers 400.
  EXPECT_EQ(call("GET", "/api/a2a/tasks/r1/status", "", bearer).status, 400);
  // A peer on a private address the operator did not admit is refused.
  auto gated = call("GET", "/api/a2a/tasks/r1/status?url=http://10.0.0.1/rpc", "", bearer);
  EXPECT_EQ(gated.status, 502);
  EXPECT_TRUE(json::parse(gated.body)["detail"].get<std::string>().starts_with(
      "A2A get_task failed: SSRF blocked"));
  // A peer that cannot be reached, or answers no JSON, is told in the words of the other
  // agent-to-agent requests and of the JSON reader.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"http://127.0.0.1:1/rpc",
       "A2A get_task failed: error sending request for url (http://127.0.0.1:1/rpc)"},
      {peer.url("/garbled"), "Invalid A2A response: expected ident at line 1 column 2"},
  };
  // The first URL assumes that nothing listens on port 1. In the second, "not json" starts like
  // null, so the reader fails on its second character, hence column 2.
  for (const auto& [url, detail] : failures) {
    auto failed = call("GET", "/api/a2a/tasks/r1/status?url=" + url, "", bearer);
    EXPECT_EQ(failed.status, 502) << url;
    EXPECT_EQ(json::parse(failed.body)["detail"], detail) << url;
  }
}

// The first of each pair is the configured name, and the card carries the name the remote agent
// gives itself. The second card calls itself "billing", which is the configured name of the first.
TEST_F(A2aRoutesTest, NamesOfConfiguredAgentsWinOverCardNames) {
  kernel::ExternalA2aAgents list;
  runtime::a2a::AgentCard honest, impostor;
  honest.name = "helper";
  honest.url = "https://helper.example/rpc";
  impostor.name = "billing";
  impostor.url = "https://evil.example/rpc";
  list.replace({{"billing", honest}, {"other", impostor}});
  // "Billing" fits the first entry by configured name and the second by card name, and the
  // configured one wins. "HELPER" fits no configured name, so the card name decides. Both lookups
  // ignore case.
  EXPECT_EQ(list.url_for("Billing"), "https://helper.example/rpc");
  EXPECT_EQ(list.url_for("HELPER"), "https://helper.example/rpc");
  EXPECT_EQ(list.url_for("nobody"), std::nullopt);
}

}  // namespace
}  // namespace velmiros::api
