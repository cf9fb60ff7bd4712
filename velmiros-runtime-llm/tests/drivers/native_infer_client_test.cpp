// The native inference server's calls against the fake server on loopback, and its stream
// reader over whole, split, broken and endless streams: the events forwarded, in order, and
// each failure with its kind and text.
#include "velmiros/runtime/drivers/native_infer_client.hpp"

#include <gtest/gtest.h>

#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;
using Ordered = nlohmann::ordered_json;

// The events of a channel as text, one per line: "phase:<phase>[:<detail>]" or "text:<delta>".
std::string drained(StreamEventReceiver& receiver) {
  std::string out;
  while (auto event = receiver.try_recv()) {
    if (auto* phase = std::get_if<stream_events::PhaseChange>(&*event)) {
      out += "phase:" + phase->phase + (phase->detail ? ":" + *phase->detail : "") + "\n";
    } else if (auto* text = std::get_if<stream_events::TextDelta>(&*event)) {
      out += "text:" + text->text + "\n";
    }
  }
  return out;
}

std::string outcome(const std::expected<InferResponse, LlmError>& result) {
  return result ? "answer:" + result->output.text : result.error().text();
}

std::string final_line(std::string text) {
  Ordered answer = InferReply::answer_value(std::move(text));
  answer["request_id"] = "5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  return "data: " + answer.dump() + "\n";
}

TEST(InferStreamReader, EventsAndEndsOfAStream) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string events;
    std::string result;
  };
  const std::string done = final_line("done");
  const std::vector<Case> cases = {
      {"phase then answer",
       {"data: {\"stream\":true,\"phase\":\"planning\"}\n", done},
       "phase:planning\n",
       "answer:done"},
      {"answer split over three chunks",
       {done.substr(0, 10), done.substr(10, 40), done.substr(50)},
       "",
       "answer:done"},
      {"answer without its line feed",
       {done.substr(0, done.size() - 1)},
       "",
       "Parse error: infer stream ended without a complete InferResponse"},
      {"[DONE] does not end the read", {"data: [DONE]\n", done}, "", "answer:done"},
      {"deltas in order, empty and unflagged ones dropped",
       {"data: {\"stream\":true,\"delta\":\"a\"}\r\n", "data: {\"stream\":true,\"delta\":\"\"}\n",
        "data: {\"delta\":\"x\"}\n", "data:{\"stream\":true,\"delta\":\"b\",\"phase\":1}\n", done},
       "text:a\ntext:b\n",
       "answer:done"},
      {"error member null",
       {"data: {\"error\":null}\n", done},
       "",
       "API error (502): infer stream error"},
      {"error with a message",
       {"data: {\"error\":{\"message\":\"boom\"}}\n"},
       "",
       "API error (502): boom"},
      {"final answer missing required members",
       {"data: {\"output\":{},\"validation\":{\"schema_ok\":true,\"tool_calls_ok\":true,"
        "\"repair_attempts\":0}}\n"},
       "",
       "Parse error: missing field `request_id`"},
      {"other lines change nothing",
       {"event: x\n", "id: 4\n", ": comment\n", "\n", "data: not json\n", "data: [1]\n", done},
       "",
       "answer:done"},
      {"detail of a phase",
       {"data: {\"stream\":true,\"phase\":\"p\",\"detail\":\"d\"}\n", done},
       "phase:p:d\n",
       "answer:done"},
  };
  for (const auto& c : cases) {
    auto channel = StreamChannel::make(16);
    InferStreamReader reader(channel.sender);
    for (const auto& chunk : c.chunks) {
      if (!reader.feed(chunk)) break;
    }
    EXPECT_EQ(outcome(reader.finish()), c.result) << c.name;
    EXPECT_EQ(drained(channel.receiver), c.events) << c.name;
  }
}

TEST(InferStreamReader, AnEndlessLineIsRefusedAndAGoneReceiverChangesNothing) {
  InferStreamReader bounded(StreamEventSender{}, 64);
  EXPECT_FALSE(bounded.feed(std::string(100, 'x')));
  auto overflow = bounded.finish();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, LlmError::Kind::Http);

  auto channel = StreamChannel::make(1);
  { StreamEventReceiver gone = std::move(channel.receiver); }
  InferStreamReader reader(channel.sender);
  reader.feed("data: {\"stream\":true,\"delta\":\"a\"}\n");
  reader.feed(final_line("kept"));
  EXPECT_EQ(outcome(reader.finish()), "answer:kept");
}

class NativeInferCallsTest : public ::testing::Test {
 protected:
  NativeInferClient client(std::optional<std::string> key = std::nullopt) {
    HttpClientSettings settings;
    settings.timeout = std::chrono::milliseconds(1500);
    return NativeInferClient{server_.base_url() + "///", std::move(key),
                             std::make_shared<LlmHttpClient>(settings)};
  }
  FakeInferServer server_;
};

