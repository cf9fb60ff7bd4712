// execute_tool over names, aliases and capability sets, the grant and approval gates, the
// checks of the arms and the answers for families this build does not carry.
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// A human who answers as the test says and is recorded.
class FakeApprovals final : public ToolApprovals {
 public:
  HandleResult<ToolGrantDecision> grant_tool_once(std::string_view agent_id,
                                                  std::string_view tool_name, std::string_view,
                                                  std::string_view summary) override {
    std::lock_guard lock(mutex);
    grant_requests.push_back(std::string(agent_id) + " " + std::string(tool_name) + " | " +
                             std::string(summary));
    return grant_answer;
  }
  bool requires_approval(std::string_view tool_name) override {
    return std::find(needs_approval.begin(), needs_approval.end(), tool_name) !=
           needs_approval.end();
  }
  HandleResult<bool> request_approval(std::string_view, std::string_view tool_name,
                                      std::string_view) override {
    std::lock_guard lock(mutex);
    approval_requests.push_back(std::string(tool_name));
    return approval_answer;
  }

  std::mutex mutex;
  HandleResult<ToolGrantDecision> grant_answer = ToolGrantDecision{};
  HandleResult<bool> approval_answer = false;
  std::vector<std::string> needs_approval;
  std::vector<std::string> grant_requests;
  std::vector<std::string> approval_requests;
};

std::string mismatch(std::string_view tool) {
  return R"({"detail":"tool not in allowed_tools capability list","error_kind":"tool_patch_mismatch","tool_name":")" +
         std::string(tool) + "\"}";
}

class ToolDispatcherTest : public ::testing::Test {
 protected:
  ToolDispatcherTest() {
    std::ofstream(workspace_.path() / "notes.txt") << "hello notes";
    context_.caller_agent_id = "agent-1";
    context_.tools.workspace_root = workspace_.path();
    context_.tools.child_pids = std::make_shared<tools::ChildPidRegistry>();
    context_.tools.process_manager =
        std::make_shared<tools::ProcessManager>(context_.tools.child_pids);
  }
  ToolCallResult call(std::string_view name, const json& input) {
    return execute_tool("use-1", name, input, context_);
  }
  test_support::TestDir workspace_;
  ToolRunContext context_;
};

