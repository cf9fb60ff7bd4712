// The generic webhook and WhatsApp on the daemon's path, the comms routes, the WhatsApp QR
// login routes and the push notification route, against fake outside services on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/api/channels/whatsapp_qr_routes.hpp"
#include "velmiros/api/routes/comms/comms_events.hpp"
#include "velmiros/api/routes/comms/comms_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/webhook/webhook_adapter.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/pairing/pairing_manager.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Passed to `call` with JSON bodies. The send test shows that a text/plain body is answered with
// 415.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Shared ground for the route tests. A test sets its environment variables and scripted model
// replies, calls `boot`, then drives the daemon through `call`, `get` or `kernel_`, and reads what
// the fake servers recorded. The environment belongs to the whole process, so it is cleared on
// both sides of each test.
class CommsRoutesTest : public testing::BootedApiTest {
 protected:
  // A variable that a test of this fixture sets has to be listed here, or its value leaks into the
  // next test. A leftover WHATSAPP_WEB_GATEWAY_URL, for example, would break the first half of the
  // QR test, which expects no gateway.
  static constexpr const char* kVariables[] = {"VELMIROS_TEST_WEBHOOK", "WHATSAPP_ACCESS_TOKEN",
                                               "WHATSAPP_WEB_GATEWAY_URL", "GOTIFY_APP_TOKEN",
                                               "GOTIFY_SERVER_URL"};
  void SetUp() override {
    // Drops values that were present before the test, so that a test starts with these variables
    // unset.
    for (const char* name : kVariables) base::process_env().remove(name);
  }
  void TearDown() override {
    // The channels stop first, while the state and environment they were started with are still in
    // place. The null checks cover a test that ended before either was set. Fake servers declared
    // in a test body are already gone by now, since its locals are destroyed before TearDown.
    if (state_ && state_->channels) state_->channels->stop();
    for (const char* name : kVariables) base::process_env().remove(name);
    testing::BootedApiTest::TearDown();
  }
};

