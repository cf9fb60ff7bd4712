// Reddit, Mastodon, Bluesky, LinkedIn and Discourse on the daemon's path: each configured
// section starts its adapter against a loopback fake of the platform's API (Reddit's and
// LinkedIn's addresses given through the daemon's settings, the others' in their sections); one
// message reaches the agent under the default policies and its reply goes back to where it came
// from.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_round_trip.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/types/config/bluesky.hpp"
#include "velmiros/types/config/discourse.hpp"
#include "velmiros/types/config/linkedin.hpp"
#include "velmiros/types/config/mastodon.hpp"
#include "velmiros/types/config/reddit.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// Each test builds its fake platform first, then boots the daemon with a section pointing at it,
// and waits for the posted reply before checking anything else. That reply is the last step of the
// round trip, so by then the agent has been asked.
class ChannelSocialTest : public testing::ChannelRoundTripTest {
 protected:
  // These names are cleared before and after each test, including the addresses that single tests
  // set. A new variable used here belongs in this list, or its value would leak into the next
  // test.
  ChannelSocialTest()
      : ChannelRoundTripTest({"VELMIROS_TEST_CHAT_TOKEN", "VELMIROS_TEST_CHAT_PASSWORD",
                              "VELMIROS_REDDIT_TOKEN_URL", "VELMIROS_REDDIT_API_URL",
                              "VELMIROS_LINKEDIN_API_URL"}) {}
  void SetUp() override {
    // Has to come first: it removes the very variables set below, so calling it last would leave
    // the adapters without their secrets.
    ChannelRoundTripTest::SetUp();
    base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", "chat-secret");
    base::process_env().set("VELMIROS_TEST_CHAT_PASSWORD", "chat-password");
    // Queued before any test boots the daemon, since the fakes can deliver a message as soon as an
    // adapter connects. One reply is enough for the one message of each test.
    provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  }
  test_support::RequestLog recorded_;
};

