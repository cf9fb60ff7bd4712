// The loop guard: identical calls warned then blocked, polling limits, the circuit breaker,
// identical outcomes, ping-pong and three-call cycles, signatures, and the loop summary.
#include "velmiros/runtime/hardening/loop_guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "velmiros/runtime/loop/loop_summary.hpp"

namespace velmiros::runtime {
namespace {

using Kind = LoopGuardVerdict::Kind;
using nlohmann::json;

// Sends one and the same call several times and returns the verdicts in order, so element i
// belongs to call i + 1. The counts live in the guard, which is why it is passed by reference: a
// check made afterwards continues the same series.
std::vector<Kind> kinds_of_repeats(LoopGuard& guard, std::string_view tool, const json& input,
                                   int times) {
  std::vector<Kind> kinds;
  for (int i = 0; i < times; ++i) kinds.push_back(loop_guard_check(guard, tool, input).kind);
  return kinds;
}

// With the default limits the third identical call is the first to be warned and the fifth is
// blocked. The count in each message includes the call being judged, hence "3 times" at index 2.
TEST(LoopGuard, IdenticalCallsAreWarnedThenBlocked) {
  LoopGuard guard;
  const json input = {{"path", "a.txt"}};
  std::vector<LoopGuardVerdict> verdicts;
  for (int i = 0; i < 5; ++i) verdicts.push_back(loop_guard_check(guard, "file_read", input));
  EXPECT_EQ(verdicts[0].kind, Kind::Allow);
  EXPECT_EQ(verdicts[1].kind, Kind::Allow);
  EXPECT_EQ(verdicts[2], (LoopGuardVerdict{Kind::Warn,
                                           "Warning: tool 'file_read' has been called 3 times "
                                           "with identical parameters. Consider a different "
                                           "approach."}));
  EXPECT_EQ(verdicts[3].kind, Kind::Warn);
  EXPECT_EQ(verdicts[4], (LoopGuardVerdict{Kind::Block,
                                           "Blocked: tool 'file_read' called 5 times with "
                                           "identical parameters. Try a different approach or "
                                           "different parameters."}));
  // Warnings leave this counter alone: after two warnings and one block it stands at 1.
  EXPECT_EQ(guard.blocked_calls, 1u);
  // The block text is written so that it can be recognised later as a refusal. Changing its
  // opening words would make refused calls look like real tool failures.
  EXPECT_TRUE(is_blocked_tool_result(verdicts[4].message));
}

TEST(LoopGuard, PollingCallsGetWiderLimits) {
  {
    LoopGuard guard;
    const auto kinds = kinds_of_repeats(guard, "shell_exec", {{"command", "git status"}}, 15);
    // For a polling command the limits are three times the usual ones: the first warning comes
    // with call 9 instead of 3 and the block with call 15 instead of 5.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kinds[i], Kind::Allow) << i;
    EXPECT_EQ(kinds[8], Kind::Warn);
    EXPECT_EQ(kinds[14], Kind::Block);
  }
  {
    // Another member mentioning "wait" makes any call look like polling.
    LoopGuard guard;
    // The note says "Wait" with a capital, so the match ignores case. Without it the third of
    // these five calls would be warned about.
    const auto kinds =
        kinds_of_repeats(guard, "shell_exec", {{"command", "ls"}, {"note", "Wait here"}}, 5);
    EXPECT_EQ(kinds, std::vector<Kind>(5, Kind::Allow));
  }
  {
    // Language-server tools are never told their warnings ran out.
    LoopGuard guard;
    // Calls 9 to 14 give six warnings in a row and the block comes from the count alone at call
    // 15. An ordinary tool would be cut off after three warnings, as the next test shows.
    const auto kinds = kinds_of_repeats(guard, "mcp_vesk_vesk_run", {{"code", "x"}}, 15);
    EXPECT_EQ(kinds[7], Kind::Allow);
    for (int i = 8; i < 14; ++i) EXPECT_EQ(kinds[i], Kind::Warn) << i;
    EXPECT_EQ(kinds[14], Kind::Block);
  }
}

TEST(LoopGuard, WarningsRunOutWhenTheWarnLevelIsBelowTheBlockLevel) {
  LoopGuard guard;
  // Raising the block level makes room for the limit on warnings to act. Calls 3, 4 and 5 are
  // warned, which uses up the three warnings, and call 6 is blocked although the level of 10 is
  // far off. With the default level of 5 the count blocks first.
  guard.config.block_threshold = 10;
  const auto kinds = kinds_of_repeats(guard, "file_read", {{"path", "x"}}, 7);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Allow, Kind::Allow, Kind::Warn, Kind::Warn, Kind::Warn,
                                      Kind::Block, Kind::Block}));
  // This is the eighth call on the same guard. The text gives the true count and says that
  // warnings were exhausted, which tells this block apart from one caused by the block level.
  EXPECT_EQ(loop_guard_check(guard, "file_read", {{"path", "x"}}).message,
            "Blocked: tool 'file_read' called 8 times with identical parameters (warnings "
            "exhausted). Try a different approach.");
}

