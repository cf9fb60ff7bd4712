// Listing, inspecting, starting and stopping hands; the records come from the kernel's hand
// services, and these tools only word them.
#include <map>

#include "agent_tool_support.hpp"
#include "tools/tool_input.hpp"

namespace velmiros::runtime::tools::agent_tools {
namespace {

// The fallback stands in for an absent member only; a member that is present but empty is kept, so
// an empty name prints as nothing rather than as the fallback.
std::string text_or(const nlohmann::json& record, const char* name, std::string_view otherwise) {
  return string_member(record, name).value_or(std::string(otherwise));
}

// The match is exact and case-sensitive. A missing status compares unequal to both words, so it
// ends up as available, the same as any other status.
std::string marker(const nlohmann::json& hand) {
  const auto status = string_member(hand, "status");
  if (status == "Active") return "[ACTIVE]";
  if (status == "Paused") return "[PAUSED]";
  return "[available]";
}

}  // namespace

ToolResult hand_list(const nlohmann::json&, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto hands = context.kernel->hand_list();
  if (!hands) return std::unexpected(hands.error().text());
  // A kernel without hands is a successful call with a plain sentence, not an error.
  if (hands->empty()) {
    return std::string("No Hands available. Install hands to enable curated autonomous packages.");
  }
  std::string text = "Available Hands:\n\n";
  for (const auto& hand : *hands) {
    text += fmt::format("{} {} ({}) {}\n", text_or(hand, "icon", ""), text_or(hand, "name", "?"),
                        text_or(hand, "id", "?"), marker(hand));
    // An empty description is skipped like a missing one, which keeps a line of bare indentation
    // out of the listing.
    if (auto description = string_member(hand, "description");
        description && !description->empty()) {
      text += fmt::format("  {}\n", *description);
    }
    // The instance line appears only for a record that carries an instance id; its value is what
    // hand_deactivate asks for.
    if (auto instance = string_member(hand, "instance_id")) {
      text += fmt::format("  Instance: {}\n", *instance);
    }
    text += "\n";
  }
  // Lines joined by line feeds: the last hand's empty line is the text's one final line feed.
  text.pop_back();
  return text;
}

ToolResult hand_status(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto hand_id = string_member(input, "hand_id");
  if (!hand_id) return missing_parameter("hand_id");
  auto status = context.kernel->hand_status(*hand_id);
  if (!status) return std::unexpected(status.error().text());
  // The requested id stands in for a missing name. With hand_id "research" and a record holding
  // just the status "Active", the first line is " research — Active", its leading space left by
  // the empty icon, and the three lines below it end in "?".
  return fmt::format("{} {} \u2014 {}\n  Instance: {}\n  Agent: {}\n  Activated: {}",
                     text_or(*status, "icon", ""), text_or(*status, "name", *hand_id),
                     text_or(*status, "status", "unknown"), text_or(*status, "instance_id", "?"),
                     text_or(*status, "agent_name", "?"), text_or(*status, "activated_at", "?"));
}

ToolResult hand_activate(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto hand_id = string_member(input, "hand_id");
  if (!hand_id) return missing_parameter("hand_id");
  // A config that is absent or not an object leaves the map empty, and the activation still goes
  // ahead. Values are passed on as raw JSON, without a check of key names or types here.
  std::map<std::string, nlohmann::json> settings;
  if (auto found = input.find("config"); found != input.end() && found->is_object()) {
    for (const auto& [key, value] : found->items()) settings.emplace(key, value);
  }
  auto activated = context.kernel->hand_activate(*hand_id, settings);
  if (!activated) return std::unexpected(activated.error().text());
  return fmt::format("Hand '{}' activated!\n  Instance: {}\n  Agent: {} ({})", *hand_id,
                     text_or(*activated, "instance_id", "?"),
                     text_or(*activated, "agent_name", "?"), text_or(*activated, "status", "?"));
}

ToolResult hand_deactivate(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  // This takes an instance id, unlike hand_status and hand_activate, which take a hand id and
  // print the matching instance in their replies.
  auto instance = string_member(input, "instance_id");
  if (!instance) return missing_parameter("instance_id");
  if (auto done = context.kernel->hand_deactivate(*instance); !done) {
    return std::unexpected(done.error().text());
  }
  return fmt::format("Hand instance '{}' deactivated.", *instance);
}

}  // namespace velmiros::runtime::tools::agent_tools
