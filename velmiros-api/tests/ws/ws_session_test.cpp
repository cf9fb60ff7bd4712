// The chat session's own limits over an in-memory connection: frame size, the sliding rate
// window, the idle limit, and the connection's verbosity cycle.
#include "velmiros/api/ws/ws_session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ws/fake_ws_connection.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeWsConnection;
using Kind = WsIncoming::Kind;

// Runs agent_ws_session on a thread of its own while the test plays the client: it queues incoming
// frames on the fake connection and reads back what the session sent.
class WsSessionTest : public ::testing::Test {
 protected:
  // No kernel is running: the frames used here never reach one.
  void run(WsSessionTiming timing) {
    auto state = std::make_shared<AppState>();
    state->kernel = std::make_shared<ApiKernel>();
    // The lambda holds its own reference to the state, which outlives run() that way. The jthread
    // supplies the stop token, so destroying the fixture also asks the session to stop.
    session_ = std::jthread([this, state, timing](std::stop_token stop) {
      agent_ws_session(connection_, stop, state, base::new_uuid_v4(), "AGENT", timing);
      ended_ = true;
    });
  }
  // Checks that the greeting came first and removes it, so the tests compare only what followed.
  std::vector<nlohmann::json> frames_after_connected() {
    auto frames = connection_->frames();
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], (nlohmann::json{{"type", "connected"}, {"agent_id", "AGENT"}}));
    frames.erase(frames.begin());
    return frames;
  }
  // Fills the empty pad string, just before its closing quote, until the frame has exactly `bytes`
  // bytes. The bare frame has 24, so `bytes` must not be smaller, or the unsigned subtraction
  // wraps.
  static std::string ping_of_size(std::size_t bytes) {
    std::string frame = R"({"type":"ping","pad":""})";
    frame.insert(frame.size() - 2, bytes - frame.size(), 'x');
    return frame;
  }

  std::shared_ptr<FakeWsConnection> connection_ = std::make_shared<FakeWsConnection>();
  // Written by the session's thread and read by the test's, hence atomic.
  std::atomic<bool> ended_{false};
  // Declared last and so destroyed first: the jthread joins while connection_ and ended_, which
  // its thread uses, still exist.
  std::jthread session_;
};

TEST_F(WsSessionTest, SizeAndRateRefusalsAreErrorFramesAndAreNotCounted) {
  // The window is shortened from a minute to 400 ms so that the test can wait it out.
  run({.idle_timeout = 10s, .rate_window = 400ms});
  const nlohmann::json pong = {{"type", "pong"}};
  const nlohmann::json too_large = {{"type", "error"}, {"content", "Message too large (max 64KB)"}};
  const nlohmann::json too_fast = {{"type", "error"},
                                   {"content", "Rate limit exceeded. Max 10 messages per minute."}};
  // One byte above the limit of 65,536.
  connection_->client_sends_text(ping_of_size(65'537));
  // The finished frame has 90,003 bytes but only 30,017 characters, so it is refused only if the
  // limit counts bytes.
  std::string wide = R"({"type":"ping","pad":")";
  while (wide.size() < 90'000) wide += "\xE2\x82\xAC";  // fewer characters than bytes
  connection_->client_sends_text(wide + "\"}");
  // Exactly at the limit and therefore answered. With the nine below it makes ten counted frames;
  // had the two refused ones counted, fewer pongs would come.
  connection_->client_sends_text(ping_of_size(65'536));
  for (int i = 0; i < 9; ++i) connection_->client_sends_text(R"({"type":"ping"})");
  connection_->client_sends_text(R"({"type":"ping"})");  // the eleventh within the window
  // The greeting, two size refusals, ten pongs and one rate refusal make 14.
  ASSERT_TRUE(connection_->wait_for_sent(14, 2s));
  std::this_thread::sleep_for(450ms);  // the window has passed
  connection_->client_sends_text(R"({"type":"ping"})");
  ASSERT_TRUE(connection_->wait_for_sent(15, 2s));
  std::vector<nlohmann::json> expected{too_large, too_large};
  for (int i = 0; i < 10; ++i) expected.push_back(pong);
  expected.push_back(too_fast);
  expected.push_back(pong);
  auto frames = frames_after_connected();
  std::erase_if(frames, [](const nlohmann::json& f) { return f["type"] == "agents_updated"; });
  EXPECT_EQ(frames, expected);
  connection_->client_sends({Kind::close, {}});
  session_.join();
  EXPECT_TRUE(ended_);
  // The session has been joined, so no later frame can be missed: the greeting and the 14 expected
  // ones.
  EXPECT_EQ(connection_->frames().size(), 15u);  // a normal close gets no error frame
}

TEST_F(WsSessionTest, OnlyTextAndPingKeepTheConnectionAliveUntilTheIdleLimit) {
  run({.idle_timeout = 300ms});
  // Four pings 150 ms apart span 600 ms, twice the idle limit, and each gap stays below it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    connection_->client_sends({Kind::ping, {}});
  }
  EXPECT_FALSE(ended_);
  connection_->client_sends({Kind::binary, "x"});
  connection_->client_sends({Kind::pong, {}});
  // Nobody closes the connection here, so the join returns only once the session ends by its idle
  // limit.
  session_.join();
  auto frames = frames_after_connected();
  // Neither the pings nor the binary frame left a frame here. The notice names 30 minutes whatever
  // idle_timeout is set to.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            (nlohmann::json{{"type", "error"},
                            {"content", "Connection closed due to inactivity (30 min timeout)"}}));
}

