// process_start, process_poll, process_list, process_write, process_kill and the name table.
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "tools/tool_input.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/process/tool_fence.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
constexpr std::string_view kNoManager = "Process manager not available";

}  // namespace

const base::EnvMap& ToolContext::env() const {
  return environment ? *environment : base::process_env();
}

std::string capped_output_text(std::string_view captured, std::size_t total_bytes,
                               std::size_t limit, std::string_view marker_format) {
  std::string text = text::to_valid_utf8(captured);
  std::size_t dropped = total_bytes > captured.size() ? total_bytes - captured.size() : 0;
  std::size_t total = text.size() + dropped;
  if (total <= limit) return text;
  std::string cut(text.substr(0, text::floor_char_boundary(text, limit)));
  std::string marker(marker_format);
  auto at = marker.find("{}");
  if (at != std::string::npos) marker.replace(at, 2, std::to_string(total));
  return cut + marker;
}

ToolResult process_start(const json& input, const ToolContext& context) {
  if (!context.process_manager) return std::unexpected(std::string(kNoManager));
  auto command = string_member(input, "command");
  if (!command) return std::unexpected("Missing 'command' parameter");
  std::vector<std::string> args = string_elements(input, "args");
  auto environment = subprocess_base_env(context.env(), context.extra_env_names);
  for (auto& [name, value] : string_entries(input, "env")) environment[name] = std::move(value);
  auto cwd = string_member(input, "cwd");
  std::vector<std::string> words{*command};
  words.insert(words.end(), args.begin(), args.end());
  if (auto refusal = check_program_words("process_start", words, context.exec_policy)) {
    return std::unexpected(*refusal);
  }
  // The shell guards judge the program's words as shell_exec's direct form does, so the
  // process tools reach no file and no process that shell_exec may not.
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(cwd.value_or("."), error);
  if (cwd) words.push_back(folder.string());
  ShellGuardRequest guard = shell_guard_request(context, quote_shell_words(words), true);
  guard.working_folder = folder;
  if (auto refusal = apply_shell_guards(guard)) return std::unexpected(*refusal);
  auto id = context.process_manager->start_persistent_process(
      context.owner(), *command, args, std::move(environment), cwd, tool_child_fence(context));
  if (!id) return std::unexpected(id.error().text());
  json result = {{"process_id", *id}, {"status", "started"}};
  return result.dump();
}

ToolResult process_poll(const json& input, const ToolContext& context) {
  if (!context.process_manager) return std::unexpected(std::string(kNoManager));
  auto id = string_member(input, "process_id");
  if (!id) return std::unexpected("Missing 'process_id' parameter");
  if (auto owned = context.process_manager->find_owned_process(*id, context.owner()); !owned) {
    return std::unexpected(owned.error().text());
  }
  auto output = context.process_manager->read_process_output(*id);
  if (!output) return std::unexpected(output.error().text());
  json result = {{"stderr", output->stderr_lines}, {"stdout", output->stdout_lines}};
  return result.dump();
}

ToolResult process_list(const json&, const ToolContext& context) {
  if (!context.process_manager) return std::unexpected(std::string(kNoManager));
  json rows = json::array();
  for (const auto& info : context.process_manager->list_processes(context.owner())) {
    rows.push_back({{"alive", info.alive},
                    {"command", text::to_valid_utf8(info.command)},
                    {"id", info.id},
                    {"uptime_secs", info.uptime_secs}});
  }
  return rows.dump();
}

ToolResult process_write(const json& input, const ToolContext& context) {
  if (!context.process_manager) return std::unexpected(std::string(kNoManager));
  auto id = string_member(input, "process_id");
  if (!id) return std::unexpected("Missing 'process_id' parameter");
  auto data = string_member(input, "data");
  if (!data) return std::unexpected("Missing 'data' parameter");
  if (!data->ends_with('\n')) *data += '\n';
  if (auto owned = context.process_manager->find_owned_process(*id, context.owner()); !owned) {
    return std::unexpected(owned.error().text());
  }
  if (auto written = context.process_manager->write_process_stdin(*id, *data); !written) {
    return std::unexpected(written.error().text());
  }
  return std::string(R"({"status": "written"})");
}

ToolResult process_kill(const json& input, const ToolContext& context) {
  if (!context.process_manager) return std::unexpected(std::string(kNoManager));
  auto id = string_member(input, "process_id");
  if (!id) return std::unexpected("Missing 'process_id' parameter");
  if (auto owned = context.process_manager->find_owned_process(*id, context.owner()); !owned) {
    return std::unexpected(owned.error().text());
  }
  if (auto killed = context.process_manager->kill_persistent_process(*id); !killed) {
    return std::unexpected(killed.error().text());
  }
  return std::string(R"({"status": "killed"})");
}

ToolHandler find_process_tool(std::string_view name) {
  static constexpr std::pair<std::string_view, ToolHandler> kTools[] = {
      {"process_start", &process_start}, {"process_poll", &process_poll},
      {"process_list", &process_list},   {"process_write", &process_write},
      {"process_kill", &process_kill},   {"shell_exec", &shell_exec},
      {"script_run", &script_run},       {"apply_patch", &apply_patch},
      {"docker_exec", &docker_exec},
  };
  for (const auto& [tool, handler] : kTools) {
    if (tool == name) return handler;
  }
  return nullptr;
}

}  // namespace velmiros::runtime::tools