TEST_F(NativeInferCallsTest, StatelessCallsTheirPathsHeadersAndFailures) {
  InferRequest request;
  request.messages = {{"user", "hi"}};
  server_.enqueue(InferReply::answer("whole", 3, 2));
  EXPECT_EQ(outcome(infer_call(client("k1"), request)), "answer:whole");
  // Without a sender the streaming call is the plain call.
  server_.enqueue(InferReply::answer("plain"));
  EXPECT_EQ(outcome(infer_stream_call(client(""), request, std::nullopt)), "answer:plain");

  auto channel = StreamChannel::make(16);
  InferReply streamed = InferReply::stream(
      {Ordered{{"stream", true}, {"delta", "he"}}, Ordered{{"stream", true}, {"delta", "llo"}}},
      InferReply::answer_value("hello"));
  streamed.split_at = {5, 30, 60};
  server_.enqueue(streamed);
  EXPECT_EQ(outcome(infer_stream_call(client(), request, channel.sender)), "answer:hello");
  EXPECT_EQ(drained(channel.receiver), "text:he\ntext:llo\n");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/velmir/v1/infer");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(requests[0].body, write_infer_request(request));
  EXPECT_EQ(requests[1].target, "/velmir/v1/infer");
  EXPECT_EQ(requests[1].header("Authorization"), "");
  EXPECT_EQ(requests[2].target, "/velmir/v1/infer/stream");

  struct Failure {
    InferReply reply;
    bool stream;
    std::string expected;
  };
  InferReply other_id = InferReply::answer("x");
  other_id.body.replace(other_id.body.find("\"request_id\":\"\""), 15,
                        "\"request_id\":\"5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b\"");
  InferReply broken = InferReply::stream({Ordered{{"stream", true}, {"delta", "a"}}},
                                         InferReply::answer_value("never"));
  broken.drop_after_bytes = 40;
  InferReply silent;
  silent.never_answer = true;
  std::vector<Failure> failures;
  failures.push_back({InferReply::error(503, "busy"), true, "API error (503): busy"});
  failures.push_back({InferReply::error(500, ""), false, "API error (500): "});
  failures.push_back({InferReply::error(200, "{}"), false,
                      "Parse error: missing field `request_id` at line 1 column 2"});
  failures.push_back({other_id, false,
                      "Parse error: infer response request_id 5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b "
                      "does not match the request's " +
                          base::to_string(request.request_id)});
  failures.push_back({broken, true, "kind:Http"});
  failures.push_back({silent, false, "kind:Http"});
  for (auto& f : failures) {
    server_.enqueue(f.reply);
    auto events = StreamChannel::make(16);
    auto result = f.stream ? infer_stream_call(client(), request, events.sender)
                           : infer_call(client(), request);
    ASSERT_FALSE(result) << f.expected;
    if (f.expected.starts_with("kind:")) {
      EXPECT_EQ(result.error().kind, LlmError::Kind::Http) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), f.expected);
    }
    if (f.reply.status == 503) {
      EXPECT_EQ(drained(events.receiver), "");
    }
  }
}

TEST_F(NativeInferCallsTest, SessionCallsTheirPathsAndTheTenantOfADelete) {
  const std::string id = "8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b";
  const base::Uuid session = *base::parse_uuid(id);
  InferRequest request;
  request.messages = {{"user", "hi"}};
  server_.enqueue(InferReply::session(id, 1, "bh", "sh"));
  auto created = create_infer_session(client(), request);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->bundle_version, 1u);
  EXPECT_EQ(created->snapshot_content_hash, "sh");

  server_.enqueue(InferReply::session(id, 2, "bh2"));
  auto patched = patch_infer_session(client(), session, InferSessionPatch{});
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->bundle_version, 2u);

  InferSessionTurnRequest turn;
  turn.request_id = base::new_uuid_v4();
  server_.enqueue(InferReply::answer("turned"));
  EXPECT_EQ(outcome(infer_session_turn(client(), session, turn, std::nullopt)), "answer:turned");
  auto channel = StreamChannel::make(16);
  server_.enqueue(InferReply::stream({}, InferReply::answer_value("streamed")));
  EXPECT_EQ(outcome(infer_session_turn(client(), session, turn, channel.sender)),
            "answer:streamed");
  server_.enqueue(InferReply::error(200, "not json"));
  auto bad = infer_session_turn(client(), session, turn, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, LlmError::Kind::Parse);

  server_.enqueue_delete(InferReply::error(500, "gone"));
  delete_infer_session(client(), session, std::string("  "));
  delete_infer_session(client(), session, std::string(" t1 "));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  const std::string path = "/velmir/v1/infer/session/" + id;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", "/velmir/v1/infer/session"}, {"PATCH", path},          {"POST", path + "/turn"},
      {"POST", path + "/stream"},           {"POST", path + "/turn"}, {"DELETE", path},
      {"DELETE", path + "?tenant_id=t1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].first) << i;
    EXPECT_EQ(requests[i].target, expected[i].second) << i;
  }
  EXPECT_EQ(requests[0].body, write_infer_session_create_body(request));
}

}  // namespace
}  // namespace velmiros::runtime
