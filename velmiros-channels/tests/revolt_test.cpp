// The Revolt adapter against a loopback fake of its REST API and event socket: the reading of
// "Message" events (a table of events), the token check, the socket's authentication frame,
// heartbeat and reconnect after a lost session, and the posts of replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/revolt/revolt_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Metadata is written in the order it is iterated, and the expected texts rely on that being by
// key: attachments, nonce, replies. The channel, author and sender ids are left out because they
// would repeat in each row. A value that is neither text nor null shows its key alone, as
// was_mentioned does.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + " " + m->sender.platform_id + "/" +
                    m->sender.display_name + " " + content_debug_text(m->content);
  for (const auto& [key, value] : m->metadata) {
    if (key == "channel_id" || key == "author_id" || key == kMetaSenderUserId) continue;
    out += " " + key;
    if (const auto* text = std::get_if<std::string>(&value)) out += "=" + *text;
    if (std::holds_alternative<std::nullptr_t>(value)) out += "=(null)";
  }
  return out;
}

// The changes are applied as a JSON merge patch, in which null removes a key: an author of null
// gives an event without an author, not one with a null author. Arrays are replaced as a whole.
json message_event(json changes = json::object()) {
  json event{{"type", "Message"},
             {"_id", "m1"},
             {"channel", "ch1"},
             {"author", "u1"},
             {"content", "hello"}};
  event.merge_patch(changes);
  return event;
}

TEST(RevoltEvent, MessageEventsBecomeMessagesAndTheBotsOwnOrEmptyOnesAreDropped) {
  json with_extras =
      message_event({{"nonce", "n1"}, {"attachments", json::array({{{"_id", "a"}}})}});
  // Assigned directly because a null passed through message_event would remove the key. The row
  // needs a replies key that is present and null, which the message keeps as a null value.
  with_extras["replies"] = nullptr;
  struct Case {
    const char* name;
    json event;
    std::string expected;
  };
  // Commands need the slash as the very first character, so " /help" stays text. All leading
  // slashes are dropped and runs of spaces count as one: "//deploy  prod  now" gives the name
  // deploy with prod and now. An empty nonce or attachment list adds no metadata, whereas a null
  // replies does. Lists are carried as their JSON text.
  const std::vector<Case> cases = {
      {"text", message_event(), "m1 ch1/u1 Text(hello)"},
      {"extras", with_extras,
       R"(m1 ch1/u1 Text(hello) attachments=[{"_id":"a"}] nonce=n1 replies=(null))"},
      {"replies as a text", message_event({{"replies", "m0"}}), "m1 ch1/u1 Text(hello) replies=m0"},
      {"replies as ids", message_event({{"replies", json::array({"m0"})}}),
       R"(m1 ch1/u1 Text(hello) replies=["m0"])"},
      {"empty extras", message_event({{"nonce", ""}, {"attachments", json::array()}}),
       "m1 ch1/u1 Text(hello)"},
      {"mention", message_event({{"mentions", json::array({"bot"})}}),
       "m1 ch1/u1 Text(hello) was_mentioned"},
      {"command", message_event({{"content", "//deploy  prod  now"}}),
       "m1 ch1/u1 Command { name: deploy, args: [prod, now] }"},
      {"trailing space", message_event({{"content", "/help "}}),
       "m1 ch1/u1 Command { name: help, args: [] }"},
      {"space first", message_event({{"content", " /help"}}), "m1 ch1/u1 Text( /help)"},
      {"own", message_event({{"author", "bot"}}), "none"},
      {"system author", message_event({{"author", "00000000000000000000000000"}}), "none"},
      {"no author", message_event({{"author", nullptr}}), "none"},
      {"attachments only", message_event({{"content", nullptr}}), "none"},
      {"other type", message_event({{"type", "MessageUpdate"}}), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_revolt_message(c.event, "bot")), c.expected) << c.name;
  }
  auto message = parse_revolt_message(message_event(), "bot");
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->is_group);
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "u1");
}