TEST(LoopGuard, TheCircuitBreakerStopsTheTurnAfterItsLimit) {
  LoopGuard guard;
  // Each call has a different input, so no repetition rule can fire and the total alone is tested.
  // Thirty calls pass and the thirty-first trips the breaker.
  for (int i = 0; i < 30; ++i) {
    EXPECT_NE(loop_guard_check(guard, "file_read", {{"n", i}}).kind, Kind::CircuitBreak);
  }
  // Once tripped, the breaker stays tripped for every further call, and each refusal adds to the
  // count of blocked calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(loop_guard_check(guard, "other", json::object()),
              (LoopGuardVerdict{Kind::CircuitBreak,
                                "Circuit breaker: exceeded 30 total tool calls in this loop. The "
                                "agent appears to be stuck."}));
  }
  EXPECT_EQ(guard.blocked_calls, 2u);
  // Up to 30 iterations the breaker stays at 30; at 31 it becomes three times the iteration limit,
  // 93. The step lies between these two values, so both are checked.
  EXPECT_EQ(loop_guard_config(30).global_circuit_breaker, 30u);
  EXPECT_EQ(loop_guard_config(31).global_circuit_breaker, 93u);
}

TEST(LoopGuard, CallsWithIdenticalOutcomesAreBlockedBeforeTheyAreCounted) {
  LoopGuard guard;
  const json input = {{"url", "https://example.com"}};
  // The signature is put into the set by hand, so the test needs no run of calls with equal
  // results to reach this state.
  guard.blocked_outcomes.insert(tool_call_signature("web_fetch", input));
  EXPECT_EQ(loop_guard_check(guard, "web_fetch", input),
            (LoopGuardVerdict{Kind::Block,
                              "Blocked: tool 'web_fetch' is returning identical results "
                              "repeatedly. The current approach is not working — try something "
                              "different."}));
  // The refusal comes before the count is raised, so attempts blocked for their outcome do not
  // push the call towards the repetition limits.
  EXPECT_FALSE(guard.call_counts.contains(tool_call_signature("web_fetch", input)));
}

TEST(LoopGuard, AlternatingPollingCallsAreBlockedAsPingPong) {
  LoopGuard guard;
  const json a = {{"command", "tail log"}};
  const json b = {{"command", "poll status"}};
  std::vector<Kind> kinds;
  // Each of the two calls occurs three times, well under the polling limit of 9, so the repetition
  // rule stays silent. The sixth call completes the third round of the pair and is blocked; after
  // five calls the pattern is not yet complete.
  for (int i = 0; i < 6; ++i) {
    kinds.push_back(
        loop_guard_check(guard, i % 2 == 0 ? "shell_exec" : "process_poll", i % 2 == 0 ? a : b)
            .kind);
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Allow, Kind::Allow, Kind::Allow, Kind::Allow,
                                      Kind::Allow, Kind::Block}));
  // The blocked call is kept in the recent history as well, so all six are there.
  EXPECT_EQ(guard.recent.size(), 6u);
  // Ordinary calls alternating reach the repetition warning first.
  LoopGuard plain;
  std::vector<Kind> plain_kinds;
  for (int i = 0; i < 6; ++i) {
    // The inputs take turns between 0 and 1. The fifth call is the third with 0 and the sixth the
    // third with 1, so both get the repetition warning, and the sixth is warned where the polling
    // pair was blocked.
    plain_kinds.push_back(loop_guard_check(plain, "file_read", {{"p", i % 2}}).kind);
  }
  EXPECT_EQ(plain_kinds[4], Kind::Warn);
  EXPECT_EQ(plain_kinds[5], Kind::Warn);
}

