// The built `velmiros start` program killed with SIGKILL and started again on the same home:
// what the API had been told or had answered before the kill is there after the restart (the
// user's message of a turn cut off during its model call, a session reset and what was said
// after it).
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "daemon_run.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros {
namespace {

using app_testing::DaemonRun;
using app_testing::kProviderKeys;
using nlohmann::json;
using test_support::ScriptedReply;

class CrashRestartTest : public app_testing::FakeProviderHomeTest {
 protected:
  // The texts of the agent's current session as the API shows them, as "Role: text" lines.
  static std::vector<std::string> shown_session(DaemonRun& daemon, const std::string& agent) {
    std::vector<std::string> out;
    const auto session = daemon.get_json("/api/agents/" + agent + "/session");
    for (const auto& m : session.value("messages", nlohmann::json::array())) {
      out.push_back(m.value("role", "") + ": " + m.value("content", ""));
    }
    return out;
  }

  static std::string only_agent(DaemonRun& daemon) {
    auto agents = daemon.get_json("/api/agents");
    EXPECT_TRUE(agents.is_array() && agents.size() == 1) << agents.dump();
    return agents.is_array() && !agents.empty() ? agents[0].value("id", "") : "";
  }
};

TEST_F(CrashRestartTest, TheUsersMessageOutlivesAKillDuringTheFirstModelCall) {
  std::string id;
  {
    DaemonRun daemon(home_, kProviderKeys);
    id = only_agent(daemon);
    auto slow = ScriptedReply::of_text("never delivered");
    slow.delay = std::chrono::seconds(20);
    provider_.enqueue(slow);
    // The sender loses its connection with the kill; only the stored state counts here.
    std::jthread sender([&daemon, id] {
      base::HttpRequest request;
      request.method = "POST";
      request.url = "http://" + daemon.address() + "/api/agents/" + id + "/message";
      request.timeout = std::chrono::seconds(60);
      request.headers.push_back({"Content-Type", "application/json"});
      request.headers.push_back({"Authorization", daemon.authorization()});
      request.body = json{{"message", "Remember the blue door."}}.dump();
      // The daemon is killed during this request: it has no answer to look at.
      (void)base::http_request(std::move(request));
    });
    ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(30)));
    // The message is committed while the provider works on the request (just after its bytes
    // left): the kill comes once its row is there, as it would during any model call that
    // takes longer than that commit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t pending = 0;
    while (pending == 0 && std::chrono::steady_clock::now() < deadline) {
      if (auto db = base::Database::open(home_ / "data" / "marlquin.db", {.read_only = true})) {
        if (auto count = db->prepare("SELECT count(*) FROM pending_user_messages");
            count && count->step().value_or(false)) {
          pending = count->column_int64(0);
        }
      }
      if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(pending, 1);
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
  }
  DaemonRun daemon(home_, kProviderKeys);
  EXPECT_EQ(shown_session(daemon, id), (std::vector<std::string>{"User: Remember the blue door."}));
}

TEST_F(CrashRestartTest, AResetAndWhatFollowedItOutliveAKill) {
  std::string id;
  {
    DaemonRun daemon(home_, kProviderKeys);
    id = only_agent(daemon);
    provider_.enqueue(ScriptedReply::of_text("Noted."));
    ASSERT_EQ(daemon.send_message(id, "An old topic.").status, 200);
    auto reset = daemon.call("POST", "/api/agents/" + id + "/session/reset");
    ASSERT_EQ(reset.status, 200) << reset.body;
    provider_.enqueue(ScriptedReply::of_text("Fresh start."));
    ASSERT_EQ(daemon.send_message(id, "A new topic.").status, 200);
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
  }
  DaemonRun daemon(home_, kProviderKeys);
  EXPECT_EQ(shown_session(daemon, id),
            (std::vector<std::string>{"User: A new topic.", "Assistant: Fresh start."}));
  const auto listed = daemon.get_json("/api/agents/" + id + "/sessions");
  const auto sessions = listed.value("sessions", json::array());
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["active"], true) << sessions.dump();
}

}  // namespace
}  // namespace velmiros
