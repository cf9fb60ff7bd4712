// Approval resolution: a tool call the policy names waits for a decision made over the API, the
// decision reaches the turn and the history records who made it; from a chat only an owner or
// an admin may decide.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/kernel/auth/user_registry.hpp"
#include "velmiros/types/config/users.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
// Drives approvals from both ends: a scripted turn blocks on a file write while the test decides
// it over HTTP, or a request is submitted to the kernel directly and decided as if from a chat.
// The blocked side runs on its own thread and hands its outcome back through a future, so a
// decision must be made before that future is read. The remaining tests check role words and the
// auto-reply switch without a daemon.
const std::string kJson = "Content-Type: application/json";

nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

class ApprovalRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      // file_write alone needs approval, and an undecided write waits for at most 20 seconds. The
      // two users differ in role and in the chat account bound to them.
      config.approval.require_approval = {"file_write"};
      config.approval.timeout_secs = 20;
      types::UserConfig alice{
          .name = "alice", .role = "Owner", .channel_bindings = {{"telegram", "1"}}};
      types::UserConfig bob{.name = "bob", .role = "user", .channel_bindings = {{"telegram", "2"}}};
      config.users = {alice, bob};
    });
  }
  // A turn whose model writes `file`; it runs until the write is decided.
  std::future<testing::HttpReply> turn_writing(const std::string& file) {
    // Both replies are queued before the thread starts: the first makes the model call the tool,
    // the second ends the turn once the write is decided.
    provider_.enqueue(ScriptedReply::of_tool_calls(
        {ScriptedToolCall{"c1", "file_write", {{"path", file}, {"content", "x"}}}}));
    provider_.enqueue(ScriptedReply::of_text("ok"));
    // The future's destructor waits for the thread, so a test that stops early still lets the turn
    // finish before the fixture is torn down. The lambda takes just the fixture and does not refer
    // to the file name.
    return std::async(std::launch::async, [this] {
      return call("POST", "/api/agents/" + agent_ + "/message", R"({"message":"write"})", {kJson});
    });
  }
  // Polls up to 250 times with 20 ms between, about 5 seconds plus the time of the calls. It
  // accepts a list of exactly one request, and gives an empty id when none appears.
  std::string wait_pending() {
    for (int i = 0; i < 250; ++i) {
      auto list = parsed(get("/api/approvals"));
      if (list["total"] == 1) return list["approvals"][0]["id"];
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
};

TEST_F(ApprovalRoutesTest, ApiDecisionsReachTheWaitingTurn) {
  auto approved_turn = turn_writing("approved.txt");
  const std::string first = wait_pending();
  ASSERT_FALSE(first.empty());
  auto approved =
      call("POST", "/api/approvals/" + first + "/approve", R"({"scope":"session_turn"})", {kJson});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parsed(approved)["decided_by"], "api");
  EXPECT_EQ(parsed(approved)["scope"], "session_turn");
  // Waits for the whole turn, so the file is looked for after the write had its chance to run.
  ASSERT_EQ(approved_turn.get().status, 200);
  EXPECT_TRUE(fs::exists(*entry(agent_).manifest.workspace / "approved.txt"));

  auto rejected_turn = turn_writing("rejected.txt");
  const std::string second = wait_pending();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(call("POST", "/api/approvals/" + second + "/reject", "", {}).status, 200);
  ASSERT_EQ(rejected_turn.get().status, 200);
  EXPECT_FALSE(fs::exists(*entry(agent_).manifest.workspace / "rejected.txt"));

  // A decision removes the request from the pending ones, so deciding it again finds nothing and
  // answers 404.
  auto again = call("POST", "/api/approvals/" + second + "/reject", "", {});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(parsed(again)["detail"], "No pending approval request with id " + second);
  auto history = kernel_->approvals().recent();
  ASSERT_EQ(history.size(), 2u);
  // The history starts with the newest: the rejection is at 0 and the earlier approval at 1.
  EXPECT_EQ(history[0].decision, kernel::ApprovalDecision::Denied);
  EXPECT_EQ(history[1].decided_by, "api");
}

