// Approval resolution: a tool call the policy names waits for a decision made over the API, the
// decision reaches the turn and the history records who made it; from a chat only an owner or
// an admin may decide. A tool the agent was not offered runs once on an "Allow once" grant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/approvals/approval_routes.hpp"
#include "velmiros/kernel/auth/user_registry.hpp"
#include "velmiros/types/config/users.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
// Follows approvals through the routes, the kernel's manager and the agent's turn. Scripted turns
// or filed requests wait on threads of their own while the test lists and decides them over HTTP,
// and futures bring the outcome back. One fixture gates file_write by policy; a second gates
// nothing, so that a tool outside the agent's list is the sole cause of a prompt. Each wait needs
// its decision before its future is read, or the read blocks until the request times out. The last
// tests check views, scope words, roles and the auto-reply gate without a daemon.
const std::string kJson = "Content-Type: application/json";

// Does not throw on a body that is not JSON; the result is then a discarded value.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

class ApprovalRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      // file_write is the one tool the policy holds back. The timeout of 20 seconds also shows up
      // in the view of manual requests below.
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
    // The first reply makes the model call the tool and the second closes the turn; both must be
    // queued before the thread posts the message.
    provider_.enqueue(ScriptedReply::of_tool_calls(
        {ScriptedToolCall{"c1", "file_write", {{"path", file}, {"content", "x"}}}}));
    provider_.enqueue(ScriptedReply::of_text("ok"));
    // The thread uses the fixture, so it must end before the fixture does. The future sees to
    // that: its destructor waits for the call to return.
    return std::async(std::launch::async, [this] {
      return call("POST", "/api/agents/" + agent_ + "/message", R"({"message":"write"})", {kJson});
    });
  }
  // Polls gently: the list route counts against the caller's rate budget like any other.
  std::string wait_pending() {
    // 200 rounds with 150 ms between them give about 30 seconds. An empty id means that nothing
    // became pending in that time.
    for (int i = 0; i < 200; ++i) {
      // Pending requests come first; decided ones are listed after them.
      auto list = parsed(get("/api/approvals"));
      // The total alone is not enough, because decided requests stay in the list. As pending ones
      // come first, looking at the first entry settles it.
      if (list["total"] > 0 && list["approvals"][0]["status"] == "pending") {
        return list["approvals"][0]["id"];
      }
      std::this_thread::sleep_for(150ms);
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
  EXPECT_EQ(parsed(approved)["status"], "approved");
  EXPECT_EQ(parsed(approved)["scope"], "session_turn");
  // Reading the future waits for the end of the turn, so the file check cannot run ahead of the
  // write.
  ASSERT_EQ(approved_turn.get().status, 200);
  EXPECT_TRUE(fs::exists(*entry(agent_).manifest.workspace / "approved.txt"));

  auto rejected_turn = turn_writing("rejected.txt");
  const std::string second = wait_pending();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(call("POST", "/api/approvals/" + second + "/reject", "", {}).status, 200);
  ASSERT_EQ(rejected_turn.get().status, 200);
  EXPECT_FALSE(fs::exists(*entry(agent_).manifest.workspace / "rejected.txt"));

  // The request is no longer pending after the first decision, so the same call now answers 404.
  auto again = call("POST", "/api/approvals/" + second + "/reject", "", {});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(parsed(again)["detail"], "No pending approval request with id " + second);
  auto history = kernel_->approvals().recent();
  ASSERT_EQ(history.size(), 2u);
  // Newest first: the rejection is at 0 and the approval before it at 1.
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
  // submit_approval returns only with a decision, so it runs on its own thread. The request is
  // captured by reference and must not change before the future has been read.
  auto waiting = std::async(std::launch::async, [&] { return approvals.submit_approval(request); });
  while (approvals.pending_count() == 0) std::this_thread::sleep_for(5ms);

  const auto& users = kernel_->users();
  // An account with too low a role and an account bound to no user get the same answer and the
  // same error kind.
  for (auto account : {"2", "3"}) {  // bob is a plain user; 3 is bound to nobody
    auto refused = kernel::resolve_approval_from_channel(
        approvals, users, "telegram", account, request.id, kernel::ApprovalDecision::Approved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Only an owner or admin may approve or reject requests.");
    EXPECT_EQ(refused.error().kind, kernel::ApprovalErrorKind::Refused);
  }
  // Refused attempts leave the request pending, so that the owner can still decide it.
  EXPECT_EQ(approvals.pending_count(), 1u);
  auto decided = kernel::resolve_approval_from_channel(
      approvals, users, "telegram", "1", request.id, kernel::ApprovalDecision::Denied);
  ASSERT_TRUE(decided) << decided.error().text();
  // The name after "channel:" is that of the user the chat account is bound to, not the account
  // number.
  EXPECT_EQ(decided->decided_by, "channel:alice");
  EXPECT_EQ(waiting.get().decision, kernel::ApprovalDecision::Denied);
  EXPECT_EQ(approvals.recent().front().decided_by, "channel:alice");

  // The history keeps the newest 100.
  for (int i = 0; i < 101; ++i) {
    request.tool_name = "t" + std::to_string(i);
    approvals.record_approval_resolution(request, kernel::ApprovalDecision::Approved, "api",
                                         std::chrono::system_clock::now());
  }
  // 102 resolutions were made in this test: the denial and t0 to t100. Keeping 100 drops the
  // denial and t0, the two oldest.
  auto history = approvals.recent();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().request.tool_name, "t100");
}

// Files a request of `agent` for `tool` as the tool gate does, on a thread of its own; the
// returned future holds the decision the requester receives.
std::future<kernel::ApprovalResolution> file_request(kernel::ApprovalManager& approvals,
                                                     const std::string& agent,
                                                     const std::string& tool) {
  kernel::ApprovalRequest request;
  request.id = base::new_uuid_v4();
  request.agent_id = agent;
  request.tool_name = tool;
  request.timeout_secs = 20;
  request.requested_at = std::chrono::system_clock::now();
  // Filing happens on the caller's thread, so the request is already pending when this function
  // returns and several calls keep their order. Only the wait for the decision moves to another
  // thread.
  auto filed = approvals.file_approval(request);
  // Non-fatal, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(filed);
  // The filed request is moved into the lambda and out again into the wait, which is why the
  // lambda is mutable. The manager is held by reference and must outlive the future.
  return std::async(std::launch::async, [&approvals, filed = std::move(*filed)]() mutable {
    return approvals.await_approval(std::move(filed));
  });
}

TEST_F(ApprovalRoutesTest, ManualRequestsAreListedDecidedAndRefusedInTheirOwnWords) {
  // Compared as text, so an empty list has to be written as [] and not left out or null.
  EXPECT_EQ(get("/api/approvals").body, R"({"approvals":[],"total":0})");

  auto made =
      call("POST", "/api/approvals", R"({"agent_id":"scribe","tool_name":"deploy"})", {kJson});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = parsed(made)["id"];
  EXPECT_EQ(parsed(made)["status"], "pending");
  std::this_thread::sleep_for(5ms);  // the request is filed before the answer; listed at once
  auto listed = parsed(get("/api/approvals"));
  ASSERT_EQ(listed["total"], 1);
  const auto view = listed["approvals"][0];
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["agent_name"], "scribe");  // named by its name, shown by it
  // The body gave just an agent and a tool; description, action and summary are all derived from
  // the tool name.
  EXPECT_EQ(view["description"], "Manual approval request for deploy");
  EXPECT_EQ(view["action"], "deploy");
  EXPECT_EQ(view["action_summary"], "deploy");
  EXPECT_EQ(view["kind"], "tool_gate");
  EXPECT_EQ(view["risk_level"], "high");
  // Comes from the booted policy, since the body names no timeout.
  EXPECT_EQ(view["timeout_secs"], 20);
  EXPECT_EQ(view["created_at"], view["requested_at"]);
  // These fields are present with the value null, so a client can read them without first testing
  // for the key.
  EXPECT_TRUE(view["question"].is_null() && view["question_options"].is_null() &&
              view["tool_use_id"].is_null());
  EXPECT_TRUE(view["created_at"].get<std::string>().ends_with("Z"));

  // Refusals of the body reader and of the routes.
  struct Refusal {
    std::string method, target, body;
    std::vector<std::string> headers;
    unsigned status;
    // A prefix, because the rest of some answers varies, such as the random id in the 404 detail.
    std::string starts;
  };
  // The same UUID in braces, used below to show that the route accepts this form too.
  const std::string braced = "{" + id + "}";
  // A missing field gives 422 in an object as in a short array, and a missing content type gives
  // 415 although the body is complete. An id that is no UUID gives 400, while a well-formed one
  // that nobody filed gives 404.
  const Refusal refusals[] = {
      {"POST",
       "/api/approvals",
       R"({"agent_id":"a"})",
       {kJson},
       422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST",
       "/api/approvals",
       R"(["a"])",
       {kJson},
       422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST",
       "/api/approvals",
       R"({"agent_id":"a","tool_name":"t"})",
       {},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       "/api/approvals/not-a-uuid/reject",
       "",
       {},
       400,
       R"({"detail":"Approval id must be a UUID.","error":"Invalid approval ID","path":"/api/approvals/:id/reject")"},
      {"POST",
       "/api/approvals/" + base::to_string(base::new_uuid_v4()) + "/approve",
       "",
       {},
       404,
       R"({"detail":"No pending approval request with id )"},
  };
  for (const auto& r : refusals) {
    // Each row runs even if an earlier one fails, as the checks are non-fatal. None of these calls
    // may change the request made above, which is approved next.
    auto reply = call(r.method, r.target, r.body, r.headers);
    EXPECT_EQ(reply.status, r.status) << r.target << " " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(r.starts)) << reply.body;
  }

  // Approved by its braced form: the path text comes back, the scope word in any case.
  auto approved = call("POST", "/api/approvals/" + braced + "/approve",
                       R"({"scope":" Session ","answer":"   "})", {kJson});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The answer repeats the id as it stood in the path, braces included, and not the form the list
  // shows.
  EXPECT_EQ(parsed(approved)["id"], braced);
  // The word is trimmed, lowered and taken as an alias: " Session " becomes session_turn.
  EXPECT_EQ(parsed(approved)["scope"], "session_turn");
  // This answer writes UTC as "+00:00", whereas the times in the list end in "Z".
  EXPECT_TRUE(parsed(approved)["decided_at"].get<std::string>().ends_with("+00:00"));
  // The plain id names the same request as the braced one, which is decided by now; hence 404.
  auto again = call("POST", "/api/approvals/" + id + "/approve", "", {});
  EXPECT_EQ(again.status, 404);

  // Decided requests follow every pending one; each pending request of one agent past the
  // fifth is refused, not reported pending.
  auto& approvals = kernel_->approvals();
  std::vector<std::future<kernel::ApprovalResolution>> waiting;
  // Four requests are filed in the kernel and the fifth over the route, which fills the agent's
  // quota of five. Both ways count against the same limit, so the sixth gets 429. The request for
  // "scribe" does not count here.
  for (int i = 0; i < 4; ++i) waiting.push_back(file_request(approvals, "crowd", "t"));
  auto fifth = call("POST", "/api/approvals", R"({"agent_id":"crowd","tool_name":"t"})", {kJson});
  EXPECT_EQ(fifth.status, 201);
  auto sixth = call("POST", "/api/approvals", R"({"agent_id":"crowd","tool_name":"t"})", {kJson});
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  EXPECT_EQ(parsed(sixth)["error"], "Too many pending approvals");
  listed = parsed(get("/api/approvals"));
  // Four filed, one manual and the decided one make 6; the refused sixth left no entry.
  ASSERT_EQ(listed["total"], 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listed["approvals"][i]["status"], "pending");
  // The decided request is the oldest of all and still comes last, since pending ones are listed
  // ahead of it.
  EXPECT_EQ(listed["approvals"][5]["status"], "approved");
  EXPECT_EQ(listed["approvals"][5]["decided_by"], "api");
  EXPECT_EQ(listed["approvals"][5]["agent_name"], "scribe");

  // The manual request is rejected first, so the ones still pending are the four whose futures are
  // held in `waiting`.
  const std::string manual = parsed(fifth)["id"];
  auto rejected = call("POST", "/api/approvals/" + manual + "/reject", "{}", {kJson});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  // A rejection has no scope key at all, unlike an approval, where the key is present and may be
  // null.
  EXPECT_FALSE(parsed(rejected).contains("scope"));
  EXPECT_EQ(parsed(rejected)["status"], "rejected");
  // Without a body an approval has no scope; the waiter gets the decision.
  const auto remaining = parsed(get("/api/approvals"))["approvals"];
  for (const auto& item : remaining) {
    // Skips the entries already decided, whose ids would answer 404.
    if (item["status"] != "pending") continue;
    auto decided = call("POST", "/api/approvals/" + item["id"].get<std::string>() + "/approve");
    ASSERT_EQ(decided.status, 200);
    EXPECT_TRUE(parsed(decided)["scope"].is_null());
  }
  // Reads the futures only after the loop has decided the requests; before that, get() would block
  // on this thread and no decision could follow.
  for (auto& w : waiting) EXPECT_EQ(w.get().decision, kernel::ApprovalDecision::Approved);
}

