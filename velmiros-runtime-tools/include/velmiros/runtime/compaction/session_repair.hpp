// Repair of stored conversation histories into the shape every provider accepts: each tool
// result answers a tool call of the assistant message just before it, every tool call has a
// result, no message is empty and the roles alternate. Also the pruning of heartbeat turns that
// were answered with silence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

struct RepairStats {
  std::uint64_t orphaned = 0;    // results whose call is nowhere in the history
  std::uint64_t empty = 0;       // empty messages and aborted assistant messages removed
  std::uint64_t merged = 0;      // messages folded into the one before them
  std::uint64_t reordered = 0;   // results moved behind their call
  std::uint64_t synthetic = 0;   // results made up for calls that had none
  std::uint64_t duplicates = 0;  // second and later results for one call
  friend bool operator==(const RepairStats&, const RepairStats&) = default;
};

struct RepairedHistory {
  std::vector<types::Message> messages;
  RepairStats stats;
};

// The content of the result made up for a tool call whose result was lost.
inline constexpr std::string_view kLostToolResult = "[Tool execution was interrupted or lost]";

// Log target of the repair's events.
inline constexpr std::string_view kSessionRepairLogTarget = "velmiros_runtime::session_repair";

// What a repair found of a history whose tool calls and results paired up as it leaves them:
// how many of the conversation's messages (those after a leading context) it covered, and the
// hashes of the tool-call ids among them. The repair of the same conversation with messages
// appended, handed this, pairs up the appended messages alone (and all of them again when one
// of their ids is among these). Whoever keeps it drops it when one of those messages changes in
// its roles or tool blocks or goes: the repair cannot tell.
struct PairedPrefix {
  std::size_t messages = 0;
  std::vector<std::uint64_t> call_hashes;  // sorted
  friend bool operator==(const PairedPrefix&, const PairedPrefix&) = default;
};

struct RepairOptions {
  // The first message is a text the caller placed in front of the conversation (the summary of
  // earlier turns). Folding the conversation's first message into it is how that text reaches
  // the model, not a mend, so that one fold is not counted; the messages are the same either way.
  // Holds only for a user message whose content is a non-empty text (which stays first).
  bool leading_context = false;
  // The mark of the conversation's first messages, if any; left describing the whole
  // conversation when the history needed no mend, else emptied.
  PairedPrefix* paired = nullptr;
};

// Never fails and never changes its input.
RepairedHistory repair_message_history(std::span<const types::Message> history,
                                       RepairOptions options = {});
// The same for a history the caller hands over: one that needs no mend is moved, not copied.
RepairedHistory repair_owned_history(std::vector<types::Message> history,
                                     RepairOptions options = {});

// Removes assistant answers "NO_REPLY" and "[no reply needed]" together with the user message
// before each, except in the `keep_recent` most recent messages. Returns how many of the first
// messages stayed where they were (all of them when nothing was removed).
std::size_t prune_heartbeat_no_reply_turns(std::vector<types::Message>& messages,
                                           std::size_t keep_recent);

}  // namespace velmiros::runtime
