// The Slack adapter against a fake Web API and a fake Socket Mode server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/slack/slack_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Builds a valid user post and applies the overrides as a JSON merge patch: a given member
// replaces the default, and a null member removes it. So {"user", nullptr} yields an event without
// a user, not one whose user is null.
json slack_event(json overrides = json::object()) {
  json event = {{"type", "message"},
                {"user", "U1"},
                {"channel", "C1"},
                {"text", "hello"},
                {"ts", "1700000000.000100"}};
  event.merge_patch(overrides);
  return event;
}

// All the parse calls share `bot` and `threads`, so their order matters: the bot's id is unknown
// until bot.set, and a thread recorded by one call changes the result of later ones.
TEST(SlackIntake, KeepsUserMessagesAndTracksTheThreadsTheBotIsMentionedIn) {
  TextSlot bot;
  SlackThreads threads;
  // By default no channel list limits the intake and auto replies are on, so a call names only
  // what it varies.
  auto parse = [&](const json& event, std::vector<std::string> channels = {},
                   bool auto_reply = true) {
    return parse_slack_event(event, bot, channels, threads, auto_reply);
  };
  auto message = parse(slack_event());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id, "1700000000.000100");
  // The sender's platform id is the channel, because replies are addressed to it; the user's id is
  // kept only as the display name.
  EXPECT_EQ(message->sender.platform_id, "C1");
  EXPECT_EQ(message->sender.display_name, "U1");
  EXPECT_TRUE(message->is_group);
  // A post outside a thread takes its own ts as thread id, so an answer can open a thread under
  // it.
  EXPECT_EQ(message->thread_id, "1700000000.000100");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(message->timestamp), 1700000000);
  EXPECT_TRUE(message->metadata.empty());

  // Set by assignment because a null given to slack_event would remove the member instead of
  // storing it.
  json null_bot = slack_event();
  null_bot["bot_id"] = nullptr;  // present, whatever its value
  // Each event differs from the accepted one in a single respect. The bare message_changed is
  // dropped because it carries no nested `message` to read.
  for (const json& dropped : {
           slack_event({{"type", "reaction_added"}}),
           slack_event({{"subtype", "bot_message"}}),
           slack_event({{"subtype", "channel_join"}}),
           slack_event({{"subtype", "message_changed"}}),
           null_bot,
           slack_event({{"user", nullptr}}),
           slack_event({{"channel", 5}}),
           slack_event({{"text", ""}}),
       }) {
    EXPECT_FALSE(parse(dropped)) << dropped.dump();
  }
  // A subtype that is not a string is treated as if there were none.
  EXPECT_TRUE(parse(slack_event({{"subtype", 3}})));
  // An edit is taken like a new message: the edited message's user, words, ts and thread, the
  // event's channel.
  auto edit = parse(slack_event(
      {{"subtype", "message_changed"},
       {"user", nullptr},
       {"ts", "1700000099.000000"},
       {"message", {{"user", "U2"}, {"text", "edited"}, {"ts", "1.0"}, {"thread_ts", "0.5"}}}}));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->sender.display_name, "U2");
  EXPECT_EQ(edit->sender.platform_id, "C1");
  EXPECT_EQ(std::get<ChannelContent::Text>(edit->content.value).text, "edited");
  EXPECT_EQ(edit->platform_message_id, "1.0");
  EXPECT_EQ(edit->thread_id, "0.5");
  // Channel ids are compared with case: "c1" does not admit "C1".
  EXPECT_FALSE(parse(slack_event(), {"c1"}));
  EXPECT_TRUE(parse(slack_event(), {"C1"}));

  // A missing ts reads as "0", which gives the epoch as the time, while a ts that is present but
  // not a number falls back to the current time.
  auto no_ts = parse(slack_event({{"ts", nullptr}}));
  EXPECT_EQ(no_ts->platform_message_id, "0");
  EXPECT_EQ(no_ts->thread_id, "0");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(no_ts->timestamp), 0);
  // Taken before the parse, so a timestamp set during the call cannot be earlier.
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(parse(slack_event({{"ts", "soon"}}))->timestamp, before);

  struct CommandCase {
    std::string text;
    std::optional<std::string> name;
    std::vector<std::string> args;
  };
  // Only a slash in the very first position makes a command. A lone "/" is a command with an empty
  // name, while " /status" stays text with its leading space kept.
  for (const auto& [text, name, args] :
       std::vector<CommandCase>{{"/status now please", "status", {"now", "please"}},
                                {"/", "", {}},
                                {"/run  a   b", "run", {"a", "b"}},
                                {" /status", std::nullopt, {}}}) {
    SCOPED_TRACE(text);
    auto parsed = parse(slack_event({{"text", text}}));
    ASSERT_TRUE(parsed);
    if (name) {
      const auto& command = std::get<ChannelContent::Command>(parsed->content.value);
      EXPECT_EQ(command.name, *name);
      EXPECT_EQ(command.args, args);
    } else {
      EXPECT_EQ(std::get<ChannelContent::Text>(parsed->content.value).text, text);
    }
  }

  // An app mention is addressed to the bot; a mention inside a thread records the thread, and
  // later posts there count as addressed while auto replies are on.
  EXPECT_EQ(
      std::get<bool>(parse(slack_event({{"type", "app_mention"}}))->metadata.at("was_mentioned")),
      true);
  // From here on the bot's own posts can be told apart and <@UB> in a text counts as a mention.
  // The app_mention above needed no id, since its type already says that the bot is addressed.
  bot.set("UB");
  EXPECT_FALSE(parse(slack_event({{"user", "UB"}})));
  EXPECT_TRUE(parse(slack_event({{"text", "hi <@UB>"}}))->metadata.contains("was_mentioned"));
  // A mention outside a thread marks the message but records nothing, even though such a message
  // gets its own ts as thread id.
  EXPECT_EQ(threads.size(), 0u);
  auto in_thread = parse(slack_event({{"text", "hi <@UB>"}, {"thread_ts", "T1"}}));
  EXPECT_EQ(in_thread->thread_id, "T1");
  EXPECT_EQ(threads.size(), 1u);
  // T1 was recorded by the mention above, so a post there without a mention counts as addressed.
  // The same post with auto replies off does not, and neither does one in T2, where the bot was
  // never mentioned.
  EXPECT_TRUE(parse(slack_event({{"text", "more"}, {"thread_ts", "T1"}}))
                  ->metadata.contains("was_mentioned"));
  EXPECT_TRUE(
      parse(slack_event({{"text", "more"}, {"thread_ts", "T1"}}), {}, false)->metadata.empty());
  EXPECT_TRUE(parse(slack_event({{"text", "more"}, {"thread_ts", "T2"}}))->metadata.empty());
  // Passing a clock two hours ahead makes T1 about two hours old, past the limit of one hour, so
  // it is dropped without any real waiting.
  threads.prune(std::chrono::hours(1), SlackThreads::Clock::now() + std::chrono::hours(2));
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_TRUE(parse(slack_event({{"text", "more"}, {"thread_ts", "T1"}}))->metadata.empty());
}

