// What an editor or a client hands an agent's workspace side: the editor's open file and
// selection for the next turn, the agent's MCP server list, and its identity files.
#include <chrono>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/types/api/editor_context_request.hpp"

namespace velmiros::api {
namespace {

// Three handlers that each turn a request into a change to one agent: a record in the kernel's
// key-value memory, the list of MCP servers, or an identity file in the workspace. Each reads the
// body before the agent id, so a bad body is reported ahead of a bad id, and asks for the kernel
// only after its own checks, with a reply ready for its absence. The first two hand the change to
// the kernel; the third writes to disk from here, once the resolved path is known to lie in the
// workspace.
constexpr std::string_view kEditorPath = "/api/agents/:id/editor-context";
using routes::kMcpPath;
constexpr std::string_view kFilePath = "/api/agents/:id/files/:filename";
// Both limits count bytes, not characters, and are inclusive: a selection of 16384 bytes passes
// and one of 16385 is refused. The error texts below spell the sizes out and must change with
// them.
constexpr std::size_t kMaxSelectionBytes = 16384;
constexpr std::size_t kMaxIdentityFileBytes = 32768;
// Editor contexts are stored under this one shared id; the agent they belong to is told only by
// the key.
const base::Uuid kSharedMemoryAgentId = memory::shared_memory_agent_id();

constexpr std::string_view kIdentityFileNames[] = {"SOUL.md",      "IDENTITY.md", "USER.md",
                                                   "TOOLS.md",     "MEMORY.md",   "AGENTS.md",
                                                   "BOOTSTRAP.md", "HEARTBEAT.md"};

// True when `inner`, component by component, lies inside `outer`.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares whole components, so `/w/ab` is not inside `/w/a` although the characters match. The
  // result is purely lexical: links and `..` must be resolved before the call.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // All of `outer` matched, which also accepts two equal paths. The second case is an `outer` with
  // a trailing slash, whose last component is empty: `/w/a/` still holds `/w/a/x`.
  return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

}  // namespace

Response post_api_agents_id_editor_context(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  auto body = routes::read_body<types::EditorContextRequest>(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kEditorPath);
  if (body->selection && body->selection->size() > kMaxSelectionBytes) {
    return api_error(400, request, std::string(kEditorPath), "Selection too large",
                     "selection exceeds 16 KiB.");
  }
  // `uri` is looked at only when `active_uri` is absent altogether.
  const std::string uri = body->active_uri ? *body->active_uri : body->uri.value_or("");
  const std::string selection = body->selection.value_or("");
  // A workspace root alone does not make a payload; a URI or a selection has to come with it.
  if (uri.empty() && selection.empty()) {
    return api_error(400, request, std::string(kEditorPath), "Empty payload",
                     "Provide active_uri (or uri) and/or selection.");
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json entry = {{"active_uri", uri},
                          {"selection", selection},
                          {"workspace_root", body->workspace_root.value_or("")},
                          {"received_at_ms", now}};
  auto core = routes::kernel_of(state);
  // One key per agent, so each new context is written where the last one was. Without a kernel
  // this holds an empty success, there only to give both branches one type.
  auto stored =
      core ? core->memory()->kv().kv_set(kSharedMemoryAgentId,
                                         "velmiros:editor_bridge:" + base::to_string(*id), entry)
           : memory::MemoryResult<void>{};
  // `core` has to be tested along with `stored`, since a missing kernel leaves a success in
  // `stored`, and its error() may be read only when there was a kernel to fail.
  if (!core || !stored) {
    const std::string error =
        core ? kernel::from_memory_error(stored.error()).text() : std::string(routes::kKernelGone);
    return api_error(500, request, std::string(kEditorPath), "memory_store failed",
                     "Memory store failed: " + error);
  }
  return Response::json(200, R"({"status":"stored"})");
}

Response put_api_agents_id_mcp_servers(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kMcpPath);
  std::vector<std::string> servers;
  if (body->is_object()) {
    // Items that are not strings are dropped: `["a", 3, "b"]` sets a and b, and the reply lists
    // those two. A body without such an array sets an empty list.
    if (auto it = body->find("mcp_servers"); it != body->end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) servers.push_back(item.get<std::string>());
      }
    }
  }
  auto core = routes::kernel_of(state);
  // A missing kernel is turned into a ShuttingDown error, so the one check below answers both
  // cases and `core` is not null after it.
  auto set = core ? core->set_agent_mcp_servers(*id, servers)
                  : kernel::KernelOpResult<void>(std::unexpected(
                        kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown)));
  if (!set) return routes::kernel_error_response(request, kMcpPath, set.error());
  // The snapshot is taken after the change, so the sync is given the entry as it now stands. An
  // agent gone by then is skipped and the reply is still ok.
  if (auto entry = core->agents().registry().agent_entry_snapshot(*id)) {
    sync_agent_toml(*core, *entry);
  }
  nlohmann::json reply = {{"status", "ok"}, {"mcp_servers", servers}};
  return Response::json(200, reply.dump());
}