// Waits until `ready` holds, at most 30 seconds.
template <class F>
bool eventually(F ready) {
  // The steady clock keeps the limit right even if the wall clock is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is checked before the deadline, so it runs at least once. The deadline is only
  // looked at between calls, so a condition that blocks can stretch the wait beyond 30 seconds.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Follows one message round: a signed POST to the webhook port, a turn of the default agent
// answered by the scripted model, and a signed POST of the reply to the callback URL. WhatsApp is
// then checked in the sending direction through its gateway.
TEST_F(CommsRoutesTest, WebhookAndWhatsAppStartWithTheDaemonAndCarryReplies) {
  // Queued before any message is sent, because the agent's turn takes its answer from this script.
  provider_.enqueue(test_support::ScriptedReply::of_text("pong"));
  // Plays the outside program behind the callback URL. Its recorded requests are the replies
  // checked below.
  FakeHttpServer program(
      [](const FakeHttpServer::Request&, auto& connection) { connection.respond(200, "", ""); });
  FakeHttpServer gateway(
      [](const FakeHttpServer::Request&, auto& connection) { connection.respond(200, "", "{}"); });
  // Picked before boot because both the configuration and the test's own POST need the number.
  const std::uint16_t port = test_support::free_port();
  // Set before boot: the configuration carries only the name of the variable, so the secret has to
  // be found in the environment.
  base::process_env().set("VELMIROS_TEST_WEBHOOK", "hook-secret");
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", gateway.url(""));
  boot([&](types::KernelConfig& config) {
    types::WebhookConfig hook;
    hook.secret_env = "VELMIROS_TEST_WEBHOOK";
    hook.listen_port = port;
    hook.callback_url = program.url("/replies");
    hook.default_agent = "scribe";
    config.channels.webhook = hook;
    config.channels.whatsapp = types::WhatsAppConfig{};
  });
  // Waits for both channels instead of relying on them to run as soon as `boot` returns.
  ASSERT_TRUE(eventually([&] { return state_->channels->running().size() == 2; }));
  auto running = state_->channels->running();
  // Sorted so that the comparison does not depend on the order in which the channels started.
  std::ranges::sort(running);
  EXPECT_EQ(running, (std::vector<std::string>{"webhook", "whatsapp"}));

  // Serialized once and kept as a string, because the signature covers the exact bytes. The body
  // sent and the body signed have to be the same text.
  const std::string body =
      json{{"message", "ping"}, {"sender_id", "ext-1"}, {"timestamp", base::now_unix_seconds()}}
          .dump();
  base::HttpResponse answer;
  // Repeats only while no HTTP answer arrives at all, as when the listener does not accept
  // connections yet. Any status code ends the loop, so an error status shows up in the check
  // afterwards and is not retried.
  ASSERT_TRUE(eventually([&] {
    // Built anew in each round, since the send moves it away.
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/webhook";
    request.body = body;
    request.headers = {
        {"X-Webhook-Signature", channels::compute_webhook_signature("hook-secret", body)}};
    auto sent = base::http_request(std::move(request));
    if (!sent) return false;
    answer = *sent;
    return true;
  }));
  EXPECT_EQ(answer.status, 200);
  // The reply is a separate request to the callback, so the 200 above does not mean it has arrived
  // yet.
  ASSERT_TRUE(eventually([&] { return !program.requests().empty(); }));
  auto reply = program.requests().front();
  auto reply_body = json::parse(reply.body);
  EXPECT_EQ(reply_body["message"], "pong");
  EXPECT_EQ(reply_body["recipient_id"], "ext-1");
  // Computed over the body as received. Dumping the parsed JSON again could change the bytes and
  // with them the signature.
  EXPECT_EQ(reply.header("X-Webhook-Signature"),
            channels::compute_webhook_signature("hook-secret", reply.body));
  // The secret never reached the model.
  for (const auto& request : provider_.requests()) {
    EXPECT_EQ(request.body.find("hook-secret"), std::string::npos);
  }

  // A cron delivery or the channel tool reaches WhatsApp through the gateway.
  auto sent = kernel_->agents()
                  .handle_for(*base::parse_uuid(agent_))
                  ->channel_send("whatsapp", "+4911", "scheduled", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().text();
  // One request in total, so neither the start of the channel nor the webhook exchange above
  // called the gateway.
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(json::parse(gateway.requests()[0].body),
            (json{{"to", "+4911"}, {"text", "scheduled"}}));
}

TEST_F(CommsRoutesTest, SendDeliversBetweenAgentsAndRefusesInTheRouteOrder) {
  boot();
  const std::string other = spawn("other");
  // Answers the receiving agent's turn. Its text comes back as `response` to the sender.
  provider_.enqueue(test_support::ScriptedReply::of_text("received"));
  auto sent = call(
      "POST", "/api/comms/send",
      json{{"from_agent_id", agent_}, {"to_agent_id", other}, {"message", "hi"}}.dump(), kJson);
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto reply = json::parse(sent.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["response"], "received");
  EXPECT_TRUE(reply["input_tokens"].is_number());

  // The same id in upper case and braces, used as the target of the "too large" case. That case
  // expects 413, so this spelling must not be what the route refuses.
  std::string upper_braced = "{" + other + "}";
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper_braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    json body;
    long status;
    std::string error;
  };
  // Well formed as a UUID, so it passes the format check and fails only at the lookup.
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  // The early cases carry a second fault to pin the order of checks. With an unknown sender and
  // the malformed target "y" the answer is 404 for the sender, not 400 for the target, so the
  // sender is looked up before the target is parsed. The message of the last case is 64 * 1024 + 1
  // = 65537 bytes long.
  const Case cases[] = {
      {"bad from",
       {{"from_agent_id", "x"}, {"to_agent_id", "y"}, {"message", "m"}},
       400,
       "Invalid from_agent_id"},
      {"unknown from",
       {{"from_agent_id", unknown}, {"to_agent_id", "y"}, {"message", "m"}},
       404,
       "Source agent not found"},
      {"bad to",
       {{"from_agent_id", agent_}, {"to_agent_id", "y"}, {"message", "m"}},
       400,
       "Invalid to_agent_id"},
      {"unknown to",
       {{"from_agent_id", agent_}, {"to_agent_id", unknown}, {"message", "m"}},
       404,
       "Target agent not found"},
      {"too large",
       {{"from_agent_id", agent_},
        {"to_agent_id", upper_braced},
        {"message", std::string(65537, 'a')}},
       413,
       "Message too large"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/api/comms/send", c.body.dump(), kJson);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    auto parsed = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(parsed["error"], c.error) << c.name;
  }
  auto missing = call(
      "POST", "/api/comms/send",
      json{{"from_agent_id", agent_}, {"to_agent_id", unknown}, {"message", "m"}}.dump(), kJson);
  EXPECT_EQ(json::parse(missing.body)["detail"],
            "No agent registered for to_agent_id " + unknown + ".");
  // The body `{}` also lacks the required fields, so 415 instead of 422 shows that the content
  // type is judged first.
  EXPECT_EQ(call("POST", "/api/comms/send", "{}", {"Content-Type: text/plain"}).status, 415);
  EXPECT_EQ(call("POST", "/api/comms/send", R"({"from_agent_id":"a"})", kJson).status, 422);

  auto topology = json::parse(get("/api/comms/topology").body);
  std::set<std::string> names;
  // Collected into a set so that the order of the nodes does not matter.
  for (const auto& node : topology["nodes"]) names.insert(node["name"].get<std::string>());
  EXPECT_TRUE(names.contains("scribe") && names.contains("other"));
  // The message is drawn between the two agents and listed from its sender to its receiver;
  // the receiver's turn is not shown as a message to the user.
  bool linked = false;
  // One matching edge is enough, but its direction counts: it has to run from the sender to the
  // receiver.
  for (const auto& edge : topology["edges"]) {
    linked = linked || (edge["kind"] == "peer" && edge["from"] == agent_ && edge["to"] == other);
  }
  EXPECT_TRUE(linked) << topology.dump();
  // A limit that is not a number must still give a list, not an error. The raw text is kept
  // because parsing into `json` sorts the members by key, which would hide the order checked at
  // the end.
  const std::string feed_text = get("/api/comms/events?limit=abc").body;
  auto feed = json::parse(feed_text);
  ASSERT_TRUE(feed.is_array());
  bool listed = false;
  for (const auto& event : feed) {
    EXPECT_EQ(event.size(), 8u);
    EXPECT_TRUE(event["timestamp"].is_string());
    EXPECT_NE(event["target_name"], "user") << event.dump();
    listed = listed || (event["kind"] == "agent_message" && event["source_id"] == agent_ &&
                        event["target_id"] == other);
  }
  EXPECT_TRUE(listed) << feed.dump();
  // The members come in their declared order, not sorted.
  EXPECT_TRUE(feed_text.starts_with(R"([{"id":)")) << feed_text;
  EXPECT_LT(feed_text.find("\"timestamp\""), feed_text.find("\"kind\""));
  EXPECT_LT(feed_text.find("\"target_name\""), feed_text.find("\"detail\""));
}

// Covers the route's answers first, then calls the payload stamping directly, since the route's
// answer is not checked for the stored payload.
TEST_F(CommsRoutesTest, TasksAreStampedAndStored) {
  boot();
  // An empty description and a negative priority are both accepted.
  auto posted = call("POST", "/api/comms/task",
                     json{{"title", "t"},
                          {"description", ""},
                          {"priority", -2},
                          {"payload", {{"orchestration", {{"trace_id", "old"}, {"k", 1}}}}},
                          {"orchestration_trace_id", "tr-1"}}
                         .dump(),
                     kJson);
  ASSERT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(json::parse(posted.body)["ok"], true);
  // An empty title gives 400, while a missing description or a fractional priority gives 422. A
  // title of one space counts as non-empty and is stored, so titles are not trimmed before the
  // check.
  EXPECT_EQ(call("POST", "/api/comms/task", R"({"title":"","description":"d"})", kJson).status,
            400);
  EXPECT_EQ(call("POST", "/api/comms/task", R"({"title":"t"})", kJson).status, 422);
  EXPECT_EQ(
      call("POST", "/api/comms/task", R"({"title":"t","description":"","priority":1.5})", kJson)
          .status,
      422);
  EXPECT_EQ(call("POST", "/api/comms/task", R"({"title":" ","description":"d"})", kJson).status,
            201);

  struct Stamp {
    std::optional<json> payload;
    std::optional<std::string> trace;
    std::optional<json> expected;
  };
  // Without a trace the payload is kept, except that an empty object becomes no payload. With a
  // trace, a missing or non-object payload is replaced, so the array [1] is lost. An existing
  // `orchestration` object keeps its other members and has its `trace_id` overwritten: "a" with
  // x=1 becomes "b" with x=1. An `orchestration` that is not an object stays untouched.
  const Stamp stamps[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "t", json{{"orchestration", {{"trace_id", "t"}}}}},
      {json::array({1}), "t", json{{"orchestration", {{"trace_id", "t"}}}}},
      {json::array({1}), std::nullopt, json::array({1})},
      {json{{"orchestration", "s"}}, "t", json{{"orchestration", "s"}}},
      {json{{"orchestration", {{"trace_id", "a"}, {"x", 1}}}}, "b",
       json{{"orchestration", {{"trace_id", "b"}, {"x", 1}}}}},
      {json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& s : stamps) {
    EXPECT_EQ(stamp_task_payload(s.payload, s.trace), s.expected);
  }
}

TEST_F(CommsRoutesTest, QrRoutesAskTheGatewayOverPlainTcp) {
  boot();
  // No gateway URL is set at this point, so both routes have to answer with their fallback
  // messages.
  auto start = json::parse(call("POST", "/api/channels/whatsapp/qr/start").body);
  EXPECT_EQ(start["available"], false);
  EXPECT_EQ(start["message"],
            "WhatsApp Web gateway not running. Start the gateway or use Business API mode.");
  EXPECT_EQ(json::parse(get("/api/channels/whatsapp/qr/status").body)["message"],
            "Gateway not available");

  // Guards `targets`, which the server's handler fills and the test reads.
  std::mutex mutex;
  std::vector<std::string> targets;
  FakeHttpServer gateway([&](const FakeHttpServer::Request& request, auto& connection) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(request.target);
    }
    // The start answer comes with status 500 on purpose: the route has to use the JSON body
    // whatever the status is.
    if (request.target == "/login/start") {
      connection.respond(500, "",
                         R"({"qr_data_url":"data:image/png;base64,AA","session_id":"s1"})");
    } else {
      connection.respond(200, "", R"({"connected":true})");
    }
  });
  // Set after boot, so the routes must read the variable at the time of a request. The three
  // trailing slashes must be dropped, or the path would not equal "/login/start".
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", gateway.url("///"));
  start = json::parse(call("POST", "/api/channels/whatsapp/qr/start").body);
  EXPECT_EQ(start["available"], true);
  EXPECT_EQ(start["qr_data_url"], "data:image/png;base64,AA");
  EXPECT_EQ(start["session_id"], "s1");
  EXPECT_EQ(start["message"], "Scan this QR code with WhatsApp \u2192 Linked Devices");
  // The gateway's start answer has no `connected` member, so this is the default.
  EXPECT_EQ(start["connected"], false);
  // The session id holds an encoded space and line feed. Both have to be encoded in the request to
  // the gateway too, since a raw line feed would break its request line. The gateway sends only
  // `connected`, so `message` and `expired` are defaults.
  auto status = json::parse(get("/api/channels/whatsapp/qr/status?session_id=a%20b%0A").body);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["message"], "Waiting for scan...");
  EXPECT_EQ(status["expired"], false);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[1], "/login/status?session_id=a%20b%0A");
  }

  // An answer without the blank line, and no gateway at all.
  FakeHttpServer broken([](const FakeHttpServer::Request&, auto& connection) {
    connection.send("HTTP/1.1 200 OK\r\n");
  });
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", broken.url(""));
  EXPECT_EQ(json::parse(call("POST", "/api/channels/whatsapp/qr/start").body)["message"],
            "Could not reach WhatsApp Web gateway: No HTTP body in response");
  // A port just reported free has no listener, so the connection fails. The status route then
  // gives a fixed text, while the start route above adds the reason.
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL",
                          "http://127.0.0.1:" + std::to_string(test_support::free_port()));
  EXPECT_EQ(json::parse(get("/api/channels/whatsapp/qr/status").body)["message"],
            "Gateway unreachable");
}