TEST_F(ApprovalRoutesTest, FromAChatOnlyOwnersAndAdminsDecide) {
  auto& approvals = kernel_->approvals();
  kernel::ApprovalRequest request;
  request.id = base::new_uuid_v4();
  request.agent_id = agent_;
  request.tool_name = "shell_exec";
  request.timeout_secs = 20;
  // Submitting blocks until there is a decision, hence the thread. It holds the request by
  // reference, so the request must stay unchanged until the future has been read; the loop below
  // renames the tool only after that.
  auto waiting = std::async(std::launch::async, [&] { return approvals.submit_approval(request); });
  while (approvals.pending_count() == 0) std::this_thread::sleep_for(5ms);

  const auto& users = kernel_->users();
  for (auto account : {"2", "3"}) {  // bob is a plain user; 3 is bound to nobody
    auto refused = kernel::resolve_approval_from_channel(
        approvals, users, "telegram", account, request.id, kernel::ApprovalDecision::Approved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only an owner or admin may approve or reject requests.");
  }
  // The refused attempts must not use up the request, which still waits for the owner.
  EXPECT_EQ(approvals.pending_count(), 1u);
  auto decided = kernel::resolve_approval_from_channel(
      approvals, users, "telegram", "1", request.id, kernel::ApprovalDecision::Denied);
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(decided->decided_by, "channel:alice");
  // The submitter receives the owner's decision, not the approval that was tried before it.
  EXPECT_EQ(waiting.get().decision, kernel::ApprovalDecision::Denied);
  EXPECT_EQ(approvals.recent().front().decided_by, "channel:alice");

  // The history keeps the newest 100.
  for (int i = 0; i < 101; ++i) {
    request.tool_name = "t" + std::to_string(i);
    approvals.record_approval_resolution(request, kernel::ApprovalDecision::Approved, "api",
                                         std::chrono::system_clock::now());
  }
  // With the denial above, 102 resolutions were recorded (1 + 101). The two oldest, the denial and
  // t0, are dropped, which leaves t1 to t100 with the newest in front.
  auto history = approvals.recent();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().request.tool_name, "t100");
}

TEST(UserRoles, ParsedByWordInAnyCase) {
  using kernel::UserRole;
  // Case is ignored but blanks are not trimmed, so " admin" is no admin. Unknown words fall back
  // to user. The first pair is written out so that the list's type can be deduced from it.
  for (auto [text, role] : {std::pair{"ADMIN", UserRole::admin},
                            {"Owner", UserRole::owner},
                            {"viewer", UserRole::viewer},
                            {" admin", UserRole::user},
                            {"", UserRole::user},
                            {"root", UserRole::user}}) {
    EXPECT_EQ(kernel::parse_user_role(text), role) << text;
  }
}

}  // namespace
}  // namespace velmiros::api

#include "velmiros/kernel/auto_reply/auto_reply_gate.hpp"
#include "velmiros/types/config/auto_reply.hpp"

namespace velmiros::api {
namespace {

TEST(AutoReplyGate, SwitchAndSuppressionPatterns) {
  const auto agent = base::new_uuid_v4();
  types::AutoReplyConfig config;
  config.suppress_patterns = {"Do Not Reply"};
  // Nothing suppresses this message; it gets no reply because the switch is off by default.
  EXPECT_FALSE(kernel::should_auto_reply(config, "hello", "bridge", agent));
  config.enabled = true;
  // The answer is the id of the agent that should reply, not a plain yes.
  EXPECT_EQ(kernel::should_auto_reply(config, "hello", "bridge", agent), agent);
  // The pattern is matched without regard to case.
  EXPECT_FALSE(kernel::should_auto_reply(config, "PLEASE DO NOT REPLY", "bridge", agent));
  config.suppress_patterns = {""};
  EXPECT_FALSE(kernel::should_auto_reply(config, "anything", "bridge", agent));
}

}  // namespace
}  // namespace velmiros::api
