// The claimed-action detectors: plain substring tests on lower-cased texts, no patterns and no
// word boundaries, so that their behaviour stays predictable for the phrases they list.
#include "velmiros/runtime/hardening/claimed_actions.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "text_match.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using std::string_view;

using text_match::has;
using text_match::has_any;

// Compares what a reply claims with the tools that ran, and returns a corrective prompt when the
// two do not fit. check_claimed_actions tries four detectors in a fixed order, for sending,
// scheduling, handing commands to the user and process control, and the first hit wins. They share
// one LowerTexts, so a text is lower-cased at most once and not at all if no detector reads it.
// The detect_ functions run a single detector on texts of their own. Phrases must be listed in
// lower case, while tool names have to match exactly.
bool ran_any(const std::set<std::string>& tools, std::initializer_list<string_view> names) {
  if (tools.empty()) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](string_view name) { return tools.contains(std::string(name)); });
}

// The user's text and the reply, each lower-cased once when a detector first reads it: the
// detectors of one answer share them.
class LowerTexts {
 public:
  // Keeps views, not copies, so both texts must outlive this object.
  LowerTexts(string_view user_text, string_view reply) : user_text_(user_text), reply_(reply) {}
  const std::string& user() { return lowered(user_, user_text_); }
  const std::string& reply() { return lowered(reply_lower_, reply_); }

 private:
  // The optional tells a text not yet lowered from one that is empty. It is never reset, so the
  // returned reference stays valid as long as the object lives.
  static const std::string& lowered(std::optional<std::string>& kept, string_view text) {
    if (!kept) kept = text::unicode_lower(text);
    return *kept;
  }
  string_view user_text_;
  string_view reply_;
  std::optional<std::string> user_;
  std::optional<std::string> reply_lower_;
};

bool phantom_send(LowerTexts& texts) {
  const std::string& lower = texts.reply();
  return has_any(lower, {"sent ", "posted ", "emailed ", "delivered ", "forwarded "}) &&
         has_any(lower, {"telegram", "whatsapp", "slack", "discord", "email", "channel",
                         "message sent", "successfully sent", "has been sent"});
}

bool phantom_schedule(LowerTexts& texts, const std::set<std::string>& tools_run) {
  // A scheduling tool that ran, even one that just lists, settles the matter before any text is
  // lowered.
  if (ran_any(tools_run, {"cron_list", "cron_create", "cron_cancel", "schedule_list",
                          "schedule_create", "schedule_delete"})) {
    return false;
  }
  const std::string& user = texts.user();
  // The user must name scheduling and also give a sign of recurrence or a related word: "schedule
  // a daily backup" passes, "what is cron?" does not.
  if (!has_any(user, {"schedule", "cron"})) return false;
  if (!has_any(user, {"every ", "daily", "weekly", "recurring", "attach", "vesk", "timer"})) {
    return false;
  }
  const std::string& text = texts.reply();
  if (has_any(text, {"scheduled", "cron job", "set up a schedule"})) return true;
  if (has(text, "added to") && has_any(text, {"scheduler", "schedule"})) return true;
  if (has_any(text, {"will run every", "runs every"})) return true;
  // Creating a job is too general a claim alone, so a sign of recurrence is required: "created a
  // recurring job" counts, "created the job" does not.
  if (has(text, "created") && has(text, "job")) return has(text, "recur");
  return false;
}

bool terminal_handoff(LowerTexts& texts, const std::set<std::string>& tools_run) {
  const std::string& user = texts.user();
  if (!has_any(user, {"can you start", "start the", "stop the", "restart", "run it", "fix it",
                      "please fix", "do it"})) {
    return false;
  }
  // A user who asked for the command itself is meant to get one, so this overrides the action
  // phrases above.
  if (has_any(user, {"what command", "show command", "terminal command", "copy paste"})) {
    return false;
  }
  const std::string& text = texts.reply();
  // Either a telling phrase or a code fence together with a shell name marks the reply as
  // instructions.
  const bool handoff = has_any(text, {"paste into terminal", "terminal fix", "terminal (",
                                      "run this", "copy", "nohup", "lsof -ti"}) ||
                       (has(text, "```") && has_any(text, {"bash", "sh"}));
  if (!handoff) return false;
  // With none of these acting tools run, the instructions alone are a finding. If one did run, the
  // reply is reported only when it still leaves steps to the user, such as "next:".
  if (!ran_any(tools_run, {"shell_exec", "script_run", "file_write", "apply_patch", "process_kill",
                           "process_start", "workspace_action"})) {
    return true;
  }
  return has_any(text, {"what to do next", "next:", "share curl", "post-restart"});
}