TEST_F(CommsRoutesTest, PushNotificationsReportDeliveryFailures) {
  // Atomic because the server's handler reads it while the test changes it to 500 later on.
  std::atomic<int> status{200};
  FakeHttpServer ntfy([&](const FakeHttpServer::Request&, auto& connection) {
    connection.respond(status, "", "");
  });
  boot([&](types::KernelConfig& config) {
    config.pairing.enabled = true;
    config.pairing.push_provider = "ntfy";
    // The extra slashes must be trimmed: the request is expected at "/alerts".
    config.pairing.ntfy_url = ntfy.url("//");
    config.pairing.ntfy_topic = "alerts";
  });
  // A message of one space is accepted and sent unchanged. The title 7 is not a string, so the
  // default title takes its place.
  auto sent = call("POST", "/api/pairing/notify", R"({"message":" ","title":7})", kJson);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // `notified` is 0 although the ntfy push arrived, so it does not count that push.
  EXPECT_EQ(json::parse(sent.body), (json{{"notified", 0}, {"ok", true}}));
  ASSERT_EQ(ntfy.requests().size(), 1u);
  EXPECT_EQ(ntfy.requests()[0].target, "/alerts");
  EXPECT_EQ(ntfy.requests()[0].header("Title"), "VelmirOS");
  EXPECT_EQ(ntfy.requests()[0].body, " ");
  // The raw message goes unlabelled.
  EXPECT_EQ(ntfy.requests()[0].head.find("Content-Type"), std::string::npos)
      << ntfy.requests()[0].head;

  // An empty, non-string or missing message and a body that is no object all get the same 400. The
  // request count at the end shows that none of them reached ntfy.
  for (const char* body : {R"({"message":""})", R"({"message":3})", "{}", "[]"}) {
    auto refused = call("POST", "/api/pairing/notify", body, kJson);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(json::parse(refused.body)["detail"],
              "Field `message` is required and must be non-empty.");
  }
  // From here on the fake server refuses, and the route must report that as 502 with the upstream
  // status in the detail.
  status = 500;
  auto failed = call("POST", "/api/pairing/notify", R"({"message":"m"})", kJson);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json::parse(failed.body)["detail"], "ntfy returned HTTP 500 Internal Server Error");
  // Once the JSON is parsed, the title holds a real line break, which would start a second header
  // line in the push request. The route answers 502 and sends nothing: the count stays at 2, from
  // the " " and "m" messages.
  auto injected =
      call("POST", "/api/pairing/notify", R"({"message":"m","title":"a\r\nX: y"})", kJson);
  EXPECT_EQ(injected.status, 502);
  EXPECT_EQ(ntfy.requests().size(), 2u);
}

