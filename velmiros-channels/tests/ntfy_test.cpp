// The ntfy adapter: event payloads, the stream's framing and the built messages as tables, and
// the adapter against a loopback fake of an ntfy server (a stream of events, publishes with
// their ids, an error answer), including its own replies coming back on the stream.
#include <gtest/gtest.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/ntfy/ntfy_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;

// Follows an ntfy event along its whole path: NtfyEventReader cuts the stream's bytes into
// payloads, parse_ntfy_event keeps the usable ones, and ntfy_to_channel_message makes the channel
// message. The helper here flattens a parsed event into one line in which a missing title and an
// empty one look different. The adapter tests run against FakeNtfy, where the test thread and the
// publish handler both add to one locked outbox and the stream handler empties it. Published text
// therefore comes back to the adapter as an event, which it has to recognise as its own.
std::string describe(const std::optional<NtfyEvent>& event) {
  if (!event) return "none";
  return event->id + "|" + event->message + "|" + event->title.value_or("(no title)");
}

TEST(NtfyEvents, PayloadsGiveMessageEventsOnly) {
  // Fields are not treated alike: a title that is not a string counts as missing and the event
  // survives, while a numeric id or an empty message drops the whole event.
  struct Case {
    std::string payload;
    std::string event;
  } cases[] = {
      {R"({"event":"message","id":"a1","message":"hi","title":"Door"})", "a1|hi|Door"},
      {R"({"event":"message","id":"a1","message":"hi"})", "a1|hi|(no title)"},
      {R"({"event":"message","id":"a1","message":"hi","title":""})", "a1|hi|"},
      {R"({"event":"message","id":"a1","message":"hi","title":5})", "a1|hi|(no title)"},
      {R"({"event":"open","id":"a1","message":"hi"})", "none"},
      {R"({"id":"a1","message":"hi"})", "none"},
      {R"({"event":"message","id":1,"message":"hi"})", "none"},
      {R"({"event":"message","id":"a1","message":""})", "none"},
      {R"(["event","message"])", "none"},
      {"not json", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_ntfy_event(c.payload)), c.event) << c.payload;
}

TEST(NtfyEvents, TheStreamIsCutIntoEventsAtEmptyLines) {
  // The chunks go to one reader in order. A later data line replaces the earlier one, and "data:"
  // counts only with a blank after it. Each chunk is decoded by itself: the two bytes c3 a9 of one
  // character, split over two chunks, come out as two replacement characters (ef bf bd each).
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;
  } cases[] = {
      {"one event", {"event: message\ndata: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"CR LF lines", {"event: message\r\ndata: x\r\n\r\n"}, {"x"}},
      {"no blank after the colon", {"data:x\n\n"}, {}},
      {"the second data line wins", {"data: one\ndata: two\n\n"}, {"two"}},
      {"an empty line alone", {"\n\n: comment\n\n"}, {}},
      {"across chunks", {"da", "ta: x", "\n", "\n"}, {"x"}},
      {"a character cut between chunks", {"data: \xc3", "\xa9\n\n"}, {"\xef\xbf\xbd\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    // The reader keeps an unfinished line or event between calls, so each stream needs its own.
    NtfyEventReader reader;
    std::vector<std::string> payloads;
    for (const auto& chunk : c.chunks) {
      // One call may yield no payload: with "da", "ta: x" and two line breaks, the payload comes
      // once the final chunk completes the empty line.
      for (auto& payload : reader.feed(chunk)) payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, c.payloads) << c.name;
  }
}

TEST(NtfyEvents, MessagesHaveOneSenderAndTheTitleAsMetadata) {
  // The sender is a fixed name, and the topic travels in the metadata.
  auto message = ntfy_to_channel_message({"a1", "hi", "Door"}, "alerts");
  EXPECT_EQ(message.platform_message_id, "a1");
  EXPECT_EQ(message.sender.platform_id, "ntfy-user");
  EXPECT_EQ(message.sender.display_name, "ntfy-user");
  EXPECT_EQ(std::get<std::string>(message.metadata.at("topic")), "alerts");
  EXPECT_EQ(std::get<std::string>(message.metadata.at("title")), "Door");
  EXPECT_TRUE(message.is_group);
  EXPECT_EQ(content_debug_text(message.content), "Text(hi)");
  // The argument is "me," with its own comma; the second comma is the separator of the debug text.
  // The double blank adds no empty argument.
  EXPECT_EQ(
      content_debug_text(ntfy_to_channel_message({"a", "/help me,  please", {}}, "t").content),
      "Command { name: help, args: [me,, please] }");
  // A slash makes a command only as the first character; text after a leading blank stays text,
  // blank included.
  EXPECT_EQ(content_debug_text(ntfy_to_channel_message({"a", " /x", {}}, "t").content),
            "Text( /x)");
  // Without a title the metadata has no such key at all, so readers must test for it before using
  // at.
  EXPECT_FALSE(ntfy_to_channel_message({"a", "x", {}}, "t").metadata.contains("title"));
}

TEST(NtfyEvents, ServerAddressesLoseTheirTrailingSlashes) {
  EXPECT_EQ(NtfyAdapter("", "t", {}).server_url(), "https://ntfy.sh");
  // All trailing slashes go, not just one, so that paths such as /alerts/sse can be appended
  // without doubling them.
  EXPECT_EQ(NtfyAdapter("http://n.test//", "t", {}).server_url(), "http://n.test");
  EXPECT_EQ(NtfyAdapter("///", "t", {}).server_url(), "");
}

// Makes one complete stream event, ending in the empty line that the reader waits for. The values
// go into the JSON unescaped, so they must not contain quotes, backslashes or line breaks.
std::string event(std::string_view id, std::string_view text, std::string_view title = "") {
  std::string payload = R"({"event":"message","id":")" + std::string(id) +
                        R"(","topic":"alerts","message":")" + std::string(text) + "\"";
  if (!title.empty()) payload += R"(,"title":")" + std::string(title) + "\"";
  return "event: message\ndata: " + payload + "}\n\n";
}

// An ntfy server for one topic: the stream sends an open event, then whatever the test queues;
// publishes are answered with ids r1, r2, ... and repeated on the stream, as the server does.
class FakeNtfy {
 public:
  FakeNtfy()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          handle(request, c);
        }) {}

  std::string url() const { return server_.url(""); }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  // Bytes pushed before the stream is open stay in the outbox until it is, so tests need not wait
  // for the connection.
  void push(std::string bytes) {
    std::lock_guard lock(mutex_);
    outbox_ += bytes;
  }
  // A status to refuse publishes with, 0 for none. It is a plain int read by the handler, so set
  // it before the first request.
  int refuse_publishes = 0;

 private:
  void handle(const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
    if (request.method == "GET") {
      // No Content-Length is given: the body lasts until the connection closes.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      // Not of type "message", so the adapter should pass over it.
      c.send("event: open\ndata: {\"event\":\"open\",\"id\":\"o1\"}\n\n");
      while (c.pause(10ms)) {
        std::string bytes;
        {
          // The lock covers just the swap; sending happens outside it, so a slow client does not
          // hold up push.
          std::lock_guard lock(mutex_);
          bytes.swap(outbox_);
        }
        if (!bytes.empty() && !c.send(bytes)) return;
      }
      return;
    }
    if (refuse_publishes != 0) {
      c.respond(refuse_publishes, "", "denied");
      return;
    }
    std::string id = "r" + std::to_string(++published_);
    // The stream may carry the reply before its publish is answered.
    push(event(id, request.body, request.header("Title")));
    // The stream loop looks at the outbox every 10 ms, so 50 ms normally puts the echo on the
    // stream before the adapter learns the id.
    c.pause(50ms);
    // The answer names the same id as the echoed event, which lets the two be matched.
    c.respond(200, "Content-Type: application/json\r\n", R"({"id":")" + id + "\"}");
  }

  std::mutex mutex_;
  std::string outbox_;
  // Changed without the lock, so publishes have to come one at a time.
  int published_ = 0;
  // Declared last, because its handler uses the members above: they are constructed before it and
  // destroyed after it.
  FakeHttpServer server_;
};