// The Web API: auth.test, apps.connections.open (answers queued per call) and chat.postMessage.
struct FakeWebApi {
  // Held by the handler throughout each request, so the test must take it before it reads `posts`
  // or refills the queued answers while requests may arrive.
  std::mutex mutex;
  std::string auth_answer = R"({"ok":true,"user_id":"UB"})";
  // Taken from the front, one for each call. Once the queue is empty, calls succeed with
  // socket_url.
  std::deque<std::string> socket_answers;
  std::string socket_url;
  std::deque<std::pair<int, std::string>> post_answers;  // default 200 {"ok":true}
  std::vector<FakeHttpServer::Request> posts;
  // Declared last so that it is constructed after the members its handler uses and destroyed
  // before them; placed earlier, a late request could touch members that are already gone.
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    std::lock_guard lock(mutex);
    if (request.target == "/api/auth.test") {
      connection.respond(200, "", auth_answer);
    } else if (request.target == "/api/apps.connections.open") {
      std::string answer = json{{"ok", true}, {"url", socket_url}}.dump();
      if (!socket_answers.empty()) {
        answer = socket_answers.front();
        socket_answers.pop_front();
      }
      connection.respond(200, "", answer);
    } else if (request.target == "/api/chat.postMessage") {
      // Recorded before the answer is chosen, so attempts that are rate limited or refused count
      // as posts too.
      posts.push_back(request);
      std::pair<int, std::string> answer{200, R"({"ok":true})"};
      if (!post_answers.empty()) {
        answer = post_answers.front();
        post_answers.pop_front();
      }
      // A wait of zero seconds lets the retry after a 429 follow at once, so the test does not sit
      // out a real rate limit.
      connection.respond(answer.first, answer.first == 429 ? "Retry-After: 0\r\n" : "",
                         answer.second);
    } else {
      connection.respond(404, "", "{}");
    }
  }};
};

// Shrinks the waits so that reconnects and retries take milliseconds. The log lines expected by
// the socket test still speak of 1s and 2s, so the logged figure is not the time that passes here.
SlackSettings fast(const FakeHttpServer& api) {
  SlackSettings settings;
  settings.api_base = api.url("/api");
  settings.backoff_unit = 5ms;
  settings.request_timeout = 5s;
  settings.max_retry_wait = 50ms;
  return settings;
}

