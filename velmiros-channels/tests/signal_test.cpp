// The Signal adapter against a fake REST service on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/signal/signal_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Calls the parser directly, without a server. The second argument is the bot's own number and the
// third the list of admitted senders, where an empty list admits everyone.
TEST(SignalIntake, SkipsOwnReceiptsAndStrangersAndReadsCommands) {
  auto envelope = [](json data, std::string source = "+100") {
    return json{
        {"envelope",
         {{"source", source}, {"sourceName", "Ann"}, {"timestamp", 77}, {"dataMessage", data}}}};
  };
  auto text = parse_signal_envelope(envelope({{"message", "hi"}}), "+1", {});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sender.platform_id, "+100");
  EXPECT_EQ(text->sender.display_name, "Ann");
  // The numeric timestamp doubles as the message id, so 77 becomes the string "77".
  EXPECT_EQ(text->platform_message_id, "77");
  // Both leading slashes are stripped and runs of spaces count as one separator, so the arguments
  // are "coder" and "x" with no empty strings between them.
  auto command = parse_signal_envelope(envelope({{"message", "//agent   coder  x"}}), "+1", {});
  ASSERT_TRUE(command);
  const auto& parsed = std::get<ChannelContent::Command>(command->content.value);
  EXPECT_EQ(parsed.name, "agent");
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"coder", "x"}));
  // The source equals the account's own number, so the bot does not answer itself.
  EXPECT_FALSE(parse_signal_envelope(envelope({{"message", "hi"}}, "+1"), "+1", {}));
  // The sender +100 is missing from a non-empty list and is dropped.
  EXPECT_FALSE(parse_signal_envelope(envelope({{"message", "hi"}}), "+1", {"+200"}));
  // A data message without a `message` member, as a receipt would leave it, gives nothing, and so
  // does the empty text below.
  EXPECT_FALSE(parse_signal_envelope(envelope(json::object()), "+1", {}));
  EXPECT_FALSE(parse_signal_envelope(envelope({{"message", ""}}), "+1", {}));
  // A record without an `envelope` member is read as the envelope itself.
  auto bare = parse_signal_envelope(envelope({{"message", "hi"}})["envelope"], "+1", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->sender.platform_id, "+100");
  // An envelope of the wrong JSON type, or a record that is an array, yields no message instead of
  // an exception.
  EXPECT_FALSE(parse_signal_envelope(json{{"envelope", "x"}}, "+1", {}));
  EXPECT_FALSE(parse_signal_envelope(json::array(), "+1", {}));
}

// An error status or an answer that is not a list delivers nothing and is passed over without a
// line; the loop polls again.
TEST(SignalAdapter, AnErrorStatusOrAnAnswerThatIsNotAListIsPassedOverSilently) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool delivered;
  };
  // The same list is served under 200 and under 400, so those two rows differ only in the status.
  const std::string list = R"([{"envelope":{"source":"+100","dataMessage":{"message":"hello"}}}])";
  const Case cases[] = {
      {"an object", 200, R"({"error":"no such account"})", false},
      {"an error status", 500, R"({"error":"no such account"})", false},
      {"not JSON", 200, "busy", false},
      {"a list under an error status", 400, list, false},
      {"a list", 200, list, true},
  };
  for (const auto& c : cases) {
    // The log capture, the counter, the server and the adapter are made anew for each row, so
    // nothing carries over from the row before.
    base::LogCapture logs;
    std::atomic<int> polls{0};
    FakeHttpServer server([&](const FakeHttpServer::Request& request, auto& connection) {
      if (request.target != "/v1/receive/+1") return;
      // Only the first poll gets the row's answer; later ones get an empty list. A delivered row
      // therefore yields one message, and a second poll proves that the loop outlived the first
      // answer.
      if (polls++ == 0) {
        connection.respond(c.status, "", c.body);
      } else {
        connection.respond(200, "", "[]");
      }
    });
    SignalSettings settings;
    settings.poll_interval = std::chrono::milliseconds(10);
    settings.request_timeout = std::chrono::seconds(5);
    SignalAdapter adapter(server.url(""), "+1", {}, settings);
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << c.name;
    // A delivered message ends the wait as soon as it arrives. For the other rows the full 300 ms
    // pass, which leaves room for many polls at 10 ms apart.
    auto message =
        (*stream)->recv(c.delivered ? std::chrono::seconds(5) : std::chrono::milliseconds(300));
    EXPECT_EQ(message.has_value(), c.delivered) << c.name;
    // After a failed reading the loop polls again.
    if (!c.delivered) {
      EXPECT_GE(polls.load(), 2) << c.name;
    }
    ASSERT_TRUE(adapter.stop());
    // Once the adapter is stopped the stream yields nothing more, even in the row that delivered a
    // message.
    EXPECT_FALSE((*stream)->recv(std::chrono::seconds(5))) << c.name;
    EXPECT_FALSE(logs.contains(base::LogLevel::debug, "Signal poll error: ")) << c.name;
  }
}

TEST(SignalAdapter, PollsReceivesAndSends) {
  // Both values are atomic because the server's handler and the test body use them at the same
  // time.
  std::atomic<int> polls{0};
  std::atomic<bool> refuse{false};
  FakeHttpServer server([&](const FakeHttpServer::Request& request, auto& connection) {
    if (request.target == "/v1/receive/+1") {
      if (polls++ == 0) {
        connection.respond(200, "",
                           R"([{"envelope":{"source":"+100","dataMessage":{"message":"hello"}}}])");
      } else {
        connection.respond(200, "", "[]");
      }
    } else if (request.target == "/v2/send") {
      // The adapter must take 201 as success. The body of the refusal matters too, since it ends
      // up in the error text checked below.
      connection.respond(refuse ? 400 : 201, "", refuse ? "bad number" : "{}");
    }
  });
  SignalSettings settings;
  settings.poll_interval = std::chrono::milliseconds(10);
  settings.request_timeout = std::chrono::seconds(5);
  SignalAdapter adapter(server.url(""), "+1", {}, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  auto message = (*stream)->recv(std::chrono::seconds(5));
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ChannelContent::Text>(message->content.value).text, "hello");
  ChannelUser user{"+100", "", std::nullopt};
  ASSERT_TRUE(adapter.send(user, ChannelContent::text("reply")));
  // Set only after the first reply went through, so the same send path is seen once accepted and
  // once refused.
  refuse = true;
  auto refused = adapter.send(user, ChannelContent::text("again"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Signal API error 400 Bad Request: bad number");
  ASSERT_TRUE(adapter.stop());
  auto ended = (*stream)->recv(std::chrono::seconds(5));
  EXPECT_FALSE(ended);
  json sent;
  // The recorded requests also hold the polls. The first send is the accepted "reply"; without the
  // break the refused "again" would overwrite it.
  for (const auto& request : server.requests()) {
    if (request.target == "/v2/send") {
      sent = json::parse(request.body);
      break;
    }
  }
  // The whole body is compared, so an extra member would fail the test. The recipients form a list
  // even for a single user.
  EXPECT_EQ(sent, (json{{"message", "reply"}, {"number", "+1"}, {"recipients", {"+100"}}}));
}

}  // namespace
}  // namespace velmiros::channels