// The value of one sample line of the metrics text ("<name> <value>"); 0 when it is absent.
std::uint64_t metric_value(const std::string& text, const std::string& sample) {
  // The newline ties the name to the start of a line and the blank to its end, so a longer name
  // with the same beginning or ending does not match. A sample on the very first line is not
  // found.
  const auto at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return 0;
  // Skips the newline, the name and the blank: in "\nabc 3" the match is at 0, and 0 + 3 + 2 is
  // the index of the 3. Parsing stops at the first character that is no digit.
  return std::stoull(text.substr(at + sample.size() + 2));
}

// An agent whose tools are file_read alone, whose model calls shell_exec all the same: the call
// waits for an "Allow once" decision made over the API.
class AllowOnceTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      config.approval.require_approval = {};  // the grant is the only prompt
      config.approval.timeout_secs = 20;
    });
    // The shell capability is open to "*" while the tool list leaves shell_exec out, so the agent
    // lacks the tool itself and not the right to a command.
    reader_ = spawn("reader", [](types::AgentManifest& manifest) {
      manifest.capabilities.tools = {"file_read"};
      manifest.capabilities.shell = {"*"};
    });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // agent.
    ASSERT_FALSE(reader_.empty());
  }
  // The pending request, once there is one; null after about 30 s without.
  nlohmann::json wait_pending() {
    for (int i = 0; i < 200; ++i) {
      auto list = parsed(get("/api/approvals"));
      // Pending requests are listed first, so a decided grant from an earlier call is not mistaken
      // for a new one.
      if (list["total"] > 0 && list["approvals"][0]["status"] == "pending") {
        // Hands back the whole entry, as the test compares several of its fields; a null result
        // fails its is_object() check.
        return list["approvals"][0];
      }
      std::this_thread::sleep_for(150ms);
    }
    return nullptr;
  }
  std::string reader_;
};

