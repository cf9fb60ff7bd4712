// The claimed-action detectors over tables of user texts, replies and tools run, and the order
// in which the guards of a final reply decide.
#include "velmiros/runtime/hardening/claimed_actions.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using Tools = std::set<std::string>;

TEST(ClaimedActions, PhantomSendNeedsAClaimWordAndAPlace) {
  EXPECT_TRUE(detect_phantom_send("The report was sent to the channel."));
  EXPECT_TRUE(detect_phantom_send("I SENT it on Slack"));
  EXPECT_FALSE(detect_phantom_send("It was sent."));
  EXPECT_FALSE(detect_phantom_send("I posted it."));
  EXPECT_FALSE(detect_phantom_send(""));
}

TEST(ClaimedActions, PhantomScheduleOverUserTextsRepliesAndTools) {
  struct Row {
    const char* user;
    const char* reply;
    Tools tools;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"set up a daily cron job for the backup", "Done, I've scheduled it to run daily", {}, true},
      {"set up a daily cron job for the backup", "Done, I've scheduled it", {"cron_create"}, false},
      {"please schedule a reminder", "Scheduled!", {}, false},
      {"schedule the report every week", "I created the job and it will recur weekly", {}, true},
      {"schedule the report every week", "I created the job", {}, false},
      {"schedule the report every week", "Added to the scheduler.", {}, true},
      {"schedule the report every week", "It runs every Monday", {}, true},
      {"", "scheduled", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " / " + row.reply);
    EXPECT_EQ(detect_phantom_schedule(row.user, row.reply, row.tools), row.expected);
  }
}

TEST(ClaimedActions, TerminalHandoffOverUserTextsRepliesAndTools) {
  struct Row {
    const char* user;
    const char* reply;
    Tools tools;
    bool expected;
  };
  // A command block counts as a handoff when no tool ran, and `shell_exec` clears it, but the
  // phrase `What to do next` fires even so. Asking which command to use makes the command a proper
  // answer. For `please fix it` a bare block is not enough; the added `finished` tips it.
  const std::vector<Row> rows = {
      {"Can you start the server?", "Run this:\n```\nnpm start\n```", {}, true},
      {"Can you start the server?", "Run this:\n```\nnpm start\n```", {"shell_exec"}, false},
      {"Can you start the server?", "Run this. What to do next: check", {"shell_exec"}, true},
      {"what command do I use to restart it?", "Run this: systemctl restart x", {}, false},
      {"please fix it", "```\nmake\n```", {}, false},
      {"please fix it", "```\nmake\n```\nfinished", {}, true},
      {"tell me a joke", "Run this", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " / " + row.reply);
    EXPECT_EQ(detect_terminal_handoff(row.user, row.reply, row.tools), row.expected);
  }
}

TEST(ClaimedActions, PhantomProcessStartAndStopClaims) {
  EXPECT_TRUE(detect_phantom_process("PROCESS STARTED", {}));
  // Having run `script_run` backs a claim that something is running but not a claim that something
  // was killed; for that `process_kill` counts.
  EXPECT_FALSE(detect_phantom_process("The bot is now running", {"script_run"}));
  EXPECT_TRUE(detect_phantom_process("killed it", {"script_run"}));
  EXPECT_FALSE(detect_phantom_process("killed it", {"process_kill"}));
  EXPECT_FALSE(detect_phantom_process("", {}));
}

TEST(ClaimedActions, NonStrictRequest) {
  EXPECT_TRUE(user_requested_non_strict("Validate it NON-STRICT please"));
  EXPECT_TRUE(user_requested_non_strict("run with strict=false"));
  // `strictly` must not match merely because it contains `strict`.
  EXPECT_FALSE(user_requested_non_strict("strictly validate"));
}

TEST(ClaimedActions, TheFirstGuardThatFiresDecides) {
  // A reply that claims both a send and a schedule: the send guard runs only on iteration 0 of
  // a turn that asked for no tool, and leaves the tools run alone.
  const char* user = "schedule a daily digest to the channel";
  const char* reply = "Scheduled, and the first digest was sent to the channel.";
  // The last two arguments are whether the turn asked for a tool and the iteration. With false and
  // 0 the send guard may run, and it wins although the schedule claim is there too.
  auto first = check_claimed_actions(user, reply, {}, false, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->warning, "Phantom action detected — re-prompting for real tool use");
  EXPECT_FALSE(first->clears_tools_run);
  // Same texts, but now the send guard is out of play, so the schedule guard decides. Unlike the
  // send guard, it has the tools run cleared.
  auto later = check_claimed_actions(user, reply, {}, true, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->warning,
            "Scheduling phantom detected — re-prompting for schedule_create/cron_create");
  EXPECT_TRUE(later->clears_tools_run);
  EXPECT_TRUE(later->instruction.starts_with("[System: The user asked to register recurring"));
  // Each guard reads the texts in any case: the user's text and the reply are told apart.
  auto handoff =
      check_claimed_actions("Please FIX it", "Run this:\n```bash\nnohup x\n```", {}, true, 1);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->warning, "Terminal handoff detected — re-prompting for direct tool execution");
  // The same two texts with their roles swapped must trigger nothing, which would fail if the
  // guards searched both texts together.
  EXPECT_EQ(check_claimed_actions("Run this:\n```bash\nnohup x\n```", "Please FIX it", {}, true, 1),
            std::nullopt);
  // A greeting asks for no process, yet the guard fires: the claim in the reply is enough.
  auto process = check_claimed_actions("hi", "The bot is now running", {}, true, 2);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->warning, "Process phantom detected — re-prompting for real process tool use");
  // All guards may run here, and an ordinary reply passes every one of them.
  EXPECT_EQ(check_claimed_actions("hi", "Hello!", {}, false, 0), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
