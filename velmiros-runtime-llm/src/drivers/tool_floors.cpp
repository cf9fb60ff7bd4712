// The tool-surface floors.
#include "velmiros/runtime/drivers/tool_floors.hpp"

namespace velmiros::runtime {

// Gives read access to a fixed table that maps the name of a floor to a list of tool names. The
// table is built by a lambda on the first call and kept in a function-local static, so later calls
// return the same object, and the language makes that first build happen once even when several
// threads call together. A tool may stand under several floors: "file_read" and "shell_exec" do,
// so a renamed tool has to be changed in each list that holds it.
const std::map<std::string, std::vector<std::string>>& tool_floor_table() {
  static const auto* const table = [] {
    // Two floors below are filled from this one list, so an edit here changes both. Each entry
    // gets its own copy, and the local list is gone once the lambda returns. To make the two
    // floors differ, give one of them a list of its own.
    const std::vector<std::string> code_debug = {"file_read",
                                                 "file_list",
                                                 "file_write",
                                                 "apply_patch",
                                                 "document_extract",
                                                 "shell_exec",
                                                 "script_detect",
                                                 "script_run",
                                                 "process_start",
                                                 "process_poll",
                                                 "process_write",
                                                 "web_search",
                                                 "web_fetch",
                                                 "mcp_resource_read",
                                                 "mcp_vesk_vesk_validate",
                                                 "mcp_vesk_vesk_compile",
                                                 "mcp_vesk_vesk_run",
                                                 "mcp_vesk_vesk_get_started",
                                                 "mcp_vesk_vesk_capabilities"};
    // Allocated with new and kept for the life of the process: no destructor runs for the map at
    // exit, so references to it remain usable even while other static objects are being destroyed.
    // The keys are plain strings and must be unique, because a map built from a list keeps one
    // entry for a repeated key and drops the other.
    return new std::map<std::string, std::vector<std::string>>{
        {"REPO_READ_FLOOR",
         {"file_read", "file_list", "document_extract", "github_subtree_download"}},
        {"CODE_DEBUG_FLOOR", code_debug},
        {"VESK_DETERMINISTIC_FLOOR", code_debug},
        {"WEB_RESEARCH_FLOOR", {"web_search", "web_fetch", "mcp_resource_read"}},
        {"BROWSER_FLOOR",
         {"browser_navigate", "browser_click", "browser_click_text", "browser_type", "browser_fill",
          "browser_screenshot", "browser_read_page", "browser_snapshot", "browser_close",
          "browser_scroll", "browser_wait", "browser_run_js", "browser_back",
          "browser_session_start", "browser_session_status"}},
        {"FILE_TRANSFORM_FLOOR",
         {"file_read", "file_list", "file_write", "apply_patch", "document_extract",
          "spreadsheet_build"}},
        {"ORCHESTRATION_FLOOR",
         {"agent_send", "agent_spawn", "agent_delegate", "agent_map_reduce", "agent_supervise",
          "agent_coordinate", "agent_list", "agent_kill", "agent_find", "agent_find_capabilities",
          "agent_pool_list", "agent_pool_spawn", "task_post", "task_claim", "task_complete",
          "task_list", "orchestration_shared_merge", "event_publish"}},
        {"COMMS_FLOOR",
         {"channel_send", "channel_stream", "email_send", "email_read", "email_search",
          "email_reply", "email_draft", "a2a_discover", "a2a_send", "hermes_a2a_status",
          "a2a_discover_hermes", "a2a_send_hermes"}},
        {"SCHEDULING_FLOOR",
         {"schedule_create", "schedule_action_create", "schedule_list", "schedule_delete",
          "cron_create", "cron_list", "cron_cancel"}},
        {"MEDIA_FLOOR",
         {"media_describe", "media_transcribe", "image_analyze", "image_generate", "speech_to_text",
          "text_to_speech", "location_get"}},
        {"KNOWLEDGE_FLOOR",
         {"knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "memory_store",
          "memory_recall", "memory_list"}},
        {"SYSTEM_OPS_FLOOR",
         {"shell_exec", "docker_exec", "process_start", "process_poll", "process_write",
          "process_kill", "process_list", "script_run", "script_detect", "workspace_actions_list",
          "workspace_action_set", "workspace_action_delete", "workspace_action"}},
        {"MISSION_FLOOR",
         {"mission_dispatch", "mission_handoff_record", "mission_assertion_check", "git_snapshot",
          "git_rollback"}},
    };
  }();
  // The caller gets a reference to the shared table, not a copy, and can't change it through that
  // reference.
  return *table;
}

}  // namespace velmiros::runtime
