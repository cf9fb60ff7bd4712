// The fixed texts an agent turn writes: replies stored in sessions (recognised again by their
// text elsewhere, so byte-exact) and the prompts it sends only to the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::turn_texts {

inline constexpr std::string_view kNoReplyNeeded = "[no reply needed]";
// The details of the "context_warning" notices.
inline constexpr std::string_view kContextOverflowNotice =
    "Context overflow unrecoverable. Use /reset or /compact.";
inline constexpr std::string_view kContextTrimNotice =
    "Older messages trimmed to stay within context limits. Use /compact for smarter "
    "summarization.";
// Stored as the answer of a turn that ended before it gave one, ahead of the next user message.
inline constexpr std::string_view kNoReplyGiven = "[This turn ended before a reply was given]";
inline constexpr std::string_view kNoResponse = "[no response]";
inline constexpr std::string_view kPleaseProvide = "Please provide your response.";
inline constexpr std::string_view kPleaseContinue = "Please continue.";
inline constexpr std::string_view kToolsWithoutSummary =
    "[Task completed — the agent executed tools but did not produce a text summary.]";
inline constexpr std::string_view kEmptyResponse =
    "[The model returned an empty response. This usually means the model is overloaded, the "
    "context is too large, or the API key lacks credits. Try again or check /status.]";
inline constexpr std::string_view kEmptyBailout =
    "[The inference backend returned empty responses repeatedly. The model server (e.g. "
    "llama-server, OpenRouter, or the VESK inference server's upstream) is likely unreachable "
    "or out of credits. Check the daemon logs and `/status`.]";
inline constexpr std::string_view kPartialNoText =
    "[Partial response — token limit reached with no text output.]";
inline constexpr std::string_view kSilentNudge =
    "[System: You already ran tools this turn. The user cannot rely on tool cards alone — reply "
    "with a concise summary of outcomes, errors (if any), and next steps. Do not use NO_REPLY, "
    "[SILENT], or [[silent]] for this turn.]";
inline constexpr std::string_view kWrapUp =
    "[System: You are very close to the maximum number of allowed steps. Stop calling tools now. "
    "Write a final text response summarizing what you have done and any results or next steps "
    "for the user.]";
inline constexpr std::string_view kConversationalTurn =
    "\n\n## This turn: conversational user message\nThe latest user message reads as social or "
    "small talk. Reply in natural language without using tools unless they ask for files, code, "
    "research, or other concrete work.";
inline constexpr std::string_view kApprovalDeniedMarker = "requires human approval and was denied";
inline constexpr std::string_view kImageProcessed = "[Image processed]";
inline constexpr std::string_view kBlockedToolsFixed =
    "I was unable to complete this task: my tool calls were repeatedly blocked because I appeared "
    "to be stuck calling the same tools in a loop. Please try rephrasing your request, breaking it "
    "into smaller steps, or using a different approach.";

// "I reached my step limit ({} steps) ..."
std::string step_limit_reply(std::uint32_t max_iterations);
// The notice after denied approvals. It tells the model not to retry and to explain to the user;
// it does not tell the model how approvals could be switched off.
std::string approval_denied_notice(std::size_t denied);
// "Tool '{}' timed out after {}s."
std::string tool_timed_out(std::string_view tool, std::uint64_t seconds);
// The reply of a turn ended because every tool call kept being blocked.
std::string blocked_tools_reply(const std::optional<std::string>& tool,
                                const std::optional<std::string>& summary, std::uint32_t count);
// "[btw] {}"
std::string btw_message(std::string_view text);
// "[REDIRECT] STOP your current plan immediately. ..."
std::string redirect_message(std::string_view text);
// "User asked: {}\nI responded: {}"
std::string memory_text(std::string_view user_message, std::string_view response);
// "Hook blocked tool '{}': {}"
std::string hook_blocked(std::string_view tool, std::string_view reason);
// The result of a call that had not finished when the turn was stopped.
std::string tool_stopped(std::string_view tool);

}  // namespace velmiros::runtime::turn_texts
