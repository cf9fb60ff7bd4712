// The Discord adapter against a fake REST API and a fake gateway on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/discord/discord_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Overrides are applied as a JSON merge patch: a null removes the member, nested objects are
// merged and arrays are replaced. So {"author": {"bot": true}} keeps id 42 and the user name, and
// {"guild_id": null} turns the event into a direct message.
json message_event(json overrides = json::object()) {
  json data = {{"id", "m1"},
               {"channel_id", "c9"},
               {"guild_id", "7"},
               {"content", "hello"},
               {"timestamp", "2024-01-02T03:04:05.678+01:00"},
               {"author", {{"id", "42"}, {"username", "user"}, {"discriminator", "1234"}}}};
  data.merge_patch(overrides);
  return data;
}

TEST(DiscordIntake, FiltersAuthorsAndGuildsAndReadsNamesCommandsTimesAndMentions) {
  // Still empty here. The lambda below holds it by reference, so setting it further down changes
  // how the later calls parse.
  TextSlot bot;
  // An empty user or guild list lets everyone through; the defaults filter nothing but bots.
  auto parse = [&](const json& data, std::vector<std::string> users = {},
                   std::vector<std::string> guilds = {}, bool ignore_bots = true) {
    return parse_discord_message(data, bot, users, guilds, ignore_bots);
  };
  auto message = parse(message_event());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id, "m1");
  // The platform id is the channel and not the author, because replies are posted to a channel.
  // The author shows in the display name.
  EXPECT_EQ(message->sender.platform_id, "c9");
  EXPECT_EQ(message->sender.display_name, "user#1234");
  EXPECT_TRUE(message->is_group);
  // The stamp has an offset of one hour, so 03:04:05.678+01:00 becomes 02:04:05.678 in UTC, with
  // the milliseconds kept.
  EXPECT_EQ(base::format_rfc3339(message->timestamp, base::SecondsFraction::millis),
            "2024-01-02T02:04:05.678Z");
  EXPECT_TRUE(message->metadata.empty());

  // Drops, in the order the intake tests them.
  EXPECT_FALSE(parse(json::array()));
  EXPECT_FALSE(parse(message_event({{"author", nullptr}})));
  // The id has to be a string; the number 42 drops the message.
  EXPECT_FALSE(parse(message_event({{"author", {{"id", 42}}}})));
  EXPECT_FALSE(parse(message_event({{"author", {{"bot", true}}}})));
  EXPECT_TRUE(parse(message_event({{"author", {{"bot", true}}}}), {}, {}, false));
  EXPECT_FALSE(parse(message_event({{"content", ""}})));
  EXPECT_FALSE(parse(message_event({{"channel_id", nullptr}})));
  {
    base::LogCapture logs;
    // The user list is matched against the author's id, not against the channel id that becomes
    // the sender's platform id.
    EXPECT_FALSE(parse(message_event({{"author", {{"id", "43"}}}}), {"42"}));
    EXPECT_TRUE(
        logs.contains(base::LogLevel::debug, "Discord: ignoring message from unlisted user 43"));
    EXPECT_TRUE(parse(message_event(), {"42"}));
  }
  EXPECT_FALSE(parse(message_event({{"guild_id", "8"}}), {}, {"7"}));
  EXPECT_TRUE(parse(message_event(), {}, {"7"}));
  // A direct message has no guild to compare, so it passes even though the guild list is not
  // empty.
  auto direct = parse(message_event({{"guild_id", nullptr}}), {}, {"7"});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->is_group);

  struct NameCase {
    json author;
    std::string shown;
  };
  // The discriminator "0" gives the bare user name, a missing one is shown as #0000, and a missing
  // user name becomes Unknown.
  for (const auto& [author, shown] :
       std::vector<NameCase>{{{{"discriminator", "0"}}, "user"},
                             {{{"discriminator", nullptr}}, "user#0000"},
                             {{{"username", nullptr}, {"discriminator", "0"}}, "Unknown"}}) {
    EXPECT_EQ(parse(message_event({{"author", author}}))->sender.display_name, shown);
  }

  struct CommandCase {
    std::string text;
    // The text is a command just when its first character is a slash. A leading blank leaves it
    // plain text, untrimmed, and a lone slash is a command with an empty name.
    std::optional<std::string> name;  // nothing: plain text
    std::vector<std::string> args;
  };
  for (const auto& [text, name, args] : std::vector<CommandCase>{
           {"/help", "help", {}},
           {"/ask  what   now", "ask", {"what", "now"}},
           {"/", "", {}},
           {" /help", std::nullopt, {}},
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse(message_event({{"content", text}}));
    ASSERT_TRUE(parsed);
    if (name) {
      const auto& command = std::get<ChannelContent::Command>(parsed->content.value);
      EXPECT_EQ(command.name, *name);
      EXPECT_EQ(command.args, args);
    } else {
      EXPECT_EQ(std::get<ChannelContent::Text>(parsed->content.value).text, text);
    }
  }

  // A message without an id is still delivered, under the id "0".
  EXPECT_EQ(parse(message_event({{"id", nullptr}}))->platform_message_id, "0");
  // An unreadable timestamp falls back to the current time, so the result cannot lie before this
  // reading.
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(parse(message_event({{"timestamp", "yesterday"}}))->timestamp, before);

  // Before the first READY nothing counts as a mention and the bot's own posts pass.
  EXPECT_TRUE(parse(message_event({{"content", "hi <@123>"}}))->metadata.empty());
  EXPECT_TRUE(parse(message_event({{"author", {{"id", "123"}}}})));
  bot.set("123");
  // Once the bot's id is known, its own posts are dropped even with bot filtering off; otherwise
  // it could answer itself.
  EXPECT_FALSE(parse(message_event({{"author", {{"id", "123"}}}}), {}, {}, false));
  // Three ways to be mentioned: the <@!id> form, the <@id> form, and an entry in the mentions list
  // with nothing in the text.
  for (const json& mentioning :
       {message_event({{"content", "hi <@!123>"}}), message_event({{"content", "hi <@123>"}}),
        message_event({{"mentions", json::array({{{"id", "5"}}, {{"id", "123"}}})}})}) {
    auto parsed = parse(mentioning);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<bool>(parsed->metadata.at("was_mentioned")), true);
  }
  // The mention is only noted in the metadata; the text keeps it.
  EXPECT_EQ(std::get<ChannelContent::Text>(
                parse(message_event({{"content", "hi <@123>"}}))->content.value)
                .text,
            "hi <@123>");
  // 1234 starts with the bot's id 123, so the comparison has to include the closing bracket.
  EXPECT_TRUE(parse(message_event({{"content", "hi <@1234>"}}))->metadata.empty());
}

