// The kernel's view of the operator terminal on a real bash session: the read gate (assist
// mode only), the assist block with the agent's proposals and its length limit, the summary of
// an event, and the session a proposal goes to.
#include "velmiros/kernel/agents/terminal_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

using runtime::operator_terminal::TerminalMode;

// Gives the tests a real bash and agent writes enabled in propose_only mode. The propose_command
// calls below need writes enabled, and the summary test expects its proposal to stay pending.
types::TerminalConfig bash_terminal() {
  types::TerminalConfig config;
  config.operator_.shell = "/bin/bash";
  config.agent_write.enabled = true;
  config.agent_write.mode = "propose_only";
  return config;
}

// Each test gets a new fixture, so its sessions, proposals and graph files start empty. The home
// directory serves both as the managers' storage root and as the working directory of the spawned
// shells.
class TerminalOperationsTest : public ::testing::Test {
 protected:
  test_support::TestDir home;
  base::EnvMap env{{{"PATH", "/usr/bin:/bin"}}};
  base::Uuid agent = base::new_uuid_v4();
};

TEST_F(TerminalOperationsTest, ReadGateAndAssistBlock) {
  auto config = bash_terminal();
  config.agent_read.assist_summary_max_chars = 50;  // counts as 200
  OperatorTerminalManager m(config, home.path(), env);
  // Asked before any session exists, so the answer is not found. The refusal for private mode can
  // only be seen once a session is there, which is why the spawn comes between the two checks.
  EXPECT_EQ(agent_terminal_snapshot(m, agent).error(),
            TerminalError::not_found("no operator terminal session for this agent"));
  auto info = m.spawn_operator_terminal(agent, home.path(), 80, 24, TerminalMode::Private, {});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(agent_terminal_snapshot(m, agent).error(),
            TerminalError::refused("operator terminal is in private mode"));
  // The block builder reports a closed gate as no block at all, while the snapshot call above
  // gives an error that says why.
  EXPECT_FALSE(operator_terminal_context(m, agent));
  // The mode changes on the running session, so the id from the spawn stays valid for the proposal
  // that follows.
  ASSERT_TRUE(m.set_session_mode(info->id, TerminalMode::Assist));
  ASSERT_TRUE(m.propose_command(info->id, agent, std::string(200, 'x'), std::nullopt));

  const auto snapshot = agent_terminal_snapshot(m, agent);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  auto block = operator_terminal_context(m, agent);
  ASSERT_TRUE(block);
  // 200 kept characters plus three dots make 203. The length is counted in characters because the
  // opening line holds a dash that takes three bytes in UTF-8, so a byte count would be higher.
  EXPECT_EQ(text::utf8_length(*block), 203u);
  EXPECT_TRUE(block->ends_with("..."));
  EXPECT_TRUE(block->starts_with("Operator terminal (read-only assist \u2014 advise the human;"));

  // With this limit nothing is cut, so the test can see the command list and the closing sentence
  // that the short block lost. The second manager numbers its proposals from otc-1 again, although
  // the first one has already filed one.
  config.agent_read.assist_summary_max_chars = 100000;
  OperatorTerminalManager wide(config, home.path(), env);
  auto second = wide.spawn_operator_terminal(agent, home.path(), 80, 24, TerminalMode::Assist, {});
  ASSERT_TRUE(second);
  ASSERT_TRUE(wide.propose_command(second->id, agent, std::string(200, 'y'), std::nullopt));
  const auto full = build_terminal_assist_block(wide, agent, *wide.terminal_snapshot(second->id));
  // The closing backtick directly after the 96th y makes this an exact check: a command of 200
  // characters is listed with its first 96 and no dots. A longer or shorter cut would not match.
  EXPECT_NE(full.find("Recent commands (structured):\n- pending `" + std::string(96, 'y') +
                      "` (risk=low, id=otc-1)"),
            std::string::npos)
      << full;
  EXPECT_TRUE(full.ends_with("tool `operator_terminal_snapshot` for full redacted tail."));
}

TEST_F(TerminalOperationsTest, EnsureSessionAndEventSummary) {
  OperatorTerminalManager m(bash_terminal(), home.path(), env);
  // A blank session id counts as no id, so a session is made for the agent, and it starts in
  // assist mode.
  auto made = ensure_agent_session(m, agent, std::string("  "), home.path());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(m.get_session_info(*made)->mode, "assist");
  // Without an id the agent's existing session is reused. Spawning another one here would give a
  // different id and fail the comparison.
  EXPECT_EQ(ensure_agent_session(m, agent, std::nullopt, home.path()), made);
  // The id exists but the asking agent is a new one, so ownership is checked even for a valid
  // session id.
  EXPECT_EQ(ensure_agent_session(m, base::new_uuid_v4(), *made, home.path()).error(),
            TerminalError::refused("operator terminal session belongs to another agent"));
  // An unknown id is an error and is not replaced by the session the agent already has.
  EXPECT_EQ(ensure_agent_session(m, agent, std::string("nope"), home.path()).error(),
            TerminalError::not_found("operator terminal session nope not found"));

  auto p = m.propose_command(*made, agent, "ls", std::nullopt);
  ASSERT_TRUE(p);
  auto event =
      build_terminal_command_event(m, p->id, "proposed", 12, std::nullopt, std::string(100, 'e'));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->cwd, home.path().string());
  EXPECT_EQ(event->risk, "low");
  const std::string line = summarize_terminal_event(*event);
  // The error text of 100 characters is cut to 80. This check proves that at least 80 are kept,
  // and the search for 81 below proves that no more are. The unset exit code leaves no field in
  // the line.
  EXPECT_TRUE(line.starts_with("proposed `ls` status=pending cwd=" + home.path().string() +
                               " duration_ms=12 err=" + std::string(80, 'e')))
      << line;
  EXPECT_EQ(line.find(std::string(81, 'e')), std::string::npos);
  EXPECT_EQ(build_terminal_command_event(m, "otc-99", "approved", {}, {}, {}).error(),
            "command proposal otc-99 not found");
}