// Wraps an event the way Socket Mode delivers it, with the event under payload.event and the id to
// acknowledge beside it.
json envelope(std::string id, json event) {
  return {{"type", "events_api"}, {"envelope_id", std::move(id)}, {"payload", {{"event", event}}}};
}

// The URL request fails twice before the first connection is made. That connection carries the
// repeated posts and ends with a disconnect request; the second delivers one more post and stays
// open until the adapter is stopped.
TEST(SlackSocketMode, AcknowledgesEnvelopesDeliversEachPostOnceAndReconnects) {
  std::mutex mutex;
  std::vector<json> acks;
  std::atomic<int> connections{0};
  std::atomic<std::uint16_t> close_code{0};
  FakeWebSocketServer socket([&](FakeWebSocketServer::Connection& connection) {
    int number = ++connections;
    connection.send_text(R"({"type":"hello"})");
    // Each envelope's acknowledgement is read before the next envelope is sent, which fixes the
    // order of `acks`. If none arrives nothing is stored, and the comparison at the end fails.
    auto expect_ack = [&] {
      if (auto text = connection.read_text()) {
        std::lock_guard lock(mutex);
        acks.push_back(json::parse(*text));
      }
    };
    if (number == 1) {
      connection.send_text(envelope("E1", slack_event()).dump());
      expect_ack();
      // The mention has the same channel and ts as E1, as when Slack reports one post both as a
      // message and as an app mention. It is acknowledged but must not be delivered again.
      connection.send_text(
          envelope("E2", slack_event({{"type", "app_mention"}, {"text", "hello <@UB>"}})).dump());
      expect_ack();
      // An edit that keeps the words (a link preview added) is answered once; one that changes
      // them is taken like a new message.
      connection.send_text(
          envelope("E3", slack_event({{"subtype", "message_changed"}, {"message", slack_event()}}))
              .dump());
      expect_ack();
      // The ts is the same as before but the words differ, so this edit does reach the stream.
      connection.send_text(
          envelope("E5", slack_event({{"subtype", "message_changed"},
                                      {"message", slack_event({{"text", "changed"}})}}))
              .dump());
      expect_ack();
      // No acknowledgement is awaited for these three frames; the log checks below show that each
      // was read. The loop must survive the one that is not JSON to get as far as the disconnect
      // request.
      connection.send_text(R"({"type":"slash_commands","envelope_id":"E4"})");
      connection.send_text("not json");
      connection.send_text(R"({"type":"disconnect"})");
      // Gives the client up to two seconds to act on the disconnect request before the handler
      // returns.
      connection.read_text(2s);
    } else {
      // An empty envelope id does not keep the event from being delivered, and the new ts makes it
      // a different post from the first one.
      connection.send_text(
          envelope("", slack_event({{"ts", "1700000001.000200"}, {"text", "second"}})).dump());
      // Blocks until the adapter closes the connection on stop, so that the close code can be read
      // afterwards.
      connection.read_text(10s);
      close_code = connection.closed_code();
    }
  });
  FakeWebApi api;
  api.socket_url = socket.url("/link");
  // The first answer has no `error` member and is logged as "unknown error"; in the second the url
  // is a number, which counts as missing. Only the third call gets a usable address.
  api.socket_answers = {R"({"ok":false})", R"({"ok":true,"url":7})"};

  base::LogCapture logs;
  SlackAdapter adapter(extensions::SecretText("xapp-1"), extensions::SecretText("xoxb-1"), {}, true,
                       24, true, fast(api.server));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(adapter.bot_user_id().get(), "UB");
  // The three messages must come in this order. A repeated delivery of E2 or E3 would show up here
  // in place of "changed".
  auto first = (*stream)->recv(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ChannelContent::Text>(first->content.value).text, "hello");
  auto changed = (*stream)->recv(10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<ChannelContent::Text>(changed->content.value).text, "changed");
  auto second = (*stream)->recv(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<ChannelContent::Text>(second->content.value).text, "second");
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(5s));
  // The handler stores the code on its own thread some time after stop, so the test polls for up
  // to 300 × 10 ms = 3 s. Code 1000 is WebSocket's normal closure.
  for (int i = 0; i < 300 && close_code == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(close_code.load(), 1000);

  {
    std::lock_guard lock(mutex);
    // E2 and E3 are here although neither reached the stream: an envelope is acknowledged even
    // when its event is dropped as a repeat.
    EXPECT_EQ(acks, (std::vector<json>{{{"envelope_id", "E1"}},
                                       {{"envelope_id", "E2"}},
                                       {{"envelope_id", "E3"}},
                                       {{"envelope_id", "E5"}}}));
  }
  EXPECT_EQ(connections.load(), 2);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Slack: failed to get WebSocket URL: Slack apps.connections.open "
                            "failed: unknown error, retrying in 1s"));
  // The wait doubles from one failure to the next. After a connection that worked it starts over,
  // which is why the reconnect below is logged with 1s again.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Slack: failed to get WebSocket URL: Missing 'url' in "
                            "connections.open response, retrying in 2s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Slack bot authenticated (user_id: UB)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::debug, "Slack envelope type: slash_commands"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Slack: failed to parse message: "));
  // The disconnect frame named no reason, hence "unknown".
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Slack disconnect request: unknown"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Slack: reconnecting in 1s"));
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "Slack Socket Mode loop stopped"));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_TRUE(api.server.requests().size() >= 3u);
    for (const auto& request : api.server.requests()) {
      // The bot token is used for auth.test and the app token for opening sockets. No message is
      // posted in this test, so no other target needs a case.
      std::string expected = request.target == "/api/auth.test" ? "Bearer xoxb-1" : "Bearer xapp-1";
      EXPECT_EQ(request.header("Authorization"), expected) << request.target;
    }
  }
}