// Shrinks the waits so that retries take milliseconds. The log texts still count in seconds:
// "retrying in 8s" stands for eight units, 40 ms here.
DiscordSettings fast(const FakeHttpServer& api) {
  DiscordSettings settings;
  settings.api_base = api.url("/api/v10");
  settings.backoff_unit = 5ms;
  settings.request_timeout = 5s;
  settings.max_retry_wait = 50ms;
  return settings;
}

// The REST API's gateway lookup, naming the fake gateway.
struct GatewayLookup {
  // Read at each lookup, so it has to be set before the adapter that should use it is started.
  std::string gateway_url;
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    if (request.target == "/api/v10/gateway/bot") {
      connection.respond(200, "", json{{"url", gateway_url}}.dump());
    } else {
      connection.respond(404, "", "{}");
    }
  }};
};

// The frame the server sends first on a connection; the interval, in milliseconds, sets how often
// the client sends heartbeats.
json hello(int interval) {
  return {{"op", 10}, {"d", {{"heartbeat_interval", interval}}}, {"s", nullptr}, {"t", nullptr}};
}

// The client has to remember the sequence, as both heartbeats and a resume report the last one it
// saw.
json dispatch_event(std::string name, json data, int sequence) {
  return {{"op", 0}, {"t", std::move(name)}, {"s", sequence}, {"d", std::move(data)}};
}

