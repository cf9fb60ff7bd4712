// The tool lists of the presets and the capabilities they imply.
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::types {

std::vector<std::string> tool_names_for_profile(ToolProfile profile) {
  switch (profile) {
    case ToolProfile::Minimal:
      return {"file_read",      "file_write",    "file_list",         "document_extract",
              "channel_send",   "event_publish", "media_transcribe",  "browser_*",
              "a2a_discover",   "a2a_send",      "hermes_a2a_status", "a2a_discover_hermes",
              "a2a_send_hermes"};
    case ToolProfile::Coding:
      return {"file_read",
              "file_write",
              "file_list",
              "document_extract",
              "spreadsheet_build",
              "shell_exec",
              "web_fetch",
              "github_subtree_download",
              "channel_send",
              "event_publish",
              "media_transcribe",
              "schedule_create",
              "schedule_list",
              "schedule_delete",
              "channels_list",
              "agent_list",
              "agent_send",
              "agent_find",
              "agent_find_capabilities",
              "a2a_discover",
              "a2a_send",
              "hermes_a2a_status",
              "a2a_discover_hermes",
              "a2a_send_hermes",
              "browser_*"};
    case ToolProfile::Research:
      return {"web_fetch",           "web_search",      "github_subtree_download",
              "file_read",           "file_write",      "file_list",
              "document_extract",    "channel_send",    "event_publish",
              "media_transcribe",    "schedule_create", "schedule_list",
              "schedule_delete",     "channels_list",   "agent_list",
              "agent_send",          "agent_find",      "agent_find_capabilities",
              "a2a_discover",        "a2a_send",        "hermes_a2a_status",
              "a2a_discover_hermes", "a2a_send_hermes", "browser_*"};
    case ToolProfile::Messaging:
      return {"agent_send",          "agent_list",      "memory_store",
              "memory_recall",       "channel_send",    "event_publish",
              "media_transcribe",    "schedule_create", "schedule_list",
              "schedule_delete",     "channels_list",   "hermes_a2a_status",
              "a2a_discover_hermes", "a2a_send_hermes", "file_read",
              "file_write",          "file_list",       "document_extract",
              "a2a_discover",        "a2a_send",        "browser_*"};
    case ToolProfile::Automation:
      return {"file_read",
              "file_write",
              "file_list",
              "document_extract",
              "spreadsheet_build",
              "shell_exec",
              "web_fetch",
              "web_search",
              "github_subtree_download",
              "agent_send",
              "agent_list",
              "memory_store",
              "memory_recall",
              "channel_send",
              "event_publish",
              "media_transcribe",
              "schedule_create",
              "schedule_list",
              "schedule_delete",
              "channels_list",
              "hermes_a2a_status",
              "a2a_discover_hermes",
              "a2a_send_hermes",
              "a2a_discover",
              "a2a_send",
              "browser_*"};
    case ToolProfile::Full:
    case ToolProfile::Custom:
      return {"*"};
  }
  return {"*"};
}

ManifestCapabilities profile_implied_capabilities(ToolProfile profile) {
  ManifestCapabilities caps;
  caps.tools = tool_names_for_profile(profile);
  auto any = [&](auto&& predicate) {
    for (const auto& name : caps.tools) {
      if (name == "*" || predicate(name)) return true;
    }
    return false;
  };
  if (any([](const std::string& n) { return n.starts_with("web_"); })) caps.network = {"*"};
  if (any([](const std::string& n) { return n == "shell_exec"; })) caps.shell = {"*"};
  if (any([](const std::string& n) { return n.starts_with("agent_"); })) {
    caps.agent_spawn = true;
    caps.agent_message = {"*"};
  }
  caps.memory_read = any([](const std::string& n) { return n.starts_with("memory_"); })
                         ? std::vector<std::string>{"*"}
                         : std::vector<std::string>{"self.*"};
  caps.memory_write = {"self.*"};
  return caps;
}

VELMIROS_RECORD_CODEC_DEFINITION(ToolConfig)

}  // namespace velmiros::types
