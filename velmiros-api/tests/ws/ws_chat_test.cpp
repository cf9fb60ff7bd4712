// The agent chat WebSocket over a real connection on 127.0.0.1, against a booted kernel whose
// provider is the fake provider server: the connection frames, a streamed turn in its frame
// order, a stop while the turn streams, refused frames, and the admission refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "booted_api.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/api/ws/ws_dispatch.hpp"
#include "velmiros/api/ws/ws_session.hpp"
#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "ws/fake_ws_connection.hpp"

namespace velmiros::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using namespace std::chrono_literals;

// A blocking WebSocket client whose reads give up after a time-out.
class WsClient {
 public:
  // The handshake's HTTP status: 101 when the upgrade was accepted.
  unsigned connect(std::uint16_t port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& source = "") {
    beast::error_code ec;
    if (!source.empty()) {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.open(net::ip::tcp::v4(), ec);
      if (!ec) socket.bind(net::ip::tcp::endpoint(net::ip::make_address(source), 0), ec);
      if (ec) return 0;
    }
    beast::get_lowest_layer(ws_).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return 0;
    // The decorator runs when the handshake request is built, so it owns a copy of the headers.
    // `set` replaces a field of the same name instead of adding a second one.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [name, value] : headers) r.set(name, value);
    }));
    // A refused upgrade also sets `ec`, but the server's answer is still in `response`, which is
    // why the status is returned without looking at the error.
    websocket::response_type response;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return response.result_int();
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  // The next text frame as JSON; null when none arrived in time or the connection ended.
  nlohmann::json next(std::chrono::milliseconds timeout = 10s) {
    // The stream allows one read at a time. After a time-out the old read stays pending and its
    // handler can run only inside `run_for` below, so each later call returns null at once: a
    // client that timed out reads no more.
    if (!done_) return nullptr;  // an earlier read is still pending
    done_ = false;
    // Drops the previous frame; without this the new one would be appended to it and the two
    // together would not parse as JSON.
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      ec_ = ec;
      done_ = true;
    });
    // The context counts as stopped once it has run out of work, and `run_for` would then return
    // at once without reading. `run_for` comes back as soon as the handler has run, so the
    // time-out is spent only when no frame arrives.
    io_.restart();
    io_.run_for(timeout);
    if (!done_ || ec_) return nullptr;
    return nlohmann::json::parse(beast::buffers_to_string(buffer_.data()));
  }

  // The next frame that is not an agent list.
  nlohmann::json next_turn_frame(std::chrono::milliseconds timeout = 10s) {
    // The time-out holds for each frame read, not for the whole call: every agent list that is
    // skipped starts it afresh.
    while (true) {
      auto frame = next(timeout);
      if (frame.is_null() || frame["type"] != "agents_updated") return frame;
    }
  }

  // The error is dropped on purpose: the server may have ended the connection first.
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  beast::error_code ec_;
  bool done_ = true;
};

// A 400-character reply of `fill` that the provider sends in ten pieces, one a second.
ScriptedReply trickling_reply(char fill) {
  // The cuts are laid over the rendered event stream, which is longer than the 400 characters, so
  // they may fall inside an event. A stream of 2000 bytes would be cut at 200, 400 and so on up to
  // 1800. With a second between pieces the reply lasts about nine seconds, long enough for a test
  // to act in the middle of it.
  auto reply = ScriptedReply::of_text(std::string(400, fill), ScriptedUsage{10, 5});
  reply.delta_bytes = 20;
  const std::size_t body =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, reply).size();
  for (std::size_t at = body / 10; at < body; at += body / 10) reply.split_at.push_back(at);
  reply.pause_between_pieces = 1s;
  return reply;
}

class WsChatTest : public testing::BootedApiTest {
 protected:
  // The key is set in the callback because the configuration has to be complete when the kernel
  // boots.
  void start(std::string api_key = {}) {
    boot([&](types::KernelConfig& config) { config.api_key = api_key; });
  }

