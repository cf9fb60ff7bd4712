// The home-directory browser: the listing of one folder with its edit flags, and the reading of
// one file. Every path is confined to the home directory with its links followed; the files
// that hold the daemon's secrets, settings and databases are never read.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "routes/daemon_route_helpers.hpp"
#include "routes/system/home_path_guard.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Answers two GET requests on the home directory: one lists a folder, the other returns the
// content of one file. Both trim the client's path, confine it through the path guard and answer
// with JSON or an error that names the route. The listing collects entries without following
// links, sorts and cuts them, then flags the editable ones; the reading checks protection, file
// type and size, in that order, before it reads the content. Both compile the allowlist from the
// configuration on each request, and their edit flags only inform the client.
constexpr std::string_view kListPath = "/api/velmiros-home/list";
constexpr std::string_view kReadPath = "/api/velmiros-home/read";
constexpr std::size_t kMaxEntries = 4000;
// 524288 is 512 * 1024. The refusal text in the read handler repeats the number, so the two must
// change together.
constexpr std::uintmax_t kMaxReadBytes = 524288;

// One row of the listing before it becomes JSON, where an empty size or time turns into null. The
// size is set only for entries that are neither folders nor links.
struct Entry {
  std::string name;
  std::string kind;
  std::optional<std::uintmax_t> size;
  std::optional<std::uint64_t> mtime_ms;
};

// The entry's own modification time, a link's included (its target is not followed).
std::optional<std::uint64_t> mtime_ms(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  // Seconds and nanoseconds are joined into milliseconds: 1700000000 s and 123456789 ns give
  // 1700000000123. Times before 1970 were turned away above, since the unsigned cast would make
  // them huge.
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1'000'000);
}

// `allowlist_enabled` is false both for an empty list and for one that did not compile;
// `allowlist_error` tells the two apart.
Json home_edit_json(const HomeEditAllowlist& allowlist, const types::DashboardConfig& dashboard) {
  return {{"allowlist_enabled", allowlist.present()},
          {"allowlist_error", allowlist.error ? Json(*allowlist.error) : Json(nullptr)},
          {"backup", dashboard.home_edit_backup},
          {"max_bytes", dashboard.home_edit_max_bytes}};
}

// Protection wins over the allowlist, so even the glob `**` does not make a protected entry
// editable. With an empty or malformed list nothing is editable.
bool editable(const HomeEditAllowlist& allowlist, std::string_view rel) {
  return allowlist.present() && !is_protected_home_path(rel) && allowlist.matches(rel);
}

}  // namespace

Response get_api_velmiros_home_list(const std::shared_ptr<AppState>& state, Request& request) {
  const types::KernelConfig& config = *state->kernel->config;
  const fs::path& home = config.home_dir;
  // A query that does not read as the listing's (a `path` given twice) is refused first.
  auto query = read_query<VelmirosHomeListQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  // An absent path is read as empty, which lists the home itself.
  const std::string rel = trim_leading_slashes(query->path.value_or(""));
  auto dir = resolve_home_path(home, rel);
  if (!dir) {
    return api_error(400, request, std::string(kListPath), "Invalid path", dir.error().text(),
                     "Use paths relative to your VelmirOS home directory. Path traversal (..) is "
                     "not allowed.");
  }
  std::error_code ec;
  auto status = fs::status(*dir, ec);
  // A missing folder may show in the error code or in the status alone, so both are tested and the
  // message has a fixed text to fall back on.
  if (ec || !fs::exists(status)) {
    return api_error(404, request, std::string(kListPath), "Path not found",
                     ec ? ec.message() : "No such file or directory");
  }
  if (!fs::is_directory(status)) {
    return api_error(400, request, std::string(kListPath), "Not a directory",
                     rel + " is not a folder.", "Open a directory path, not a file.");
  }
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    return api_error(403, request, std::string(kListPath), "Cannot read directory", ec.message());
  }
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    Entry entry;
    // A file name may hold bytes that are not UTF-8, which nlohmann's serializer rejects by
    // default, so the name is made valid before it goes into the reply.
    entry.name = text::to_valid_utf8(it->path().filename().string());
    std::error_code own;
    // symlink_status describes the entry itself, so a link is listed as a link even when its
    // target is gone. An entry whose status cannot be read is left out.
    auto link = fs::symlink_status(it->path(), own);
    if (own) continue;
    if (fs::is_symlink(link)) {
      entry.kind = "symlink";
    } else if (fs::is_directory(link)) {
      entry.kind = "dir";
    } else {
      entry.kind = "file";
      auto size = fs::file_size(it->path(), own);
      if (!own) entry.size = size;
    }
    entry.mtime_ms = mtime_ms(it->path());
    entries.push_back(std::move(entry));
  }
  // Folders come first, then names by their Unicode lower case. Names that differ only in case are
  // ordered by their bytes, so `README` stands before `Readme`.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    const bool ad = a.kind == "dir", bd = b.kind == "dir";
    if (ad != bd) return ad;
    const std::string al = text::unicode_lower(a.name), bl = text::unicode_lower(b.name);
    if (al != bl) return al < bl;
    return a.name < b.name;
  });
  // The cut follows the sort, so the entries kept are the first 4000 in display order. `truncated`
  // is taken before the resize, which would hide that rows were dropped.
  const bool truncated = entries.size() > kMaxEntries;
  if (truncated) entries.resize(kMaxEntries);

  const auto allowlist = compile_home_edit_allowlist(config.dashboard.home_editable_globs);
  Json rows = Json::array();
  for (const auto& e : entries) {
    const std::string entry_rel = rel.empty() ? e.name : rel + "/" + e.name;
    rows.push_back({{"editable", e.kind != "dir" && editable(allowlist, entry_rel)},
                    {"kind", e.kind},
                    {"mtime_ms", e.mtime_ms ? Json(*e.mtime_ms) : Json(nullptr)},
                    {"name", e.name},
                    {"size", e.size ? Json(*e.size) : Json(nullptr)}});
  }
  return json_reply(200, Json{{"entries", rows},
                              {"home_edit", home_edit_json(allowlist, config.dashboard)},
                              {"path", rel},
                              {"root", text::to_valid_utf8(home.string())},
                              {"truncated", truncated}});
}