TEST_F(WsSessionTest, VerboseCyclesFromFullAndTakesANamedLevel) {
  run({});
  // Empty args step on from the starting level, full: off, on, full. "ON" and "Full" match
  // whatever their case. " on" with its leading space matches no name, so it steps the cycle from
  // on to full.
  for (auto args : {"", "", "", "ON", " on", "Full"}) {
    connection_->client_sends_text(
        nlohmann::json{{"type", "command"}, {"command", "verbose"}, {"args", args}}.dump());
  }
  // The greeting and one reply to each of the six commands, which stay below the limit of ten
  // messages.
  ASSERT_TRUE(connection_->wait_for_sent(7, 2s));
  std::vector<std::string> levels;
  for (const auto& f : frames_after_connected()) levels.push_back(f["message"]);
  EXPECT_EQ(levels,
            (std::vector<std::string>{"Verbose level: **off**", "Verbose level: **on**",
                                      "Verbose level: **full**", "Verbose level: **on**",
                                      "Verbose level: **full**", "Verbose level: **full**"}));
  connection_->client_sends({Kind::end, {}});
}

TEST(WsIpSlots, FiveSlotsPerAddressAndEachIsGivenBackOnce) {
  const auto a = *PeerAddress::parse("10.1.2.3");
  // The IPv4-mapped form of the same address is counted separately, so it gets a slot while the
  // plain form has none left.
  const auto mapped = *PeerAddress::parse("::ffff:10.1.2.3");
  std::vector<std::unique_ptr<WsIpSlot>> held;
  // Each slot holds its place for as long as the object lives; destroying it gives the place back.
  for (int i = 0; i < 5; ++i) held.push_back(ws_ip_slot_acquire(a));
  EXPECT_EQ(ws_ip_slot_acquire(a), nullptr);
  EXPECT_EQ(ws_ip_connection_count(a), 5u);
  auto other = ws_ip_slot_acquire(mapped);  // a different key
  EXPECT_NE(other, nullptr);
  held.pop_back();
  // The returned slot is a temporary that dies at the end of this statement, so the place is free
  // again afterwards.
  EXPECT_NE(ws_ip_slot_acquire(a), nullptr);  // given back at once again
  held.clear();
  // Once the last slot is gone the address has no entry at all, rather than a count of 0, so
  // addresses no longer connected do not pile up.
  EXPECT_FALSE(ws_ip_connection_count(a).has_value());
}

}  // namespace
}  // namespace velmiros::api