TEST_F(AllowOnceTest, AnUnofferedToolRunsOnceOnAnApprovedGrantAndItsNextCallAsksAgain) {
  // The command text holds "first-%s run", but its output is "first-run". Finding the output in a
  // later request therefore proves that the command ran, and not just that the call was copied
  // into the history.
  provider_.enqueue(ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"c1", "shell_exec", {{"command", "printf first-%s run"}}}}));
  provider_.enqueue(ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"c2", "shell_exec", {{"command", "printf second-%s run"}}}}));
  provider_.enqueue(ScriptedReply::of_text("done"));
  // Taken before the turn, because the counters are compared by their growth and not by absolute
  // values.
  const auto before = get("/api/metrics").body;
  // The turn blocks on each prompt, so it needs its own thread while this one makes the decisions.
  auto turn = std::async(std::launch::async, [this] {
    return call("POST", "/api/agents/" + reader_ + "/message", R"({"message":"run it"})", {kJson});
  });

  const auto first = wait_pending();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["kind"], "one_time_tool_grant");
  EXPECT_EQ(first["tool_name"], "shell_exec");
  // Ties the prompt to the tool call that caused it; the second prompt must carry "c2".
  EXPECT_EQ(first["tool_use_id"], "c1");
  EXPECT_EQ(first["agent_id"], reader_);
  EXPECT_EQ(first["description"],
            "Agent " + reader_ +
                " attempted to use shell_exec which is outside its current tool list \u2014 "
                "\"Allow once\" approval requested");
  EXPECT_EQ(first["action_summary"], R"(shell_exec: {"command":"printf first-%s run"})");
  // The grant has a timeout of its own: 300 seconds, not the 20 set in the approval policy.
  EXPECT_EQ(first["timeout_secs"], 300);
  ASSERT_EQ(call("POST", "/api/approvals/" + first["id"].get<std::string>() + "/approve").status,
            200);

  // The grant was used by the call that asked: the next call of the tool asks again.
  const auto second = wait_pending();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["tool_use_id"], "c2");
  ASSERT_EQ(call("POST", "/api/approvals/" + second["id"].get<std::string>() + "/reject").status,
            200);
  // Only now are both prompts decided, so the turn can reach the third reply and end.
  const auto reply = turn.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parsed(reply)["response"], "done");

  const auto requests = provider_.requests();
  // One request for each scripted reply: the first starts the turn, the second carries the result
  // of c1 and the third that of c2.
  ASSERT_EQ(requests.size(), 3u);
  // Collects the tool names offered in the first request, to show that the model called a tool it
  // was never given there.
  std::vector<std::string> offered;
  for (const auto& tool : requests[0].json.value("tools", nlohmann::json::array())) {
    offered.push_back(tool["function"]["name"]);
  }
  EXPECT_NE(std::ranges::find(offered, "file_read"), offered.end());
  EXPECT_EQ(std::ranges::find(offered, "shell_exec"), offered.end());
  EXPECT_NE(requests[1].body.find("first-run"), std::string::npos) << requests[1].body;
  // The rejected command is still in the history as "second-%s run", which does not match; its
  // output must be absent.
  EXPECT_EQ(requests[2].body.find("second-run"), std::string::npos) << requests[2].body;
  const std::string refusal =
      R"({"detail":"tool not in allowed_tools capability list","error_kind":"tool_patch_mismatch","tool_name":"shell_exec"})";
  // The refusal is JSON text inside a JSON string. Dumping it once more adds the escapes and the
  // outer quotes, so the match demands a string value that is exactly this refusal.
  EXPECT_NE(requests[2].body.find(nlohmann::json(refusal).dump()), std::string::npos)
      << requests[2].body;
  // One prompt approved, one denied; only the denied one reached the model as a refusal.
  const auto after = get("/api/metrics").body;
  // The first pair is written with its full type so that the rest can be plain braces. A counter
  // missing from the earlier text counts as 0, so its first appearance with 1 passes.
  for (const auto& [sample, added] :
       {std::pair<std::string, std::uint64_t>{"marlquin_host_tool_allow_once_granted_total", 1},
        {"marlquin_host_tool_allow_once_denied_total", 1},
        {"marlquin_host_tool_patch_mismatch_denials_total", 1}}) {
    EXPECT_EQ(metric_value(after, sample), metric_value(before, sample) + added) << sample;
  }
}