TEST_F(ChannelSocialTest, ARedditCommentNamingTheBotIsAnsweredOnThatComment) {
  // Plays both the token address and the API, told apart by the request's target. The listing
  // returns the same comment each time it is asked for.
  FakeHttpServer reddit([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/api/v1/access_token") {
      connection.respond(200, "", R"({"access_token":"tok","expires_in":3600})");
    } else if (request.target == "/api/v1/me") {
      connection.respond(200, "", R"({"name":"velbot"})");
    } else if (request.target == "/r/gardening/comments?limit=25&sort=new") {
      // The text names u/velbot, the account that /api/v1/me reports, so the comment is addressed
      // to the bot.
      json child = {{"kind", "t1"},
                    {"data",
                     {{"id", "c1"},
                      {"name", "t1_c1"},
                      {"author", "alice"},
                      {"body", "u/velbot hi agent"},
                      {"subreddit", "gardening"}}}};
      connection.respond(200, "", json{{"data", {{"children", {child}}}}}.dump());
    } else {
      // Any other target, among them the posted reply, gets a success without errors.
      connection.respond(200, "", R"({"json":{"errors":[]}})");
    }
  });
  // Reddit's section is given no address, so both come from the environment and must be set before
  // boot.
  base::process_env().set("VELMIROS_REDDIT_TOKEN_URL", reddit.url("/api/v1/access_token"));
  base::process_env().set("VELMIROS_REDDIT_API_URL", reddit.url(""));
  boot([&](types::KernelConfig& config) {
    types::RedditConfig section;
    section.client_id = "cid";
    section.client_secret_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.username = "velbot";
    section.password_env = "VELMIROS_TEST_CHAT_PASSWORD";
    // Given with its "r/" prefix, while the fake expects /r/gardening/comments, so the prefix must
    // not be doubled in the request.
    section.subreddits.items = {"r/gardening"};
    section.default_agent = "scribe";
    config.channels.reddit = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/api/comment");
  ASSERT_EQ(posted.size(), 1u);
  // The reply goes to the comment's full name t1_c1, not to its short id c1. The body is
  // form-encoded, which turns the spaces into plus signs.
  EXPECT_EQ(posted[0], "api_type=json&thing_id=t1_c1&text=hello+from+the+agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"reddit"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelSocialTest, ADirectMastodonMentionIsAnsweredWithADirectReply) {
  FakeHttpServer mastodon([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/api/v1/accounts/verify_credentials") {
      connection.respond(200, "", R"({"id":"1","username":"vel"})");
    } else if (request.target == "/api/v1/streaming/user") {
      // The status is direct and its content is HTML, so the adapter has to strip the tags and
      // keep the visibility for its answer.
      json mention = {
          {"id", "n1"},
          {"type", "mention"},
          {"account", {{"id", "7"}, {"username", "alice"}, {"acct", "alice"}}},
          {"status",
           {{"id", "s1"}, {"content", "<p>@vel hi agent</p>"}, {"visibility", "direct"}}}};
      // There is no content length, so the body lasts until the connection closes, as an event
      // stream needs.
      connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      // The line starting with a colon is a comment in the event stream format and must be
      // ignored. The empty line at the end completes the event.
      connection.send(":)\nevent: notification\ndata: " + mention.dump() + "\n\n");
      // Keeps the stream open while the reply is made, so the adapter does not see it end right
      // after the first event.
      connection.pause(30s);
    } else {
      connection.respond(200, "", R"({"id":"p1"})");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::MastodonConfig section;
    // The address ends in a slash, yet the fake matches targets with a single leading slash, so
    // the two must be joined without doubling it.
    section.instance_url = mastodon.url("/");
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.mastodon = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/api/v1/statuses");
  ASSERT_EQ(posted.size(), 1u);
  // Decoded, the status is "@alice hello from the agent". It answers s1, the id of the status, not
  // n1, the id of the notification.
  EXPECT_EQ(posted[0], "status=%40alice+hello+from+the+agent&visibility=direct&in_reply_to_id=s1");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"mastodon"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelSocialTest, ABlueskyMentionReachesTheAgentAndTheReplyIsPosted) {
  FakeHttpServer pds([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/xrpc/com.atproto.server.createSession") {
      connection.respond(200, "", R"({"accessJwt":"a1","refreshJwt":"r1","did":"did:me"})");
    } else if (request.target.starts_with("/xrpc/app.bsky.notification.listNotifications")) {
      json mention = {{"uri", "at://did:al/post/1"},
                      {"reason", "mention"},
                      {"indexedAt", "2027-01-01T00:00:00.000Z"},
                      {"author", {{"did", "did:al"}, {"handle", "al.example"}}},
                      {"record", {{"text", "@vel hi agent"}}}};
      connection.respond(200, "", json{{"notifications", {mention}}}.dump());
    } else {
      connection.respond(200, "", "{}");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::BlueskyConfig section;
    section.identifier = "vel.example";
    section.app_password_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.service_url = pds.url("");
    section.default_agent = "scribe";
    config.channels.bluesky = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/xrpc/com.atproto.repo.createRecord");
  ASSERT_EQ(posted.size(), 1u);
  // Only the text is compared, so other fields of the record may change without breaking the test.
  EXPECT_EQ(json::parse(posted[0])["record"]["text"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"bluesky"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelSocialTest, ALinkedInMessageIsAnsweredToItsSender) {
  // The message is dated 3'600'000 ms, one hour, after the test begins, so it is newer than the
  // adapter's start however long the boot takes.
  const auto later = base::unix_millis(std::chrono::system_clock::now()) + 3'600'000;
  FakeHttpServer linkedin([this, later](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/v2/organizations/12345") {
      connection.respond(200, "", R"({"localizedName":"Velmir"})");
    } else if (request.target.starts_with("/v2/organizationMessages?")) {
      json message = {{"id", "m1"},
                      {"createdAt", later},
                      {"from", "urn:li:person:al"},
                      {"body", {{"text", "hi agent"}}}};
      connection.respond(200, "", json{{"elements", {message}}}.dump());
    } else {
      connection.respond(201, "", "");
    }
  });
  // The version is part of the configured address, so the targets above begin with /v2.
  base::process_env().set("VELMIROS_LINKEDIN_API_URL", linkedin.url("/v2"));
  boot([&](types::KernelConfig& config) {
    types::LinkedInConfig section;
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.organization_id = "12345";
    section.default_agent = "scribe";
    config.channels.linkedin = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/v2/organizationMessages");
  ASSERT_EQ(posted.size(), 1u);
  json body = json::parse(posted[0]);
  // The recipient is the "from" value of the incoming message.
  EXPECT_EQ(body["recipients"], json::array({"urn:li:person:al"}));
  EXPECT_EQ(body["body"]["text"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"linkedin"}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelSocialTest, ADiscoursePostNamingTheBotIsAnsweredInItsTopic) {
  FakeHttpServer forum([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/session/current.json") {
      connection.respond(200, "", R"({"current_user":{"username":"velbot"}})");
    } else if (request.target == "/posts.json" && request.method == "GET") {
      // The start's look at the latest posts finds none; the first poll finds the new one.
      json posts = json::array();
      // The request was recorded above, so it counts itself: the first GET sees 1 and gets an
      // empty list, the second sees 2 and gets the post.
      if (recorded_.count("GET", "/posts.json") > 1) {
        posts.push_back({{"id", 5},
                         {"username", "alice"},
                         {"raw", "@velbot hi agent"},
                         {"topic_id", 42},
                         {"post_number", 2}});
      }
      connection.respond(200, "", json{{"latest_posts", posts}}.dump());
    } else {
      connection.respond(200, "", "{}");
    }
  });
  boot([&](types::KernelConfig& config) {
    types::DiscourseConfig section;
    section.base_url = forum.url("");
    section.api_key_env = "VELMIROS_TEST_CHAT_TOKEN";
    // This differs on purpose from velbot, the name the session reports. The post mentions
    // @velbot, so the mention has to be matched against the session's name.
    section.api_username = "system";
    section.default_agent = "scribe";
    config.channels.discourse = section;
  });
  auto posted = recorded_.wait_bodies("POST", "/posts.json");
  ASSERT_EQ(posted.size(), 1u);
  // The whole object is compared, so the reply carries the topic 42 and the text and nothing else,
  // not even the number of the post it answers.
  EXPECT_EQ(json::parse(posted[0]), (json{{"topic_id", 42}, {"raw", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"discourse"}));
  expect_agent_saw("hi agent");
}

}  // namespace
}  // namespace velmiros::api