// Start and stop claims are judged separately, each against its own tools. Having run
// process_start therefore does not excuse "killed it", and process_kill does not excuse "is now
// up".
bool phantom_process(LowerTexts& texts, const std::set<std::string>& tools_run) {
  const std::string& text = texts.reply();
  if (!ran_any(tools_run, {"process_start", "script_run", "workspace_action"}) &&
      has_any(text, {"is up in background", "started it now", "starting it now", "starting now",
                     "started now", "proc_1 is up", "process started", "bot started",
                     "is now running", "is now up"})) {
    return true;
  }
  // script_run and workspace_action back up a start claim but not a stop claim.
  if (ran_any(tools_run, {"process_kill", "process_stop"})) return false;
  return has_any(text, {"killed it", "stopped the bot", "process stopped", "process killed",
                        "is now stopped"});
}

}  // namespace

bool detect_phantom_send(std::string_view reply) {
  // The user text can stay empty because phantom_send reads the reply alone.
  LowerTexts texts({}, reply);
  return phantom_send(texts);
}

bool detect_phantom_schedule(std::string_view user_text, std::string_view reply,
                             const std::set<std::string>& tools_run) {
  LowerTexts texts(user_text, reply);
  return phantom_schedule(texts, tools_run);
}

bool detect_terminal_handoff(std::string_view user_text, std::string_view reply,
                             const std::set<std::string>& tools_run) {
  LowerTexts texts(user_text, reply);
  return terminal_handoff(texts, tools_run);
}

bool detect_phantom_process(std::string_view reply, const std::set<std::string>& tools_run) {
  LowerTexts texts({}, reply);
  return phantom_process(texts, tools_run);
}

bool user_requested_non_strict(std::string_view user_text) {
  // ASCII lowering is enough here, as the listed phrases are plain ASCII.
  const std::string lower = text::to_ascii_lower(user_text);
  return has_any(lower, {"strict=false", "strict false", "non-strict", "non strict", "not strict",
                         "without strict"});
}

std::optional<ClaimedActionFinding> check_claimed_actions(std::string_view user_text,
                                                          std::string_view reply,
                                                          const std::set<std::string>& tools_run,
                                                          bool tools_used_this_turn,
                                                          std::uint32_t iteration) {
  LowerTexts texts(user_text, reply);
  // A send claim is checked only in the first iteration and only if no tool was used this turn.
  // The cheap conditions come first, so the reply is not lowered when they fail. The three checks
  // below have no such limit and go by tools_run in any iteration.
  if (!tools_used_this_turn && iteration == 0 && phantom_send(texts)) {
    return ClaimedActionFinding{
        "Phantom action detected — re-prompting for real tool use",
        "[System: You claimed to perform an action but did not call any tools. You must use the "
        "appropriate tool (e.g., channel_send, web_fetch, file_write) to actually perform the "
        "action. Do not claim completion without executing tools.]",
        false, "Phantom action detected (streaming) — re-prompting for real tool use"};
  }
  if (phantom_schedule(texts, tools_run)) {
    return ClaimedActionFinding{
        "Scheduling phantom detected — re-prompting for schedule_create/cron_create",
        "[System: The user asked to register recurring / scheduled work with the VelmirOS kernel "
        "scheduler. You must call schedule_create or cron_create (or schedule_list / cron_list "
        "first). Jobs persist under ~/.velmiros/cron_jobs.json. Do not claim crontab, launchd, or "
        "memory-only storage alone is sufficient.]",
        true, "Scheduling phantom detected (streaming) — re-prompting"};
  }
  // Comes before the process check, so a reply that hands over commands and also says "started
  // now" gets the handoff prompt.
  if (terminal_handoff(texts, tools_run)) {
    return ClaimedActionFinding{
        "Terminal handoff detected — re-prompting for direct tool execution",
        "[System: The user asked you to perform the fix directly. Do not return terminal "
        "copy/paste instructions. Use available tools now (e.g., "
        "file_read/file_write/apply_patch/shell_exec/process_* / script_run) and report the "
        "completed result.]",
        true, "Terminal handoff detected (streaming) — re-prompting"};
  }
  if (phantom_process(texts, tools_run)) {
    return ClaimedActionFinding{
        "Process phantom detected — re-prompting for real process tool use",
        "[System: You described starting or stopping a process but did not call process_start or "
        "process_kill. You must call the appropriate process management tool to actually perform "
        "the action — do not claim the process is running/stopped without having called the "
        "tool.]",
        true, "Process phantom detected (streaming) — re-prompting"};
  }
  // No detector matched, so the caller gets no finding.
  return std::nullopt;
}

}  // namespace velmiros::runtime
