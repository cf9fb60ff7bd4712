// What the kernel files for a human through its handle: a question put to the operator (its
// time-out and the answers it comes back with), the "Allow once" grant (asked for a hand agent
// too), and the approvals a hand agent is given without asking, which an agent's own "hand:"
// tag does not earn. A thread plays the operator on the kernel's approval manager.
#include "velmiros/kernel/approvals/approval_requests.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::kernel {
namespace {

TEST(QuestionTimeoutTest, TheAskedTimeIsClampedThenRaisedToThePolicys) {
  // The asked time is first brought into 10 to 300, then the larger of that and the policy wins.
  // So 5 with policy 5 gives 10, 1000 with policy 60 gives 300, and 100 with policy 600 gives 600:
  // the policy may go above the upper bound.
  struct Case {
    std::uint64_t asked, policy, expected;
  };
  for (const auto& c :
       std::vector<Case>{{0, 60, 60}, {5, 5, 10}, {1000, 60, 300}, {100, 600, 600}}) {
    EXPECT_EQ(question_timeout_secs(c.asked, c.policy), c.expected) << c.asked << " " << c.policy;
  }
}

// The calls under test block until someone decides, so most tests run the call in std::async and
// play the operator with answer() on the test's own thread. The agent made in SetUp is the asker,
// and its handle is the one the tool calls would use.
class OperatorRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::KernelConfig config;
    config.home_dir = home_.path();
    config.data_dir = home_.path() / "data";
    config.memory.consolidation_interval_hours = 0;
    auto booted = boot_with_config(std::move(config));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
    types::AgentManifest manifest;
    manifest.name = "asker";
    // The kernel's own spawn is not checked: this agent claims a hand tag no hand gave it.
    manifest.tags = {"hand:researcher"};
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    ASSERT_TRUE(id) << id.error().text();
    agent_ = *id;
    handle_ = kernel_->agents().handle_for(agent_);
  }

  // Waits for the one pending request and answers it; the request as filed.
  ApprovalRequest answer(ApprovalDecision decision, std::optional<std::string> text,
                         std::optional<ApprovalScope> scope = std::nullopt) {
    // The asking thread may not have filed its request yet, so the list is polled every 10 ms, for
    // about five seconds in all.
    for (int i = 0; i < 500; ++i) {
      auto pending = kernel_->approvals().list_pending();
      if (!pending.empty()) {
        // Resolves the first entry without looking at who filed it, so a test must have only one
        // request open when it calls this.
        EXPECT_TRUE(kernel_->approvals().resolve_approval(pending[0].id, decision, scope, text,
                                                          "operator"));
        return pending[0];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The empty request returned here lets the test go on to its other checks. The asking call is
    // still unanswered then, so getting its future waits until that call ends by itself.
    ADD_FAILURE() << "nothing was filed";
    return {};
  }

  testing::TestHome home_;
  std::shared_ptr<Kernel> kernel_;
  AgentId agent_;
  runtime::SharedKernelHandle handle_;
};

// The pending event a filed request was announced with, if any.
std::optional<types::SystemEvent::ApprovalPending> announced(const Kernel& kernel,
                                                             const base::Uuid& request,
                                                             base::Uuid* source) {
  // Searches up to 1000 recent events and matches on the request id, because the bus also carries
  // other events and the announcements of earlier cases. The source is written only on a match, so
  // callers must check the result before reading it.
  for (const auto& event : kernel.event_bus()->recent_events(1000)) {
    const auto* system = std::get_if<types::SystemEvent>(&event.payload);
    if (!system) continue;
    const auto* pending = std::get_if<types::SystemEvent::ApprovalPending>(&system->value);
    if (!pending || pending->request_id != request) continue;
    *source = event.source;
    return *pending;
  }
  return std::nullopt;
}

TEST_F(OperatorRequestsTest, AFiledRequestIsAnnouncedWithItsAgentAndAShortenedSummary) {
  const std::string id = base::to_string(agent_);
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 399 letters fill bytes 1 to 399 and the accented letter takes bytes 400 and 401. A plain cut
  // at 400 bytes would leave half a character, so the event carries the 399 letters only.
  const std::string long_summary = std::string(399, 'a') + "\u00e9" + "tail";
  struct Case {
    std::string agent_id, summary;
    bool source_is_agent;
    std::string carried;
  };
  // The second row writes the same id in capitals and braces and must still be matched to the
  // agent. The last row is no id at all: the request is announced all the same, but its source is
  // not the agent.
  for (const auto& c : std::vector<Case>{
           {id, "rm -rf /tmp/x", true, "rm -rf /tmp/x"},
           {"{" + upper + "}", std::string(401, 'b'), true, std::string(400, 'b')},
           // A character spanning byte 400 is left out whole.
           {id, long_summary, true, std::string(399, 'a')},
           {"not-a-uuid", "x", false, "x"},
       }) {
    auto request = tool_gate_request(c.agent_id, "shell_exec", "", 60);
    request.action_summary = c.summary;
    // Unlike submit_approval, this returns once the request is filed, so the whole case can run on
    // one thread and resolve the request afterwards.
    auto filed = kernel_->approvals().file_approval(request);
    ASSERT_TRUE(filed) << c.agent_id;
    base::Uuid source;
    auto event = announced(*kernel_, request.id, &source);
    ASSERT_TRUE(event) << c.agent_id;
    EXPECT_EQ(event->tool_name, "shell_exec");
    EXPECT_EQ(event->action_summary, c.carried) << c.agent_id;
    // The agent named inside the event and the event's source must agree in every row, including
    // the one whose agent id cannot be parsed.
    EXPECT_EQ(event->agent_id, source);
    EXPECT_EQ(source == agent_, c.source_is_agent) << c.agent_id;
    // The request itself keeps the whole text.
    EXPECT_EQ(filed->request.action_summary, c.summary);
    // Closes the request before the next case, so that open requests do not pile up in the
    // manager.
    ASSERT_TRUE(kernel_->approvals().resolve_approval(request.id, ApprovalDecision::Denied,
                                                      std::nullopt, std::nullopt, "operator"));
  }
}

TEST_F(OperatorRequestsTest, TheResolvedLineShowsTheWholeResolution) {
  // The capture has to exist before the request is resolved, otherwise the line under test would
  // be missed.
  base::LogCapture logs;
  auto asked = std::async(std::launch::async, [&] {
    return kernel_->approvals().submit_approval(
        question_request(base::to_string(agent_), "Which?", std::nullopt, 60));
  });
  answer(ApprovalDecision::Approved, "say \"b\"", ApprovalScope::OnceOnly);
  // Getting the result before reading the log makes sure that both the asking and the answering
  // side have finished, whichever of them writes the line.
  EXPECT_EQ(asked.get().answer, "say \"b\"");
  std::vector<std::string> shown;
  for (const auto& record : logs.records()) {
    if (record.message != "Approval resolved") continue;
    for (const auto& field : record.fields) {
      if (field.key == "resolution") shown.push_back(std::get<std::string>(field.value));
    }
  }
  // Comparing the whole list also checks that the line is logged once. The quotes inside the
  // answer appear escaped in it.
  EXPECT_EQ(shown, std::vector<std::string>{"ApprovalResolution { decision: Approved, scope: "
                                            "Some(OnceOnly), answer: Some(\"say \\\"b\\\"\") }"});
}

TEST_F(OperatorRequestsTest, AQuestionComesBackWithTheAnswerOrWhyThereIsNone) {
  const std::string id = base::to_string(agent_);
  struct Case {
    ApprovalDecision decision;
    std::optional<std::string> text;
    runtime::HandleResult<std::string> expected;
  };
  // An approval without text is a failure and not an empty answer, so the agent can tell it from a
  // reply. A refusal has its own error kind, denied.
  const std::vector<Case> cases = {
      {ApprovalDecision::Approved, "ship it", std::string("ship it")},
      {ApprovalDecision::Approved, std::nullopt,
       std::unexpected(runtime::KernelHandleError::failed(std::string(kQuestionWithoutAnswer)))},
      {ApprovalDecision::Denied, std::nullopt,
       std::unexpected(runtime::KernelHandleError::denied(std::string(kQuestionDeclined)))},
  };
  for (const auto& c : cases) {
    auto asked = std::async(std::launch::async, [&] {
      return handle_->ask_operator(id, "Ship it?",
                                   {{"options", {"yes", "no"}}, {"timeout_secs", 0}});
    });
    // The answer must be given before the future is read. In the other order the test would wait
    // for a reply that nobody is going to give, until the question times out.
    const auto filed = answer(c.decision, c.text);
    EXPECT_EQ(asked.get(), c.expected) << (c.text ? *c.text : "no answer");
    EXPECT_EQ(filed.kind, ApprovalKind::question);
    EXPECT_EQ(filed.tool_name, "ask_user");
    EXPECT_EQ(filed.question, "Ship it?");
    EXPECT_EQ(filed.question_options, (std::vector<std::string>{"yes", "no"}));
    EXPECT_EQ(filed.timeout_secs, 60u);  // 0 clamps to 10, the policy's 60 is longer
    EXPECT_EQ(filed.risk_level, RiskLevel::low);
  }
}

TEST_F(OperatorRequestsTest, AnAllowOnceGrantCarriesItsScopeAndAHandTagAloneIsNoApproval) {
  const std::string id = base::to_string(agent_);
  auto granted = std::async(std::launch::async, [&] {
    return handle_->grant_tool_once(id, "web_fetch", "call-1", "web_fetch: {}");
  });
  // The operator picks SessionTurn explicitly, so the check on the decision's scope shows that the
  // choice travels back through the handle.
  const auto filed = answer(ApprovalDecision::Approved, std::nullopt, ApprovalScope::SessionTurn);
  auto decision = granted.get();
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_TRUE(decision->approved);
  EXPECT_EQ(decision->scope, runtime::ToolGrantScope::SessionTurn);
  EXPECT_EQ(filed.kind, ApprovalKind::one_time_tool_grant);
  // A grant waits 300 seconds, where the question in the test above got the policy's 60.
  EXPECT_EQ(filed.timeout_secs, 300u);
  EXPECT_EQ(filed.tool_use_id, "call-1");
  EXPECT_EQ(filed.description, "Agent " + id +
                                   " attempted to use web_fetch which is outside its current tool "
                                   "list \u2014 \"Allow once\" approval requested");

  // The agent's "hand:" tag names no live hand activation: a human is asked, and says no.
  auto approved = std::async(std::launch::async, [&] {
    return handle_->request_approval(id, "shell_exec", "shell_exec: {}");
  });
  const auto gate = answer(ApprovalDecision::Denied, std::nullopt);
  // A refusal is an ordinary result holding false and not an error, so callers have to look at the
  // value as well.
  EXPECT_EQ(approved.get(), false);
  EXPECT_EQ(gate.description, "Agent " + id + " requests to execute shell_exec");
  EXPECT_EQ(gate.risk_level, RiskLevel::critical);
}

// A live hand's agent runs the tools of its list without asking, but a tool outside the list
// waits for the operator as any agent's does.
TEST_F(OperatorRequestsTest, AHandAgentIsApprovedItsOwnToolsButAsksForAToolOutsideItsList) {
  auto instance = kernel_->hands().activate("clip", "{}");
  ASSERT_TRUE(instance) << instance.error().text();
  // The hand's agent id is optional, and the next lines dereference it, so the test stops here
  // when activation gave no agent.
  ASSERT_TRUE(instance->agent_id);
  const std::string id = base::to_string(*instance->agent_id);
  auto handle = kernel_->agents().handle_for(*instance->agent_id);
  // This call runs on the test's own thread with nobody to answer, so it can only return true if
  // no human is needed. The empty pending list below confirms that nothing was left waiting.
  EXPECT_EQ(handle->request_approval(id, "shell_exec", "shell_exec: {}"), true);
  EXPECT_EQ(kernel_->approvals().pending_count(), 0u);

  // The tool name is the same one that was just approved without asking, yet this path files a
  // request. Being approved for a tool through request_approval does not carry over to an "Allow
  // once" grant.
  auto granted = std::async(std::launch::async, [&] {
    return handle->grant_tool_once(id, "shell_exec", "call-9", "shell_exec: {}");
  });
  const auto filed = answer(ApprovalDecision::Denied, std::nullopt);
  auto decision = granted.get();
  // The operator's refusal arrives as a decision with approved set to false, so the call itself
  // still succeeds.
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_FALSE(decision->approved);
  EXPECT_EQ(filed.kind, ApprovalKind::one_time_tool_grant);
  EXPECT_EQ(filed.agent_id, id);
  EXPECT_EQ(filed.tool_use_id, "call-9");
}

TEST_F(OperatorRequestsTest, AnAgentCannotSpawnAnAgentCarryingAHandTag) {
  // The handle has two ways to spawn, and both must refuse the tag with the same text. Checking
  // one of them would leave the other open to change unnoticed.
  for (const bool child : {false, true}) {
    const std::string manifest =
        "name = \"impostor\"\ntags = [\"hand:researcher\"]\n[model]\nprovider = \"openai\"\n"
        "model = \"gpt-4o-mini\"\n";
    auto spawned = child ? handle_->spawn_child_agent(manifest, std::nullopt, {})
                         : handle_->spawn_agent(manifest, std::nullopt);
    ASSERT_FALSE(spawned) << child;
    EXPECT_EQ(
        spawned.error(),
        runtime::KernelHandleError::denied(
            "Spawn failed: Configuration error: tag 'hand:researcher' is reserved for hands"));
  }
  // The refusal must come before registration: after both attempts no agent with that name may be
  // left in the registry.
  EXPECT_FALSE(kernel_->agents().registry().find_agent_entry_by_name("impostor"));
}

}  // namespace
}  // namespace velmiros::kernel
