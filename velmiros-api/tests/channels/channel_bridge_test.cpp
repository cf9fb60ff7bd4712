// The channel bridge on the daemon's path: the adapters configured in config.toml start with the
// API, a chat message reaches an agent and its reply goes back through the platform, the channel
// routes rewrite the files and reload the bridge, and the pairing routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "booted_api.hpp"
#include "velmiros/api/channel_catalog/channel_catalog.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/api/channels/channel_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// A Bot API that hands out one queued update per poll and records every reply and reaction.
// While `get_me_held`, a getMe waits until it is released: an adapter caught while it starts.
struct FakeBotApi {
  // Guards all the fields below, which the server's handler and the test both touch. A test takes
  // it too when it changes them while an adapter is polling.
  std::mutex mutex;
  // Used in both directions: the handler announces that a getMe has arrived, and the test
  // announces its release.
  std::condition_variable get_me_changed;
  bool get_me_held = false;
  // Set by the first held getMe and never cleared, so a test that starts waiting late still sees
  // it.
  bool get_me_waiting = false;
  // Each entry is a complete getUpdates response body, not a bare update.
  std::deque<std::string> updates;
  std::vector<json> replies;
  std::vector<std::string> reactions;  // the emoji of each, in arrival order
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    // The Bot API puts the method last in the path: "/bot777:TESTTOKEN/getMe" gives "getMe".
    std::string method = request.target.substr(request.target.rfind('/') + 1);
    std::unique_lock lock(mutex);
    if (method == "getMe" && get_me_held) {
      get_me_waiting = true;
      get_me_changed.notify_all();
      // The wait gives up the mutex, so other requests and the test's own checks go on while this
      // getMe is held.
      get_me_changed.wait(lock, [this] { return !get_me_held; });
    }
    // Tested before the method, so under this prefix getMe and every other call is refused. A test
    // picks the refusing platform just by its base address.
    if (request.target.starts_with("/refuse")) {
      connection.respond(401, "", R"({"ok":false,"description":"Unauthorized"})");
    } else if (method == "getMe") {
      connection.respond(200, "", R"({"ok":true,"result":{"username":"VelBot"}})");
    } else if (method == "getUpdates") {
      // With nothing queued the poll gets an empty list at once, with no long-poll delay.
      std::string answer = R"({"ok":true,"result":[]})";
      if (!updates.empty()) {
        answer = updates.front();
        // An update is gone once handed out; the fake ignores the offset a poll sends, so no
        // update comes twice.
        updates.pop_front();
      }
      connection.respond(200, "", answer);
    } else {
      // Only replies and reactions are recorded. Any other method gets the same plain success, so
      // an adapter may make further calls without breaking a test.
      if (method == "sendMessage") replies.push_back(json::parse(request.body));
      if (method == "setMessageReaction") {
        reactions.push_back(json::parse(request.body)["reaction"][0]["emoji"]);
      }
      connection.respond(200, "", R"({"ok":true})");
    }
  }};
  // Returns a copy of all replies so far. That may be more than `count`, or fewer after 20
  // seconds, so callers check the size before they index.
  std::vector<json> wait_replies(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block frees the mutex before the sleep; held through it, the lock would keep
        // the handler from recording the awaited reply.
        std::lock_guard lock(mutex);
        if (replies.size() >= count) return replies;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mutex);
    return replies;
  }
  // False means that no getMe arrived within 20 seconds; callers must not go on as if the adapter
  // were caught.
  bool wait_get_me_held() {
    std::unique_lock lock(mutex);
    return get_me_changed.wait_for(lock, std::chrono::seconds(20),
                                   [this] { return get_me_waiting; });
  }
  void release_get_me() {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the handler cannot check the flag and fall asleep between the
    // change and the notification.
    get_me_held = false;
    get_me_changed.notify_all();
  }
  // Looks through all reactions so far, not just the latest, since a turn may replace one reaction
  // by another before the test looks.
  bool wait_reaction(const std::string& emoji) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (std::ranges::find(reactions, emoji) != reactions.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Runs the bridge against the fake Bot API. Tests that need the whole daemon call `boot`; those
// that only exercise the kernel's side call `boot_kernel` and build the adapter or the bridge
// themselves.
class ChannelBridgeTest : public testing::BootedApiTest {
 protected:
  // Built with the fixture, so its server has an address before any test writes its configuration.
  FakeBotApi bot_;
  // Set before a test boots, because the Telegram section names this variable and the token is
  // looked up when the adapter starts.
  void SetUp() override { base::process_env().set("VELMIROS_TEST_TG_TOKEN", "777:TESTTOKEN"); }
  void TearDown() override {
    // The adapters stop polling first, while the token and the fake server still exist. Both
    // checks are needed: a test may boot no API, and one sets the bridge to null.
    if (state_ && state_->channels) state_->channels->stop();
    base::process_env().remove("VELMIROS_TEST_TG_TOKEN");
    testing::BootedApiTest::TearDown();
  }
  // Only Telegram gets what it needs to start. Slack and Signal are present but left at their
  // defaults, so tests can show that an incomplete section is passed over while the others run.
  void configure_channels(types::KernelConfig& config) {
    types::TelegramConfig telegram;
    telegram.bot_token_env = "VELMIROS_TEST_TG_TOKEN";
    telegram.api_url = bot_.server.url("");
    // One second keeps the wait for a newly queued update short.
    telegram.poll_interval_secs = 1;
    telegram.default_agent = "scribe";
    config.channels.telegram = telegram;
    config.channels.slack = types::SlackConfig{};
    config.channels.signal = types::SignalConfig{};
  }
};

TEST_F(ChannelBridgeTest, StartsTheConfiguredAdaptersAndAnswersAChatMessage) {
  provider_.enqueue(test_support::ScriptedReply::of_text("**hi** there"));
  // Queued before boot, when nothing polls yet, so no lock is needed here.
  bot_.updates.push_back(json{{"ok", true},
                              {"result",
                               {{{"update_id", 1},
                                 {"message",
                                  {{"message_id", 9},
                                   {"from", {{"id", 5}, {"first_name", "Zed"}}},
                                   {"chat", {{"id", 5}, {"type", "private"}}},
                                   {"text", "hello"}}}}}}}
                             .dump());
  boot([&](types::KernelConfig& config) { configure_channels(config); });
  auto replies = bot_.wait_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["chat_id"], 5);
  // The agent's Markdown is turned into the platform's HTML: "**hi** there" becomes "<b>hi</b>
  // there", and `parse_mode` must say so or Telegram would show the tags as text.
  EXPECT_EQ(replies[0]["text"], "<b>hi</b> there");
  EXPECT_EQ(replies[0]["parse_mode"], "HTML");
  // The agent got the text with the sender's name, through the kernel's message path.
  auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  // The bridge puts the sender's first name in front of the text, so the agent can tell who is
  // speaking.
  EXPECT_NE(requests.back().body.find("[From: Zed] hello"), std::string::npos);
  // The turn told the chat it was writing its answer.
  EXPECT_TRUE(bot_.wait_reaction("\u270D\uFE0F"));
  // The Slack and Signal sections were configured as well; neither is listed, as they lack their
  // settings.
  EXPECT_EQ(running_channels(), std::vector<std::string>{"telegram"});
  EXPECT_TRUE(kernel_->channel_adapters().get("telegram").has_value());
  // The receipt follows the reply.
  std::vector<kernel::DeliveryReceipt> receipts;
  // The fake sees the reply before the kernel has stored its receipt, so the test looks again for
  // up to 200 times 10 ms, two seconds.
  for (int i = 0; i < 200 && receipts.empty(); ++i) {
    receipts = kernel_->delivery_receipts().latest(*base::parse_uuid(agent_), 5);
    if (receipts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].status, "sent");

  // A cron delivery or the channel tool sends through the running adapter.
  auto sent = kernel_->agents()
                  .handle_for(*base::parse_uuid(agent_))
                  ->channel_send("telegram", "5", "scheduled", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().text();
  // The second reply is this one; the first was the answer to the chat message.
  EXPECT_EQ(bot_.wait_replies(2).back()["text"], "scheduled");
}

// The channel tools, run by the kernel's dispatcher (here on behalf of no agent, as the served
// MCP endpoint runs them), send through the running adapter; a recipient left blank is the
// channel's default chat.
TEST_F(ChannelBridgeTest, TheChannelToolsSendThroughTheRunningAdapter) {
  boot([&](types::KernelConfig& config) {
    configure_channels(config);
    config.channels.telegram->default_chat_id = "5";
  });
  // The bridge starts its adapters in the background.
  for (int i = 0; i < 500 && !kernel_->channel_adapters().get("telegram"); ++i) {
    // Up to ten seconds in all. Without this wait the first tool call could find no channel
    // registered and fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each case gives the tool's exact answer. The channel name is trimmed and lower-cased, so "
  // Telegram " finds "telegram", and the blank recipient becomes the default chat "5". An empty
  // message is still sent. The path with ".." is refused, and Slack has no default chat to fall
  // back on.
  struct Case {
    std::string tool;
    json input;
    std::string content;
    bool is_error;
  } cases[] = {
      {"channel_send",
       {{"channel", " Telegram "}, {"recipient", "  "}, {"message", "hi"}},
       "Message sent to 5 via telegram",
       false},
      {"channel_stream",
       {{"channel", "telegram"}, {"recipient", "12345"}, {"message", ""}},
       R"({"channel":"telegram","recipient":"12345","sent":true})",
       false},
      {"channel_send",
       {{"channel", "telegram"}, {"recipient", "5"}, {"file_path", "../x"}},
       "Error: Path traversal denied: '..' components are forbidden",
       true},
      {"channel_send",
       {{"channel", "slack"}, {"recipient", " "}, {"message", "x"}},
       "Error: Missing 'recipient' parameter. Set default_chat_id in [channels.slack] config or "
       "pass recipient explicitly.",
       true},
      // The name is lower-cased by the Unicode rules before the look-up.
      {"channel_send",
       {{"channel", "ÉCHO"}, {"recipient", "1"}, {"message", "x"}},
       "Error: Channel 'écho' not found. Available channels: [\"telegram\"]",
       true},
  };
  // Run in order, since the checks after the loop rely on the first two cases being the first two
  // messages.
  for (const auto& c : cases) {
    const auto [content, is_error] = kernel_->run_served_tool(c.tool, c.input);
    EXPECT_EQ(content, c.content) << c.tool << " " << c.input.dump();
    EXPECT_EQ(is_error, c.is_error) << c.tool;
  }
  const auto texts = bot_.wait_replies(2);
  // Exactly two: had one of the three failing cases sent something before reporting its error,
  // there would be more.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["text"], "hi");
  EXPECT_EQ(texts[0]["chat_id"], 5);
  // The recipient was given as text and reaches the platform as a number.
  EXPECT_EQ(texts[1]["chat_id"], 12345);
}

TEST_F(ChannelBridgeTest, AnAgentCreatedWhileTheBridgeRunsTakesItsBoundChats) {
  provider_.enqueue(test_support::ScriptedReply::of_text("courier here"));
  boot([&](types::KernelConfig& config) {
    configure_channels(config);
    types::AgentBinding binding;
    // No agent of this name exists at boot. The binding is kept all the same and has to take
    // effect once the agent is created.
    binding.agent = "courier";
    binding.match_rule.channel = "telegram";
    config.bindings.push_back(binding);
  });
  // Waits up to five seconds, as the adapters start in the background. The agent must be created
  // after the bridge runs, or the test would not show that a later agent is picked up.
  for (int i = 0; i < 500 && state_->channels->running().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state_->channels->running(), std::vector<std::string>{"telegram"});
  auto made = call("POST", "/api/agents", json{{"manifest_toml", "name = \"courier\"\n"}}.dump(),
                   {"Content-Type: application/json"});
  ASSERT_EQ(made.status, 201) << made.body;
  auto courier = *base::parse_uuid(json::parse(made.body)["agent_id"].get<std::string>());
  {
    // The adapter is polling by now, so the queue is changed under the mutex, unlike in the tests
    // that fill it before boot.
    std::lock_guard lock(bot_.mutex);
    bot_.updates.push_back(json{{"ok", true},
                                {"result",
                                 {{{"update_id", 1},
                                   {"message",
                                    {{"message_id", 9},
                                     {"from", {{"id", 5}, {"first_name", "Zed"}}},
                                     {"chat", {{"id", 5}, {"type", "private"}}},
                                     {"text", "hello"}}}}}}}
                               .dump());
  }
  ASSERT_EQ(bot_.wait_replies(1).size(), 1u);
  std::vector<kernel::DeliveryReceipt> receipts;
  for (int i = 0; i < 200 && receipts.empty(); ++i) {
    // Receipts are stored per agent, so asking for the courier's tells which agent answered; the
    // reply text alone would not, since the provider is scripted.
    receipts = kernel_->delivery_receipts().latest(courier, 5);
    if (receipts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(receipts.size(), 1u);  // the binding's agent answered, not the channel default
}

TEST_F(ChannelBridgeTest, StartReportsSkipsAndFailuresAndTokensResolve) {
  // Only the kernel is booted, because the test calls `start_channel_bridge` itself and checks
  // what it returns.
  boot_kernel();
  // A setting may name a variable or be the token itself. A variable that is set gives its value,
  // and "abc:literal" is taken as it stands.
  EXPECT_EQ(read_channel_token(*kernel_, "VELMIROS_TEST_TG_TOKEN", "Telegram"), "777:TESTTOKEN");
  EXPECT_EQ(read_channel_token(*kernel_, "abc:literal", "Telegram"), "abc:literal");
  // This has the form of a variable name, so when it is unset there is no token, and the name is
  // not used as one.
  EXPECT_EQ(read_channel_token(*kernel_, "VELMIROS_TEST_UNSET", "Telegram"), std::nullopt);
  // Capitals alone could pass for a variable name; at 81 characters the text is taken as a literal
  // token.
  EXPECT_EQ(read_channel_token(*kernel_, std::string(81, 'A'), "Telegram"), std::string(81, 'A'));
  // With nobody registered, plain chat is open and everything beyond it is refused.
  KernelBridgeAdapter no_users(kernel_);
  EXPECT_TRUE(no_users.authorize_channel_user("telegram", "9", "chat"));
  EXPECT_FALSE(no_users.authorize_channel_user("telegram", "9", "admin"));

  ChannelBridgeSettings nothing;
  // Without any configured section there is no bridge at all, so callers must be ready for a null
  // one.
  EXPECT_FALSE(start_channel_bridge(kernel_, nothing).bridge);

  ChannelBridgeSettings settings;
  types::TelegramConfig telegram;
  // The variable is unset, so Telegram has no token. With Slack empty as well nothing can start,
  // and again no bridge is made.
  telegram.bot_token_env = "VELMIROS_TEST_UNSET";
  settings.channels.telegram = telegram;
  settings.channels.slack = types::SlackConfig{};
  auto skipped = start_channel_bridge(kernel_, settings);
  EXPECT_FALSE(skipped.bridge);
  EXPECT_TRUE(skipped.started.empty());

  // A platform that refuses the token fails its start and is not registered.
  telegram.bot_token_env = "bad:token";
  // With this base address the fake answers getMe with 401, so the adapter has a token but fails
  // while starting.
  telegram.api_url = bot_.server.url("/refuse");
  settings.channels.telegram = telegram;
  types::SignalConfig signal;
  signal.phone_number = "+1";
  // Nothing is expected to listen on this port, yet Signal counts as started below: its start does
  // not depend on reaching the address.
  signal.api_url = "http://127.0.0.1:1";
  settings.channels.signal = signal;
  auto started = start_channel_bridge(kernel_, settings);
  ASSERT_TRUE(started.bridge);
  EXPECT_EQ(started.started, std::vector<std::string>{"signal"});
  // A failure is reported by channel name next to the successes and does not keep the other
  // adapters from running.
  ASSERT_EQ(started.failed.size(), 1u);
  EXPECT_EQ(started.failed[0].first, "telegram");
  EXPECT_FALSE(kernel_->channel_adapters().get("telegram").has_value());
  // This bridge belongs to the test alone. TearDown stops only the one held in the API's state, so
  // it has to be stopped here.
  started.bridge->stop();
}

TEST_F(ChannelBridgeTest, SkillAndHandListingsDescribeEachEntry) {
  boot_kernel();
  // The skill is written to disk as a user would install it and becomes visible only through the
  // reload further down.
  const auto skill_dir = kernel_->skills().folder() / "tally";
  std::filesystem::create_directories(skill_dir);
  std::ofstream(skill_dir / "main.py") << "print(1)\n";
  std::ofstream(skill_dir / "skill.toml")
      << "[skill]\nname = \"tally\"\ndescription = \"Counts things\"\n"
         "[runtime]\ntype = \"python\"\nentry = \"main.py\"\n"
         "[[tools.provided]]\nname = \"tally_count\"\ndescription = \"count\"\ninput_schema = {}\n"
         "[[tools.provided]]\nname = \"tally_reset\"\ndescription = \"reset\"\ninput_schema = {}\n";
  ASSERT_TRUE(kernel_->skills().reload());
  KernelBridgeAdapter adapter(kernel_);
  const std::string skills = adapter.list_skills();
  // The expected number comes from the kernel, as other skills than "tally" may be installed; a
  // fixed 1 would break with them.
  const auto count = kernel_->skills().names().size();
  EXPECT_TRUE(skills.starts_with("Installed skills (" + std::to_string(count) + "):\n")) << skills;
  EXPECT_NE(skills.find("\n  tally \u2014 Counts things (Python, 2 tool(s))\n"), std::string::npos)
      << skills;

  // Hands sorted by name, each with its readiness: an unmet optional requirement needs setup.
  auto& hands = kernel_->hands().registry();
  // Builds a hand's TOML. The plain keys come first because TOML assigns keys after a table header
  // to that table, and `extra` goes before [agent] so that its tables end there.
  auto hand = [](std::string_view id, std::string_view name, std::string_view extra) {
    const std::string ident(id);
    return "id = \"" + ident + "\"\nname = \"" + std::string(name) +
           "\"\ndescription = \"d\"\nicon = \"*\"\ncategory = \"other\"\n" + std::string(extra) +
           "[agent]\nname = \"" + ident + "-agent\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n";
  };
  // "Zz Ready" is installed first on purpose: the listing must then put "Aa Setup" before it,
  // which shows that it sorts by name and not by installation.
  ASSERT_TRUE(hands.install_hand_from_content(hand("zz-ready", "Zz Ready", ""), ""));
  ASSERT_TRUE(hands.install_hand_from_content(
      hand("aa-setup", "Aa Setup",
           "[[requires]]\nkey = \"v\"\nlabel = \"l\"\nrequirement_type = \"env_var\"\n"
           "check_value = \"VELMIROS_TEST_UNSET_HAND\"\noptional = true\n"),
      ""));
  std::string listing = adapter.list_hands();
  EXPECT_TRUE(listing.starts_with("Available hands (" +
                                  std::to_string(hands.list_definitions().size()) + "):\n"))
      << listing;
  const auto setup = listing.find("\n  * Aa Setup \u2014 d [Setup needed]\n");
  const auto ready = listing.find("\n  * Zz Ready \u2014 d [Ready]\n");
  EXPECT_NE(setup, std::string::npos) << listing;
  EXPECT_NE(ready, std::string::npos) << listing;
  // Both positions were found above; the smaller one stands earlier in the text.
  EXPECT_LT(setup, ready);
  // With no active hand the section is left out altogether, not shown with a zero.
  EXPECT_EQ(listing.find("\nActive ("), std::string::npos);
  ASSERT_TRUE(hands.activate("zz-ready", "{}"));
  listing = adapter.list_hands();
  // An active hand is listed by its agent's name followed by the hand's id, at the very end of the
  // listing.
  EXPECT_TRUE(listing.ends_with("\nActive (1):\n  zz-ready-agent \u2014 zz-ready (Active)\n"))
      << listing;
}

TEST_F(ChannelBridgeTest, ChatTriggersTakeEveryPatternFormAndListWithTheirPattern) {
  boot_kernel();
  spawn("scout");
  KernelBridgeAdapter adapter(kernel_);
  // A well-formed UUID, so the filter keeps it; the case with "not-a-uuid" shows None in its
  // place.
  const std::string orchestrator = "0b7c2f4e-1d2a-4c3b-9e8f-112233445566";
  // What the user types, paired with how the stored trigger is shown. In the orchestration form a
  // bare word after `types=` joins that list, so "types=a|b,x" gives a, b and x, while one before
  // it leaves no mark. Spaces and empty items are dropped, an unknown key such as `colour` is
  // ignored, and the colon in "wf:1" is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"spawned:coder", "AgentSpawned { name_pattern: \"coder\" }"},
      {"lifecycle", "Lifecycle"},
      {"match:a\"b", "ContentMatch { substring: \"a\\\"b\" }"},
      {"orch_trace",
       "OrchestrationTrace { event_types: [], trace_id_substring: None, orchestrator_id: None }"},
      {"orch_trace:agent_delegated,types=a|b,x",
       "OrchestrationTrace { event_types: [\"a\", \"b\", \"x\"], trace_id_substring: None, "
       "orchestrator_id: None }"},
      {"orchestration_trace: trace = wf:1 , ,orchestrator=not-a-uuid, colour=red",
       "OrchestrationTrace { event_types: [], trace_id_substring: Some(\"wf:1\"), "
       "orchestrator_id: None }"},
      {"orch_trace:orchestrator=" + orchestrator,
       "OrchestrationTrace { event_types: [], trace_id_substring: None, orchestrator_id: "
       "Some(AgentId(" +
           orchestrator + ")) }"},
  };
  for (const auto& [pattern, shown] : cases) {
    SCOPED_TRACE(pattern);
    const std::string created = adapter.create_trigger("scout", pattern, "look around");
    ASSERT_TRUE(created.starts_with("Trigger created [")) << created;
    // "Trigger created [" is 17 characters long, so the short id is the eight characters after it.
    const std::string id = created.substr(17, 8);
    EXPECT_EQ(created, "Trigger created [" + id + "] for agent 'scout'.");
    EXPECT_EQ(adapter.list_triggers(),
              "Triggers (1):\n  [" + id + "] scout -> look around (" + shown + ") fires:0 [on]\n");
    // The short id is enough to remove a trigger. Removing it in each pass also keeps the next
    // listing at exactly one entry.
    EXPECT_EQ(adapter.delete_trigger(id), "Trigger [" + id + "] removed.");
  }
  // Patterns are case-sensitive: "lifecycle" was accepted above and "Lifecycle" is unknown. The
  // answer lists the valid forms and nothing is stored.
  EXPECT_EQ(adapter.create_trigger("scout", "Lifecycle", "p"),
            "Unknown pattern 'Lifecycle'. Valid: lifecycle, spawned:<name>, terminated, system, "
            "system:<keyword>, memory, memory:<key>, match:<text>, all");
  EXPECT_EQ(adapter.list_triggers(), "No triggers configured.");
}

TEST_F(ChannelBridgeTest, HandleAuthorisesByRoleAndRecordsTheLastChannel) {
  boot([](types::KernelConfig& config) {
    // Platform ids are tied to a channel: "1" on telegram is olga, an owner, and "2" is sam, a
    // viewer.
    types::UserConfig owner{"olga", "owner", {{"telegram", "1"}}, std::nullopt};
    types::UserConfig viewer{"sam", "viewer", {{"telegram", "2"}}, std::nullopt};
    config.users = {owner, viewer};
  });
  KernelBridgeAdapter handle(kernel_);
  EXPECT_TRUE(handle.authorize_channel_user("telegram", "1", "admin"));
  // Once users are registered even plain chat needs the role "user", and a viewer ranks below it.
  EXPECT_EQ(handle.authorize_channel_user("telegram", "2", "chat").error().text(),
            "Auth denied: User 'sam' (role: viewer) lacks permission for ChatWithAgent "
            "(requires: user)");
  // The channel name is compared exactly, so "Telegram" with olga's id matches nobody.
  EXPECT_EQ(handle.authorize_channel_user("Telegram", "1", "chat").error().text(),
            "Unrecognized user. Contact an admin to get access.");
  auto id = *base::parse_uuid(agent_);
  handle.record_delivery(id, "telegram", "42", true, std::nullopt, std::string("7"));
  auto last = kernel_->memory()->kv().kv_get(id, "delivery.last_channel");
  // Two checks: that the read succeeded, and that a value was stored under the key.
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((**last)["thread_id"], "7");
  EXPECT_EQ(handle.set_thinking(id, false).value(),
            "Extended thinking disabled. (This will take effect when supported by the model.)");
  EXPECT_EQ(handle.stop_run(id).value(), "No active run to cancel.");
  // The name becomes a folder under "agents" in the home directory, so one with path parts is
  // refused before any file is looked for.
  EXPECT_TRUE(handle.spawn_agent_by_name("../x").error().text().starts_with("Invalid agent name"));
  EXPECT_TRUE(
      handle.spawn_agent_by_name("scout").error().text().starts_with("Manifest not found: "));
  // A manifest that is not text is a read failure, not a TOML one.
  const auto garbled = kernel_->config().home_dir / "agents" / "garbled";
  std::filesystem::create_directories(garbled);
  // The byte 0xFF never occurs in UTF-8, so reading stops with an error before the text gets to
  // the TOML parser.
  std::ofstream(garbled / "agent.toml") << "name = \"\xff\"\n";
  EXPECT_EQ(handle.spawn_agent_by_name("garbled").error().text(),
            "Failed to read manifest: stream did not contain valid UTF-8");
  // A manifest path that exists but cannot be read as a file gives the read's own error.
  const auto hollow = kernel_->config().home_dir / "agents" / "hollow" / "agent.toml";
  // Makes "agent.toml" itself a directory: the path exists, so the answer is not "Manifest not
  // found".
  std::filesystem::create_directories(hollow);
  EXPECT_EQ(handle.spawn_agent_by_name("hollow").error().text(),
            "Failed to read manifest: " + hollow.string() + " is not a regular file");
  // Names match by exact case, and an unknown name is a success with an empty value, not an error.
  EXPECT_EQ(handle.find_agent_by_name("SCRIBE").value(), std::nullopt);
  // The bridge asks for a missing agent again by this kind, whatever the kernel's text says.
  auto unknown = handle.send_message(base::Uuid{}, "hi");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, channels::ChannelErrorKind::NotFound) << unknown.error().text();

  // A decision from a chat counts only for an owner or admin, and the record names that user.
  kernel::ApprovalRequest request;
  request.id = base::new_uuid_v4();
  // The request is made on the agent's behalf; the decision comes from the chat, through the
  // bridge adapter.
  request.agent_id = agent_;
  request.tool_name = "shell_exec";
  request.requested_at = std::chrono::system_clock::now();
  // The decision is read from the approvals' record below.
  std::jthread waiter([&] { (void)kernel_->approvals().submit_approval(request); });
  // Submitting blocks until somebody decides, which is why it runs on its own thread. The test
  // goes on once the request is pending, within five seconds at most.
  for (int i = 0; i < 500 && kernel_->approvals().list_pending().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Chat users type only the first eight characters of the id, so the decision is made by that
  // prefix.
  const std::string prefix = base::to_string(request.id).substr(0, 8);
  // The viewer's attempt leaves the request pending, otherwise the owner's decision in the next
  // check would find nothing to approve.
  EXPECT_EQ(handle.resolve_approval(prefix, true, "telegram", "2"),
            "Failed to resolve approval: Only an owner or admin may approve or reject requests.");
  EXPECT_TRUE(handle.resolve_approval(prefix, true, "telegram", "1").starts_with("Approved ["));
  // Joined before the record is read, so the submitting call has returned and the decision is on
  // file.
  waiter.join();
  auto decided = kernel_->approvals().recent();
  ASSERT_EQ(decided.size(), 1u);
  // The record holds the registered user's name, not the platform id "1" the decision came with.
  EXPECT_EQ(decided[0].decided_by, "channel:olga");
}

// A failed run is answered with the run's own error text behind the workflow's stored name. A
// chat's run is not announced as a finished run: only runs by id (the API, the scheduler) are.
TEST_F(ChannelBridgeTest, AFailedWorkflowRunAnswersWithTheRunsOwnError) {
  boot_kernel();
  kernel::WorkflowStep step;
  step.name = "s1";
  // No agent is called "nobody", so the run fails at its first step without any call to the
  // provider.
  step.agent = {kernel::StepAgent::ByName{"nobody"}};
  step.prompt_template = "{{input}}";
  step.timeout_secs = 5;
  kernel_->workflows().engine().register_workflow(
      {base::new_uuid_v4(), "Broken", "", {step}, std::chrono::system_clock::now()});
  // Asked for as "broken" and found as "Broken": the look-up ignores case and the answer uses the
  // stored name.
  EXPECT_EQ(KernelBridgeAdapter(kernel_).run_workflow("broken", "x"),
            "Workflow 'Broken' failed: Agent not found for step 's1'");
  const auto runs = kernel_->workflows().engine().list_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The failure is kept as a run of its own, not just reported to the chat.
  EXPECT_EQ(runs[0].state, kernel::WorkflowRunState::Failed);
  for (const auto& event : kernel_->event_bus()->recent_events(100)) {
    // The pointer is null for events of other kinds, and these pass the check.
    const auto* system = std::get_if<types::SystemEvent>(&event.payload);
    EXPECT_FALSE(system &&
                 std::holds_alternative<types::SystemEvent::WorkflowRunFinished>(system->value));
  }
}

TEST_F(ChannelBridgeTest, ListAgentsGivesEachLiveAgentOnceOldestFirst) {
  boot_kernel();
  // The names are not in alphabetical order, so a listing sorted by name would fail here. "gone"
  // is removed again at once and must not appear.
  for (const char* name : {"zed", "amy", "gone"}) {
    types::AgentManifest manifest;
    manifest.name = name;
    auto made = kernel_->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(made) << made.error().text();
    if (std::string_view(name) == "gone") {
      ASSERT_TRUE(kernel_->agents().kill_agent(*made));
    }
  }
  // The expected list is taken from the registry, so agents present since boot do not disturb the
  // comparison.
  std::vector<std::pair<kernel::AgentId, std::string>> listed;
  for (const auto& entry : kernel_->agents().registry().list()) {
    listed.emplace_back(entry.id, entry.name);
  }
  ASSERT_EQ(listed.size(), kernel_->agents().registry().size());
  ASSERT_GE(listed.size(), 2u);
  // Only the last two places are certain, because the kernel may have agents of its own before
  // them.
  EXPECT_EQ(listed[listed.size() - 2].second, "zed");  // made first, listed first
  EXPECT_EQ(listed.back().second, "amy");
  EXPECT_EQ(KernelBridgeAdapter(kernel_).list_agents().value(), listed);
}

TEST_F(ChannelBridgeTest, AReloadRereadsTheSecretsAndReportsWhatRuns) {
  boot();
  const auto secrets = kernel_->config().home_dir / "secrets.env";
  // An earlier value in the process, so the test sees that a reload overwrites it and does not
  // merely fill gaps.
  base::process_env().set("VELMIROS_TEST_RELOADED", "old");
  // The spaces around the equals sign and the quotes belong to the file's syntax; the value must
  // come out as plain "fresh".
  std::ofstream(secrets) << "VELMIROS_TEST_RELOADED = \"fresh\"\n";
  {
    // Lives only in this block, so the records of the second reload are captured apart from these.
    base::LogCapture logs;
    EXPECT_EQ(call("POST", "/api/channels/reload").status, 200);
    EXPECT_EQ(base::process_env().get("VELMIROS_TEST_RELOADED"), "fresh");
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Reloaded secrets.env for channel hot-reload"));
    bool reported = false;
    for (const auto& record : logs.records()) {
      if (record.message != "Channel hot-reload complete") continue;
      reported = true;
      ASSERT_EQ(record.fields.size(), 2u);
      EXPECT_EQ(record.fields[0].key, "started");
      // Zero because no channel is configured. The value must be an unsigned 64-bit one, as the
      // log value is compared as a whole.
      EXPECT_EQ(record.fields[0].value, base::LogValue(std::uint64_t{0}));
      EXPECT_EQ(record.fields[1].key, "channels");
      EXPECT_EQ(record.fields[1].value, base::LogValue(std::string("[]")));
    }
    // Without this check the test would pass even if the record never came, since the loop would
    // then compare nothing.
    EXPECT_TRUE(reported);
  }
  // A file that is not UTF-8 changes nothing and is not reported as read.
  std::ofstream(secrets, std::ios::trunc) << "VELMIROS_TEST_RELOADED=\xff\xfe\n";
  base::LogCapture logs;
  EXPECT_EQ(call("POST", "/api/channels/reload").status, 200);
  // The value from the first reload stays: an unreadable file neither clears nor changes it, and
  // the reload as a whole still succeeds.
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_RELOADED"), "fresh");
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "Reloaded secrets.env"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Channel hot-reload complete"));
  // The process environment outlives the test, and TearDown removes only the Telegram token.
  base::process_env().remove("VELMIROS_TEST_RELOADED");
}

TEST_F(ChannelBridgeTest, ConfigureRoutesWriteTheFilesAndReload) {
  boot();
  // The reloaded adapters reach the fake platform, never the public one.
  state_->channels = std::make_shared<ChannelBridgeService>(
      kernel_, ChannelEndpoints{.telegram_api = bot_.server.url("")});
  auto reply = call("POST", "/api/channels/telegram/configure",
                    json{{"fields",
                          {{"bot_token_env", "999:ROUTETOKEN"},
                           {"allowed_users", "1, 2 3"},
                           {"poll_interval_secs", 5},
                           {"api_url", "ignored"},
                           {"overrides.dm_policy", "allowed_only"},
                           {"overrides.stranger_host_tools", "true"}}}}
                        .dump(),
                    {"Content-Type: application/json"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  EXPECT_EQ(body["status"], "configured");
  // The route stores the fields and also reloads the bridge, so the channel is running by the time
  // the answer arrives.
  EXPECT_EQ(body["activated"], true);
  EXPECT_EQ(body["started_channels"], json::array({"telegram"}));
  auto secrets = base::read_whole_file(home_.path() / "secrets.env");
  ASSERT_TRUE(secrets);
  // The form gives the token itself. It goes to secrets.env, and config.toml holds only the
  // variable's name, which the checks below confirm from both sides.
  EXPECT_NE(secrets->find("TELEGRAM_BOT_TOKEN=999:ROUTETOKEN"), std::string::npos);
  auto config = base::read_whole_file(home_.path() / "config.toml");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("bot_token_env = \"TELEGRAM_BOT_TOKEN\""), std::string::npos);
  // The list may be split by commas or spaces: "1, 2 3" is stored as three strings.
  EXPECT_NE(config->find("allowed_users = [\"1\", \"2\", \"3\"]"), std::string::npos) << *config;
  EXPECT_EQ(config->find("999:ROUTETOKEN"), std::string::npos);
  // The interval was sent as a JSON number and is left out of the file; sent as the text "5" in a
  // later test it is stored.
  EXPECT_EQ(config->find("poll_interval_secs"), std::string::npos);
  // Who may talk to the bot and with which tools: the section's overrides.
  EXPECT_NE(config->find("dm_policy = \"allowed_only\""), std::string::npos) << *config;
  EXPECT_NE(config->find("stranger_host_tools = true"), std::string::npos) << *config;

  // Channel names in the address are matched by exact case, so "Telegram" is an unknown channel.
  EXPECT_EQ(call("POST", "/api/channels/Telegram/configure", "{\"fields\":{}}",
                 {"Content-Type: application/json"})
                .status,
            404);
  // A body without `fields` is refused, whereas the empty `fields` above got as far as the channel
  // look-up.
  EXPECT_EQ(call("POST", "/api/channels/telegram/configure", "{\"x\":1}",
                 {"Content-Type: application/json"})
                .status,
            400);
  auto listed = json::parse(get("/api/channels").body);
  // The listing shows the whole catalogue, configured or not; the number changes along with the
  // catalogue test at the end.
  EXPECT_EQ(listed["total"], 42);
  EXPECT_EQ(listed["channels"][0]["name"], "telegram");
  EXPECT_EQ(listed["channels"][0]["has_token"], true);
  EXPECT_EQ(listed["channels"][0]["configured"], true);
  EXPECT_EQ(listed["configured_count"], 1);
  // A stored list is shown in the form a user would type, joined by a comma and a space, so it can
  // be sent back unchanged.
  EXPECT_EQ(listed["channels"][0]["fields"][2]["value"], "1, 2, 3");
  const json& fields = listed["channels"][0]["fields"];
  ASSERT_GE(fields.size(), 2u);
  // The two overrides come last in the field list, so they are counted from the end and not by a
  // fixed index.
  EXPECT_EQ(fields[fields.size() - 2]["key"], "overrides.dm_policy");
  EXPECT_EQ(fields[fields.size() - 2]["value"], "allowed_only");
  EXPECT_EQ(fields.back()["key"], "overrides.stranger_host_tools");
  EXPECT_EQ(fields.back()["type"], "boolean");
  // Typed as text "true" in the form, shown here as a real boolean to match its field type.
  EXPECT_EQ(fields.back()["value"], true);
  EXPECT_EQ(listed["channels"][0]["config_template"],
            "[channels.telegram]\nbot_token_env = \"TELEGRAM_BOT_TOKEN\"");

  auto removed = json::parse(call("DELETE", "/api/channels/telegram/configure").body);
  EXPECT_EQ(removed["status"], "removed");
  EXPECT_EQ(removed["note"], "telegram deactivated.");
  auto after = base::read_whole_file(home_.path() / "secrets.env");
  // A missing file counts as empty here: either way the token must be gone, not just the section
  // in config.toml.
  EXPECT_EQ(after.value_or("").find("TELEGRAM_BOT_TOKEN"), std::string::npos);
  auto reload = json::parse(call("POST", "/api/channels/reload").body);
  EXPECT_EQ(reload["status"], "ok");
  // With the section removed there is nothing left to start, and the reload is still a success.
  EXPECT_EQ(reload["started"], json::array());
}

// The running bridge stops before the secrets are read again: the old adapters are gone when the
// new values arrive, and only the new bridge starts from them.
TEST_F(ChannelBridgeTest, AReloadStopsTheRunningBridgeBeforeItRereadsTheSecrets) {
  boot();
  state_->channels = std::make_shared<ChannelBridgeService>(
      kernel_, ChannelEndpoints{.telegram_api = bot_.server.url("")});
  std::ofstream(home_.path() / "config.toml")
      << "[channels.telegram]\nbot_token_env = \"VELMIROS_TEST_TG_TOKEN\"\n";
  // This first reload brings up the bridge whose shutdown is watched below; secrets.env is written
  // only afterwards.
  ASSERT_TRUE(state_->channels->reload());
  ASSERT_EQ(state_->channels->running(), std::vector<std::string>{"telegram"});
  std::ofstream(home_.path() / "secrets.env") << "VELMIROS_TEST_TG_TOKEN=777:TESTTOKEN\n";
  // Capturing starts after the first bridge is up, so its own "started" record does not appear in
  // the order.
  base::LogCapture logs;
  ASSERT_TRUE(state_->channels->reload());
  std::vector<std::string> order;
  // The three messages stand for the three steps; all other records are skipped, so further
  // logging does not upset the comparison.
  for (const auto& record : logs.records()) {
    if (record.message == "Telegram polling loop stopped" ||
        record.message == "Reloaded secrets.env for channel hot-reload" ||
        record.message == "telegram channel bridge started") {
      order.push_back(record.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Telegram polling loop stopped",
                                             "Reloaded secrets.env for channel hot-reload",
                                             "telegram channel bridge started"}));
}

TEST_F(ChannelBridgeTest, AReloadShowsTheSectionsItStartsFromWhileTheAdaptersConnect) {
  boot();
  state_->channels = std::make_shared<ChannelBridgeService>(
      kernel_, ChannelEndpoints{.telegram_api = bot_.server.url("")});
  std::ofstream(home_.path() / "config.toml")
      << "[channels.telegram]\nbot_token_env = \"VELMIROS_TEST_TG_TOKEN\"\n";
  {
    std::lock_guard lock(bot_.mutex);
    // Set before the reload begins, so its getMe cannot slip past before the test is ready.
    bot_.get_me_held = true;
  }
  // The reload waits for the adapter's start and would block here until getMe is released, so it
  // needs a thread of its own.
  std::jthread reload([&] { (void)state_->channels->reload(); });
  // From here until the release the adapter is known to be halfway through its start.
  ASSERT_TRUE(bot_.wait_get_me_held());
  auto live = state_->channels->live_channels();
  // Only noted now and checked after the join, so that the held call is released first and the
  // reload thread can finish.
  const bool shown_while_starting = live && live->telegram.has_value();
  bot_.release_get_me();
  reload.join();
  EXPECT_TRUE(shown_while_starting);
  EXPECT_EQ(state_->channels->running(), std::vector<std::string>{"telegram"});
  EXPECT_EQ(json::parse(get("/api/channels").body)["channels"][0]["configured"], true);
}

// A value that does not fit its field would be stored as written and make the whole file
// unreadable at the next start: it is refused, and neither file is touched.
TEST_F(ChannelBridgeTest, ConfigureRefusesAValueThatDoesNotFitItsFieldAndStoresNothing) {
  boot();
  const auto config_file = home_.path() / "config.toml";
  // Compared with the file after each refused request; a file that does not exist counts as empty
  // on both sides.
  const auto before = base::read_whole_file(config_file).value_or("");
  // In each case one value does not fit: "5s" is no number, 70000 is above the highest port 65535,
  // and "everyone" is no known policy. The first two and the last two requests share a form with a
  // sound credential, whose absence from the files shows that all fields are checked before any is
  // stored.
  struct Case {
    std::string channel;
    json fields;
    std::string key_path;
  } cases[] = {
      {"telegram",
       {{"bot_token_env", "999:SHOULDNOTSTAY"}, {"poll_interval_secs", "5s"}},
       "channels.telegram.poll_interval_secs"},
      {"email",
       {{"password_env", "SHOULDNOTSTAY"}, {"imap_port", "70000"}},
       "channels.email.imap_port"},
      {"telegram",
       {{"bot_token_env", "999:SHOULDNOTSTAY"}, {"overrides.dm_policy", "everyone"}},
       "channels.telegram.overrides.dm_policy"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/api/channels/" + c.channel + "/configure",
                      json{{"fields", c.fields}}.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, 400) << reply.body;
    json body = json::parse(reply.body);
    EXPECT_EQ(body["error"], "Invalid field value");
    // The answer names the full path of the faulty field, so the user can tell which of several
    // was refused.
    EXPECT_NE(body["detail"].get<std::string>().find(c.key_path), std::string::npos) << body;
    EXPECT_EQ(base::read_whole_file(config_file).value_or(""), before) << c.channel;
    EXPECT_EQ(
        base::read_whole_file(home_.path() / "secrets.env").value_or("").find("SHOULDNOTSTAY"),
        std::string::npos);
  }
  auto fits = call("POST", "/api/channels/telegram/configure",
                   json{{"fields", {{"poll_interval_secs", "5"}}}}.dump(),
                   {"Content-Type: application/json"});
  EXPECT_EQ(fits.status, 200) << fits.body;
  // The text "5" is written as a number, without quotes, because that is what the section reads.
  EXPECT_NE(base::read_whole_file(config_file).value_or("").find("poll_interval_secs = 5"),
            std::string::npos);
  // A switch of the form (IRC's TLS) is stored as a boolean, which the section reads.
  auto irc =
      call("POST", "/api/channels/irc/configure",
           json{{"fields",
                 {{"server", "127.0.0.1"}, {"nick", "bot"}, {"port", "1"}, {"use_tls", "true"}}}}
               .dump(),
           {"Content-Type: application/json"});
  // The server is a loopback address on port 1, so the reload that follows the storing does not
  // reach a public IRC server.
  EXPECT_EQ(irc.status, 200) << irc.body;
  EXPECT_NE(base::read_whole_file(config_file).value_or("").find("use_tls = true"),
            std::string::npos)
      << base::read_whole_file(config_file).value_or("");
}

// The webhook's callback address is a credential as a whole (its path is the secret, its query
// may hold a token): the listing shows its scheme and host only, and a form sent back with the
// shown address keeps the stored one.
TEST_F(ChannelBridgeTest, TheListingShowsTheCallbackAddressByItsSchemeAndHostOnly) {
  boot();
  state_->channels = std::make_shared<ChannelBridgeService>(
      kernel_, ChannelEndpoints{.telegram_api = bot_.server.url("")});
  // Used twice: to store the real address, then to send back what the listing showed. Port "0"
  // leaves the choice of a free port to the system.
  auto configure = [&](const std::string& callback) {
    return call("POST", "/api/channels/webhook/configure",
                json{{"fields", {{"listen_port", "0"}, {"callback_url", callback}}}}.dump(),
                {"Content-Type: application/json"});
  };
  const std::string stored = "https://hooks.example/T0P5ECRET/cb?token=cb-live-9";
  ASSERT_EQ(configure(stored).status, 200);
  // Searched as raw text before it is parsed, so a secret showing up in any field at all would be
  // found, not just one in `callback_url`.
  const std::string listing = get("/api/channels").body;
  for (const auto* gone : {"cb-live-9", "T0P5ECRET"}) {
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone;
  }
  // Stays empty if the channel or the field is missing, and then the comparison below fails.
  std::string shown;
  const json listed = json::parse(listing);
  for (const auto& channel : listed["channels"]) {
    if (channel["name"] != "webhook") continue;
    for (const auto& field : channel["fields"]) {
      if (field["key"] == "callback_url") shown = field["value"];
    }
  }
  EXPECT_EQ(shown, "https://hooks.example");
  ASSERT_EQ(configure(shown).status, 200);
  auto config = base::read_whole_file(home_.path() / "config.toml");
  ASSERT_TRUE(config);
  // The shortened address came back from the form, yet the file still holds the full one with path
  // and query.
  EXPECT_NE(config->find(stored), std::string::npos) << *config;
}

// WeCom keeps its callback token in config.toml: the listing shows it hidden, and the form sent
// back with that hidden text keeps the stored token, where a new text replaces it.
TEST_F(ChannelBridgeTest, AFormSentBackWithAHiddenTokenKeepsTheStoredOne) {
  boot([](types::KernelConfig& config) {
    types::WeComConfig wecom;
    wecom.corp_id = "corp";
    wecom.agent_id = "5";
    // Unlike the Telegram token this one is written in config.toml itself, so hiding it depends on
    // the listing.
    wecom.token = "cb-token-7";
    config.channels.wecom = wecom;
  });
  // No bridge: nothing connects to the platform, the routes work from the booted sections.
  state_->channels = nullptr;
  std::string shown;
  const json listed = json::parse(get("/api/channels").body);
  for (const auto& channel : listed["channels"]) {
    if (channel["name"] != "wecom") continue;
    for (const auto& field : channel["fields"]) {
      if (field["key"] == "token") shown = field["value"];
    }
  }
  // Eight asterisks for a token of ten characters: the hidden text does not follow the token's
  // length.
  EXPECT_EQ(shown, "********");
  struct Case {
    std::string sent;
    std::string stored;
  };
  // The hidden text is sent first and must leave "cb-token-7" in place; the new token then
  // replaces it.
  for (const Case& c : {Case{shown, "cb-token-7"}, Case{"cb-token-8", "cb-token-8"}}) {
    auto reply =
        call("POST", "/api/channels/wecom/configure",
             json{{"fields", {{"corp_id", "corp"}, {"agent_id", "5"}, {"token", c.sent}}}}.dump(),
             {"Content-Type: application/json"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto config = base::read_whole_file(home_.path() / "config.toml");
    ASSERT_TRUE(config);
    // The closing quote is part of the search, so a longer token that merely begins with the
    // expected one does not match.
    EXPECT_NE(config->find("token = \"" + c.stored + "\""), std::string::npos) << c.sent << "\n"
                                                                               << *config;
  }
}

TEST_F(ChannelBridgeTest, BindingRoutesKeepTheRouterOrderAndReload) {
  boot();
  auto add = [&](const std::string& body) {
    return call("POST", "/api/bindings", body, {"Content-Type: application/json"});
  };
  auto created = add(R"({"agent":"scribe","match_rule":{"channel":"telegram"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json::parse(created.body)["status"], "created");
  EXPECT_EQ(json::parse(created.body)["channels_reloaded"], true);
  // Added second but matching one person rather than the whole channel, so it moves ahead of the
  // broader binding; the listing below starts with "vip".
  ASSERT_EQ(add(R"({"agent":"vip","match_rule":{"channel":"telegram","peer_id":"42"}})").status,
            201);
  // The agent is required while the rule may be empty, as a later test shows.
  EXPECT_EQ(add(R"({"match_rule":{}})").status, 422);
  auto list = json::parse(get("/api/bindings").body)["bindings"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["agent"], "vip");
  // Every criterion is listed, null or an empty list where it was not given, so a client need not
  // check for missing keys.
  EXPECT_EQ(list[1]["match_rule"], (json{{"account_id", nullptr},
                                         {"channel", "telegram"},
                                         {"guild_id", nullptr},
                                         {"peer_id", nullptr},
                                         {"roles", json::array()}}));
  // Positions refer to the list as shown, so 0 removes "vip" and "scribe" moves up.
  EXPECT_EQ(call("DELETE", "/api/bindings/0").status, 200);
  auto missing = call("DELETE", "/api/bindings/5");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("No binding at index 5."), std::string::npos);
  EXPECT_EQ(json::parse(get("/api/bindings").body)["bindings"].size(), 1u);
  // The position is an unsigned 64-bit number: anything else is refused before any lookup.
  for (const char* index : {"-1", "x", "1.0", "18446744073709551616"}) {
    // The last one is 2 to the power of 64, one more than the type can hold; the others are not
    // whole unsigned numbers.
    EXPECT_EQ(call("DELETE", std::string("/api/bindings/") + index).status, 400) << index;
  }
  // This is 2 to the power of 63: too large for a signed number but valid as an unsigned one, so
  // it is looked up and not found instead of being refused.
  EXPECT_EQ(call("DELETE", "/api/bindings/9223372036854775808").status, 404);
  // A leading plus and leading zeros are accepted, and the answer shows the number as it was read:
  // "+07" is 7.
  auto signed_index = call("DELETE", "/api/bindings/+07");
  EXPECT_EQ(signed_index.status, 404);
  EXPECT_NE(signed_index.body.find("No binding at index 7."), std::string::npos)
      << signed_index.body;
  // Removes the one binding that is left, which shows that the signed form also works for a
  // position that exists.
  EXPECT_EQ(call("DELETE", "/api/bindings/+0").status, 200);
  EXPECT_TRUE(json::parse(get("/api/bindings").body)["bindings"].empty());
}

// The list starts as config.toml holds it: positions shown before the first change are the file's.
TEST_F(ChannelBridgeTest, BindingsOfConfigTomlAreListedInFileOrderUntilTheFirstAddition) {
  boot([](types::KernelConfig& config) {
    types::AgentBinding broad{.agent = "first"};
    broad.match_rule.channel = "telegram";
    // This rule names a person and is the narrower of the two, yet it stands second, so file order
    // and router order differ.
    types::AgentBinding narrow{.agent = "second"};
    narrow.match_rule.peer_id = "p1";
    config.bindings = {broad, narrow};
  });
  // Asks the API anew at each call, so the same helper shows the order before and after the
  // addition.
  auto agents = [&] {
    std::vector<std::string> names;
    const json listed = json::parse(get("/api/bindings").body);
    for (const auto& binding : listed["bindings"]) {
      names.push_back(binding["agent"]);
    }
    return names;
  };
  EXPECT_EQ(agents(), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(call("POST", "/api/bindings", R"({"agent":"third","match_rule":{}})",
                 {"Content-Type: application/json"})
                .status,
            201);
  // The addition sorts the whole list, not just the new entry: the person's rule first, then the
  // channel's, and the empty rule last.
  EXPECT_EQ(agents(), (std::vector<std::string>{"second", "first", "third"}));
}

TEST_F(ChannelBridgeTest, ABindingToAnAgentThatIsNeitherANameNorAnIdIsAddedWithAWarning) {
  boot();
  // Braces, the "urn:uuid:" prefix and a form without hyphens are all ids and cause no warning.
  // "ghost" is no known name, and "67e55044-10b1" is too short to be an id.
  struct Case {
    const char* agent;
    bool warned;
  };
  // An id in any of its text forms may name an agent that is yet to be spawned.
  for (const Case& c : {Case{"{67E55044-10B1-426F-9247-BB680E5FE0C8}", false},
                        Case{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
                        Case{"67e5504410b1426f9247bb680e5fe0c8", false}, Case{"ghost", true},
                        Case{"67e55044-10b1", true}}) {
    // A new capture for each case, otherwise the warning of an earlier one would be counted for
    // the next.
    base::LogCapture logs;
    auto created = call("POST", "/api/bindings",
                        json{{"agent", c.agent}, {"match_rule", json::object()}}.dump(),
                        {"Content-Type: application/json"});
    EXPECT_EQ(created.status, 201) << c.agent;
    EXPECT_EQ(logs.contains(base::LogLevel::warn, "Binding references unknown agent"), c.warned)
        << c.agent;
  }
  // All five were stored, those with a warning too: the warning informs and does not refuse.
  EXPECT_EQ(json::parse(get("/api/bindings").body)["bindings"].size(), 5u);
}

TEST_F(ChannelBridgeTest, PairingRoutesPairListAndUnpair) {
  // Pairing is switched on explicitly before the routes are used.
  boot([](types::KernelConfig& config) { config.pairing.enabled = true; });
  auto requested = json::parse(call("POST", "/api/pairing/request").body);
  std::string token = requested["token"];
  // The QR code carries the same token the answer gives, so a device can pair by scanning or by
  // sending the token.
  EXPECT_EQ(requested["qr_uri"], "marlquin://pair?token=" + token);
  auto paired = call("POST", "/api/pairing/complete",
                     json{{"token", token}, {"display_name", "Phone"}, {"push_token", "p"}}.dump(),
                     {"Content-Type: application/json"});
  ASSERT_EQ(paired.status, 200) << paired.body;
  json device = json::parse(paired.body);
  // The request named no platform, and the device is stored as "unknown" instead of being refused.
  EXPECT_EQ(device["platform"], "unknown");
  // The push token was sent with the request but is not given back in the answer.
  EXPECT_FALSE(device.contains("push_token"));
  // A pairing token works once: the same one that has just succeeded is now answered like an
  // expired one.
  auto again = call("POST", "/api/pairing/complete", json{{"token", token}}.dump(),
                    {"Content-Type: application/json"});
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Invalid or expired pairing token"), std::string::npos);
  auto devices = json::parse(get("/api/pairing/devices").body)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  std::string id = device["device_id"];
  EXPECT_EQ(call("DELETE", "/api/pairing/devices/" + id).status, 200);
  // The second removal finds nothing, which shows that the first really deleted the device.
  auto missing = call("DELETE", "/api/pairing/devices/" + id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Device '" + id + "' not found"), std::string::npos);
}

TEST(ChannelCatalog, HoldsEveryPlatformWithItsFields) {
  auto catalog = channel_catalog();
  // A platform added to the catalogue changes this number, the field total below and the total the
  // listing test expects.
  ASSERT_EQ(catalog.size(), 42u);
  EXPECT_EQ(catalog.front().name, "telegram");
  EXPECT_EQ(catalog.back().name, "wecom");
  // Summed over all entries, so a field lost from any one platform shows up even though the
  // platforms are not checked singly.
  std::size_t fields = 0;
  std::set<std::string_view> descriptions;
  for (const auto& entry : catalog) {
    // Each line describes its own adapter; a copied line would tell the user of another one.
    EXPECT_TRUE(descriptions.insert(entry.description).second) << entry.name;
    fields += entry.fields.size();
    for (const auto& field : entry.fields) {
      // A secret is stored in secrets.env under its variable's name, so a secret field without one
      // would have no place to go.
      if (field.type == SetupFieldKind::secret) {
        EXPECT_TRUE(field.env_var) << field.key;
      }
    }
  }
  EXPECT_EQ(fields, 186u);
  EXPECT_EQ(find_channel_entry("mqtt"), nullptr);
  // Names are matched as they stand, without trimming: the trailing space makes this an unknown
  // channel.
  EXPECT_EQ(find_channel_entry("telegram "), nullptr);
  EXPECT_EQ(find_channel_entry("telegram")->fields.size(), 4u);
}

}  // namespace
}  // namespace velmiros::api
