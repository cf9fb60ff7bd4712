// An agent's identity files, listed and read. Only the fixed names can be asked for, and a file
// is read only when its resolved path (every symbolic link followed) lies inside the resolved
// workspace, so a link pointing out of the workspace is refused.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_session_routes.hpp"
#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Both handlers parse the id and get the workspace from the same helper, which also builds the
// refusal when there is none. Listing only asks the file system whether each name exists and how
// large it is, and never opens a file. Reading narrows step by step: the name must be in the list,
// the path must resolve, it must lie inside the workspace, and only then is the file opened and
// checked as UTF-8.
constexpr std::string_view kFilesPath = "/api/agents/:id/files";
constexpr std::string_view kFilePath = "/api/agents/:id/files/:filename";
constexpr std::string_view kListAgentsHint = "Use GET /api/agents to list agents.";

// The listing keeps this order. Keep the array's size equal to the number of names: a spare
// element would be an empty string, and a request without a filename would then pass
// is_identity_file.
constexpr std::array<std::string_view, 8> kIdentityFiles = {
    "SOUL.md",   "IDENTITY.md", "USER.md",      "TOOLS.md",
    "MEMORY.md", "AGENTS.md",   "BOOTSTRAP.md", "HEARTBEAT.md"};

// An exact comparison, so "soul.md" is refused even where the file system ignores case.
bool is_identity_file(std::string_view name) {
  return std::ranges::find(kIdentityFiles, name) != kIdentityFiles.end();
}

// The whole file, read through a descriptor opened beneath the workspace without following
// links, so nothing swapped in after the checks is read; none when it is no UTF-8 text.
std::optional<std::string> read_confined_utf8(const fs::path& root, const fs::path& file) {
  // The relative path is worked out from the text alone, without touching the disk. That is
  // correct because the caller resolved both paths first: /w/a and /w/a/SOUL.md give SOUL.md.
  auto opened = base::open_confined(root, file.lexically_relative(root).string(), O_RDONLY);
  if (!opened) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (true) {
    // A read may return fewer bytes than asked for, so only a result of 0 ends the loop.
    const ssize_t n = ::read(opened->fd(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is no failure, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops what was read so far, so a partial file is never passed off as the
    // whole.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the joined content, because a character of several bytes can be split between two
  // buffers and would look invalid in either half.
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// The agent's workspace, or the refusal to answer with.
std::expected<fs::path, Response> workspace_of(const std::shared_ptr<AppState>& state,
                                               const Request& request, const kernel::AgentId& id,
                                               std::string_view path) {
  auto core = routes::kernel_of(state);
  auto entry = core ? core->agents().registry().agent_entry_snapshot(id) : std::nullopt;
  if (!entry) {
    return std::unexpected(
        routes::agent_not_registered(request, path, std::string(kListAgentsHint)));
  }
  if (!entry->manifest.workspace) {
    return std::unexpected(api_error(404, request, std::string(path), "No workspace",
                                     "This agent has no workspace directory configured."));
  }
  // Returned as a copy, since the snapshot that holds the path ends with this function.
  return *entry->manifest.workspace;
}

}  // namespace

Response get_api_agents_id_files(const std::shared_ptr<AppState>& state, Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kFilesPath, false);
  auto workspace = workspace_of(state, request, *id, kFilesPath);
  if (!workspace) return std::move(workspace.error());
  nlohmann::json files = nlohmann::json::array();
  for (auto name : kIdentityFiles) {
    const fs::path path = *workspace / name;
    std::error_code ec;
    // A path whose status cannot be read is listed as absent and does not fail the whole listing.
    const bool exists = fs::exists(fs::status(path, ec)) && !ec;
    std::uintmax_t size = 0;
    if (exists) {
      size = fs::file_size(path, ec);
      // On failure file_size returns the largest possible value, which must not reach the client.
      // A folder bearing one of the names can end up here: it exists but has no file size.
      if (ec) size = 0;
    }
    files.push_back({{"exists", exists}, {"name", name}, {"size_bytes", size}});
  }
  nlohmann::json body = {{"files", std::move(files)}};
  return Response::json(200, body.dump());
}

Response get_api_agents_id_files_filename(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kFilePath, false);
  auto it = request.path_params.find("filename");
  // A missing parameter becomes an empty name, which the next check refuses.
  const std::string filename = it == request.path_params.end() ? std::string() : it->second;
  // Comes before any path is built. Since only the fixed names pass, the filename cannot bring in
  // a separator or "..".
  if (!is_identity_file(filename)) {
    return api_error(400, request, std::string(kFilePath), "File not allowed",
                     "Filename must be one of the whitelisted identity files.");
  }
  auto workspace = workspace_of(state, request, *id, kFilePath);
  if (!workspace) return std::move(workspace.error());
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing file and a dangling link both end
  // in the 404.
  const fs::path file = fs::canonical(*workspace / filename, ec);
  if (ec) {
    return api_error(404, request, std::string(kFilePath), "File not found",
                     "The file does not exist or could not be accessed.");
  }
  // The root has to be resolved as well. If /home/a is a link to /data/a, the file resolves to
  // /data/a/SOUL.md, which would not count as lying inside the unresolved /home/a.
  const fs::path root = fs::canonical(*workspace, ec);
  if (ec) {
    return api_error(500, request, std::string(kFilePath), "Workspace path error",
                     "Could not canonicalize the agent workspace path.");
  }
  if (!base::is_within(root, file)) {
    return api_error(403, request, std::string(kFilePath), "Path traversal denied",
                     "Resolved path escapes the workspace directory.");
  }
  // The check above judged a path, which can change before it is opened, so the reader confines
  // the opening again. Failed reads and files that are not UTF-8 share one 404.
  auto content = read_confined_utf8(root, file);
  if (!content) {
    return api_error(404, request, std::string(kFilePath), "File not found",
                     "Could not read file contents.");
  }
  // Taken before the content is moved into the reply, after which its size could no longer be
  // relied on.
  const std::size_t size = content->size();
  nlohmann::json body = {
      {"content", std::move(*content)}, {"name", filename}, {"size_bytes", size}};
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api
