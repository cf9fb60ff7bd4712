// Speaking into a running turn, new sessions, the session digest, restarts and delivery
// receipts, over real HTTP against a booted kernel and the fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
const std::string kJson = "Content-Type: application/json";

// The last two arguments mean no callback and no exceptions: a body that is not JSON gives a
// discarded value instead of a throw from the parse.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

class AgentTurnRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  testing::HttpReply post(const std::string& target, const nlohmann::json& body) {
    return call("POST", target, body.dump(), {kJson});
  }
  // Routes take the id as text, the kernel as a value. The parse result is dereferenced unchecked,
  // so `agent_` must hold a valid UUID.
  kernel::AgentId id() const { return *base::parse_uuid_any_form(agent_); }
};

TEST_F(AgentTurnRoutesTest, BtwAndRedirectReachOnlyARunningTurn) {
  const std::string btw = "/api/agents/" + agent_ + "/btw";
  const std::string redirect = "/api/agents/" + agent_ + "/redirect";
  auto idle = post(btw, {{"text", "hello"}});
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(parsed(idle)["detail"],
            "No agent loop is currently active for this agent. Send a normal message first, then "
            "use /btw while it is running.");
  EXPECT_EQ(parsed(post(redirect, {{"text", "x"}}))["error"], "Agent not running");
  // The agent is idle here too, yet the answer is about the text: blank text is refused before the
  // running turn is looked for.
  EXPECT_EQ(parsed(post(btw, {{"text", " \n "}}))["error"], "Empty context");
  EXPECT_EQ(parsed(post(redirect, {{"text", ""}}))["error"], "Empty directive");
  EXPECT_EQ(post("/api/agents/nope/btw", {{"text", "x"}}).status, 400);
  EXPECT_EQ(call("POST", btw, "[]", {kJson}).status, 422);

  // A first answer that is slow to come and calls a tool, so the turn has a next iteration.
  auto first = ScriptedReply::of_tool_calls({ScriptedToolCall{"c1", "file_list", {{"path", "."}}}});
  // The turn sits in its first model call for this long. The poll, the digest and both injections
  // below must fit into these 1.5 seconds, or they meet a turn that has moved on.
  first.delay = 1500ms;
  provider_.enqueue(first);
  provider_.enqueue(ScriptedReply::of_text("done"));
  // The message call returns only when the turn ends, so it needs its own thread. If an assertion
  // leaves the test early, the future's destructor waits for that thread, which keeps the captured
  // references valid.
  auto turn = std::async(std::launch::async, [&] {
    return post("/api/agents/" + agent_ + "/message", {{"message", "look around"}});
  });
  // Waits at most 100 times 20 ms, about 2 seconds. Running out of tries is not reported here; the
  // `loop_active` check that follows shows it.
  for (int i = 0; i < 100 && !kernel_->agents().has_running_turn(id()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto digest = get("/api/agents/" + agent_ + "/session/digest");
  EXPECT_EQ(parsed(digest)["loop_active"], true);
  auto injected = post(btw, {{"text", "  also check the notes  "}});
  EXPECT_EQ(injected.status, 200) << injected.body;
  EXPECT_EQ(parsed(injected)["status"], "injected");
  EXPECT_EQ(parsed(post(redirect, {{"text", "stop and summarise"}}))["status"], "redirected");
  ASSERT_EQ(turn.get().status, 200);

  ASSERT_TRUE(provider_.wait_for_requests(2, 5s));
  // Request 0 left before the injections, so request 1, sent after the tool call, is the first
  // that can carry them.
  const std::string second = provider_.requests()[1].body;
  // The closing quote is the end of the JSON string, so the match also shows that the trailing
  // spaces of the posted text were cut.
  EXPECT_NE(second.find("[btw] also check the notes\""), std::string::npos);
  // The redirect is a system message of the running conversation; it reaches the model.
  EXPECT_NE(second.find("New directive from user: stop and summarise\""), std::string::npos);
  EXPECT_EQ(post(btw, {{"text", "late"}}).status, 409);

  auto after = parsed(get("/api/agents/" + agent_ + "/session/digest"));
  EXPECT_EQ(after["loop_active"], false);
  EXPECT_GE(after["message_count"].get<int>(), 2);
  EXPECT_GE(after["assistant_message_count"].get<int>(), 1);
}

TEST_F(AgentTurnRoutesTest, SessionsAndRestart) {
  auto made = post("/api/agents/" + agent_ + "/sessions", {{"label", ""}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(parsed(made)["label"], "");
  // A new session becomes the agent's current one at once.
  EXPECT_EQ(base::to_string(entry(agent_).session_id), parsed(made)["session_id"]);
  // A label that is not a string counts as no label and gives null, while the empty string above
  // is kept as it is.
  EXPECT_EQ(parsed(post("/api/agents/" + agent_ + "/sessions", {{"label", 3}}))["label"], nullptr);
  auto unknown =
      post("/api/agents/00000000-0000-4000-8000-000000000000/sessions", nlohmann::json::object());
  // An unknown agent gives 500 on this route but 404 on `/start` below.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(parsed(unknown)["detail"], "Agent not found: 00000000-0000-4000-8000-000000000000");
  auto fresh = parsed(get("/api/agents/" + agent_ + "/session/digest?dev_infer_session=1"));
  EXPECT_EQ(fresh["message_count"], 0);
  EXPECT_FALSE(fresh.contains("infer_dev"));

  // A terminated agent really runs again after a restart; /start answers the same way.
  ASSERT_TRUE(kernel_->agents().registry().set_agent_state(id(), types::AgentState::Terminated));
  // The quota goes as well, so that the check after the restart can see it registered again and
  // not merely left over.
  kernel_->agents().unregister_agent_quota(id());
  auto restarted = post("/api/agents/" + agent_ + "/restart", nlohmann::json::object());
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(parsed(restarted)["previous_state"], "Terminated");
  EXPECT_EQ(parsed(restarted)["task_cancelled"], false);
  EXPECT_EQ(parsed(restarted)["agent"], "scribe");
  EXPECT_EQ(entry(agent_).state, types::AgentState::Running);
  EXPECT_TRUE(kernel_->agents().agent_quota(id()));
  auto started = post("/api/agents/" + agent_ + "/start", nlohmann::json::object());
  // Starting an agent that already runs is no error; the reply just names the state it was in.
  EXPECT_EQ(parsed(started)["previous_state"], "Running");
  auto missing =
      post("/api/agents/00000000-0000-4000-8000-00000000000B/start", nlohmann::json::object());
  EXPECT_EQ(missing.status, 404);
  // The path in the error names the restart route although the request went to `/start`.
  EXPECT_EQ(parsed(missing)["path"], "/api/agents/:id/restart");
}

TEST_F(AgentTurnRoutesTest, DeliveriesByIdOrNameNewestFirst) {
  auto& receipts = kernel_->delivery_receipts();
  // One receipt more than the largest page of 500, so that the cap shows. The last recipient is
  // number 500, and its \x01 is gone when it is read back.
  for (int i = 0; i < 501; ++i) {
    receipts.record_delivery(id(), "telegram", "user\x01" + std::to_string(i), std::nullopt);
  }
  // An error text is cut to 256 characters before its control characters go, and an empty
  // one stays empty.
  const std::string error = std::string(255, 'e') + "\x01" + "gone";
  // The text is 255 letters, \x01 and "gone". Cut to 256 it ends with \x01, whose removal leaves
  // 255 letters; the other order would leave a "g" at the end.
  receipts.record_delivery(id(), "telegram", "cut", std::string_view(error));
  receipts.record_delivery(id(), "telegram", "last", std::string_view(""));
  // %2B is an encoded plus sign, so the limit arrives as "+3" and counts as 3.
  auto by_name = parsed(get("/api/agents/scribe/deliveries?limit=%2B3"));
  EXPECT_EQ(by_name["agent_id"], agent_);
  ASSERT_EQ(by_name["count"], 3);
  // An empty error text still marks the delivery as failed; only a receipt without an error has
  // null there.
  EXPECT_EQ(by_name["receipts"][0]["status"], "failed");
  EXPECT_EQ(by_name["receipts"][0]["error"], "");
  EXPECT_EQ(by_name["receipts"][1]["error"], std::string(255, 'e'));
  EXPECT_EQ(by_name["receipts"][2]["recipient"], "user500");
  EXPECT_EQ(by_name["receipts"][2]["error"], nullptr);
  // Text that is not a whole number of zero or more falls back to 50. Zero is a valid limit and
  // gives no receipts, and 100000 is lowered to 500.
  for (auto [limit, count] :
       {std::pair{"", 50}, {"abc", 50}, {"-1", 50}, {"0", 0}, {"100000", 500}, {"1.5", 50}}) {
    auto reply = parsed(get("/api/agents/" + agent_ + "/deliveries?limit=" + limit));
    EXPECT_EQ(reply["count"], count) << limit;
  }
  // A well-formed id that belongs to no agent gives an empty list, but an unknown name gives 404.
  // Names match by case, so `Scribe` does not find `scribe`.
  auto stranger = parsed(get("/api/agents/00000000-0000-4000-8000-000000000000/deliveries"));
  EXPECT_EQ(stranger["count"], 0);
  auto nobody = get("/api/agents/Scribe/deliveries");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(parsed(nobody)["detail"], "No agent matches id or name `Scribe`.");
}

}  // namespace
}  // namespace velmiros::api
