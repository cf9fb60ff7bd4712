// The streaming chat route over real HTTP against the fake provider: the events of a turn with
// a tool call in order and in their exact form, the refusals before the stream starts, and a
// client that hangs up mid-turn, which stops the turn before its tool runs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ScriptedUsage;

struct SseEvent {
  std::string name;  // empty for a comment
  std::string data;
};

// Splits the body at blank lines into events. A tail without its closing blank line is dropped, so
// an event cut off midway does not appear in the result.
std::vector<SseEvent> events_of(const std::string& body) {
  std::vector<SseEvent> out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string block = body.substr(at, end - at);
    at = end + 2;
    SseEvent event;
    std::size_t line_at = 0;
    // The last line of a block has no newline, so its end is taken as the block size, and the step
    // past it ends the loop. For "event: done\ndata: {}" (20 bytes) the lines start at 0 and 12,
    // and the next start, 21, stops it.
    while (line_at <= block.size()) {
      auto nl = std::min(block.find('\n', line_at), block.size());
      std::string line = block.substr(line_at, nl - line_at);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
      line_at = nl + 1;
    }
    out.push_back(std::move(event));
  }
  return out;
}

class AgentStreamRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  // Returns once the reply is complete, so it suits whole turns and refusals. The hang-up test
  // needs its own socket.
  testing::HttpReply stream(const std::string& agent, const nlohmann::json& body) {
    return call("POST", "/api/agents/" + agent + "/message/stream", body.dump(),
                {"Content-Type: application/json"});
  }
};

