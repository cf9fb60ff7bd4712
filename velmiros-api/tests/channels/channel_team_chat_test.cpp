// Matrix, Mattermost, Rocket.Chat, Zulip, Revolt, Nextcloud Talk and Keybase on the daemon's
// path: each configured section starts its adapter against a loopback fake of the server (event
// sockets and the Keybase chat API named through the daemon's settings); one message addressed to
// the bot in a group conversation, under the default group policy, reaches the agent and its
// reply is posted back where the message came from.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_round_trip.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/types/config/keybase.hpp"
#include "velmiros/types/config/matrix.hpp"
#include "velmiros/types/config/mattermost.hpp"
#include "velmiros/types/config/nextcloud.hpp"
#include "velmiros/types/config/revolt.hpp"
#include "velmiros/types/config/rocket_chat.hpp"
#include "velmiros/types/config/zulip.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Each test builds its fake server first, because boot needs its address, then boots one
// configured channel and waits for the reply in recorded_. The fakes' handlers write recorded_ and
// delivered_ while the test body waits, which is why the flag is atomic.
class ChannelTeamChatTest : public testing::ChannelRoundTripTest {
 protected:
  // The list holds the environment names that this fixture's tests set through process_env(); a
  // test that sets a further name should add it here as well.
  ChannelTeamChatTest()
      : ChannelRoundTripTest({"VELMIROS_TEST_CHAT_TOKEN", "VELMIROS_MATTERMOST_WS_URL",
                              "VELMIROS_REVOLT_WS_URL", "VELMIROS_KEYBASE_API_URL"}) {}
  void SetUp() override {
    // The override replaces the base SetUp, so the base version has to be called explicitly before
    // anything is added to its state.
    ChannelRoundTripTest::SetUp();
    // Config sections carry the name of this variable, not the token itself, so the value must be
    // in place before boot starts an adapter.
    base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", "chat-secret");
    // One reply is queued for the one message a fake hands over, and each test looks for exactly
    // this text in what the adapter posts.
    provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  }
  // Set once the fake handed its one message over, so later polls answer with nothing.
  std::atomic<bool> delivered_{false};
};