TEST(NtfyAdapterTest, EventsArriveRepliesArePublishedAndDoNotComeBackAsMessages) {
  FakeNtfy ntfy;
  NtfySettings settings;
  settings.backoff_unit = 20ms;
  NtfyAdapter adapter(ntfy.url(), "alerts", extensions::SecretText("tk-1"), settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ntfy.push(event("a1", "hello agent", "Door"));
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello agent)");
  EXPECT_EQ(message->platform_message_id, "a1");

  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("the reply")));
  // Goes out as two publishes, 4096 and 904 characters, so three replies in all are echoed as r1
  // to r3.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(5000, 'x'))));
  ntfy.push(event("a1", "hello agent", "Door"));  // a repeated event starts no second turn
  ntfy.push(event("a2", "next"));
  // The three echoes and the repeated a1 were queued ahead of a2, so receiving "next" first shows
  // that all four were dropped.
  auto next = (*stream)->recv(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(content_debug_text(next->content), "Text(next)");
  EXPECT_EQ((*stream)->recv(300ms).error(), base::WaitError::timed_out);

  auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 4u);  // the stream and three publishes
  // The stream request comes first for certain, since a message had already arrived through it
  // before the first send.
  EXPECT_EQ(requests[0].target, "/alerts/sse");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tk-1");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/alerts");
  EXPECT_EQ(requests[1].header("Title"), "VelmirOS");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[1].body, "the reply");
  EXPECT_EQ(requests[2].body.size(), 4096u);
  EXPECT_EQ(requests[3].body.size(), 904u);
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
}

TEST(NtfyAdapterTest, PublishErrorsAndNoTokenWithoutAnAuthorizationHeader) {
  FakeNtfy ntfy;
  ntfy.refuse_publishes = 403;
  NtfyAdapter adapter(ntfy.url(), "alerts", {});
  // Sending works without a start. The error joins the status, its reason and the server's body.
  EXPECT_EQ(adapter.send({}, ChannelContent{ChannelContent::Image{"u", {}}}).error().text(),
            "ntfy publish error 403 Forbidden: denied");
  auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "(Unsupported content type)");
  EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST(NtfyAdapterTest, AnUnreachableServerIsRetriedWithAGrowingWaitAndNoTokenInTheLog) {
  base::LogCapture logs;
  NtfySettings settings;
  settings.backoff_unit = 5ms;
  NtfyAdapter adapter("http://127.0.0.1:1", "alerts", extensions::SecretText("tk-secret"),
                      settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the backoff to reach 4s in the log, or gives up after 10 seconds and lets the
  // expectations below fail.
  while (!logs.contains(base::LogLevel::warn, ", backing off 4s") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "ntfy: SSE connection error: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, ", backing off 4s"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  // Checked after the stop and the stream's end, so records written during shutdown are covered
  // too.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("tk-secret"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace velmiros::channels