// Uses no fixture, so it clears the two variables itself before and after.
TEST(PairingPush, ProvidersAndTheirMissingSettings) {
  base::process_env().remove("GOTIFY_APP_TOKEN");
  base::process_env().remove("GOTIFY_SERVER_URL");
  // Builds a new manager for each call, so changes to the environment between calls take effect.
  // The result lists failures by provider, and an empty list means that nothing failed.
  auto outcome = [](types::PairingConfig config) {
    kernel::PairingManager manager(std::move(config));
    return manager.notify_devices("t", "m");
  };
  types::PairingConfig none;
  EXPECT_TRUE(outcome(none).empty());
  types::PairingConfig ntfy;
  ntfy.push_provider = "ntfy";
  EXPECT_EQ(outcome(ntfy).at(0).second.error().text(), "ntfy_topic not configured");
  types::PairingConfig capital;
  capital.push_provider = "Ntfy";
  // Only the capital letter differs from the known name. The check asks for an error without
  // fixing its text.
  EXPECT_FALSE(outcome(capital).at(0).second);
  types::PairingConfig gotify;
  gotify.push_provider = "gotify";
  // Both variables are missing here and the token is the one reported, so it is checked before the
  // server URL.
  EXPECT_EQ(outcome(gotify).at(0).second.error().text(), "GOTIFY_APP_TOKEN not set");
  base::process_env().set("GOTIFY_APP_TOKEN", "g");
  EXPECT_EQ(outcome(gotify).at(0).second.error().text(), "GOTIFY_SERVER_URL not set");
  FakeHttpServer server(
      [](const FakeHttpServer::Request&, auto& connection) { connection.respond(200, "", "{}"); });
  base::process_env().set("GOTIFY_SERVER_URL", server.url("/"));
  // A successful push leaves the list just as empty as no provider does, so the recorded request
  // is what proves the delivery.
  EXPECT_TRUE(outcome(gotify).empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/message");
  EXPECT_EQ(server.requests()[0].header("X-Gotify-Key"), "g");
  EXPECT_EQ(json::parse(server.requests()[0].body),
            (json{{"message", "m"}, {"priority", 5}, {"title", "t"}}));
  base::process_env().remove("GOTIFY_APP_TOKEN");
  base::process_env().remove("GOTIFY_SERVER_URL");
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

// Drives the chat commands for schedules directly on the adapter, through the whole life of one
// job. The short id cut from the first answer is the key for the later commands.
TEST_F(CommsRoutesTest, ChatSchedulesAreAddedListedRunAndRemoved) {
  boot();
  KernelBridgeAdapter handle(kernel_);
  EXPECT_EQ(handle.list_schedules(), "No scheduled jobs.");
  // Two arguments short: an agent, five cron fields and at least one word of message are needed.
  EXPECT_EQ(handle.manage_schedule("add", {"scribe", "0", "9", "*", "*"}),
            "Usage: /schedule add <agent> <min> <hour> <dom> <month> <dow> <message>");
  EXPECT_EQ(handle.manage_schedule("add", {"nobody", "0", "9", "*", "*", "1", "hi"}),
            "Agent 'nobody' not found.");
  // Everything after the fifth cron field is joined with spaces, so "good" and "morning" become
  // one message.
  auto added =
      handle.manage_schedule("add", {"scribe", "0", "9", "*", "*", "1", "good", "morning"});
  ASSERT_TRUE(added.starts_with("Job [")) << added;
  EXPECT_TRUE(added.ends_with("] created: '0 9 * * 1' -> scribe: \"good morning\"")) << added;
  // "Job [" is 5 characters long, so the 8 characters from index 5 are the short id.
  const std::string short_id = added.substr(5, 8);
  auto listed = handle.list_schedules();
  EXPECT_EQ(listed, "Cron jobs (1):\n  [" + short_id +
                        "] chat-scribe \u2014 0 9 * * 1 (scribe) last:never [on]\n");
  // The agent exists, so the refusal comes from the minute field "x".
  EXPECT_TRUE(handle.manage_schedule("add", {"scribe", "x", "9", "*", "*", "1", "hi"})
                  .starts_with("Failed to create job: "));

  // Running a job by hand takes a real agent turn, whose text is put into the answer.
  provider_.enqueue(test_support::ScriptedReply::of_text("done it"));
  auto ran = handle.manage_schedule("run", {short_id});
  EXPECT_EQ(ran, "Job [" + short_id + "] ran:\ndone it");
  EXPECT_EQ(handle.manage_schedule("run", {"zzz"}), "No job found matching 'zzz'.");
  EXPECT_EQ(handle.manage_schedule("del", {short_id}),
            "Job [" + short_id + "] 'chat-scribe' removed.");
  // Empty after one removal, so the failed add above left no job behind.
  EXPECT_EQ(handle.list_schedules(), "No scheduled jobs.");
  EXPECT_EQ(handle.manage_schedule("move", {}), "Unknown schedule action. Use: add, del, run");
}

// A failed save must not change what the chat user reads. The change stays in memory and the
// failure appears only as a warning in the log.
TEST_F(CommsRoutesTest, ChatScheduleChangesAnswerAsBeforeWhenTheJobFileCannotBeWritten) {
  boot();
  KernelBridgeAdapter handle(kernel_);
  // A folder where the job file's temporary file goes makes every save fail.
  std::filesystem::path temp = kernel_->cron().jobs().persist_path();
  // `+=` appends to the file name itself, whereas `/=` would add a path component.
  temp += ".tmp";
  std::filesystem::create_directories(temp);
  base::LogCapture capture;
  // Returns the log target of each matching warning, so one call checks both how many there were
  // and where they came from. It reads the capture anew each time, so the count grows over the
  // test.
  const auto save_warnings = [&] {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.level == base::LogLevel::warn &&
          record.message == "Could not save the cron jobs") {
        out.push_back(record.target);
      }
    }
    return out;
  };
  auto added = handle.manage_schedule("add", {"scribe", "0", "9", "*", "*", "1", "hi"});
  ASSERT_TRUE(added.ends_with("] created: '0 9 * * 1' -> scribe: \"hi\"")) << added;
  const std::string short_id = added.substr(5, 8);
  EXPECT_EQ(kernel_->cron().jobs().job_count(), 1u);  // kept in memory
  EXPECT_EQ(save_warnings(), std::vector<std::string>{"velmiros_api::channel_bridge"});
  EXPECT_EQ(handle.manage_schedule("del", {short_id}),
            "Job [" + short_id + "] 'chat-scribe' removed.");
  EXPECT_EQ(kernel_->cron().jobs().job_count(), 0u);
  // The removal tries to save as well and fails the same way, which makes the second warning.
  EXPECT_EQ(save_warnings().size(), 2u);
  // Neither failed save may leave a job file behind.
  EXPECT_FALSE(std::filesystem::exists(kernel_->cron().jobs().persist_path()));
  std::filesystem::remove(temp);
}

