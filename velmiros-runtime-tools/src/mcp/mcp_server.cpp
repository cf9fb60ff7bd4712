// Replies of the served MCP endpoint.
#include "velmiros/runtime/mcp/mcp_server.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// An absent id and a request that is not an object both give nullopt. An id explicitly set to null
// comes back as a JSON null value, and the reply builders write null in either case.
std::optional<json> request_id(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("id");
  if (it == request.end()) return std::nullopt;
  return *it;
}

}  // namespace

json rpc_result_reply(std::optional<json> id, json result) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id ? std::move(*id) : json(nullptr);
  reply["result"] = std::move(result);
  return reply;
}

// Carries "error" where rpc_result_reply carries "result"; JSON-RPC 2.0 allows just one of the two
// in a reply.
json rpc_error_reply(std::optional<json> id, std::int64_t code, std::string_view message) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id ? std::move(*id) : json(nullptr);
  reply["error"] = {{"code", code}, {"message", std::string(message)}};
  return reply;
}

json mcp_tool_list_entries(const std::vector<types::ToolDefinition>& tools) {
  json entries = json::array();
  entries.get_ref<json::array_t&>().reserve(tools.size());
  for (const auto& tool : tools) {
    entries.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"inputSchema", tool.input_schema}});
  }
  return entries;
}

// A missing or non-string method leaves the name empty and ends in the "Method not found" reply.
// There is no branch for tools/call, whose reply is built by mcp_tool_call_reply, so the caller
// must route it there first.
json answer_mcp_request(const json& request, const std::vector<types::ToolDefinition>& tools) {
  std::string method;
  if (request.is_object()) {
    auto it = request.find("method");
    if (it != request.end() && it->is_string()) method = it->get<std::string>();
  }
  auto id = request_id(request);
  if (method == "initialize") {
    return rpc_result_reply(std::move(id),
                            {{"protocolVersion", "2024-11-05"},
                             {"capabilities", {{"tools", json::object()}}},
                             {"serverInfo", {{"name", "marlquin"}, {"version", "0.8.0"}}}});
  }
  // JSON-RPC notifications get no response. The null value tells the caller that there is nothing
  // to send, so it must be checked for before writing.
  if (method == "notifications/initialized") return nullptr;
  if (method == "tools/list") {
    return rpc_result_reply(std::move(id), {{"tools", mcp_tool_list_entries(tools)}});
  }
  return rpc_error_reply(std::move(id), -32601, "Method not found: " + method);
}

// Malformed params do not fail by themselves: the name stays empty and is then looked up like any
// other. Arguments default to an empty object, but a supplied value is passed on whatever its JSON
// type, so run_tool must check its shape.
json mcp_tool_call_reply(
    const json& request, const std::vector<types::ToolDefinition>& tools,
    const std::function<std::pair<std::string, bool>(const std::string&, const json&)>& run_tool) {
  auto id = request_id(request);
  std::string name;
  json arguments = json::object();
  if (request.is_object()) {
    auto params = request.find("params");
    if (params != request.end() && params->is_object()) {
      auto n = params->find("name");
      if (n != params->end() && n->is_string()) name = n->get<std::string>();
      auto a = params->find("arguments");
      if (a != params->end()) arguments = *a;
    }
  }
  // The name must be in the offered list before run_tool is called, so the callback never sees a
  // tool that was not offered.
  const bool offered =
      std::ranges::any_of(tools, [&](const types::ToolDefinition& t) { return t.name == name; });
  if (!offered) return rpc_error_reply(std::move(id), -32602, "Unknown tool: " + name);
  auto [output, failed] = run_tool(name, arguments);
  // A tool that ran and failed is still a successful RPC reply, with isError set and its output as
  // the text. Error replies are kept for requests that never reached the tool.
  return rpc_result_reply(
      std::move(id), {{"content", json::array({{{"type", "text"}, {"text", std::move(output)}}})},
                      {"isError", failed}});
}

}  // namespace velmiros::runtime