// One adapter is started four times with different auth answers. A failed start must leave it able
// to start again.
TEST(SlackWebApi, RefusedTokensFailTheStartAndRepliesGoOutInPieces) {
  FakeWebApi api;
  SlackAdapter adapter(extensions::SecretText("xapp-1"), extensions::SecretText("xoxb-1"), {}, true,
                       24, false, fast(api.server));
  api.auth_answer = R"({"ok":false})";
  EXPECT_EQ(adapter.start().error().text(), "Slack auth.test failed: unknown error");
  api.auth_answer = R"({"ok":false,"error":"invalid_auth"})";
  EXPECT_EQ(adapter.start().error().text(), "Slack auth.test failed: invalid_auth");
  api.auth_answer = "<html>";
  // Only the beginning is compared, because the rest of the text depends on the answer that could
  // not be read.
  EXPECT_TRUE(adapter.start().error().text().starts_with("Slack auth.test answer is not JSON"));
  base::LogCapture logs;
  // An accepted token without a user_id is enough to start; the id is then logged as unknown.
  api.auth_answer = R"({"ok":true})";
  auto started = adapter.start();
  ASSERT_TRUE(started);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Slack bot authenticated (user_id: unknown)"));
  // The adapter is stopped before anything is sent, so the sends below show that posting does not
  // need the socket loop.
  ASSERT_TRUE(adapter.stop());

  ChannelUser user{"C1", "", std::nullopt};
  // Exactly 3000 characters still fit in one piece, so this send and the next make two posts in
  // all.
  ASSERT_TRUE(adapter.send(user, ChannelContent::text(std::string(3000, 'a'))));
  ASSERT_TRUE(adapter.send_in_thread(user, ChannelContent{ChannelContent::Image{"u", {}}}, "T9"));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_EQ(api.posts.size(), 2u);
    EXPECT_EQ(api.posts[0].header("Authorization"), "Bearer xoxb-1");
    // The whole body is compared, which also shows that an ordinary send carries no thread_ts.
    EXPECT_EQ(json::parse(api.posts[0].body), (json{{"channel", "C1"},
                                                    {"text", std::string(3000, 'a')},
                                                    {"unfurl_links", false},
                                                    {"unfurl_media", false}}));
    // An image is not sent as such; a fixed text takes its place, here inside thread T9.
    EXPECT_EQ(json::parse(api.posts[1].body)["text"], "(Unsupported content type)");
    EXPECT_EQ(json::parse(api.posts[1].body)["thread_ts"], "T9");
    // Emptied so that the count below covers only the next send.
    api.posts.clear();
    // The 3001 characters make two pieces. The first meets the 429, is sent again and is refused
    // with channel_not_found; the second is refused without a reason and logged as "unknown". That
    // makes the three posts counted below.
    api.post_answers = {{429, "{}"},
                        {200, R"({"ok":false,"error":"channel_not_found"})"},
                        {200, R"({"ok":false})"}};
  }
  // A rate limit is waited out; refused pieces are logged, the rest still goes, and the reply
  // counts as not delivered.
  auto refused = adapter.send(user, ChannelContent::text(std::string(3001, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Slack refused the message");
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Slack chat.postMessage failed: channel_not_found"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Slack chat.postMessage failed: unknown"));
  {
    std::lock_guard lock(api.mutex);
    EXPECT_EQ(api.posts.size(), 3u);
    // An answer that cannot be parsed fails the send with an error of its own, unlike the refusals
    // above, which end in a general one.
    api.post_answers = {{200, "not json"}};
  }
  EXPECT_TRUE(adapter.send(user, ChannelContent::text("x"))
                  .error()
                  .text()
                  .starts_with("Slack chat.postMessage answer is not JSON"));
}

}  // namespace
}  // namespace velmiros::channels