// Feeds audit entries to the conversion directly, with one known agent, and checks the text and
// the source name of the resulting feed entry.
TEST(CommsFeed, AuditEntriesBecomeEntriesWithTheirDetails) {
  kernel::AgentSummary named;
  named.id = *base::parse_uuid("00000000-0000-4000-8000-0000000000aa");
  named.name = "scribe";
  const std::vector<kernel::AgentSummary> agents{named};
  struct Case {
    types::AuditAction action;
    std::string agent;
    std::string detail;
    std::string outcome;
    // Empty means that the action must give no feed entry at all.
    std::optional<std::string> expected_detail;
    std::string source_name;
  };
  // Matches no known agent, so the source name falls back to the first 12 of its 26 characters,
  // "abcdefghijkl".
  const std::string long_id = "abcdefghijklmnopqrstuvwxyz";
  // Token counts are rewritten, with "?" for a missing one, and other details are kept as they
  // are. For messages, an outcome other than "ok" is appended: "tokens_in=5" with "failed" becomes
  // "5 in / ? out — failed". A known id shows the agent's name, and an empty one shows "system".
  const Case cases[] = {
      {types::AuditAction::AgentMessage, base::to_string(named.id), "tokens_in=12, tokens_out=34",
       "ok", "12 in / 34 out tokens", "scribe"},
      {types::AuditAction::AgentMessage, "", "tokens_in=5", "failed", "5 in / ? out \u2014 failed",
       "system"},
      {types::AuditAction::AgentMessage, "system", "plain", "ok", "plain", "system"},
      {types::AuditAction::AgentMessage, long_id, "d", "bad", "d \u2014 bad", "abcdefghijkl"},
      {types::AuditAction::AgentSpawn, "x", "name=coder", "ok", "Agent spawned: name=coder", "x"},
      {types::AuditAction::AgentKill, "x", "gone", "ok", "Agent killed: gone", "x"},
      {types::AuditAction::ToolInvoke, "x", "t", "ok", std::nullopt, ""},
  };
  // Numbers the entries from 1, so that each expected id differs: "audit-1", "audit-2" and so on.
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    memory::AuditEntry entry;
    entry.seq = seq++;
    entry.timestamp = "2026-01-01T00:00:00+00:00";
    entry.agent_id = c.agent;
    entry.action = c.action;
    entry.detail = c.detail;
    entry.outcome = c.outcome;
    auto converted = comms_event_from_audit_entry(entry, agents);
    // Stops the test on a mismatch, so `expected_detail` is known to hold a value when it is read
    // below.
    ASSERT_EQ(converted.has_value(), c.expected_detail.has_value()) << c.detail;
    if (!converted) continue;
    EXPECT_EQ(converted->detail, *c.expected_detail);
    EXPECT_EQ(converted->source_name, c.source_name) << c.detail;
    EXPECT_EQ(converted->id, "audit-" + std::to_string(entry.seq));
  }
}

}  // namespace
}  // namespace velmiros::api