TEST(LoopGuard, ThreeCallCyclesAreNamedAndWarnedBeforeTheyAreBlocked) {
  LoopGuard guard;
  // Both repetition levels are moved out of reach, since each tool is called four times and would
  // otherwise be warned at its third call. What remains is the detection of cycles.
  guard.config.warn_threshold = 100;
  guard.config.block_threshold = 100;
  guard.config.ping_pong_min_repeats = 4;
  std::vector<LoopGuardVerdict> verdicts;
  for (int i = 0; i < 12; ++i) {
    const char* tools[] = {"alpha", "beta", "gamma"};
    verdicts.push_back(loop_guard_check(guard, tools[i % 3], json::object()));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(verdicts[i].kind, Kind::Allow) << i;
  // The ninth call completes three rounds of three and is warned. The twelfth completes the fourth
  // round, which is the configured minimum, and is blocked.
  EXPECT_EQ(verdicts[8], (LoopGuardVerdict{Kind::Warn,
                                           "Ping-pong detected: tools 'alpha', 'beta', 'gamma' "
                                           "are cycling repeatedly. Break the cycle by trying a "
                                           "different approach."}));
  EXPECT_EQ(verdicts[11].kind, Kind::Block);
}

TEST(LoopGuard, SignaturesDependOnNameAndInputOnly) {
  // The same members written in another order give the same signature, because nlohmann::json
  // sorts object keys. Were the order to matter, a model could repeat a call unnoticed by
  // shuffling its arguments.
  const auto s = tool_call_signature("file_read", {{"b", 1}, {"a", 2}});
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s, tool_call_signature("file_read", json::parse(R"({"a":2,"b":1})")));
  EXPECT_NE(s, tool_call_signature("file_list", {{"b", 1}, {"a", 2}}));
  // Invalid UTF-8 inside the input is hashed, not refused.
  EXPECT_EQ(tool_call_signature("x", {{"k", "\xff"}}).size(), 64u);
}

TEST(LoopSummary, DigestsRealFailuresAndNotRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  // A guard's refusal, with a capital B, gives no digest, while the lower-case text is a real
  // failure. For a JSON object the parts are the kind or error, then path or tool, then the
  // detail; next_step is used only when no detail is there, so the "x" is dropped but "call setup
  // first" is kept. The guard's appended note is cut off, line breaks become blanks, and a JSON
  // array is treated as plain text.
  const Case cases[] = {
      {"Blocked: tool 'x' called 5 times", std::nullopt},
      {"blocked: by the remote side", "blocked: by the remote side"},
      {R"({"error_kind":"not_found","path":"a.txt","detail":"missing"})",
       "not_found — path=a.txt — missing"},
      {R"({"error":"denied","tool_name":"shell_exec","details":"no","next_step":"x"})",
       "denied — tool=shell_exec — no"},
      {R"({"next_step":"call setup first"})", "error — call setup first"},
      {"timeout\n\n[LOOP GUARD]\nWarning: tool 'x' has been called 3 times", "timeout"},
      {"line one\nline two", "line one line two"},
      {R"(["not", "an object"])", R"(["not", "an object"])"},
      {"  \n ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_guard_summary(c.text), c.digest) << c.text;

  const std::string long_error(1000, 'e');
  // The text is cut to 360 bytes and the ellipsis comes on top of that. A text of exactly 360 is
  // left as it is, so the mark appears only when something was lost.
  EXPECT_EQ(loop_guard_summary(long_error), std::string(360, 'e') + "…");
  EXPECT_EQ(clip_failure_text(std::string(360, 'e')), std::string(360, 'e'));
  // A cut never splits a character: "é" is two bytes at 359..360.
  EXPECT_EQ(clip_failure_text(std::string(359, 'e') + "é" + "x"), std::string(359, 'e') + "…");
  // Refusals by a hook count as blocked too. The prefix has to stand at the very start of the
  // text, so one leading blank is enough to make it an ordinary result.
  EXPECT_TRUE(is_blocked_tool_result("Hook blocked tool 'x': no"));
  EXPECT_FALSE(is_blocked_tool_result(" Blocked: leading blank"));
}

}  // namespace
}  // namespace velmiros::runtime