TEST(DiscordGateway, IdentifiesResumesHeartbeatsAndStopsOnARevokedToken) {
  // The handler chooses its script by this number: the first connection runs a session and closes
  // normally, the second answers the resume with an invalid session, and the third refuses the
  // token, which ends the loop.
  std::atomic<int> connection_count{0};
  std::mutex mutex;
  std::vector<json> received;  // the first frame the client sent on each connection
  std::atomic<bool> heartbeat_seen{false};
  // Filled in once the gateway exists, because the address contains its port, and before the
  // adapter starts. The handler sees it by reference.
  std::string resume_url;
  // Records a null value when the client leaves without a frame, so the list keeps one entry per
  // connection.
  auto take = [&](FakeWebSocketServer::Connection& connection) {
    auto text = connection.read_text();
    json frame = text ? json::parse(*text) : json();
    std::lock_guard lock(mutex);
    received.push_back(frame);
    return frame;
  };
  FakeWebSocketServer gateway([&](FakeWebSocketServer::Connection& connection) {
    int number = ++connection_count;
    // The 40 ms interval brings heartbeats quickly on the first connection; 45 seconds keeps them
    // out of the two later ones.
    connection.send_text(hello(number == 1 ? 40 : 45000).dump());
    take(connection);
    if (number == 1) {
      connection.send_text(dispatch_event("READY",
                                          {{"user", {{"id", "B"}, {"username", "velbot"}}},
                                           {"session_id", "S1"},
                                           {"resume_gateway_url", resume_url}},
                                          1)
                               .dump());
      // Must be logged and skipped without losing the connection, since the events that matter
      // follow on it.
      connection.send_text("not json");
      connection.send_text(dispatch_event("MESSAGE_CREATE", message_event(), 2).dump());
      // Keeps the id m1 but changes the text and carries an edit time, which makes it count as new
      // words to answer.
      const json edit = message_event(
          {{"content", "edited"}, {"edited_timestamp", "2024-01-01T00:00:05.000000+00:00"}});
      connection.send_text(dispatch_event("MESSAGE_UPDATE", edit, 3).dump());
      // The original and then the edit are sent again, as they could be after a resume; neither
      // may reach the stream a second time.
      connection.send_text(dispatch_event("MESSAGE_CREATE", message_event(), 4).dump());
      connection.send_text(dispatch_event("MESSAGE_UPDATE", edit, 4).dump());
      // An update that only adds a link preview keeps the words already answered.
      connection.send_text(dispatch_event("MESSAGE_UPDATE",
                                          message_event({{"content", "edited"}, {"embeds", {1}}}),
                                          4)
                               .dump());
      // The author B is the id that READY gave the bot, so this is its own post, under a message
      // id not seen before.
      connection.send_text(dispatch_event("MESSAGE_CREATE",
                                          message_event({{"id", "m2"}, {"author", {{"id", "B"}}}}),
                                          5)
                               .dump());
      // An event the adapter does nothing with still moves the sequence on, to 6.
      connection.send_text(dispatch_event("TYPING_START", json::object(), 6).dump());
      // Heartbeats carry the last sequence.
      for (int i = 0; i < 200 && !heartbeat_seen; ++i) {
        auto text = connection.read_text();
        if (!text) break;
        // Earlier heartbeats may carry a lower sequence, so frames are read until one reports 6.
        // By then the client has taken in all the events above, and closing loses none.
        heartbeat_seen = json::parse(*text) == json{{"op", 1}, {"d", 6}};
      }
      // Even a normal close by the server must lead to a reconnect with a resume, because the
      // session is still known.
      connection.close(1000);
    } else if (number == 2) {
      // The false says that the session cannot be resumed, so the client has to forget it and
      // identify anew.
      connection.send_text(json{{"op", 9}, {"d", false}}.dump());
      connection.read_text(1s);
    } else {
      // This code ends the loop for good: with a refused token, reconnecting could not succeed.
      connection.close(4004, "Authentication failed");
    }
  });
  resume_url = gateway.url("/resume");
  GatewayLookup lookup;
  lookup.gateway_url = gateway.url("");

  base::LogCapture logs;
  DiscordAdapter adapter(extensions::SecretText("T0KEN"), {}, {}, true, 37376, fast(lookup.server));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ChannelContent::Text>(message->content.value).text, "hello");
  // The edit is taken like a new message; the repeated events and the bot's own post start
  // nothing; the loop ends after the refused token and closes the stream.
  auto edited = (*stream)->recv(10s);
  ASSERT_TRUE(edited);
  EXPECT_EQ(std::get<ChannelContent::Text>(edited->content.value).text, "edited");
  // No further message comes; receiving fails because the loop has ended, so the values read below
  // are final.
  auto ended = (*stream)->recv(10s);
  EXPECT_FALSE(ended);
  EXPECT_EQ(connection_count.load(), 3);

  std::lock_guard lock(mutex);
  EXPECT_TRUE(heartbeat_seen);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(
      received[0],
      (json{
          {"op", 2},
          {"d",
           {{"token", "T0KEN"},
            {"intents", 37376},
            {"properties", {{"os", "linux"}, {"browser", "velmiros"}, {"device", "velmiros"}}}}}}));
  // The resume names the session from READY and sequence 6, the last event received, so the server
  // knows where to go on.
  EXPECT_EQ(received[1],
            (json{{"op", 6}, {"d", {{"token", "T0KEN"}, {"session_id", "S1"}, {"seq", 6}}}}));
  // After the session was declared not resumable, a fresh IDENTIFY on the resume address.
  EXPECT_EQ(received[2]["op"], 2);
  // The query is appended to whichever address is used, with a slash put before it where the path
  // lacks one.
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"/?v=10&encoding=json", "/resume/?v=10&encoding=json",
                                      "/resume/?v=10&encoding=json"}));
  // The bot's id outlives the lost session, whereas the session id was cleared by the
  // invalid-session answer.
  EXPECT_EQ(adapter.bot_user_id().get(), "B");
  EXPECT_EQ(adapter.session_id().get(), std::nullopt);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discord bot ready: velbot (B)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Discord: failed to parse gateway message: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discord gateway closed by server"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Discord: reconnecting in 1s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Discord: invalid session (not resumable), clearing session"));
  EXPECT_TRUE(logs.contains(base::LogLevel::error, "close code 4004"));
  EXPECT_TRUE(logs.contains(base::LogLevel::debug, "Discord event: TYPING_START"));
  // The token goes out in the IDENTIFY and RESUME frames but must not appear in any log record.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("T0KEN"), std::string::npos) << record.message;
  }
}