Response get_api_velmiros_home_read(const std::shared_ptr<AppState>& state, Request& request) {
  const types::KernelConfig& config = *state->kernel->config;
  const fs::path& home = config.home_dir;
  const std::string rel = trim_leading_slashes(query_param(request, "path").value_or(""));
  // Unlike in the listing, an empty path is refused here, since the home is not a file.
  if (rel.empty()) {
    return api_error(400, request, std::string(kReadPath), "Missing path",
                     "Query parameter `path` must name a file relative to the VelmirOS home "
                     "directory.",
                     "Example: path=config.toml");
  }
  auto resolved = resolve_home_path(home, rel);
  if (!resolved) {
    return api_error(400, request, std::string(kReadPath), "Invalid path", resolved.error().text(),
                     "Use paths relative to your VelmirOS home directory.");
  }
  // Both the name as asked and the file it leads to (a link may point at a secret).
  if (is_protected_home_path(rel) || is_protected_home_path(home_relative(home, *resolved))) {
    return api_error(403, request, std::string(kReadPath), "Protected file",
                     rel +
                         " holds the daemon's secrets, settings or data and cannot be read "
                         "from the dashboard.",
                     "Credentials are managed under Settings; the configuration under GET "
                     "/api/config.");
  }
  std::error_code ec;
  // A path that does not exist also ends here with 400, because is_regular_file is false for it;
  // the 404 below answers a failing size query.
  if (!fs::is_regular_file(*resolved, ec)) {
    return api_error(400, request, std::string(kReadPath), "Not a file",
                     rel + " is not a regular file.", "Pick a file path, not a directory.");
  }
  const auto size = fs::file_size(*resolved, ec);
  if (ec) return api_error(404, request, std::string(kReadPath), "File not found", ec.message());
  // Tested before the read, so a file found too large is not loaded. Exactly 524288 bytes are
  // accepted.
  if (size > kMaxReadBytes) {
    return api_error(413, request, std::string(kReadPath), "File too large",
                     "File is " + std::to_string(size) + " bytes; maximum allowed is 524288 bytes.",
                     "Open the file in an external editor, or increase limits in a future "
                     "release.");
  }
  auto read = read_home_file(*resolved);
  if (!read)
    return api_error(403, request, std::string(kReadPath), "Cannot read file", read.error().text());
  const std::string content = std::move(*read);
  // JSON text must be UTF-8, so other content travels as base64 and is reported as not editable
  // whatever the allowlist says. One invalid byte is enough to change the encoding of the whole
  // file.
  const bool utf8 = text::is_valid_utf8(content);
  const auto allowlist = compile_home_edit_allowlist(config.dashboard.home_editable_globs);
  return json_reply(
      200, Json{{"path", rel},
                {"encoding", utf8 ? "utf8" : "base64"},
                {"content", utf8 ? content : base64_encode(content)},
                {"size", size},
                // As the write route judges it: the allowlist names the path as asked; a link
                // to a protected file was refused above.
                {"editable", utf8 && editable(allowlist, rel)},
                {"allowlist_error", allowlist.error ? Json(*allowlist.error) : Json(nullptr)},
                {"home_edit_max_bytes", config.dashboard.home_edit_max_bytes},
                {"home_edit_backup", config.dashboard.home_edit_backup}});
}

}  // namespace velmiros::api