  // A session gives its place back some time after the client has gone, so the count is polled, at
  // most 250 times 20 ms or five seconds. An address without chats has no count, rather than a
  // count of zero. Running out of time is not reported here; callers that depend on it check the
  // count themselves.
  static void wait_until_no_chats(const PeerAddress& address) {
    for (int i = 0; i < 250 && ws_ip_connection_count(address).has_value(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string ws_path(const std::string& id) const { return "/api/agents/" + id + "/ws"; }
  // The upgrade's header as the operator's client sends it.
  std::vector<std::pair<std::string, std::string>> operator_headers() const {
    return {{"Authorization", "Bearer " + operator_token_}};
  }

  // A connected client past its "connected" frame.
  std::unique_ptr<WsClient> open_chat() {
    // The client lives on the heap because it cannot be moved: its I/O context is fixed in place
    // and its read handler holds `this`. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value, so a failed connection still hands back a client.
    auto client = std::make_unique<WsClient>();
    EXPECT_EQ(client->connect(port_, ws_path(agent_), operator_headers()), 101u);
    auto connected = client->next();
    EXPECT_EQ(connected, (nlohmann::json{{"type", "connected"}, {"agent_id", agent_}}));
    return client;
  }
};

// The id is written in capitals and braces to show that the path accepts other spellings of a
// UUID, while the agent list still gives the plain form.
TEST_F(WsChatTest, AStreamedTurnArrivesAsTypingDeltasAndOneResponse) {
  start();
  auto upper = agent_;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WsClient client;
  ASSERT_EQ(client.connect(port_, ws_path("{" + upper + "}"), operator_headers()), 101u);
  // The path text is echoed as written; the agent list follows at once.
  EXPECT_EQ(client.next(),
            (nlohmann::json{{"type", "connected"}, {"agent_id", "{" + upper + "}"}}));
  auto agents = client.next();
  ASSERT_EQ(agents["type"], "agents_updated");
  // The boot's default assistant is listed beside the agent of the test.
  ASSERT_EQ(agents["agents"].size(), 2u);
  // The order of the two listed agents is not relied on, so the test's own agent is picked by its
  // id.
  const auto& listed =
      agents["agents"][0]["id"] == agent_ ? agents["agents"][0] : agents["agents"][1];
  // The whole object is compared, so a field added to the list's entries fails here too.
  EXPECT_EQ(listed, (nlohmann::json{{"id", agent_},
                                    {"model_name", "gpt-4o-mini"},
                                    {"model_provider", "openai"},
                                    {"name", "scribe"},
                                    {"state", "Running"}}));

  auto reply =
      ScriptedReply::of_text("<think>plan</think>Hello back, friend.", ScriptedUsage{120, 30});
  // Deltas of four bytes cut the seven-byte `<think>` tag apart, so it has to be recognised across
  // pieces and not just within one.
  reply.delta_bytes = 4;
  provider_.enqueue(reply);
  client.send(R"({"type":"message","content":"Hello there"})");

  EXPECT_EQ(client.next_turn_frame(), (nlohmann::json{{"type", "typing"}, {"state", "start"}}));
  std::string streamed;
  nlohmann::json frame;
  // Phase frames may fall anywhere between the deltas and are passed over. The first frame of
  // another type ends the loop and is checked below to be the typing stop, which comes before the
  // response.
  while (true) {
    frame = client.next_turn_frame();
    ASSERT_FALSE(frame.is_null()) << "the turn did not end";
    if (frame["type"] != "text_delta" && frame["type"] != "phase") break;
    if (frame["type"] == "text_delta") streamed += frame["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello back, friend.");  // the driver keeps reasoning out of the text
  EXPECT_EQ(frame, (nlohmann::json{{"type", "typing"}, {"state", "stop"}}));
  auto response = client.next_turn_frame();
  ASSERT_EQ(response["type"], "response") << response;
  EXPECT_EQ(response["content"], "Hello back, friend.");
  EXPECT_EQ(response["turn_outcome"], "completed");
  // The token figures are those the scripted reply reported: 120 in and 30 out.
  EXPECT_EQ(response["input_tokens"], 120);
  EXPECT_EQ(response["output_tokens"], 30);
  EXPECT_EQ(response["iterations"], 0);
  EXPECT_TRUE(response["cost_usd"].is_null());
  EXPECT_EQ(response["context_pressure"], "low");
  EXPECT_TRUE(response["turn_wall_ms"].is_number_unsigned());
  EXPECT_FALSE(response.contains("compression_savings_pct"));
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  EXPECT_NE(provider_.requests()[0].body.find("Hello there"), std::string::npos);

  // A plain-text frame is a message too; the ping frame is answered between turns.
  client.send(R"({"type":"ping"})");
  // Reading the pong as the very next turn frame also shows that nothing followed the response of
  // the finished turn.
  EXPECT_EQ(client.next_turn_frame(), (nlohmann::json{{"type", "pong"}}));
  client.close();
}

// Counts the threads of the whole process, server and test alike, from Linux's `/proc`. The label
// `Threads:` has eight characters, and `stoi` skips the blank space after it. Gives 0 when the
// line is missing.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Thread use is measured as a difference over the whole process, so whatever one chat starts once
// and for all has to exist before the first count; the warm-up chat sees to that, and its end is
// awaited so that it does not blur the figure.
TEST_F(WsChatTest, OpenChatsHoldNoThreadsOfTheirOwnAndEachIsServed) {
  start();
  // Warm: the server's job threads that one chat's start needs exist before the count.
  open_chat()->close();
  wait_until_no_chats(*PeerAddress::parse("127.0.0.1"));
  const int before = process_threads();
  constexpr int kChats = 40;
  std::vector<std::unique_ptr<WsClient>> chats;
  for (int i = 0; i < kChats; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i / 5);  // five per address
    auto client = std::make_unique<WsClient>();
    ASSERT_EQ(client->connect(port_, ws_path(agent_), operator_headers(), source), 101u) << i;
    // Reading the first frame makes sure the session is running, not just the upgrade accepted,
    // before the threads are counted.
    ASSERT_EQ(client->next()["type"], "connected") << i;
    chats.push_back(std::move(client));
  }
  // A thread per chat (or three, as a reading loop, a watch and a turn worker) would show here.
  EXPECT_LT(process_threads() - before, kChats / 4);
  // All pings go out before the first answer is read, so every chat has to be served while the
  // other thirty-nine stay open.
  for (auto& chat : chats) chat->send(R"({"type":"ping"})");
  for (int i = 0; i < kChats; ++i) {
    EXPECT_EQ(chats[i]->next_turn_frame(), (nlohmann::json{{"type", "pong"}})) << i;
  }
  for (auto& chat : chats) chat->close();
  // Each of the eight addresses must be free again at the end, or a place held by a closed chat
  // would count against later connections from it.
  for (int i = 1; i <= kChats / 5; ++i) {
    const auto address = *PeerAddress::parse("127.0.3." + std::to_string(i));
    wait_until_no_chats(address);
    EXPECT_FALSE(ws_ip_connection_count(address).has_value()) << i;
  }
}

TEST_F(WsChatTest, AStopSentWhileTheTurnStreamsIsAnsweredAtOnceAndEndsTheTurn) {
  start();
  auto client = open_chat();
  // The reply trickles out over several seconds.
  provider_.enqueue(trickling_reply('a'));
  client->send(R"({"type":"message","content":"write a lot"})");
  EXPECT_EQ(client->next_turn_frame(), (nlohmann::json{{"type", "typing"}, {"state", "start"}}));
  nlohmann::json frame;
  // The first delta proves that the turn is under way at the provider. A stop sent earlier could
  // find no run to cancel and get the other answer.
  do {
    frame = client->next_turn_frame();
    ASSERT_FALSE(frame.is_null());
  } while (frame["type"] != "text_delta");

  const auto asked = std::chrono::steady_clock::now();
  client->send(R"({"type":"command","command":"stop"})");
  bool answered = false, ended = false;
  while (!ended) {
    // Twenty seconds is longer than the whole reply would take, so a stop that is obeyed late
    // fails on the time limit below and not as a missing frame.
    frame = client->next_turn_frame(20s);
    ASSERT_FALSE(frame.is_null()) << "the turn did not end after the stop";
    // Deltas already on their way may come before the answer, so frames are read on until the
    // answer is found.
    if (frame["type"] == "command_result") {
      EXPECT_EQ(frame, (nlohmann::json{{"type", "command_result"},
                                       {"command", "stop"},
                                       {"message", "Run cancelled."}}));
      EXPECT_FALSE(ended);
      // Three seconds lie well under the nine or so that the reply needs, so waiting for the
      // stream to finish cannot pass.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
      answered = true;
    }
    // Either type may close a cancelled turn; the test fixes only that one comes and that the stop
    // was answered before it.
    ended = frame["type"] == "response" || frame["type"] == "error";
  }
  EXPECT_TRUE(answered);
  // Checked without waiting: by the time the closing frame is readable, the kernel must no longer
  // count the turn as running.
  EXPECT_EQ(kernel_->agents().has_running_turn(*base::parse_uuid(agent_)), false);
  // The connection goes on serving.
  client->send(R"({"type":"command","command":"queue"})");
  EXPECT_EQ(client->next_turn_frame()["message"], "Agent is idle.");
}

TEST_F(WsChatTest, AClientThatLeavesDuringATurnDoesNotStopItAndTheReplyIsSaved) {
  start();
  auto client = open_chat();
  auto reply = ScriptedReply::of_text("A reply nobody waits for.", ScriptedUsage{4, 6});
  reply.delta_bytes = 5;
  const std::size_t body =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, reply).size();
  // Three pieces with two pauses of 300 ms leave about 600 ms of the reply still to come when the
  // first delta is read, so the client really leaves in the middle of the turn.
  reply.split_at = {body / 3, 2 * body / 3};
  reply.pause_between_pieces = 300ms;
  provider_.enqueue(reply);
  // A frame without a `type` is taken as a message.
  client->send(R"({"content":"talk to the void"})");
  nlohmann::json frame;
  do {
    frame = client->next_turn_frame();
    ASSERT_FALSE(frame.is_null());
  } while (frame["type"] != "text_delta");
  // Destroying the client drops the TCP connection without a close frame, so the server has to
  // notice the loss by itself.
  client.reset();  // gone without a closing handshake

  const auto id = *base::parse_uuid(agent_);
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  // Waits for both ends, the turn and the connection's place, for at most five seconds. The
  // session must not be read before the turn is over, since the reply might not be stored yet.
  for (int i = 0; i < 250 && (kernel_->agents().has_running_turn(id) ||
                              ws_ip_connection_count(*PeerAddress::parse("127.0.0.1")));
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto entry = kernel_->agents().registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry);
  auto session = kernel_->memory()->sessions().get_session(entry->session_id);
  // Two checks in one: the lookup succeeded, and it found a session.
  ASSERT_TRUE(session && *session);
  ASSERT_FALSE((*session)->messages.empty());
  const auto& last = (*session)->messages.back();
  EXPECT_EQ(last.role, types::Role::assistant);
  std::string text;
  // Stored content is either one plain string or a list of blocks. Both forms are reduced to their
  // text, so the test does not depend on how the reply was kept.
  if (const auto* plain = std::get_if<std::string>(&last.content)) {
    text = *plain;
  } else {
    for (const auto& block : std::get<std::vector<types::ContentBlock>>(last.content)) {
      if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) text += t->text;
    }
  }
  EXPECT_EQ(text, "A reply nobody waits for.");
}

// The client stays connected and silent throughout, so it is the server that has to end the chat.
TEST_F(WsChatTest, StoppingTheServerEndsAChatWhoseTurnIsStreaming) {
  start();
  auto client = open_chat();
  provider_.enqueue(trickling_reply('z'));
  client->send(R"({"content":"a long one"})");
  nlohmann::json frame;
  do {
    frame = client->next_turn_frame();
    ASSERT_FALSE(frame.is_null());
  } while (frame["type"] != "text_delta");
  const auto asked = std::chrono::steady_clock::now();
  server_->stop();
  // Five seconds is less than what remains of the nine-second reply, so a stop that waited for the
  // provider to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Neither check polls: when `stop()` returns, the turn and the chat must already be gone.
  EXPECT_FALSE(kernel_->agents().has_running_turn(*base::parse_uuid(agent_)));
  EXPECT_FALSE(ws_ip_connection_count(*PeerAddress::parse("127.0.0.1")).has_value());
}

TEST_F(WsChatTest, TheAgentListIsSentAgainOnlyWhenItChanged) {
  start();
  // The session is run directly, without a server or a socket, so that the watch interval can be
  // cut to 50 ms and every frame written can be counted.
  auto state = std::make_shared<AppState>();
  state->kernel = api_kernel_from(kernel_);
  auto connection = std::make_shared<testing::FakeWsConnection>();
  // The thread is declared after the state and the connection it uses, so it is destroyed first.
  // Its destructor requests a stop and joins, which also ends the session when an ASSERT leaves
  // the test early.
  std::jthread session([&](std::stop_token stop) {
    agent_ws_session(connection, stop, state, *base::parse_uuid(agent_), agent_,
                     {.agents_watch_interval = 50ms});
  });
  // Collects the agent lists written so far, oldest first, leaving out the other frames.
  const auto lists = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& f : connection->frames()) {
      if (f["type"] == "agents_updated") out.push_back(f["agents"]);
    }
    return out;
  };
  const auto entry_of = [&](const nlohmann::json& list) {
    for (const auto& a : list) {
      if (a["id"] == agent_) return a;
    }
    return nlohmann::json();
  };
  // The two texts are the `connected` frame and the first agent list.
  ASSERT_TRUE(connection->wait_for_sent(2, 2s));
  const auto id = *base::parse_uuid(agent_);
  auto& registry = kernel_->agents().registry();
  // What a turn changes in the entry (its figures, the state it already has) is no change of
  // the list: six ticks later still the one list.
  ASSERT_TRUE(registry.set_agent_state(id, types::AgentState::Running));
  ASSERT_TRUE(registry.note_agent_message(id, 12, std::nullopt, 3, 4));
  ASSERT_TRUE(registry.touch(id));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(lists().size(), 1u);
  // Kept as the base for the first change below, which must make the list exactly one entry
  // longer.
  const std::size_t agents = lists().front().size();

  // Each change that alters the list sends it again, with the change in it.
  struct Change {
    const char* what;
    std::function<bool()> apply;
    std::function<bool(const nlohmann::json& list)> shows;
  };
  // The changes are applied in order to the same kernel and build on each other: the agent stays
  // suspended and renamed while its model is changed. Each check looks only at the value its own
  // change touched.
  const std::vector<Change> changes{
      {"another agent",
       [&] {
         types::AgentManifest other;
         other.name = "second";
         return kernel_->agents().spawn_agent(std::move(other)).has_value();
       },
       [&](const nlohmann::json& list) { return list.size() == agents + 1; }},
      {"the state",
       [&] { return registry.set_agent_state(id, types::AgentState::Suspended).has_value(); },
       [&](const nlohmann::json& list) { return entry_of(list)["state"] == "Suspended"; }},
      {"the name", [&] { return registry.rename_agent(id, "renamed", home_.path()).has_value(); },
       [&](const nlohmann::json& list) { return entry_of(list)["name"] == "renamed"; }},
      {"the model", [&] { return registry.update_agent_model(id, "other-model").has_value(); },
       [&](const nlohmann::json& list) { return entry_of(list)["model_name"] == "other-model"; }},
      {"the provider",
       [&] {
         // Model and provider change in one call, and one new list has to carry both.
         return registry
             .update_agent_model_and_provider(id, "third-model", "groq", std::nullopt, std::nullopt)
             .has_value();
       },
       [&](const nlohmann::json& list) { return entry_of(list)["model_provider"] == "groq"; }},
  };
  std::size_t seen = 1;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(change.apply());
    ASSERT_TRUE(connection->wait_for_sent(connection->frames().size() + 1, 2s));
    const auto now = lists();
    // Exactly one more list than before: a change that sent the list twice, or not at all, fails
    // here.
    ASSERT_EQ(now.size(), seen + 1);
    EXPECT_TRUE(change.shows(now.back())) << now.back();
    seen = now.size();
  }
  // Lets the session end as it would when a client closes, before the thread is joined on leaving
  // the test.
  connection->client_sends({WsIncoming::Kind::close, {}});
}