// The caller's figures reach the record as given; the proposal and the session fill the rest.
TEST_F(TerminalOperationsTest, EventRecordTakesCallerOutcome) {
  OperatorTerminalManager m(bash_terminal(), home.path(), env);
  auto made = ensure_agent_session(m, agent, std::nullopt, home.path());
  ASSERT_TRUE(made) << made.error().text();
  auto p = m.propose_command(*made, agent, "false", std::nullopt);
  ASSERT_TRUE(p);
  struct Case {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> execution_error;
  };
  // The last row guards against treating zero as unset: a duration of 0 and an exit code of -1
  // must come back as present values, unlike the empty ones in the first row.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {7, 1, std::nullopt},
      {0, -1, std::string("shell gone")},
  };
  for (const auto& c : cases) {
    // All cases report on the same proposal, which was neither approved nor run here, so the
    // outcome in the record can only come from these arguments.
    auto event = build_terminal_command_event(m, p->id, "executed", c.duration_ms, c.exit_code,
                                              c.execution_error);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(event->proposal_id, p->id);
    EXPECT_EQ(event->agent_id, base::to_string(agent));
    EXPECT_EQ(event->command, "false");
    EXPECT_EQ(event->duration_ms, c.duration_ms);
    EXPECT_EQ(event->exit_code, c.exit_code);
    EXPECT_EQ(event->execution_error, c.execution_error);
    EXPECT_GT(event->recorded_at_unix_ms, 0u);
  }
}

// The block names the newest terminal fact of the agent's graph; when that fact is no event, the
// block names none (an older event is not the latest one). Facts are written a second apart:
// the graph keeps whole seconds.
TEST_F(TerminalOperationsTest, TheNewestTerminalFactIsNamedOnlyWhenItReadsAsAnEvent) {
  OperatorTerminalManager m(bash_terminal(), home.path(), env);
  auto made = ensure_agent_session(m, agent, std::nullopt, home.path());
  ASSERT_TRUE(made) << made.error().text();
  // Files a proposal and returns its event in the text form that is stored as a graph fact. The
  // proposals belong to the fixture's agent, while the facts are later written to the graph of
  // another owner.
  auto event_of = [&](const std::string& command) {
    auto p = m.propose_command(*made, agent, command, std::nullopt);
    EXPECT_TRUE(p);
    auto event = build_terminal_command_event(m, p->id, "proposed", {}, {}, {});
    EXPECT_TRUE(event);
    return runtime::operator_terminal::event_text(*event);
  };
  const std::string test = event_of("make test");
  const std::string lint = event_of("make lint");
  struct Case {
    std::vector<std::string> facts;  // oldest first
    std::optional<std::string> named;
  } cases[] = {
      {{test}, "make test"},
      {{test, lint}, "make lint"},
      {{"not an event", test}, "make test"},
      {{test, "not an event"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new owner for each case gives it an empty graph. With a shared one, the facts of an
    // earlier case would still be there and could be picked instead.
    const base::Uuid owner = base::new_uuid_v4();
    auto session = m.spawn_operator_terminal(owner, home.path(), 80, 24, TerminalMode::Assist, {});
    ASSERT_TRUE(session) << session.error().text();
    {
      // The writer lives only in this inner scope, so it is closed before the block is built from
      // the same graph.
      auto writer = runtime::AgentGraphMemoryWriter::open(home.path(), base::to_string(owner));
      ASSERT_TRUE(writer);
      for (std::size_t i = 0; i < c.facts.size(); ++i) {
        // A pause above one second guarantees different whole seconds: 10.95 and 12.05 are kept as
        // 10 and 12. With 900 ms, 10.05 and 10.95 would both become 10 and the order would be
        // lost.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        (*writer)->record_hint_fact(c.facts[i], 0.9f, {"terminal:command"});
      }
    }
    const auto block = build_terminal_assist_block(m, owner, *m.terminal_snapshot(session->id));
    const std::string line = "Latest persisted event (graph memory `terminal:command`): proposed `";
    const auto at = block.find(line);
    std::optional<std::string> named;
    if (at != std::string::npos) {
      // Takes the text between the line's opening backtick and the next one, so "proposed `make
      // lint`" gives make lint. When the line is absent, named stays empty, which is what the last
      // case expects.
      const auto from = at + line.size();
      named = block.substr(from, block.find('`', from) - from);
    }
    EXPECT_EQ(named, c.named) << c.facts.back() << "\n" << block;
  }
}

}  // namespace
}  // namespace velmiros::kernel