TEST(DiscordGateway, BacksOffFailedConnectionsAndStopsAtOnceWhenAsked) {
  std::atomic<std::uint16_t> close_code{0};
  // Serves the second half of the test. The first read takes the IDENTIFY; the second has nothing
  // more to expect and waits until the client closes, after which the close code can be read.
  FakeWebSocketServer gateway([&](FakeWebSocketServer::Connection& connection) {
    connection.send_text(hello(45000).dump());
    connection.read_text();
    connection.read_text(10s);
    close_code = connection.closed_code();
  });
  GatewayLookup lookup;
  // An address where nothing is expected to listen, so the lookup succeeds but each connection
  // attempt fails.
  lookup.gateway_url = "ws://127.0.0.1:1";
  base::LogCapture logs;
  {
    DiscordAdapter adapter(extensions::SecretText("T"), {}, {}, true, 1, fast(lookup.server));
    auto stream = adapter.start();
    ASSERT_TRUE(stream);
    // Once the fourth wait of the doubling series is logged, the waits of 1, 2 and 4 must be in
    // the log already.
    for (int i = 0; i < 400 && !logs.contains(base::LogLevel::warn, "retrying in 8s"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    for (std::string_view wait : {", retrying in 1s", ", retrying in 2s", ", retrying in 4s"}) {
      EXPECT_TRUE(logs.contains(base::LogLevel::warn, wait)) << wait;
    }
    // Stops the adapter while it is between failed attempts; the loop has to notice and close the
    // stream.
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(5s));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discord gateway loop stopped"));
  }

  lookup.gateway_url = gateway.url("");
  // The absence check further down would otherwise find the first adapter's "loop stopped" record.
  logs.clear();
  DiscordAdapter adapter(extensions::SecretText("T"), {}, {}, true, 1, fast(lookup.server));
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Waits until the connection is up, so that the stop meets a live socket and not a back-off
  // wait.
  for (int i = 0; i < 500 && !logs.contains(base::LogLevel::info, "sending IDENTIFY"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(5s));
  // The stop has to cut short the wait for the next frame, which at a 45 second heartbeat interval
  // could last far longer than this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discord shutdown requested"));
  // A stop on a live connection ends by the shutdown path, which logs its own line in place of the
  // one seen after a back-off.
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "Discord gateway loop stopped"));
  // The handler may store the code a little after the stream has ended, so this polls for up to
  // three seconds; 0 means not stored yet.
  for (int i = 0; i < 300 && close_code == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(close_code.load(), 1000);
  // A start after the stop ends its stream without a message.
  auto again = adapter.start();
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->recv(5s));
}

struct FakeRestApi {
  // Guards the posts and the queued answers, which the server's handler and the test both use. The
  // server is declared last, so its handler finds them built.
  std::mutex mutex;
  std::vector<FakeHttpServer::Request> posts;
  std::deque<std::pair<int, std::string>> answers;  // for message posts; default 200
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    std::pair<int, std::string> answer{200, "{}"};
    {
      std::lock_guard lock(mutex);
      if (request.method == "POST") posts.push_back(request);
      if (request.target.starts_with("/api/v10/gateway/bot")) {
        answer = {401, R"({"message":"401: Unauthorized","code":0})"};
      } else if (request.target.starts_with("/api/v10/channels/") && !answers.empty()) {
        // The typing address has the same prefix and would use up a queued answer too; the test
        // calls it when the queue is empty.
        answer = answers.front();
        answers.pop_front();
      }
    }
    // Sent after the lock is released, so a slow client cannot keep the test from the recorded
    // posts.
    connection.respond(answer.first, "", answer.second);
  }};
};