TEST_F(WsChatTest, SilentRepliesLearnDirectivesAndSpokenRepliesShapeTheSummary) {
  start();
  auto client = open_chat();
  // Sends a message and skips the frames up to the one that sums up the turn, spoken or silent. An
  // error frame is skipped as well, so a failed turn shows as null once the next read times out.
  const auto summary_of = [&](const std::string& frame) {
    client->send(frame);
    while (true) {
      auto f = client->next_turn_frame();
      if (f.is_null() || f["type"] == "response" || f["type"] == "silent_complete") return f;
    }
  };
  provider_.enqueue(ScriptedReply::of_text("NO_REPLY", ScriptedUsage{7, 1}));
  // The message asks for a spoken reply and carries a directive, while the scripted answer
  // `NO_REPLY` makes the turn silent: the directive must still take effect and the speech must
  // not.
  auto silent = summary_of(R"({"content":"[learn] when to stay quiet","voice_reply":true})");
  EXPECT_EQ(silent["type"], "silent_complete");
  EXPECT_EQ(silent["turn_outcome"], "user_silent");
  EXPECT_EQ(silent["input_tokens"], 7);
  EXPECT_FALSE(silent.contains("content"));
  EXPECT_FALSE(silent.contains("voice_reply_error"));  // never a spoken reply when silent
  ASSERT_TRUE(silent.contains("skill_draft_path"));    // the draft is written all the same

  // The scripted usage alone moves the pressure: 170,001 input tokens make it critical, where the
  // 120 of the streamed turn above gave low.
  provider_.enqueue(ScriptedReply::of_text("Say hello back.", ScriptedUsage{170'001, 3}));
  auto spoken = summary_of(R"({"content":"[LEARN] greetings","voice_reply":true})");
  EXPECT_EQ(spoken["type"], "response");
  EXPECT_EQ(spoken["context_pressure"], "critical");
  // No voice is configured in this test, so the spoken reply fails. The failure is reported beside
  // the text in an ordinary response and does not fail the turn.
  EXPECT_EQ(spoken["voice_reply_error"],
            "local TTS not ready: no Piper bundle and no macOS `say` available — see "
            "/api/system/local-voice");
  EXPECT_FALSE(spoken.contains("voice_reply_audio_url"));
  ASSERT_TRUE(spoken.contains("skill_draft_path"));
  const std::filesystem::path draft = spoken["skill_draft_path"].get<std::string>();
  EXPECT_EQ(draft.parent_path(), home_.path() / "skills" / "staging");
  EXPECT_TRUE(std::filesystem::is_regular_file(draft));
  // Two directives must give two drafts; the second may not overwrite the first.
  EXPECT_NE(draft, std::filesystem::path(silent["skill_draft_path"].get<std::string>()));
}

TEST_F(WsChatTest, ASpokenReplyIsStoredAsAnUploadTheResponseLinks) {
  const auto piper = home_.path() / "piper";
  std::ofstream(piper) << "#!/bin/sh\n{ printf 'RIFF'; cat; head -c 40 /dev/zero; } > \"$4\"\n";
  std::filesystem::permissions(piper, std::filesystem::perms::owner_all);
  std::ofstream(home_.path() / "voice.onnx") << "model";
  boot([&](types::KernelConfig& config) {
    config.local_voice.enabled = true;
    config.local_voice.piper_binary = piper;
    config.local_voice.piper_voice = home_.path() / "voice.onnx";
  });
  auto client = open_chat();
  provider_.enqueue(ScriptedReply::of_text("Good morning.", ScriptedUsage{4, 2}));
  client->send(R"({"content":"greet me","voice_reply":true})");
  nlohmann::json response;
  do {
    response = client->next_turn_frame();
    ASSERT_FALSE(response.is_null()) << "the turn did not end";
  } while (response["type"] != "response");
  EXPECT_FALSE(response.contains("voice_reply_error")) << response;
  EXPECT_EQ(response["voice_reply_provider"], "piper");
  // The empty default turns a missing link into a failed check with the response printed, where
  // reading it directly as a string would throw.
  const std::string url = response.value("voice_reply_audio_url", "");
  ASSERT_TRUE(url.starts_with("/api/uploads/")) << response;
  // Fetched over HTTP as the page would do it, which shows that the link works and that the stored
  // type is served with the bytes.
  auto audio = get(url);
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.header("content-type"), "audio/wav");
  // `RIFF` followed directly by the reply's text proves that this turn's own answer was spoken.
  EXPECT_TRUE(audio.body.starts_with("RIFFGood morning.")) << audio.body;
}

TEST_F(WsChatTest, ATurnThatFailsBeforeStreamingIsToldInItsFriendlyText) {
  start();
  auto client = open_chat();
  // Nothing queued: the provider answers 500 and the turn fails inside the kernel.
  client->send(R"({"content":"hello?"})");
  // The phases the turn went through before it failed may come first.
  auto next_but_phase = [&] {
    nlohmann::json frame;
    // Stops at null as well, so a lost connection fails the comparison and does not loop for ever.
    do frame = client->next_turn_frame();
    while (!frame.is_null() && frame["type"] == "phase");
    return frame;
  };
  EXPECT_EQ(next_but_phase(), (nlohmann::json{{"type", "typing"}, {"state", "start"}}));
  // The typing stop comes before the error, so a page never shows the agent as typing beside a
  // failed turn.
  EXPECT_EQ(next_but_phase(), (nlohmann::json{{"type", "typing"}, {"state", "stop"}}));
  auto error = next_but_phase();
  EXPECT_EQ(error["type"], "error");
  // Only the beginning is fixed; what follows the colon depends on the provider's answer.
  EXPECT_TRUE(error["content"].get<std::string>().starts_with("Provider overloaded: ")) << error;
  // The connection goes on: the next turn is served.
  provider_.enqueue(ScriptedReply::of_text("Back again.", ScriptedUsage{3, 2}));
  client->send(R"({"content":"and now?"})");
  nlohmann::json frame;
  do {
    frame = client->next_turn_frame();
    ASSERT_FALSE(frame.is_null());
  } while (frame["type"] != "response");
  EXPECT_EQ(frame["content"], "Back again.");
}

// A provider that cuts its stream after the first piece: the piece was shown while it streamed,
// and the turn ends with its error, never with a reply frame that passes the piece off as the
// answer.
TEST_F(WsChatTest, ATurnThatFailsAfterItStreamedEndsWithItsErrorNotAReply) {
  start();
  // The raw body holds one event with the text `Hal` and then ends, without a finish reason or a
  // closing `[DONE]` event, which is how a cut stream looks to the driver.
  provider_.enqueue(ScriptedReply::of_raw(
      200, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hal\"}}]}\n\n",
      "text/event-stream"));
  auto client = open_chat();
  client->send(R"({"content":"tell me"})");
  std::vector<std::string> types;
  nlohmann::json frame;
  // The loop also ends on a response, so the wrong outcome is reported at once by the check below
  // and not as a time-out.
  do {
    frame = client->next_turn_frame();
    ASSERT_FALSE(frame.is_null());
    if (frame["type"] != "phase") types.push_back(frame["type"].get<std::string>());
  } while (frame["type"] != "response" && frame["type"] != "error");
  EXPECT_EQ(frame["type"], "error") << frame;
  EXPECT_EQ(std::ranges::count(types, "response"), 0);
  EXPECT_EQ(types.front(), "typing");
}

// A chat message waits on the agent's lane as every other message does: with the lane full, it
// is refused at once with its text, while the turns ahead of it still answer.
TEST_F(WsChatTest, AMessagePastTheAgentsLaneLimitIsRefusedAtOnce) {
  start();
  // One scripted reply for each place in the lane, each held back for 600 ms. As the agent's turns
  // run one after another, the lane empties only slowly.
  for (std::size_t i = 0; i < kernel::kTurnQueueLimit; ++i) {
    auto reply = ScriptedReply::of_text("Reply " + std::to_string(i) + ".", ScriptedUsage{4, 2});
    reply.delay = 600ms;
    provider_.enqueue(reply);
  }
  std::vector<std::future<testing::HttpReply>> waiting;
  for (std::size_t i = 0; i < kernel::kTurnQueueLimit; ++i) {
    waiting.push_back(std::async(std::launch::async, [this, i] {
      return operator_http({.method = "POST",
                            .target = "/api/agents/" + agent_ + "/message",
                            .headers = {"Content-Type: application/json"},
                            .body = nlohmann::json{{"message", std::to_string(i)}}.dump(),
                            .timeout_ms = 60000,
                            .source_ip = "127.0.0." + std::to_string(10 + i)});
    }));
  }
  ASSERT_TRUE(provider_.wait_for_requests(1, 5s));
  // The pause also has to stay shorter than the 600 ms of the first reply: once that is answered,
  // a place is free and the chat message would be accepted.
  std::this_thread::sleep_for(300ms);  // every message is filed by now
  auto client = open_chat();
  client->send(R"({"content":"one too many"})");
  // The error is the very first turn frame: a refused message shows no typing.
  auto refused = client->next_turn_frame(5s);
  EXPECT_EQ(refused, (nlohmann::json{{"type", "error"},
                                     {"content",
                                      "Agent busy: 8 messages are already waiting or running for "
                                      "this agent. Wait for its replies, then send again."}}));
  // The refusal must not disturb the eight accepted messages, which all get their answers.
  for (auto& reply : waiting) EXPECT_EQ(reply.get().status, 200);
  // The count equals the limit, so the refused message never reached the provider.
  EXPECT_EQ(provider_.requests().size(), kernel::kTurnQueueLimit);
}

TEST_F(WsChatTest, SlashCommandsAnswerWithOneResultFrame) {
  start();
  auto client = open_chat();
  const auto result = [](std::string command, std::string message) {
    return nlohmann::json{{"type", "command_result"}, {"command", command}, {"message", message}};
  };
  struct Case {
    std::string command, args;
    nlohmann::json expected;
  };
  // The expected texts rest on an agent that has had no turn: no usage, no spending and zero
  // messages to compact. Command names are matched with their case, which is why `RESET` is
  // unknown although `reset` works.
  const Case cases[] = {
      {"queue", "", result("queue", "Agent is idle.")},
      {"stop", "", result("stop", "No active run to cancel.")},
      {"usage", "", result("usage", "Session usage: ~0 in / ~0 out (~0 total)")},
      {"budget", "",
       result("budget",
              "Hourly: $0.0000 / unlimited  |  Daily: $0.0000 / unlimited  |  Monthly: $0.0000 / "
              "unlimited")},
      {"peers", "", result("peers", "KVN network disabled.")},
      {"a2a", "", result("a2a", "No external A2A agents discovered.")},
      {"model", "", result("model", "Current model: gpt-4o-mini (provider: openai)")},
      {"new", "", result("new", "Session reset. Chat history cleared.")},
      {"reset", "", result("reset", "Session reset. Chat history cleared.")},
      {"compact", "", result("compact", "No compaction needed (0 messages, threshold 30)")},
      {"RESET", "", {{"type", "error"}, {"content", "Unknown command: RESET"}}},
  };
  // Counts frames so that the chat is replaced before the ninth: the first connection carries
  // eight commands, the second the remaining three and then the context and model commands that
  // follow the loop, five in all.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Ten frames a minute is a connection's limit: a fresh connection takes over.
    if (++sent % 9 == 0) client = open_chat();
    client->send(
        nlohmann::json{{"type", "command"}, {"command", c.command}, {"args", c.args}}.dump());
    EXPECT_EQ(client->next_turn_frame(), c.expected);
  }
  client->send(R"({"type":"command","command":"context"})");
  auto context = client->next_turn_frame();
  EXPECT_EQ(context["context_pressure"], "low");
  // Only the heading is fixed, since the figures after it depend on the agent's context.
  EXPECT_TRUE(context["message"].get<std::string>().starts_with("**Context Usage:** ")) << context;

  // A model change answers with the entry as now stored.
  client->send(R"({"type":"command","command":"model","args":"gpt-4o"})");
  auto changed = client->next_turn_frame();
  EXPECT_EQ(changed["message"], "Model switched to: gpt-4o (provider: openai)");
  EXPECT_EQ(changed["model"], "gpt-4o");
  EXPECT_EQ(changed["provider"], "openai");

  // Discovered agents of other systems are listed by their card's name and where they were found.
  runtime::a2a::AgentCard scout;
  scout.name = "Scout";
  runtime::a2a::AgentCard ledger;
  ledger.name = "Ledger";
  // The first argument is where the agent was found and appears after the dash in the answer, a
  // web address or a plain name alike.
  kernel_->external_a2a_agents().upsert("https://scout.example/agent.json", scout);
  kernel_->external_a2a_agents().upsert("ledger", ledger);
  // A new connection starts with a fresh frame allowance and shows that the agents belong to the
  // kernel, not to one chat.
  client = open_chat();
  client->send(R"({"type":"command","command":"a2a"})");
  EXPECT_EQ(client->next_turn_frame(),
            result("a2a", "Scout \u2014 https://scout.example/agent.json\nLedger \u2014 ledger"));
}

TEST_F(WsChatTest, RefusedFramesGetTheirErrorAndTheConnectionStaysOpen) {
  start();
  auto client = open_chat();
  struct Case {
    std::string frame;
    nlohmann::json expected;
  };
  const auto error = [](std::string text) {
    return nlohmann::json{{"type", "error"}, {"content", std::move(text)}};
  };
  // A `type` that is not a string is treated as a message, so its content is what gets refused.
  // The bell character is no blank, so that content passes the emptiness check and fails only
  // after sanitizing. A missing command name reads as an empty one. The last case is accepted, and
  // its argument is taken in any case: `ON` is answered as `on`. Seven frames stay under the limit
  // of ten a minute.
  const Case cases[] = {
      {R"({"type":"PING"})", error("Unknown message type: PING")},
      {R"({"type":"message","content":"   "})", error("Missing or empty 'content' field")},
      {R"({"content":5})", error("Missing or empty 'content' field")},
      {R"({"type":5,"content":"\u0007\r"})", error("Message content is empty after sanitization")},
      {R"({"type":"command","command":"/compact"})", error("Unknown command: /compact")},
      {R"({"type":"command"})", error("Unknown command: ")},
      {R"({"type":"command","command":"verbose","args":"ON"})",
       {{"type", "command_result"}, {"command", "verbose"}, {"message", "Verbose level: **on**"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    client->send(c.frame);
    EXPECT_EQ(client->next_turn_frame(), c.expected);
  }
  EXPECT_EQ(provider_.requests().size(), 0u);  // no refused frame reached the model
}

TEST_F(WsChatTest, UploadsAttachedInAChatBecomeImagePartsWorkspaceFilesAndTranscripts) {
  start();
  kernel::UploadRegistry& uploads = *state_->uploads;
  // As the upload route keeps them: under bare UUID ids.
  const auto stored = [&](std::string type, std::string name, std::string_view bytes) {
    const std::string id = base::to_string(base::new_uuid_v4());
    // The bytes are written before the entry is added, so no entry is ever listed without its
    // content.
    EXPECT_TRUE(kernel::write_new_upload(uploads, id, bytes));
    uploads.entries.insert(id, kernel::UploadEntry{std::move(name), std::move(type), {}, {}});
    return id;
  };
  const std::string image = stored("image/png", "cat.png", "PNGDATA");
  const std::string notes = stored("text/plain", "shopping list.txt", "milk, eggs");
  const std::string voice = stored("audio/ogg", "voice.ogg", "ogg bytes");
  const std::string unheard = stored("audio/webm", "later.webm", "webm bytes");
  // The blanks around the transcript are there to be trimmed: the text expected below has none.
  uploads.entries.update(voice,
                         [](kernel::UploadEntry& e) { e.transcript = " lights on please "; });
  const auto frame = [](std::string content, nlohmann::json attachments) {
    return nlohmann::json{{"type", "message"}, {"content", content}, {"attachments", attachments}}
        .dump();
  };
  // The object form of an attachment; the last case of this test uses the array form.
  const auto ref = [](const std::string& id, std::string name, std::string type) {
    return nlohmann::json{{"file_id", id}, {"filename", name}, {"content_type", type}};
  };
  const auto workspace = *entry(agent_).manifest.workspace;
  auto client = open_chat();

  provider_.enqueue(ScriptedReply::of_text("A cat and a list.", ScriptedUsage{10, 2}));
  client->send(frame("What are these?", {ref(image, "cat.png", "image/png"),
                                         ref(notes, "shopping list.txt", "text/plain"),
                                         ref(voice, "voice.ogg", "audio/ogg")}));
  nlohmann::json reply;
  do {
    reply = client->next_turn_frame();
    ASSERT_FALSE(reply.is_null()) << "the turn did not end";
  } while (reply["type"] != "response");
  EXPECT_EQ(reply["content"], "A cat and a list.");
  ASSERT_EQ(provider_.requests().size(), 1u);
  // A copy held for the rest of the test, because `last` below refers into it.
  const auto requests = provider_.requests();
  const auto& last = requests[0].json["messages"].back();
  ASSERT_EQ(last["role"], "user");
  ASSERT_TRUE(last["content"].is_array()) << last;
  bool image_part = false;
  std::string text;
  for (const auto& part : last["content"]) {
    if (part["type"] == "image_url") {
      // The base64 text is `PNGDATA`, the stored bytes, sent inline as a data URL under the
      // upload's own type.
      image_part = part["image_url"]["url"] == "data:image/png;base64,UE5HREFUQQ==";
    } else if (part["type"] == "text") {
      text += part["text"].get<std::string>();
    }
  }
  EXPECT_TRUE(image_part) << last;
  // The user's own words come first and the transcript follows under its heading.
  EXPECT_TRUE(text.starts_with("What are these?\n\n[Voice]:\nlights on please")) << text;
  // The copy's name is the upload's id, an underscore and the file name with its blank replaced,
  // so two uploads of the same name do not collide in the workspace.
  const std::string copied = "uploads/" + notes + "_shopping_list.txt";
  EXPECT_NE(text.find("`" + copied + "` — original filename: shopping list.txt"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[KELDRAN_VOICE_POLICY]"), std::string::npos);
  // Read from the agent's workspace, which shows that the path told to the model leads to the real
  // content.
  std::ifstream in(workspace / copied);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "milk, eggs");

  // An attachment the store does not know leaves the voice context ahead of the text (while the
  // transcription tool it names has a handler); the [learn] directive of the user's own words
  // is still seen.
  provider_.enqueue(ScriptedReply::of_text("Noted.", ScriptedUsage{4, 1}));
  // The second attachment has a fresh id that was never stored. It must neither fail the turn nor
  // become an image part, which is why the content is expected to be a plain string below.
  client->send(frame("[learn] switching lights",
                     {ref(voice, "voice.ogg", "audio/ogg"),
                      ref(base::to_string(base::new_uuid_v4()), "gone.png", "image/png")}));
  do {
    reply = client->next_turn_frame();
    ASSERT_FALSE(reply.is_null()) << "the turn did not end";
  } while (reply["type"] != "response");
  EXPECT_TRUE(reply.contains("skill_draft_path")) << reply;
  ASSERT_EQ(provider_.requests().size(), 2u);
  const auto second = provider_.requests()[1].json["messages"].back()["content"];
  ASSERT_TRUE(second.is_string()) << second;
  // Both sides of the comparison follow the tool catalogue: the voice context leads the text
  // exactly when `media_transcribe` has a handler.
  EXPECT_EQ(second.get<std::string>().starts_with("[KELDRAN_VOICE_CONTEXT]\n"),
            !runtime::tool_awaits_handler("media_transcribe"))
      << second;

  // Audio the server cannot transcribe (the provider here serves no transcription) reaches the
  // agent as the voice context that points it at media_transcribe.
  provider_.enqueue(ScriptedReply::of_text("Listening.", ScriptedUsage{4, 1}));
  client->send(frame("and this?", {ref(notes, "again.txt", "text/plain"),
                                   ref(unheard, "later.webm", "audio/webm")}));
  do {
    reply = client->next_turn_frame();
    ASSERT_FALSE(reply.is_null()) << "the turn did not end";
  } while (reply["type"] != "response");
  ASSERT_EQ(provider_.requests().size(), 3u);
  const auto third = provider_.requests()[2].json["messages"].back()["content"];
  // Searched in the dumped JSON, so it does not matter whether the content is one string or a list
  // of parts.
  EXPECT_NE(third.dump().find("KELDRAN_VOICE_CONTEXT"), std::string::npos) << third;
  // An image for a model the catalog does not know is refused without typing frames or a turn.
  ASSERT_TRUE(kernel_->agents().set_agent_model(*base::parse_uuid(agent_), "not-in-any-catalog",
                                                std::string("openai")));
  // Attachments may also be written as arrays of id, name and type. The stray 7 is no attachment
  // and must not keep the image before it from being seen.
  client->send(
      frame("what is this?",
            nlohmann::json::array({nlohmann::json::array({image, "cat.png", "image/png"}), 7})));
  EXPECT_EQ(client->next_turn_frame(),
            (nlohmann::json{{"type", "command_result"},
                            {"message",
                             "**Vision not supported** — the current model "
                             "`not-in-any-catalog` cannot analyze images. Switch to a "
                             "vision-capable model (e.g. `gemini-2.5-flash`, "
                             "`claude-sonnet-4-20250514`, `gpt-4o`) with `/model <name>` "
                             "for image analysis."}}));
  // The pong as the next frame shows that no turn was started behind the refusal.
  client->send(R"({"type":"ping"})");
  EXPECT_EQ(client->next_turn_frame(), (nlohmann::json{{"type", "pong"}}));
  EXPECT_EQ(provider_.requests().size(), 3u);
}

TEST_F(WsChatTest, ARequestThatIsNoValidUpgradeIsRefusedAndHoldsNoPlace) {
  start();
  const std::string target = ws_path(agent_);
  // A plain GET on the chat's path, with the right credentials but no upgrade headers.
  EXPECT_EQ(operator_http({.target = target}).status, 400);
  // The upgrade's own checks refuse a wrong protocol version after the handler admitted it.
  auto old_version = operator_http(
      {.target = target,
       .headers = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 8",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}});
  // Only the class of the status is checked, as this answer comes from the upgrade itself and not
  // from the handler.
  EXPECT_GE(old_version.status, 400);
  const auto loopback = *PeerAddress::parse("127.0.0.1");
  // The handler had already counted this connection when the upgrade failed, so the place must be
  // given back; otherwise five such requests would lock the address out.
  wait_until_no_chats(loopback);
  EXPECT_FALSE(ws_ip_connection_count(loopback).has_value());
}

TEST_F(WsChatTest, UpgradesNeedTheKeyAnOwnOriginAKnownAgentAndAFreePlace) {
  start("secret-key");
  const std::string unknown = base::to_string(base::new_uuid_v4());
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer secret-key"};
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // The statuses show the order of the checks: without credentials even a malformed id gets 401,
  // with them it gets 400, and a well-formed but unknown one gets 404. A foreign origin is refused
  // despite a valid key. As in the bearer check, the scheme's case matters and only the first
  // `token` in the query counts.
  const Case cases[] = {
      {ws_path(agent_), {}, 401},
      {ws_path(agent_), {{"Authorization", "bearer secret-key"}}, 401},
      {ws_path(agent_) + "?token=wrong&token=secret-key", {}, 401},
      {ws_path("not-a-uuid"), {}, 401},  // credentials are checked before the id
      {ws_path("not-a-uuid"), {bearer}, 400},
      {ws_path(unknown), {bearer}, 404},
      {ws_path(agent_), {bearer, {"Origin", "http://evil.example"}}, 403},
      {ws_path(agent_) + "?a=1&token=secret-key", {}, 101},
      {ws_path(agent_), {bearer, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, 101},
      // The operator token opens the socket beside the key; as a query it does not.
      {ws_path(agent_), operator_headers(), 101},
      {ws_path(agent_) + "?token=" + operator_token_, {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The client is destroyed at the end of each round without a closing handshake, so the
    // accepted ones free their places a little later. That is why the count is awaited before the
    // limit is tested.
    WsClient client;
    EXPECT_EQ(client.connect(port_, c.target, c.headers), c.status);
  }

  // Five open chats from one address; the sixth is refused, even for an unknown agent.
  const auto loopback = *PeerAddress::parse("127.0.0.1");
  wait_until_no_chats(loopback);
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(open.back()->connect(port_, ws_path(agent_), {bearer}), 101u);
    // Reading the first frame confirms that the session has started before the next chat is
    // opened.
    ASSERT_FALSE(open.back()->next().is_null());
  }
  EXPECT_EQ(ws_ip_connection_count(loopback), 5u);
  // The unknown agent gets 429 and not the 404 from the table above, so the limit is checked
  // before the agent is looked up.
  EXPECT_EQ(WsClient().connect(port_, ws_path(unknown), {bearer}), 429u);
  open.front()->close();
  // Destroys the closed client too, so the loop at the end closes only the four that are still
  // open.
  open.erase(open.begin());
  // The closed connection's place comes back once its session has ended.
  for (int i = 0; i < 100 && ws_ip_connection_count(loopback) != 4u; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  WsClient again;
  EXPECT_EQ(again.connect(port_, ws_path(agent_), {bearer}), 101u);
  again.close();
  for (auto& client : open) client->close();
  wait_until_no_chats(loopback);
  EXPECT_FALSE(ws_ip_connection_count(loopback).has_value());
}

// With an API key and the dashboard login on, the signed-in page opens its chat socket with a
// ticket its session asked for: once. A cookie, even one holding the session's id, opens none.
TEST_F(WsChatTest, TheSignedInDashboardsTicketOpensItsChatSocketOnce) {
  boot([](types::KernelConfig& config) {
    config.api_key = "secret-key";
    config.auth.enabled = true;
    config.auth.username = "ada";
  });
  // The session is opened directly in the server's store, which spares the test the login form; it
  // lasts an hour and so outlives the test.
  const std::string session = state_->auth->sessions->open("ada", std::chrono::hours(1));
  auto ticket = [&] {
    auto reply = anonymous("POST", "/api/auth/ticket", {}, {"Authorization: Bearer " + session});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false).value("ticket", std::string());
  };
  // Without a session no ticket is given out.
  EXPECT_EQ(anonymous("POST", "/api/auth/ticket", {}, {}).status, 401);
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string first = ticket();
  struct Case {
    std::string query, cookie;
    unsigned status;
  };
  // The list is built before the first connection is tried, so the second ticket is issued while
  // the first is still unspent, and spending the first must not void it. The repeated first ticket
  // is the proof of single use. The session's id is refused both as a cookie and in place of a
  // ticket.
  for (const Case& c : {Case{"?ticket=" + first, "", 101}, Case{"?ticket=" + first, "", 401},
                        Case{"?ticket=" + ticket(), "", 101},
                        Case{"", std::string(kSessionCookieName) + "=" + session, 401},
                        Case{"?ticket=" + session, "", 401}, Case{"", "", 401}}) {
    SCOPED_TRACE(c.query + " " + c.cookie);
    // The page's own origin is sent each time, so a refusal can only come from the credentials.
    std::vector<std::pair<std::string, std::string>> headers{{"Origin", own_origin}};
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    WsClient client;
    EXPECT_EQ(client.connect(port_, ws_path(agent_) + c.query, headers), c.status);
    if (c.status == 101) {
      EXPECT_EQ(client.next()["type"], "connected");
      client.close();
    }
  }
}

}  // namespace
}  // namespace velmiros::api
