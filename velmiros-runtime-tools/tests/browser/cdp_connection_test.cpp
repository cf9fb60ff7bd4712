// The DevTools connection against a page played by FakeDevTools (or a bare FakeWebSocketServer
// where the test needs to write frames by hand): ids, reply matching, the error texts, the
// frames the reader ignores, evaluation, and the connect failures.
#include "velmiros/runtime/browser/cdp_connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/fake_devtools.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::runtime::browser {
namespace {

using nlohmann::json;
using test_support::FakeDevTools;
using test_support::FakeWebSocketServer;

constexpr CdpTimeouts kShort{std::chrono::seconds(2), std::chrono::milliseconds(400)};

std::unique_ptr<CdpConnection> connect(const std::string& url, CdpTimeouts timeouts = kShort) {
  auto connection = connect_cdp_websocket(url, timeouts);
  EXPECT_TRUE(connection) << connection.error().text();
  return connection ? std::move(*connection) : nullptr;
}

TEST(CdpConnection, IdsStartAtOneOnEveryConnectionAndFramesCarryIdMethodParamsInOrder) {
  FakeDevTools page;
  for (int round = 0; round < 2; ++round) {
    auto connection = connect(page.page_url());
    ASSERT_TRUE(send_cdp_command(*connection, "Page.enable", json::object()));
    ASSERT_TRUE(send_cdp_command(*connection, "Runtime.enable", json{{"z", 1}, {"a", 2}}));
  }
  auto frames = page.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].dump(), R"({"id":1,"method":"Page.enable","params":{}})");
  EXPECT_EQ(frames[1]["id"], 2);
  EXPECT_EQ(frames[2]["id"], 1);
  EXPECT_EQ(frames[3]["id"], 2);
}

TEST(CdpConnection, RepliesAreMatchedByIdWhenTheBrowserAnswersTheSecondCommandFirst) {
  FakeWebSocketServer server([](FakeWebSocketServer::Connection& peer) {
    auto first = json::parse(peer.read_text().value_or("{}"));
    auto second = json::parse(peer.read_text().value_or("{}"));
    for (const auto* frame : {&second, &first}) {
      peer.send_text(
          json{{"id", (*frame)["id"]}, {"result", {{"method", (*frame)["method"]}}}}.dump());
    }
    peer.read_text();
  });
  auto connection = connect(server.url("/page"));
  auto one = std::async(std::launch::async,
                        [&] { return send_cdp_command(*connection, "A.one", json::object()); });
  auto two = std::async(std::launch::async,
                        [&] { return send_cdp_command(*connection, "B.two", json::object()); });
  auto first = one.get();
  auto second = two.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["method"], "A.one");
  EXPECT_EQ((*second)["method"], "B.two");
}

TEST(CdpConnection, ReplyFormsGiveTheResultOrTheExactErrorText) {
  struct Case {
    const char* name;
    json reply;  // besides "id"
    std::optional<json> result;
    std::string error;
  };
  const Case cases[] = {
      {"message",
       {{"error", {{"code", -32000}, {"message", "Cannot navigate"}}}},
       {},
       "Cannot navigate"},
      {"null error", {{"error", nullptr}}, {}, "CDP error"},
      {"string error", {{"error", "bad"}}, {}, "CDP error"},
      {"no message", {{"error", {{"code", 1}}}}, {}, "CDP error"},
      {"number message", {{"error", {{"message", 5}}}}, {}, "CDP error"},
      {"error and result", {{"error", {{"message", "both"}}}, {"result", 1}}, {}, "both"},
      {"neither", json::object(), json(nullptr), ""},
      {"result", {{"result", {{"frameId", "F"}}}}, json{{"frameId", "F"}}, ""},
  };
  for (const auto& c : cases) {
    FakeDevTools page([&c](const json&) { return std::optional<json>(c.reply); });
    auto connection = connect(page.page_url());
    auto outcome = send_cdp_command(*connection, "X.y", json::object());
    if (c.result) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, *c.result) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().text(), c.error) << c.name;
    }
  }
}