TEST_F(ChannelTeamChatTest, AMatrixRoomMentionReachesTheAgentAndTheReplyIsSentIntoTheRoom) {
  FakeHttpServer hs([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/_matrix/client/v3/account/whoami") {
      c.respond(200, "", R"({"user_id":"@vel:hs"})");
    } else if (request.target.starts_with("/_matrix/client/v3/sync?timeout=0&")) {
      // This zero-timeout branch must stay ahead of the general sync branch, whose shorter prefix
      // matches the same target. In the other order the first sync would use up the message and
      // set delivered_.
      c.respond(200, "", R"({"next_batch":"s0"})");
    } else if (request.target.starts_with("/_matrix/client/v3/sync?")) {
      // exchange returns the old value and sets the flag in one step: the first poll gets false
      // and falls through to the event, and later polls get true and an empty batch.
      if (delivered_.exchange(true)) {
        // The pause imitates a long poll with nothing to report; without it an adapter that polls
        // again at once would spin against the fake.
        c.pause(200ms);
        c.respond(200, "", R"({"next_batch":"s1"})");
        return;
      }
      json event{{"type", "m.room.message"},
                 {"event_id", "$1"},
                 {"sender", "@al:hs"},
                 {"content", {{"msgtype", "m.text"}, {"body", "@vel:hs hi agent"}}}};
      // In these initializer lists, string-keyed pairs become objects, while {event} has a single
      // non-pair element and becomes an array, so "events" is a list of one.
      c.respond(200, "",
                json{{"next_batch", "s1"},
                     {"rooms", {{"join", {{"!room:hs", {{"timeline", {{"events", {event}}}}}}}}}}}
                    .dump());
    } else if (request.target.ends_with("/joined_members")) {
      // Three joined members, two people besides the bot, make this a group conversation and not a
      // one-to-one chat, so the mention in the body matters.
      c.respond(200, "", R"({"joined":{"@al:hs":{},"@bo:hs":{},"@vel:hs":{}}})");
    } else {
      c.respond(200, "", "{}");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::MatrixConfig section;
    section.homeserver_url = hs.url("");
    // The same id is returned by whoami, listed among the joined members and written at the start
    // of the message body; change them together or the mention no longer names the bot.
    section.user_id = "@vel:hs";
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.matrix = section;
  });
  // The room id !room:hs appears percent-encoded, with ! as %21 and : as %3A. The path stops at
  // the slash before the transaction id, which the test leaves open.
  auto sent = recorded_.wait_bodies("PUT", "/rooms/%21room%3Ahs/send/m.room.message/", 1);
  // The fatal assertion ends the test here if no reply came, so that sent[0] below is not read
  // from an empty vector.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]), (json{{"body", "hello from the agent"}, {"msgtype", "m.text"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"matrix"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, AMattermostMentionReachesTheAgentAndTheReplyIsPostedIntoTheChannel) {
  FakeHttpServer rest([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/api/v4/users/me") {
      // The id bot1 is what the posted event lists under "mentions", and the username vel is what
      // its text addresses as @vel.
      c.respond(200, "", R"({"id":"bot1","username":"vel"})");
    } else {
      c.respond(201, "", "{}");
    }
  });
  // The event is pushed once per connection, so this script needs no delivered_ check; a second
  // connection would receive the same post again.
  FakeWebSocketServer events([](FakeWebSocketServer::Connection& c) {
    (void)c.read_text();  // the client's first frame; not looked at here
    json post{
        {"id", "p1"}, {"user_id", "u1"}, {"channel_id", "chan1"}, {"message", "@vel hi agent"}};
    // "post" and "mentions" are strings that contain JSON, not nested values, hence post.dump()
    // and the raw literal. Channel type O is a public channel, so the group policy applies.
    c.send_text(json{{"event", "posted"},
                     {"data",
                      {{"post", post.dump()},
                       {"channel_type", "O"},
                       {"sender_name", "al"},
                       {"mentions", R"(["bot1"])"}}}}
                    .dump());
    // The loop keeps the event socket open while the reply travels over the separate REST fake; it
    // ends when a read yields nothing, after at most 30 seconds of silence.
    while (c.read_text(30s)) {
    }
  });
  // The section below holds only the REST address, so the event socket's address goes through the
  // environment, and it must be set before boot starts the adapter.
  base::process_env().set("VELMIROS_MATTERMOST_WS_URL", events.url("/api/v4/websocket"));
  boot([&](types::KernelConfig& config) {
    types::MattermostConfig section;
    section.server_url = rest.url("");
    section.token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.mattermost = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/api/v4/posts", 1);
  ASSERT_EQ(posted.size(), 1u);
  // Whole-object equality also fails on additional fields, so this pins the reply to a plain post
  // in chan1.
  EXPECT_EQ(json::parse(posted[0]),
            (json{{"channel_id", "chan1"}, {"message", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"mattermost"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, ARocketChatMentionReachesTheAgentAndTheReplyIsPostedIntoTheRoom) {
  FakeHttpServer rc([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/api/v1/me") {
      c.respond(200, "", R"({"username":"vel"})");
    } else if (request.target.starts_with("/api/v1/channels.history?roomId=room1&")) {
      // The year 2999 puts the message after whatever start time or last-seen mark a poll could
      // compare it with, so it counts as new whenever the test runs.
      json message{{"_id", "m1"},
                   {"msg", "@vel hi agent"},
                   {"ts", "2999-01-01T00:00:00.000Z"},
                   {"u", {{"_id", "u1"}, {"username", "al"}}},
                   {"mentions", {{{"_id", "uid-vel"}, {"username", "vel"}}}}};
      // Both arms give a list: json{message} wraps the object in a one-element array on the first
      // poll, and json::array() is the empty list afterwards.
      c.respond(
          200, "",
          json{{"messages", delivered_.exchange(true) ? json::array() : json{message}}}.dump());
    } else {
      c.respond(200, "", "{}");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::RocketChatConfig section;
    section.server_url = rc.url("");
    section.token_env = "VELMIROS_TEST_CHAT_TOKEN";
    // This id equals the _id in the message's "mentions" entry, which ties the mention to the
    // configured bot user.
    section.user_id = "uid-vel";
    // The fake serves history for room1 alone, so the allowed list must name this room for the
    // message to be fetched.
    section.allowed_channels.items = {"room1"};
    section.default_agent = "scribe";
    config.channels.rocketchat = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/api/v1/chat.sendMessage", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0]),
            (json{{"message", {{"rid", "room1"}, {"msg", "hello from the agent"}}}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"rocketchat"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, AZulipStreamMentionReachesTheAgentAndTheReplyIsPostedToTheStream) {
  FakeHttpServer zulip([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/api/v1/users/me") {
      c.respond(200, "", R"({"full_name":"Vel"})");
    } else if (request.target == "/api/v1/register") {
      // A last_event_id of -1 lies just below the event id 0 sent later, so that first event
      // counts as new.
      c.respond(200, "", R"({"queue_id":"q1","last_event_id":-1})");
    } else if (request.target.starts_with("/api/v1/events?")) {
      if (delivered_.exchange(true)) {
        c.pause(200ms);
        c.respond(200, "", R"({"events":[]})");
        return;
      }
      // The incoming topic is "plans", while the reply expected at the end carries topic=VelmirOS,
      // so the answer's topic is not copied from this message.
      json message{{"id", 5},
                   {"type", "stream"},
                   {"display_recipient", "general"},
                   {"subject", "plans"},
                   {"sender_email", "al@z"},
                   {"sender_full_name", "Al"},
                   {"sender_id", 9},
                   {"content", "@**Vel** hi agent"}};
      // The "mentioned" flag sits beside the message inside the event, not within the message. The
      // additional brace level makes "events" an array holding one object.
      c.respond(
          200, "",
          json{{"events",
                {{{"type", "message"}, {"id", 0}, {"message", message}, {"flags", {"mentioned"}}}}}}
              .dump());
    } else {
      c.respond(200, "", R"({"result":"success"})");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::ZulipConfig section;
    section.server_url = zulip.url("");
    section.bot_email = "vel@z";
    section.api_key_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.zulip = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/api/v1/messages", 1);
  ASSERT_EQ(posted.size(), 1u);
  // The body is form-encoded, not JSON, and is compared as text, so field order and the %20
  // encoding of spaces are part of what is checked.
  EXPECT_EQ(posted[0], "type=stream&to=general&content=hello%20from%20the%20agent&topic=VelmirOS");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"zulip"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, ARevoltMentionReachesTheAgentAndTheReplyIsPostedIntoTheChannel) {
  FakeHttpServer rest([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/users/@me") {
      c.respond(200, "", R"({"_id":"bot1","username":"vel"})");
    } else {
      c.respond(200, "", "{}");
    }
  });
  FakeWebSocketServer events([](FakeWebSocketServer::Connection& c) {
    (void)c.read_text();  // the client's first frame; not looked at here
    // The fake confirms authentication before it sends the message, keeping the order in which the
    // real event stream speaks to a client.
    c.send_text(R"({"type":"Authenticated"})");
    // The bot is named twice, as <@bot1> in the text and as bot1 in the "mentions" array; both
    // must match the _id from the REST fake.
    c.send_text(json{
        {"type", "Message"},
        {"_id", "m1"},
        {"channel", "chan1"},
        {"author", "u1"},
        {"content", "<@bot1> hi agent"},
        {"mentions",
         {"bot1"}}}.dump());
    while (c.read_text(30s)) {
    }
  });
  base::process_env().set("VELMIROS_REVOLT_WS_URL", events.url(""));
  boot([&](types::KernelConfig& config) {
    types::RevoltConfig section;
    section.bot_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.api_url = rest.url("");
    section.default_agent = "scribe";
    config.channels.revolt = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/channels/chan1/messages", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0]), (json{{"content", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"revolt"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, ANextcloudTalkMentionReachesTheAgentAndTheReplyIsPostedIntoTheRoom) {
  FakeHttpServer nc([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    if (request.target == "/ocs/v2.php/cloud/user?format=json") {
      c.respond(200, "", R"({"ocs":{"data":{"id":"vel"}}})");
    } else if (request.target.starts_with("/ocs/v2.php/apps/spreed/api/v4/room/room1/chat?")) {
      if (delivered_.exchange(true)) {
        // Status 304 with no body tells the poller that there are no new messages, so later polls
        // do not bring the message back.
        c.respond(304, "", "");
        return;
      }
      // Talk sends a mention as a placeholder: {mention-user1} in the text is looked up in
      // messageParameters, where it resolves to user vel, the id returned by the user request.
      json message{{"id", 12},
                   {"actorId", "al"},
                   {"actorDisplayName", "Al"},
                   {"message", "{mention-user1} hi agent"},
                   {"messageType", "comment"},
                   {"messageParameters", {{"mention-user1", {{"type", "user"}, {"id", "vel"}}}}}};
      c.respond(200, "", json{{"ocs", {{"data", {message}}}}}.dump());
    } else {
      c.respond(201, "", "{}");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::NextcloudConfig section;
    section.server_url = nc.url("");
    section.token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.allowed_rooms.items = {"room1"};
    section.default_agent = "scribe";
    config.channels.nextcloud = section;
  });
  // Messages are polled under the v4 path and the reply is posted under v1, so the two paths must
  // not be merged when the fake is changed.
  auto posted = recorded_.wait_bodies("POST", "/ocs/v2.php/apps/spreed/api/v1/chat/room1", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0]), (json{{"message", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"nextcloud"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelTeamChatTest, AKeybaseTeamMentionReachesTheAgentAndTheReplyIsSentToTheTopic) {
  FakeHttpServer keybase([this](const FakeHttpServer::Request& request, auto& c) {
    recorded_.add(request);
    // Passing false turns parse exceptions off: malformed input gives a discarded value, which is
    // not an object, so the method stays empty and the last branch answers.
    json body = json::parse(request.body, nullptr, false);
    std::string method = body.is_object() ? body.value("method", "") : "";
    if (method == "list") {
      c.respond(200, "",
                R"({"result":{"conversations":[{"channel":{"members_type":"team",)"
                R"("name":"acme","topic_name":"dev"}}]}})");
    } else if (method == "read") {
      // The read result carries no channel of its own; the team acme and topic dev come from the
      // "list" answer and must reappear in the reply.
      json message{{"msg",
                    {{"id", 4},
                     {"sender", {{"username", "al"}, {"device_name", "laptop"}}},
                     {"content", {{"type", "text"}, {"text", {{"body", "@vel hi agent"}}}}}}}};
      c.respond(200, "",
                json{{"result",
                      {{"messages", delivered_.exchange(true) ? json::array() : json{message}}}}}
                    .dump());
    } else {
      c.respond(200, "", R"({"result":{}})");
    }
  });
  base::process_env().set("VELMIROS_KEYBASE_API_URL", keybase.url("/api"));
  boot([&](types::KernelConfig& config) {
    types::KeybaseConfig section;
    section.username = "vel";
    section.paperkey_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.keybase = section;
  });
  // Every chat API call goes to one address; the reply is the first "send".
  std::vector<json> sends;
  // Waiting for a count of posts would also count list and read calls, so the loop filters for
  // "send" every 20 ms for up to 30 seconds. It scans all records again on each pass, yet adds no
  // duplicates because it stops after the first pass that finds one.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       sends.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& body : recorded_.wait_bodies("POST", "/api", 0)) {
      json value = json::parse(body);
      if (value.value("method", "") == "send") sends.push_back(value);
    }
  }
  // One pass can collect more than one send, so the check asks for at least one and then examines
  // the first.
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends[0]["params"]["options"],
            (json{{"channel", {{"members_type", "team"}, {"name", "acme"}, {"topic_name", "dev"}}},
                  {"message", {{"body", "hello from the agent"}}}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"keybase"}));
  expect_agent_saw("hi agent");
}

}  // namespace
}  // namespace velmiros::api