TEST_F(ToolDispatcherTest, NamesAliasesAndCapabilitySets) {
  using List = std::optional<std::vector<std::string>>;
  auto L = [](std::vector<std::string> names) { return List(std::move(names)); };
  struct Case {
    std::string name;
    json input;
    List allowed;
    std::string expected;  // exact content, or "ran:" and a piece of it
    bool is_error;
  };
  const json read = {{"path", "notes.txt"}};
  const json echo = {{"command", "echo hi"}};
  const Case cases[] = {
      {"file_read", read, std::nullopt, "ran:hello notes", false},
      {"file_read", read, L({}), "ran:hello notes", false},
      {"Read", read, L({}), "ran:hello notes", false},
      {"read_file", read, L({"file_read"}), "ran:hello notes", false},
      {"shell_exec", echo, L({}), mismatch("shell_exec"), true},
      {"Bash", echo, L({"shell_exec"}), "ran:hi", false},
      {"Bash", echo, L({"bash"}), mismatch("shell_exec"), true},
      {"run", echo, L({"  SHELL_* "}), "ran:hi", false},
      {"shell_exec", echo, L({"*"}), "ran:hi", false},
      // Exempt tools that start programs or write files get no more than shell_exec and
      // file_write would.
      {"process_start", {{"command", "sleep"}}, L({}), mismatch("process_start"), true},
      {"script_run", {{"script", "x.sh"}}, L({"file_read"}), mismatch("script_run"), true},
      {"workspace_action", {{"action", "a"}}, L({}), mismatch("workspace_action"), true},
      {"file_write", {{"path", "x"}, {"content", "y"}}, L({}), mismatch("file_write"), true},
      {"workspace_action_set",
       {{"action", "a"}, {"script", "s"}},
       L({"shell_exec"}),
       mismatch("workspace_action_set"),
       true},
      {"write", {{"path", "out.txt"}, {"content", "y"}}, L({"file_write"}), "ran:", false},
      {"process_list", json::object(), L({}), "ran:[]", false},
      {"docker_exec", {{"command", "ls"}}, L({}), mismatch("docker_exec"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input.dump());
    context_.allowed_tools = c.allowed;
    const auto result = call(c.name, c.input);
    EXPECT_EQ(result.tool_use_id, "use-1");
    EXPECT_EQ(result.is_error, c.is_error) << result.content;
    if (c.expected.starts_with("ran:")) {
      EXPECT_NE(result.content.find(c.expected.substr(4)), std::string::npos) << result.content;
    } else {
      EXPECT_EQ(result.content, c.expected);
    }
  }
}

TEST_F(ToolDispatcherTest, ArmChecksAndFamiliesThatAreNotBuilt) {
  const std::pair<std::string, std::string> expected_error[] = {
      {"browser_click", "Error: Browser tools not available. Ensure Chrome/Chromium is installed."},
      {"browser_session_start",
       "Error: Browser tools not available. Ensure Chrome/Chromium is installed (or, for "
       "mode=attach, that Chrome was started with --remote-debugging-port)."},
      // Aliases reach the handler of the tool they name; without a kernel it refuses.
      {"sessions_send",
       "Error: Kernel handle not available. Inter-agent tools require a running kernel."},
      {"no_such_tool", "Error: Unknown tool: no_such_tool"},
      {"mcp", "Error: Unknown tool: mcp"},
      // A name the browser family does not have is no browser tool.
      {"browser_no_such_tool", "Error: Unknown tool: browser_no_such_tool"},
  };
  for (const auto& [name, text] : expected_error) {
    const auto result = call(name, json::object());
    EXPECT_TRUE(result.is_error) << name;
    EXPECT_EQ(result.content, text);
  }
  // A skill's tool: its failure reads like a built-in's, its output stands as it is.
  context_.skill_tools = [](std::string_view name, const json&) {
    return std::optional<std::pair<std::string, bool>>{
        std::pair{name == "skill_fails" ? "Skill execution failed: exit 1" : R"({"ok":1})",
                  name == "skill_fails"}};
  };
  EXPECT_EQ(call("skill_fails", json::object()).content, "Error: Skill execution failed: exit 1");
  const auto skill_ok = call("skill_works", json::object());
  EXPECT_FALSE(skill_ok.is_error);
  EXPECT_EQ(skill_ok.content, R"({"ok":1})");
  EXPECT_EQ(call("browser_recorder", json::object()).content, R"({"ok":1})");
  context_.skill_tools = nullptr;
  const std::string secret_violation =
      "Taint violation: taint violation: label 'Secret' from source 'llm_tool_call' is not "
      "allowed to reach sink 'net_fetch'";
  {
    // The refused address holds the secret: the warning names the address without it.
    base::LogCapture logs;
    EXPECT_EQ(call("web_fetch", {{"url", "https://me:pw-4711@a.test/?TOKEN=sk-live-4711"}}).content,
              secret_violation);
    ASSERT_TRUE(logs.contains(base::LogLevel::warn, "Net fetch taint check failed"));
    for (const auto& record : logs.records()) {
      for (const auto& field : record.fields) {
        if (const auto* text = std::get_if<std::string>(&field.value)) {
          EXPECT_EQ(text->find("4711"), std::string::npos) << field.key << "=" << *text;
        }
      }
    }
  }
  EXPECT_EQ(call("browser_navigate", {{"url", "https://a.test/x?client_secret=2"}}).content,
            secret_violation);
  EXPECT_EQ(call("shell_exec", {{"command", "ls; ls"}}).content,
            "shell_exec blocked: command contains semicolon command chaining. Shell "
            "metacharacters (pipes, redirects, etc.) require exec_policy.mode = 'full' in the "
            "agent manifest.");
  EXPECT_EQ(call("shell_exec", {{"command", "eval x"}}).content,
            "Taint violation: taint violation: label 'ExternalNetwork' from source "
            "'llm_tool_call' is not allowed to reach sink 'shell_exec'");
  // A one-word mcp_ command is routed, and only an exact entry of the list admits it.
  context_.allowed_tools = std::vector<std::string>{"mcp_*", "shell_exec"};
  for (const char* command : {" 'mcp_srv_tool' ", "\u2003\"mcp_srv_tool\"\u00a0\n"}) {
    EXPECT_EQ(
        call("shell_exec", {{"command", command}}).content,
        R"({"detail":"auto-routed MCP tool not in allowed_tools","error_kind":"tool_patch_mismatch","tool_name":"mcp_srv_tool"})")
        << command;
  }
  context_.allowed_tools = std::vector<std::string>{"mcp_srv_tool"};
  EXPECT_EQ(call("shell_exec", {{"command", "mcp_srv_tool"}}).content,
            "Error: MCP not available for tool: mcp_srv_tool");
}

TEST_F(ToolDispatcherTest, ACallWithoutIdentityMayRunNoCommand) {
  context_.caller_agent_id.reset();
  types::ExecPolicy full;
  full.mode = types::ExecSecurityMode::Full;
  context_.tools.exec_policy = full;
  for (const char* tool : {"shell_exec", "process_start"}) {
    const auto result = call(tool, {{"command", "echo"}});
    EXPECT_TRUE(result.is_error) << tool;
    EXPECT_NE(result.content.find("Shell execution is disabled (exec_policy.mode = deny)"),
              std::string::npos)
        << result.content;
  }
  EXPECT_EQ(call("file_read", {{"path", "notes.txt"}}).content, "hello notes");
}

TEST_F(ToolDispatcherTest, AFullPolicyCommandMeetsItsPolicyCheckOnce) {
  types::ExecPolicy full;
  full.mode = types::ExecSecurityMode::Full;
  context_.tools.exec_policy = full;
  base::LogCapture logs;
  const auto result = call("shell_exec", {{"command", "echo one; echo two"}});
  EXPECT_FALSE(result.is_error) << result.content;
  std::size_t policy_lines = 0;
  for (const auto& record : logs.records()) {
    if (record.message.find("Shell exec in full mode") != std::string::npos) ++policy_lines;
  }
  EXPECT_EQ(policy_lines, 1u);
}

// The loop bounds a call by the name it carries: an alias is not given its tool's limit.
TEST_F(ToolDispatcherTest, TheLoopsTimeLimitIsTheCalledNamesOwn) {
  const auto dispatch = make_tool_dispatch(context_);
  const std::pair<std::string, int> cases[] = {
      {"git_snapshot", 15},   {"take_snapshot", 300},    {"agent_send", 600},
      {"sessions_send", 300}, {"dispatch_mission", 300}, {"Bash", 300},
  };
  for (const auto& [name, seconds] : cases) {
    EXPECT_EQ(dispatch.time_limit(name), std::chrono::seconds(seconds)) << name;
  }
}

TEST_F(ToolDispatcherTest, AllowOncePromptsGrantOnceOrForTheTurn) {
  auto approvals = std::make_shared<FakeApprovals>();
  context_.approvals = approvals;
  context_.grants = std::make_shared<ToolGrantStore>();
  context_.allowed_tools = std::vector<std::string>{};
  int holds = 0;
  int restarts = 0;
  context_.hold_time_limit = [&holds] { ++holds; };
  context_.restart_time_limit = [&restarts] { ++restarts; };
  auto& counters = tool_gate_counters();
  const auto denials = counters.patch_mismatch_denials.load();
  const auto denied = counters.allow_once_denied.load();
  const auto granted = counters.allow_once_granted.load();
  const json echo = {{"command", "echo hi"}};

  // Denied: the plain refusal object, both counters.
  EXPECT_EQ(call("shell_exec", echo).content, mismatch("shell_exec"));
  EXPECT_EQ(counters.allow_once_denied.load(), denied + 1);
  EXPECT_EQ(counters.patch_mismatch_denials.load(), denials + 1);
  ASSERT_EQ(approvals->grant_requests.size(), 1u);
  EXPECT_EQ(approvals->grant_requests[0],
            R"(agent-1 shell_exec | shell_exec: {"command":"echo hi"})");
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(restarts, 1);

  // Once only: the asking call runs, the next one prompts again.
  approvals->grant_answer = ToolGrantDecision{true, ToolGrantScope::OnceOnly};
  EXPECT_FALSE(call("shell_exec", echo).is_error);
  EXPECT_FALSE(call("shell_exec", echo).is_error);
  EXPECT_EQ(approvals->grant_requests.size(), 3u);

  // For the turn: later calls pass without a prompt.
  approvals->grant_answer = ToolGrantDecision{true, ToolGrantScope::SessionTurn};
  EXPECT_FALSE(call("shell_exec", echo).is_error);
  approvals->grant_answer = ToolGrantDecision{};
  EXPECT_FALSE(call("Bash", echo).is_error);
  EXPECT_EQ(approvals->grant_requests.size(), 4u);
  EXPECT_EQ(counters.allow_once_granted.load(), granted + 3);

  // Not in the built-in name set: refused without a prompt. An approval-system error is a
  // denial for the model.
  EXPECT_EQ(call("docker_exec", {{"command", "ls"}}).content, mismatch("docker_exec"));
  approvals->grant_answer =
      std::unexpected(KernelHandleError::unavailable("approval store offline"));
  EXPECT_EQ(call("agent_kill", json::object()).content, mismatch("agent_kill"));
  EXPECT_EQ(approvals->grant_requests.size(), 5u);

  // A long input is cut at 200 bytes, never inside a character.
  approvals->grant_answer = ToolGrantDecision{};
  // {"key":" is 8 bytes, so the two bytes of the é are bytes 200 and 201.
  std::string text(192, 'a');
  text += "é";
  call("memory_store", {{"key", text}});
  const auto& summary = approvals->grant_requests.back();
  const auto json_part =
      summary.substr(summary.find(" | ") + 3 + std::string("memory_store: ").size());
  EXPECT_LE(json_part.size(), 200u);
  EXPECT_EQ(json_part.find("\xC3"), std::string::npos);
}

TEST_F(ToolDispatcherTest, ApprovalGateAndItsExemptions) {
  auto approvals = std::make_shared<FakeApprovals>();
  context_.approvals = approvals;
  approvals->needs_approval = {"shell_exec"};
  const json echo = {{"command", "echo hi"}};

  EXPECT_EQ(call("shell_exec", echo).content,
            "Execution denied: 'shell_exec' requires human approval and was denied or timed "
            "out. The operation was not performed.");
  // A tool that starts programs asks whenever shell_exec would.
  EXPECT_EQ(call("process_start", {{"command", "sleep"}}).content,
            "Execution denied: 'process_start' requires human approval and was denied or timed "
            "out. The operation was not performed.");
  // git_rollback always asks.
  call("git_rollback", json::object());
  EXPECT_EQ(approvals->approval_requests,
            (std::vector<std::string>{"shell_exec", "process_start", "git_rollback"}));

  approvals->approval_answer = std::unexpected(KernelHandleError::failed("queue full"));
  EXPECT_EQ(call("shell_exec", echo).content, "Approval system error: queue full");

  // Unrestricted shell needs no approval.
  types::ExecPolicy policy;
  policy.mode = types::ExecSecurityMode::Allowlist;
  policy.allowed_commands = {"*"};
  context_.tools.exec_policy = policy;
  approvals->approval_requests.clear();
  EXPECT_FALSE(call("shell_exec", echo).is_error);
  EXPECT_TRUE(approvals->approval_requests.empty());
}

TEST(ToolGrantStoreTest, ASessionTurnApprovalUpgradesALiveOnceOnlyGrant) {
  ToolGrantStore store;
  store.record_grant("shell_exec", "a", ToolGrantScope::OnceOnly);
  store.record_grant("shell_exec", "b", ToolGrantScope::SessionTurn);
  ASSERT_EQ(store.grants().size(), 1u);
  EXPECT_EQ(store.grants()[0].scope, ToolGrantScope::SessionTurn);
  EXPECT_EQ(store.grants()[0].tool_use_id, "b");
  store.consume_grant("shell_exec");
  EXPECT_TRUE(store.has_live_grant("shell_exec"));
  EXPECT_FALSE(store.has_live_grant("script_run"));
  store.clear();
  EXPECT_FALSE(store.has_live_grant("shell_exec"));
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

TEST_F(ToolDispatcherTest, EveryEndingLeavesItsTrajectoryStepInItsSlot) {
  auto buffer = std::make_shared<TrajectoryBuffer>();
  buffer->entries.resize(2);
  context_.trajectory = TrajectorySlot{buffer, 1};
  context_.allowed_tools = std::vector<std::string>{};
  buffer->frame_vars = document::from_json(json{{"run", 7}});
  // A frame variable in the process environment is no longer read: frames travel with the run.
  context_.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VESK_TRAJECTORY_FRAME_JSON") return R"({"run": 8})";
    return std::nullopt;
  };
  const auto refused = call("Bash", {{"command", "ls"}});
  ASSERT_TRUE(refused.is_error);
  EXPECT_FALSE(buffer->entries[0].has_value());
  ASSERT_TRUE(buffer->entries[1].has_value());
  const auto& step = *buffer->entries[1];
  EXPECT_EQ(step.step_id, "s_1_use-1");
  EXPECT_EQ(step.adapter, "builtin");
  EXPECT_EQ(step.operation, "shell_exec");
  EXPECT_FALSE(step.success);
  EXPECT_EQ(step.error, refused.content);
  EXPECT_EQ(step.frame_vars, document::from_json(json{{"run", 7}}));
  EXPECT_EQ(vesk::memory::compact_text(*step.tool_telemetry),
            R"({"content_len":)" + std::to_string(refused.content.size()) + R"(,"duration_ms":)" +
                std::to_string(step.duration_ms) +
                R"(,"is_error":true,"tool":"shell_exec","tool_use_id":"use-1"})");

  // A success, an index past the list and a run without frame variables.
  buffer->frame_vars.reset();
  context_.trajectory = TrajectorySlot{buffer, 0};
  EXPECT_FALSE(call("file_read", {{"path", "notes.txt"}}).is_error);
  ASSERT_TRUE(buffer->entries[0].has_value());
  EXPECT_TRUE(buffer->entries[0]->success);
  EXPECT_FALSE(buffer->entries[0]->error.has_value());
  EXPECT_FALSE(buffer->entries[0]->frame_vars.has_value());
  context_.trajectory = TrajectorySlot{buffer, 5};
  call("file_read", {{"path", "notes.txt"}});
  EXPECT_EQ(buffer->entries.size(), 2u);
}

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

TEST_F(ToolDispatcherTest, EveryCallWritesItsStartEndAndPromptEvents) {
  auto store = memory::open_conversation_telemetry_db(workspace_.path() / "t.db", 65536);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto run = memory::begin_conversation_run(*store, "agent", "session", "tester", std::nullopt,
                                            "hi", false);
  ASSERT_TRUE(run.has_value());
  context_.telemetry = *run;
  context_.approvals = std::make_shared<FakeApprovals>();
  context_.grants = std::make_shared<ToolGrantStore>();
  context_.allowed_tools = std::vector<std::string>{};

  call("shell_exec", {{"command", "ls"}});
  call("file_read", {{"path", "notes.txt"}});

  std::vector<std::string> rows;
  (*store)->with_db([&rows](base::Database& db) {
    auto statement = db.prepare("SELECT kind, payload_json FROM conversation_events ORDER BY seq");
    ASSERT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) {
      rows.push_back(statement->column_text(0));
      if (rows.back() == "tool_end") {
        auto payload = json::parse(statement->column_text(1));
        rows.back() += " " + payload["tool_name"].get<std::string>() + " " +
                       payload["content_preview"].get<std::string>() + " " +
                       std::to_string(payload["content_chars"].get<int>());
      }
    }
  });
  EXPECT_EQ(rows,
            (std::vector<std::string>{"tool_start", "tool_grant_request", "tool_grant_outcome",
                                      "tool_end shell_exec " + mismatch("shell_exec") + " " +
                                          std::to_string(mismatch("shell_exec").size()),
                                      "tool_start", "tool_end file_read hello notes 11"}));
}