TEST(CdpConnection, FramesThatMatchNoCommandAreIgnoredAndTheReaderGoesOn) {
  // Before the real reply: an event, text that is no JSON, an array, ids of the wrong form,
  // an id never issued. The command still gets its reply.
  FakeWebSocketServer server([](FakeWebSocketServer::Connection& peer) {
    auto frame = json::parse(peer.read_text().value_or("{}"));
    for (const char* noise :
         {R"({"method":"Page.loadEventFired","params":{}})", "not json", "[1,2]",
          R"({"id":"1","result":"string id"})", R"({"id":1.0,"result":"fraction"})",
          R"({"id":-1,"result":"negative"})", R"({"id":99,"result":"never issued"})"}) {
      peer.send_text(noise);
    }
    peer.send_text(json{{"id", frame["id"]}, {"result", "real"}}.dump());
    peer.read_text();
  });
  auto connection = connect(server.url("/page"));
  auto outcome = send_cdp_command(*connection, "X.y", json::object());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, "real");
}

TEST(CdpConnection, AnUnansweredCommandTimesOutAndALateReplyDoesNotDisturbTheNextOne) {
  FakeWebSocketServer server([](FakeWebSocketServer::Connection& peer) {
    auto first = json::parse(peer.read_text().value_or("{}"));
    auto second = json::parse(peer.read_text().value_or("{}"));
    peer.send_text(json{{"id", first["id"]}, {"result", "late"}}.dump());
    peer.send_text(json{{"id", second["id"]}, {"result", "second"}}.dump());
    peer.read_text();
  });
  auto connection = connect(server.url("/page"));
  auto first = send_cdp_command(*connection, "X.first", json::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), BrowserError::timeout("CDP command timed out"));
  auto second = send_cdp_command(*connection, "X.second", json::object());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "second");
}

TEST(CdpConnection, AfterTheBrowserClosesTheSocketAWaitingCommandRunsIntoItsTimeOut) {
  FakeWebSocketServer server([](FakeWebSocketServer::Connection& peer) {
    peer.read_text();
    peer.close(1000);
  });
  auto connection = connect(server.url("/page"));
  const auto started = std::chrono::steady_clock::now();
  auto waiting = send_cdp_command(*connection, "X.y", json::object());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), BrowserError::timeout("CDP command timed out"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShort.reply);
  // The socket is gone now: the next write fails at once.
  auto next = send_cdp_command(*connection, "X.z", json::object());
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().text().starts_with("CDP send failed: ")) << next.error().text();
}

TEST(CdpConnection, EvaluateGivesThePagesValueOrItsExceptionText) {
  struct Case {
    const char* name;
    json result;  // of Runtime.evaluate
    std::optional<json> value;
    std::string error;
  };
  const Case cases[] = {
      {"value", {{"result", {{"type", "string"}, {"value", "Title"}}}}, json("Title"), ""},
      {"undefined", {{"result", {{"type", "undefined"}}}}, json(nullptr), ""},
      {"false", {{"result", {{"type", "boolean"}, {"value", false}}}}, json(false), ""},
      {"zero", {{"result", {{"value", 0}}}}, json(0), ""},
      {"empty string", {{"result", {{"value", ""}}}}, json(""), ""},
      {"exception",
       {{"exceptionDetails", {{"text", "Uncaught"}, {"lineNumber", 3}}},
        {"result", {{"value", 1}}}},
       {},
       "JS error: Uncaught"},
      {"exception without text",
       {{"exceptionDetails", {{"lineNumber", 3}}}, {"result", {{"value", 7}}}},
       json(7),
       ""},
  };
  for (const auto& c : cases) {
    FakeDevTools page([&c](const json&) {
      return std::optional<json>(json{{"result", c.result}});
    });
    auto connection = connect(page.page_url());
    auto outcome = evaluate_js(*connection, "document.title");
    if (c.value) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, *c.value) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(page.frames().at(0).at("params").dump(),
              R"({"awaitPromise":true,"expression":"document.title","returnByValue":true})")
        << c.name;
  }
}

TEST(CdpConnection, ConnectFailuresNameTheirCause) {
  const auto port = test_support::free_port();
  auto refused = connect_cdp_websocket("ws://127.0.0.1:" + std::to_string(port) + "/x", kShort);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("CDP WebSocket connect failed: "))
      << refused.error().text();

  // Accepts the connection and never answers the upgrade.
  test_support::FakeHttpServer silent(
      [](const test_support::FakeHttpServer::Request&,
         test_support::FakeHttpServer::Connection& peer) { peer.pause(std::chrono::seconds(3)); });
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/page";
  auto hung = connect_cdp_websocket(url, {std::chrono::milliseconds(300), kShort.reply});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "CDP WebSocket connect timed out: " + url);
}

}  // namespace
}  // namespace velmiros::runtime::browser