TEST_F(AgentStreamRoutesTest, TurnWithToolCallStreamsItsEvents) {
  // The two replies are used in order: the first asks for the tool, the second answers after the
  // tool has run. Their usage numbers differ so that the events can be told apart.
  provider_.enqueue(ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "note.txt"}, {"content", "hi"}}}},
      ScriptedUsage{7, 3}));
  auto text = ScriptedReply::of_text("All written.", ScriptedUsage{9, 4});
  // Cuts the 12 bytes of text into deltas of 4, so the answer arrives in pieces. The test joins
  // the chunks and does not depend on where they were cut.
  text.delta_bytes = 4;
  provider_.enqueue(text);

  auto reply = stream(agent_, {{"message", "write a note"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_NE(reply.header("cache-control").find("no-cache"), std::string::npos);
  std::vector<std::string> names;
  std::string streamed;
  for (const auto& event : events_of(reply.body)) {
    // Comments and phase events are skipped, so their number and place do not affect the order
    // checked below.
    if (event.name.empty() || event.name == "phase") continue;
    names.push_back(event.name);
    if (event.name == "chunk") {
      streamed += nlohmann::json::parse(event.data)["content"].get<std::string>();
    }
    if (event.name == "tool_result") {
      auto data = nlohmann::json::parse(event.data);
      EXPECT_EQ(data["tool"], "file_write");
      EXPECT_EQ(data["is_error"], false);
    }
    // The size already counts this event, so the check covers a done among the first five kept
    // events. That one must carry the usage of the first model call, 7 and 3, and not the 9 and 4
    // of the second.
    if (event.name == "done" && names.size() < 6) {
      EXPECT_EQ(event.data, R"({"done":true,"usage":{"input_tokens":7,"output_tokens":3}})");
    }
  }
  EXPECT_EQ(streamed, "All written.");
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "tool_use");
  EXPECT_NE(std::ranges::find(names, "tool_input"), names.end());
  EXPECT_NE(std::ranges::find(names, "tool_result"), names.end());
  EXPECT_EQ(names.back(), "done");
  // The file on disk proves that the tool really ran, beyond the events that report it.
  EXPECT_TRUE(fs::exists(*entry(agent_).manifest.workspace / "note.txt"));
}

TEST_F(AgentStreamRoutesTest, RefusalsComeBeforeTheStream) {
  // The id has 36 characters but is no UUID, and the message is too long as well. Getting 400 and
  // not 413 shows which check comes first.
  auto huge = stream(std::string(36, 'x'), {{"message", std::string(65'537, 'a')}});
  EXPECT_EQ(huge.status, 400);  // the id is read first
  // The id is well formed but belongs to no agent, so 413 in place of 404 shows that the length is
  // checked before the agent is looked up.
  auto too_long =
      stream("00000000-0000-4000-8000-000000000000", {{"message", std::string(65'537, 'a')}});
  EXPECT_EQ(too_long.status, 413);
  auto missing = stream("00000000-0000-4000-8000-00000000000A", {{"message", "hi"}});
  EXPECT_EQ(missing.status, 404);
  // The id is repeated as the caller wrote it, with its capital A.
  EXPECT_NE(missing.body.find("00000000-0000-4000-8000-00000000000A."), std::string::npos);
  EXPECT_EQ(call("POST", "/api/agents/" + agent_ + "/message/stream", "{}",
                 {"Content-Type: application/json"})
                .status,
            422);
  // An empty turn would have the model answer the conversation so far once more.
  for (const std::string text : {"", " \n\t "}) {
    auto empty = stream(agent_, {{"message", text}});
    EXPECT_EQ(empty.status, 400) << empty.body;
    // The whole body is compared as text, and its request_id must equal the x-request-id header of
    // the same answer.
    const nlohmann::json expected = {
        {"error", "Empty message"},
        {"detail", "Message must not be empty."},
        {"hint", "Type a message, or attach a file or a voice recording."},
        {"path", "/api/agents/:id/message/stream"},
        {"request_id", empty.header("x-request-id")}};
    EXPECT_EQ(empty.body, expected.dump());
  }
  EXPECT_EQ(provider_.requests().size(), 0u);  // no refusal reached the model
}

TEST_F(AgentStreamRoutesTest, ClientThatHangsUpStopsTheTurnBeforeItsTool) {
  // The first answer trickles its text and only then names a tool; the client leaves as soon
  // as the first text arrives.
  auto first = ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "unseen.txt"}, {"content", "x"}}}});
  first.text = std::string(200, 'a');
  first.delta_bytes = 20;
  // The reply is rendered once just to learn its size, so that the cuts can be spread evenly. With
  // 8003 bytes they fall at 1000, 2000 and so on up to 8000, which makes nine pieces.
  const std::size_t size =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, first).size();
  for (std::size_t at = size / 8; at < size; at += size / 8) first.split_at.push_back(at);
  // Eight pauses of 400 ms stretch the answer over about 3.2 seconds, leaving time to hang up
  // between the first text and the tool call at the end.
  first.pause_between_pieces = 400ms;
  provider_.enqueue(first);
  // Queued so that a turn that wrongly went on would find an answer and show up as a second
  // request.
  provider_.enqueue(ScriptedReply::of_text("never asked for"));

  namespace net = boost::asio;
  net::io_context io;
  // A raw socket is used because the client has to leave in the middle of the reply.
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port_});
  const std::string body = R"({"message":"write it"})";
  const std::string request =
      "POST /api/agents/" + agent_ +
      "/message/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  net::write(socket, net::buffer(request));
  std::string received;
  std::array<char, 4096> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The whole received text is searched each time, since the marker may be split between two
  // reads.
  while (received.find("event: chunk") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(net::buffer(buffer), ec);
    if (ec) break;
    received.append(buffer.data(), n);
  }
  ASSERT_NE(received.find("event: chunk"), std::string::npos) << received;
  // At this point text has arrived but the tool call has not, so the server has to notice the
  // closed connection while the model is still answering.
  socket.close();

  // Long enough for the whole first answer, the tool and a second model call.
  std::this_thread::sleep_for(5s);
  // One request means that no second model call followed. The missing file shows that the tool did
  // not run, and the last check that the agent is not left marked as busy.
  EXPECT_EQ(provider_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(*entry(agent_).manifest.workspace / "unseen.txt"));
  EXPECT_FALSE(kernel_->agents().has_running_turn(*base::parse_uuid_any_form(agent_)));
}

}  // namespace
}  // namespace velmiros::api