// The text a human is shown for a call is at most 4000 characters, cut at a character.
TEST_F(ToolDispatcherTest, AGrantRequestShowsAtMost4000CharactersOfTheCall) {
  auto store = memory::open_conversation_telemetry_db(workspace_.path() / "t.db", 65536);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto run = memory::begin_conversation_run(*store, "agent", "session", "tester", std::nullopt,
                                            "hi", false);
  ASSERT_TRUE(run.has_value());
  context_.telemetry = *run;
  context_.approvals = std::make_shared<FakeApprovals>();
  context_.grants = std::make_shared<ToolGrantStore>();
  context_.allowed_tools = std::vector<std::string>{};
  std::string name = "mcp_";
  for (int i = 0; i < 5000; ++i) name += "\u00e9";
  call(name, json::object());
  std::string summary;
  (*store)->with_db([&summary](base::Database& db) {
    auto statement = db.prepare(
        "SELECT payload_json FROM conversation_events WHERE kind = 'tool_grant_request'");
    ASSERT_TRUE(statement.has_value());
    if (statement->step().value_or(false)) {
      summary = json::parse(statement->column_text(0))["summary"].get<std::string>();
    }
  });
  EXPECT_EQ(summary, name.substr(0, 4 + 2 * 3996));
}

}  // namespace
}  // namespace velmiros::runtime