TEST(ApprovalViews, NamesScopesAndExpiries) {
  kernel::AgentSummary scribe;
  scribe.id = base::new_uuid_v4();
  scribe.name = "scribe";
  const std::vector<kernel::AgentSummary> agents{scribe};
  // A known id gives the agent's name. A name, or a text that matches no agent, is shown as it was
  // given, so the view is never left without a name.
  EXPECT_EQ(resolve_approval_agent_name(base::to_string(scribe.id), agents), "scribe");
  EXPECT_EQ(resolve_approval_agent_name("scribe", agents), "scribe");
  EXPECT_EQ(resolve_approval_agent_name("gone-agent", agents), "gone-agent");

  using S = kernel::ApprovalScope;
  // Blanks around the word and its case are ignored, and "once" is short for "once_only". An
  // unknown word gives no scope instead of a default.
  for (auto [text, scope] :
       {std::pair<std::string, std::optional<S>>{"  SeSsIoN_TuRn ", S::SessionTurn},
        {"ONCE", S::OnceOnly},
        {"once_only", S::OnceOnly},
        {"always", std::nullopt},
        {"", std::nullopt}}) {
    EXPECT_EQ(kernel::parse_approval_scope(text), scope) << text;
  }

  CreateApprovalRequest body{"free text", "deploy", " ", ""};
  types::ApprovalPolicy policy;
  policy.timeout_secs = 45;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The quarter second is added to see how fractions are written; the timeout is taken from the
  // policy passed in.
  auto request = manual_approval_request(body, policy, at + std::chrono::milliseconds(250));
  EXPECT_EQ(request.description, " ");  // blanks count as given
  // The summary was not given and falls back to the tool name, unlike the description, whose
  // single blank is kept.
  EXPECT_EQ(request.action_summary, "deploy");
  EXPECT_EQ(request.timeout_secs, 45u);
  // A request that timed out was decided by nobody, so the record has no decider and the view
  // shows null for it.
  kernel::ApprovalRecord expired{request, kernel::ApprovalDecision::TimedOut, std::nullopt, at};
  auto view = resolved_approval_view(expired, agents);
  EXPECT_EQ(view["status"], "expired");
  EXPECT_TRUE(view["decided_by"].is_null());
  // 1,700,000,000 seconds after the epoch is this moment in UTC. A whole second is written without
  // a fraction, while the request's extra 250 ms appear as ".250".
  EXPECT_EQ(view["decided_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(view["requested_at"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(view["agent_name"], "free text");
  // Pins the number of keys, so a field added to the view or dropped from it fails here and has to
  // be changed on purpose.
  EXPECT_EQ(view.size(), 18u);
}

TEST(UserRoles, ParsedByWordInAnyCase) {
  using kernel::UserRole;
  // Blanks are not trimmed here, unlike in scope words, so " admin" becomes user, as does any
  // unknown word such as "root".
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
  // The message matches no pattern; it is the switch, off by default, that holds the reply back.
  EXPECT_FALSE(kernel::should_auto_reply(config, "hello", "bridge", agent));
  config.enabled = true;
  // Once enabled, the gate returns the id of the agent that is to reply.
  EXPECT_EQ(kernel::should_auto_reply(config, "hello", "bridge", agent), agent);
  // The pattern is found in the message although the two differ in case.
  EXPECT_FALSE(kernel::should_auto_reply(config, "PLEASE DO NOT REPLY", "bridge", agent));
  config.suppress_patterns = {""};
  EXPECT_FALSE(kernel::should_auto_reply(config, "anything", "bridge", agent));
}

}  // namespace
}  // namespace velmiros::api