class FakeRevoltRest {
 public:
  int me_status = 200;
  std::string me = R"({"_id":"bot","username":"vel"})";
  // The number of the message post to refuse, counted from 1 over the life of the fake. Since the
  // counter is raised before the comparison, 0 matches no post.
  int post_fail_at = 0;

  FakeRevoltRest()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          if (request.target == "/users/@me") {
            c.respond(me_status, "", me);
          } else if (request.target.ends_with("/messages")) {
            int n = ++posts_;
            c.respond(n == post_fail_at ? 403 : 200, "",
                      n == post_fail_at ? "missing permission" : "{}");
          } else {
            // Whatever is neither the identity nor a message post gets an empty 204, the typing
            // notice among them, so typing does not advance the post counter.
            c.respond(204, "", "");
          }
        }) {}

  std::string url() const { return server_.url(""); }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

 private:
  std::atomic<int> posts_{0};
  // Declared after the counter its handler raises, so it is destroyed first and the counter
  // outlives it.
  FakeHttpServer server_;
};

// The 50ms ping interval lets heartbeats be seen within a test, and the 10ms backoff unit keeps
// the reconnect short.
RevoltSettings fast() {
  RevoltSettings settings;
  settings.request_timeout = 5s;
  settings.ping_interval = 50ms;
  settings.backoff_unit = 10ms;
  return settings;
}

TEST(RevoltSocket, TheSocketAuthenticatesKeepsAliveAndReconnectsAfterALostSession) {
  FakeRevoltRest rest;
  std::mutex mutex;
  std::vector<std::string> first_frames;
  std::atomic<int> pings{0};
  std::atomic<int> connections{0};
  // The handler uses the locals above by reference, so they must be declared before the server,
  // and the adapter after it. Destruction then runs the other way: adapter, server, shared state.
  FakeWebSocketServer events([&](FakeWebSocketServer::Connection& c) {
    {
      std::lock_guard lock(mutex);
      first_frames.push_back(c.target() + " " + c.read_text().value_or(""));
    }
    // The first connection plays the session that is lost, later ones the session that lasts. The
    // bot's own message comes before m1, so if it were not dropped it would be the first one
    // received.
    if (connections++ == 0) {
      c.send_text(R"({"type":"Authenticated"})");
      c.send_text(message_event({{"author", "bot"}, {"content", "own"}}).dump());
      c.send_text(message_event().dump());
      c.send_text(R"({"type":"Error","error":"InvalidSession"})");
      // Keeps reading, pings included, until the client closes or sends nothing for 2s. Returning
      // straight after the error frame would end the connection from this side, and the test could
      // not tell which of the two caused the reconnect.
      while (c.read_text(2s)) {
      }
      return;
    }
    c.send_text(R"({"type":"Ready"})");
    c.send_text(message_event({{"_id", "m2"}, {"content", "again"}}).dump());
    while (auto frame = c.read_text(10s)) {
      if (frame->find("Ping") != std::string::npos) ++pings;
    }
  });
  base::LogCapture logs;
  // The extra slashes on both addresses must be trimmed: the REST fake compares the identity path
  // exactly, and the socket target is expected to be /?format=json with a single slash.
  RevoltAdapter adapter(extensions::SecretText("tok"), rest.url() + "///", events.url("") + "/",
                        fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto one = (*stream)->recv(10s);
  auto two = (*stream)->recv(10s);
  // An empty result is turned into nullopt, so a message that never came reads "none" in the
  // failure instead of being dereferenced.
  EXPECT_EQ(describe(one ? std::optional(*one) : std::nullopt), "m1 ch1/u1 Text(hello)");
  EXPECT_EQ(describe(two ? std::optional(*two) : std::nullopt), "m2 ch1/u1 Text(again)");
  // Waits at most 2s for two pings. Two are needed to show that the heartbeat repeats and is not
  // sent just once after the connect.
  for (int i = 0; i < 200 && pings < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(pings.load(), 2);
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  {
    std::lock_guard lock(mutex);
    // Exactly two connections: the lost one and its replacement. The token travels in the first
    // frame and not in the target; the keys of that frame are in alphabetical order, as nlohmann's
    // default object writes them.
    ASSERT_EQ(first_frames.size(), 2u);
    EXPECT_EQ(first_frames[0], R"(/?format=json {"token":"tok","type":"Authenticate"})");
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Revolt adapter authenticated as vel (bot)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Revolt WebSocket error: InvalidSession"));
  // The text says 1s although the backoff unit is 10ms here, so the logged number does not follow
  // the unit.
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Revolt WebSocket disconnected, reconnecting in 1s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Revolt: ready, receiving events"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Revolt adapter shutting down"));
}

TEST(RevoltAdapterStart, ARefusedTokenFailsWithTheStatusAndBodyAndAMissingNameReadsUnknown) {
  FakeRevoltRest rest;
  rest.me_status = 401;
  rest.me = R"({"type":"Unauthenticated"})";
  RevoltAdapter refused(extensions::SecretText("s3cret"), rest.url(), "ws://127.0.0.1:1", fast());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            R"(Revolt authentication failed 401 Unauthorized: {"type":"Unauthenticated"})");

  rest.me_status = 200;
  rest.me = "{}";
  base::LogCapture logs;
  RevoltAdapter adapter(extensions::SecretText("s3cret"), rest.url(), "ws://127.0.0.1:1", fast());
  // No event server is running for this adapter, yet the start succeeds: the token check decides
  // it, not the socket. With neither name nor id in the answer, the log shows "unknown" and empty
  // parentheses.
  ASSERT_TRUE(adapter.start());
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Revolt adapter authenticated as unknown ()"));
  EXPECT_TRUE(adapter.stop());
}

