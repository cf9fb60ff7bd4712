// Replies that claim an action the turn did not perform: a message sent, a job scheduled, a
// process started or stopped, or shell commands handed back to the user instead of run. Each
// detector is a pure test on the texts and the names of the tools run so far in the turn.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmiros::runtime {

bool detect_phantom_send(std::string_view reply);
bool detect_phantom_schedule(std::string_view user_text, std::string_view reply,
                             const std::set<std::string>& tools_run);
bool detect_terminal_handoff(std::string_view user_text, std::string_view reply,
                             const std::set<std::string>& tools_run);
bool detect_phantom_process(std::string_view reply, const std::set<std::string>& tools_run);

// The user asked for validation without the strict mode.
bool user_requested_non_strict(std::string_view user_text);

// What the turn does when a claim is unbacked: log `warning`, send `instruction` to the model as
// a user message after the reply, and, when `clears_tools_run`, forget the tools run so far.
struct ClaimedActionFinding {
  std::string warning;
  std::string instruction;
  bool clears_tools_run = true;
  // The log line of a streaming turn.
  std::string streaming_warning;
};

// The four guards in their order, the first that fires deciding. The send guard runs only on
// the first iteration of a turn that has asked for no tool.
std::optional<ClaimedActionFinding> check_claimed_actions(std::string_view user_text,
                                                          std::string_view reply,
                                                          const std::set<std::string>& tools_run,
                                                          bool tools_used_this_turn,
                                                          std::uint32_t iteration);

}  // namespace velmiros::runtime
