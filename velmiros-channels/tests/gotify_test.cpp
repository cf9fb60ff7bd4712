// The Gotify adapter: stream frames, stream addresses and built messages as tables, and the
// adapter against loopback fakes of a Gotify server (its REST calls and its message stream):
// the credential check, messages in, replies posted in parts, its own posts not read back.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/gotify/gotify_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

std::string describe(const std::optional<GotifyMessage>& m) {
  if (!m) return "none";
  return std::to_string(m->id) + "|" + m->message + "|" + m->title + "|" +
         std::to_string(m->priority) + "|" + std::to_string(m->app_id);
}

TEST(GotifyFrames, FramesGiveMessagesWithDefaultsOrNothing) {
  struct Case {
    std::string frame;
    std::string message;
  } cases[] = {
      {R"({"id":7,"appid":3,"message":"hi","title":"Door","priority":5})", "7|hi|Door|5|3"},
      {R"({"id":7,"message":"hi"})", "7|hi||0|0"},
      {R"({"id":7,"message":"hi","priority":300})", "7|hi||44|0"},
      {R"({"id":7,"message":"hi","priority":-1,"appid":"x"})", "7|hi||0|0"},
      {R"({"id":-1,"message":"hi"})", "none"},
      {R"({"id":1.5,"message":"hi"})", "none"},
      {R"({"id":"7","message":"hi"})", "none"},
      {R"({"id":7})", "none"},
      {R"({"id":7,"message":""})", "none"},
      {R"([7])", "none"},
      {"{", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_gotify_message(c.frame)), c.message) << c.frame;
}

TEST(GotifyFrames, MessagesAndStreamAddresses) {
  auto message = gotify_to_channel_message({7, "hi", "Door", 5, 3});
  EXPECT_EQ(message.platform_message_id, "gotify-7");
  EXPECT_EQ(message.sender.platform_id, "app-3");
  EXPECT_EQ(message.sender.display_name, "Door");
  EXPECT_FALSE(message.is_group);
  EXPECT_EQ(std::get<std::string>(message.metadata.at("title")), "Door");
  EXPECT_EQ(std::get<std::int64_t>(message.metadata.at("priority")), 5);
  EXPECT_EQ(std::get<std::int64_t>(message.metadata.at("app_id")), 3);
  EXPECT_EQ(gotify_to_channel_message({7, "hi", "", 0, 3}).sender.display_name, "app-3");
  EXPECT_EQ(content_debug_text(gotify_to_channel_message({1, "/cmd\targ", "", 0, 0}).content),
            "Command { name: cmd\targ, args: [] }");
  EXPECT_EQ(gotify_stream_url("https://g.test/p", "tk"), "wss://g.test/p/stream?token=tk");
  EXPECT_EQ(gotify_stream_url("http://g.test/http://x", "tk"),
            "ws://g.test/ws://x/stream?token=tk");
}

// A Gotify server: the REST calls on one fake, the stream on another; posts are answered as
// messages of application 9 and pushed on the stream, as the server does.
class FakeGotify {
 public:
  FakeGotify()
      : http_([this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
          handle(r, c);
        }),
        ws_([this](FakeWebSocketServer::Connection& c) { stream(c); }) {}

  GotifySettings settings() const {
    GotifySettings s;
    s.backoff_unit = 20ms;
    s.read_slice = 20ms;
    s.stream_base = ws_.url("").replace(0, 2, "http");
    return s;
  }
  std::string url() const { return http_.url("/"); }
  std::vector<FakeHttpServer::Request> requests() const { return http_.requests(); }
  std::vector<std::string> targets() const { return ws_.targets(); }
  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  int post_status = 200;
  int auth_status = 200;

 private:
  void handle(const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.method == "GET") {
      c.respond(auth_status, "", auth_status == 200 ? R"({"name":"admin"})" : "no");
      return;
    }
    if (post_status != 200) {
      c.respond(post_status, "", "bad request");
      return;
    }
    auto body = nlohmann::json::parse(r.body);
    int id = 100 + ++posts_;
    nlohmann::json message = {{"id", id},
                              {"appid", 9},
                              {"message", body["message"]},
                              {"title", body["title"]},
                              {"priority", 5}};
    push(message.dump());
    c.respond(200, "Content-Type: application/json\r\n", message.dump());
  }
  void stream(FakeWebSocketServer::Connection& c) {
    for (int idle = 0; idle < 1000; ++idle) {
      std::vector<std::string> frames;
      {
        std::lock_guard lock(mutex_);
        frames.swap(frames_);
      }
      for (const auto& frame : frames) {
        if (!c.send_text(frame)) return;
      }
      if (c.read_text(10ms) || c.closed_code() != 0) return;
    }
  }

  std::mutex mutex_;
  std::vector<std::string> frames_;
  int posts_ = 0;
  FakeHttpServer http_;
  FakeWebSocketServer ws_;
};

TEST(GotifyAdapterTest, MessagesArriveRepliesArePostedAndOwnPostsAreNotReadBack) {
  FakeGotify gotify;
  GotifyAdapter adapter(gotify.url() + "/", extensions::SecretText("app-tk"),
                        extensions::SecretText("client-tk"), gotify.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  gotify.push(R"({"id":7,"appid":3,"message":"hello agent","title":"Door"})");
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello agent)");
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("short")));
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(70000, 'x'))));
  gotify.push(R"({"id":8,"appid":3,"message":"next"})");
  auto next = (*stream)->recv(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(content_debug_text(next->content), "Text(next)");
  EXPECT_EQ((*stream)->recv(300ms).error(), base::WaitError::timed_out);

  auto requests = gotify.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/current/user?token=client-tk");
  EXPECT_EQ(requests[1].target, "/message?token=app-tk");
  EXPECT_EQ(nlohmann::ordered_json::parse(requests[1].body).dump(),
            R"({"title":"VelmirOS","message":"short","priority":5})");
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["title"], "VelmirOS (1/2)");
  EXPECT_EQ(nlohmann::json::parse(requests[3].body)["title"], "VelmirOS (2/2)");
  EXPECT_EQ(gotify.targets().front(), "/stream?token=client-tk");
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
}

TEST(GotifyAdapterTest, RefusedCredentialsAndPostsFailWithTheirTextsAndNoToken) {
  FakeGotify gotify;
  gotify.auth_status = 401;
  gotify.post_status = 400;
  GotifyAdapter adapter(gotify.url(), extensions::SecretText("app-tk"), {}, gotify.settings());
  EXPECT_EQ(adapter.start().error().text(), "Gotify auth failed (HTTP 401 Unauthorized)");
  EXPECT_EQ(adapter.send({}, ChannelContent::text("x")).error().text(),
            "Gotify API error 400 Bad Request: bad request");
  EXPECT_EQ(gotify.requests().front().target, "/current/user?token=");
  GotifyAdapter unreachable("http://127.0.0.1:1", extensions::SecretText("app-tk"),
                            extensions::SecretText("client-tk"));
  auto failed = unreachable.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().find("client-tk"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace velmiros::channels