TEST(RevoltAdapterSend, RepliesArePostedInPiecesImagesAsMarkdownAndARefusalStopsThem) {
  FakeRevoltRest rest;
  RevoltAdapter adapter(extensions::SecretText("tok"), rest.url(), "ws://127.0.0.1:1", fast());
  ChannelUser channel{"ch/1", "u1", std::nullopt};
  ASSERT_TRUE(
      adapter.send(channel, ChannelContent{ChannelContent::Image{"https://i/x.png", "a cat"}}));
  ASSERT_TRUE(adapter.send(channel, ChannelContent{ChannelContent::Image{"https://i/y.png", {}}}));
  ASSERT_TRUE(adapter.send(channel, ChannelContent{ChannelContent::File{"u", "f"}}));
  // The two images and the file have used posts 1 to 3. The 4500 characters split into 2000, 2000
  // and 500, which makes them posts 4 to 6; refusing the fifth means the last 500 characters are
  // never sent.
  rest.post_fail_at = 5;
  auto refused = adapter.send(channel, ChannelContent::text(std::string(4500, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Revolt send message error 403 Forbidden: missing permission");
  ASSERT_TRUE(adapter.send_typing(channel));
  std::vector<std::string> seen;
  for (const auto& r : rest.requests()) {
    EXPECT_EQ(r.header("x-bot-token"), "tok");
    seen.push_back(r.method + " " + r.target + " " + r.body);
  }
  // The slash in the channel id must be encoded as %2F, or it would add a path segment. An image
  // without a caption gets the word "image" as its label, and a file becomes a fixed notice.
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"x(POST /channels/ch%2F1/messages {"content":"![a cat](https://i/x.png)"})x",
          R"x(POST /channels/ch%2F1/messages {"content":"![image](https://i/y.png)"})x",
          R"x(POST /channels/ch%2F1/messages {"content":"(Unsupported content type)"})x",
          "POST /channels/ch%2F1/messages " + json{{"content", std::string(2000, 'a')}}.dump(),
          "POST /channels/ch%2F1/messages " + json{{"content", std::string(2000, 'a')}}.dump(),
          "POST /channels/ch%2F1/typing ",
      }));
}

}  // namespace
}  // namespace velmiros::channels