TEST(DiscordRest, PostsRepliesInPiecesRetriesRateLimitsAndReportsRefusals) {
  FakeRestApi api;
  DiscordAdapter adapter(extensions::SecretText("T0KEN"), {}, {}, true, 1, fast(api.server));
  // A slash and a question mark in the id would change the path if they were not percent-encoded.
  ChannelUser user{"a/b?c", "", std::nullopt};

  // 2021 characters, just over the limit of 2000 for one message. The text is split at the
  // newline, which belongs to neither piece.
  std::string long_text = std::string(1990, 'x') + "\n" + std::string(30, 'y');
  ASSERT_TRUE(adapter.send(user, ChannelContent::text(long_text)));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_EQ(api.posts.size(), 2u);
    EXPECT_EQ(api.posts[0].target, "/api/v10/channels/a%2Fb%3Fc/messages");
    EXPECT_EQ(api.posts[0].header("Authorization"), "Bot T0KEN");
    EXPECT_EQ(json::parse(api.posts[0].body), (json{{"content", std::string(1990, 'x')}}));
    EXPECT_EQ(json::parse(api.posts[1].body)["content"], std::string(30, 'y'));
    api.posts.clear();
    // A rate limit is waited out; a refused piece is logged, the rest still goes, and the
    // reply counts as not delivered.
    api.answers = {{429, R"({"retry_after":0.01})"}, {200, "{}"}, {400, "bad piece"}, {200, "{}"}};
  }
  base::LogCapture logs;
  // 4500 characters make three pieces. The first meets the 429 and is sent again, the second is
  // refused with 400, and the third is accepted: four posts for three pieces.
  auto refused = adapter.send(user, ChannelContent::text(std::string(4500, 'z')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Discord refused the message");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Discord sendMessage failed: bad piece"));
  {
    std::lock_guard lock(api.mutex);
    EXPECT_EQ(api.posts.size(), 4u);
    api.posts.clear();
  }

  // Content that Discord text cannot carry is replaced by a fixed notice, and the send still
  // succeeds.
  ASSERT_TRUE(adapter.send(user, ChannelContent{ChannelContent::Location{1, 2}}));
  ASSERT_TRUE(adapter.send_typing(user));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_EQ(api.posts.size(), 2u);
    EXPECT_EQ(json::parse(api.posts[0].body)["content"], "(Unsupported content type)");
    EXPECT_EQ(api.posts[1].target, "/api/v10/channels/a%2Fb%3Fc/typing");
  }

  // A rejected token: the error answer has no gateway address.
  EXPECT_EQ(adapter.start().error().text(), "Missing 'url' in gateway response");
  // With no server to reach, starting, sending and typing each have to report an error as a
  // result.
  DiscordSettings unreachable = fast(api.server);
  unreachable.api_base = "http://127.0.0.1:1";
  DiscordAdapter offline(extensions::SecretText("T0KEN"), {}, {}, true, 1, unreachable);
  EXPECT_FALSE(offline.start());
  EXPECT_FALSE(offline.send(user, ChannelContent::text("x")));
  EXPECT_FALSE(offline.send_typing(user));
}

TEST(DiscordRest, GatewayLookupNeedsATextAddress) {
  // Read by the handler by reference; it is changed between the calls to start().
  std::string answer;
  FakeHttpServer server([&](const FakeHttpServer::Request&, auto& connection) {
    connection.respond(200, "", answer);
  });
  DiscordAdapter adapter(extensions::SecretText("T"), {}, {}, true, 1, fast(server));
  // Valid JSON, but the address is a number, which is treated like a missing one.
  answer = R"({"url":5})";
  EXPECT_EQ(adapter.start().error().text(), "Missing 'url' in gateway response");
  answer = "<html>";
  // Just the beginning is compared, as further detail may follow it.
  EXPECT_TRUE(
      adapter.start().error().text().starts_with("Discord gateway lookup answer is not JSON"));
  // A fatal code ends the gateway loop, as 4004 does in the test above; after the others the
  // adapter may connect again.
  EXPECT_TRUE(discord_close_is_fatal(4014));
  EXPECT_FALSE(discord_close_is_fatal(4000));
  EXPECT_FALSE(discord_close_is_fatal(1001));
}

}  // namespace
}  // namespace velmiros::channels