Response put_api_agents_id_files_filename(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  auto body = routes::read_body<routes::SetAgentFileRequest>(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kFilePath, false);
  const std::string name = request.path_params["filename"];
  // The match is exact, case included, so `soul.md` is refused. None of the listed names has a
  // separator, which keeps the target directly under the workspace.
  if (std::ranges::find(kIdentityFileNames, name) == std::end(kIdentityFileNames)) {
    return api_error(400, request, std::string(kFilePath), "File not allowed",
                     "Filename must be one of the whitelisted identity files.");
  }
  if (body->content.size() > kMaxIdentityFileBytes) {
    return api_error(413, request, std::string(kFilePath), "Payload too large",
                     "File content exceeds max size (32768 bytes).");
  }
  auto core = routes::kernel_of(state);
  // A missing kernel and an unknown agent give the same answer.
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) {
    return routes::agent_not_registered(request, kFilePath,
                                        std::string("Use GET /api/agents to list agents."));
  }
  if (!entry->manifest.workspace) {
    return api_error(404, request, std::string(kFilePath), "No workspace",
                     "This agent has no workspace directory configured.");
  }
  std::error_code ec;
  // Fails when the directory does not exist. Resolving its links here lets the check below compare
  // two resolved paths.
  const auto workspace = std::filesystem::canonical(*entry->manifest.workspace, ec);
  if (ec) {
    return api_error(500, request, std::string(kFilePath), "Workspace path error",
                     "Could not canonicalize the agent workspace path.");
  }
  // The file is written inside the resolved workspace, so a workspace link swapped meanwhile
  // cannot redirect it; a target that is a link must itself resolve inside the workspace.
  const auto target = workspace / name;
  // Used for the check alone; the write goes to `target`. A file that does not exist yet cannot be
  // canonicalized, so the plain path stands for it.
  std::filesystem::path resolved = target;
  if (std::filesystem::exists(target, ec)) {
    auto canonical = std::filesystem::canonical(target, ec);
    if (!ec) resolved = canonical;
  }
  // With a workspace `/w`, a `/w/SOUL.md` that links to `/tmp/x` resolves to `/tmp/x` and is
  // refused here.
  if (!within(resolved, workspace)) {
    return api_error(403, request, std::string(kFilePath), "Path traversal denied",
                     "Resolved path escapes the workspace directory.");
  }
  // A fresh temporary name beside the target (O_EXCL|O_NOFOLLOW), then a rename over it, so two
  // writers never share a temporary file and a reader sees one whole content or the other.
  auto written = base::write_file_atomic(target, body->content);
  if (!written) {
    // Only the title depends on the step that failed; a failure at any step but the rename is
    // reported as a write.
    const bool renaming = written.error().operation == "rename";
    return api_error(500, request, std::string(kFilePath),
                     renaming ? "Rename failed" : "Write failed", written.error().text());
  }
  nlohmann::json reply = {{"status", "ok"}, {"name", name}, {"size_bytes", body->content.size()}};
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
