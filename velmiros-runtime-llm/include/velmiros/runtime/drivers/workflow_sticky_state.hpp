// The sticky workflow a user pins to a session: the tools its turns are kept to, until it expires
// or plain chat clears it. Tool selection reads, expires and applies it; the native inference
// request carries it to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmiros::runtime {

struct WorkflowStickyState {
  bool enabled = false;
  std::vector<std::string> tool_names;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool clear_on_plain_chat = false;

  // Restricts tools and counts as a sticky turn.
  bool active() const { return enabled && !tool_names.empty(); }
  friend bool operator==(const WorkflowStickyState&, const WorkflowStickyState&) = default;
};

}  // namespace velmiros::runtime
