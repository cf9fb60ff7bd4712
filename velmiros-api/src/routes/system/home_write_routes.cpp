// The home-directory browser's download, edit and move: the download hands out one file's
// bytes; writes and moves reach only paths the dashboard allowlist names and never the
// daemon's secrets, settings or data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>

#include <fstream>
#include <sstream>

#include "routes/agent_request_records.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "routes/system/home_path_guard.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/result.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

// Serves a file's raw bytes and lets a client overwrite or rename entries in the home directory.
// Each handler trims the path, resolves it inside the home and judges protection on both the name
// asked for and the resolved one before it touches the content. Writes and moves also need a match
// in the allowlist, checked before the path is resolved. A write makes an optional backup, fills a
// temporary file in the target's folder and renames it over the target; a move makes an optional
// backup and renames the source.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kDownloadPath = "/api/velmiros-home/download";
constexpr std::string_view kWritePath = "/api/velmiros-home/write";
constexpr std::string_view kMovePath = "/api/velmiros-home/move";
// 268435456 is 256 * 1024 * 1024. The refusal text in the download repeats the number and must
// change with it.
constexpr std::uintmax_t kMaxDownloadBytes = 268435456;

// Compares exact spellings: `secrets.env` only at the top of the home, `.env` as the last segment
// at any depth, and whatever lies below a top-level `.env` folder. `a/.env` matches, `a/.env.txt`
// does not. The download asks this in addition to is_protected_home_path, not in place of it.
bool is_secret_store(std::string_view rel) {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p == "secrets.env" || p == ".env" || p.starts_with(".env/") || p.ends_with("/.env");
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// A file descriptor closed when the scope ends.
struct OwnedFd {
  // A negative number means that nothing is owned, and the destructor then leaves it alone.
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// `name` created new in the folder `dir`: whatever stood under the name before (a stale file,
// or a link planted to lead the write elsewhere) is removed, never followed, and the file is
// made with O_EXCL | O_NOFOLLOW, so the bytes land in this folder or nowhere.
std::expected<int, std::string> create_in_folder(int dir, const std::string& name, mode_t mode) {
  // With flag 0 unlinkat removes no folder, so a folder under this name ends in an error. Only
  // ENOENT, where there was nothing to remove, is let through.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(errno_text(errno));
  }
  // The folder is given by descriptor, so renaming it between the two steps does not lead the file
  // elsewhere. The process umask still narrows `mode`, and the caller owns the returned
  // descriptor.
  const int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

// All of `bytes` to `fd`; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes: with 100 offered and 60 taken, the next round offers
  // the last 40.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and could repeat without end, so it is reported as EIO.
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// write_all, then the descriptor closed (a failed close loses written bytes).
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  // The close happens whether or not the write succeeded, so the caller must not close `fd` again.
  // If both fail, the write's error is the one returned.
  if (::close(fd) != 0 && written) return std::unexpected(errno_text(errno));
  return written;
}

// The folder of a resolved path, opened without following a link put in its place.
std::expected<int, std::string> open_folder(const fs::path& folder) {
  // O_NOFOLLOW guards only the last component of the path, and O_DIRECTORY refuses anything but a
  // folder. The caller owns the returned descriptor.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

// Copies the file to `<name>.bak` beside it, created new in the file's own folder.
std::expected<void, std::string> copy_to_backup(const fs::path& from) {
  auto dir = open_folder(from.parent_path());
  if (!dir) return std::unexpected(dir.error());
  OwnedFd folder{*dir};
  const std::string name = from.filename().string();
  // The source is opened by name inside the folder just opened; a link found under that name makes
  // the open fail instead of being followed.
  OwnedFd source{::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (source.fd < 0) return std::unexpected(errno_text(errno));
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) return std::unexpected(errno_text(errno));
  // The mask passes on the read, write and execute bits and drops the set-user-ID, set-group-ID
  // and sticky bits: 04755 becomes 0755.
  auto target = create_in_folder(folder.fd, name + ".bak", info.st_mode & 0777);
  if (!target) return std::unexpected(target.error());
  OwnedFd copy{*target};
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    // Only the n bytes just read are passed on, since the rest of the buffer may hold data from an
    // earlier round.
    VELMIROS_TRY_STATUS(write_all(copy.fd, std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  // exchange takes the descriptor from its owner before the close, so the destructor does not
  // close the same number twice. Closing by hand lets a late write error be returned, which the
  // destructor could not do.
  if (::close(std::exchange(copy.fd, -1)) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// A failed backup is logged and the write or move that asked for it goes on. Each caller passes
// its own message, so the log tells the two apart.
void backup_copy(const fs::path& from, std::string_view message) {
  if (auto copied = copy_to_backup(from); !copied) {
    logger().warn(message, {{"path", from.string()}, {"error", copied.error()}});
  }
}

}  // namespace

Response get_api_velmiros_home_download(const std::shared_ptr<AppState>& state, Request& request) {
  const fs::path& home = state->kernel->config->home_dir;
  const std::string path(kDownloadPath);
  const std::string rel = trim_leading_slashes(query_param(request, "path").value_or(""));
  if (rel.empty()) {
    return api_error(400, request, path, "Missing path",
                     "Query parameter `path` must name a file relative to the VelmirOS home "
                     "directory.",
                     "Example: path=support/velmiros-diagnostics-20260101-120000.zip");
  }
  auto resolved = resolve_home_path(home, rel);
  if (!resolved) {
    return api_error(400, request, path, "Invalid path", resolved.error().text(),
                     "Use paths relative to your VelmirOS home directory.");
  }
  // A link may have a harmless name, so the file it leads to is judged by its own relative name as
  // well.
  const std::string resolved_rel = home_relative(home, *resolved);
  if (is_secret_store(rel) || is_secret_store(resolved_rel) || is_protected_home_path(rel) ||
      is_protected_home_path(resolved_rel)) {
    return api_error(403, request, path, "Protected file",
                     rel +
                         " holds the daemon's secrets, settings or data and cannot be "
                         "downloaded from the dashboard.");
  }
  std::error_code ec;
  // is_regular_file is false for a missing path too, so that case is answered with 400 here.
  if (!fs::is_regular_file(*resolved, ec)) {
    return api_error(400, request, path, "Not a file", rel + " is not a regular file.",
                     "Pick a file path, not a directory.");
  }
  const auto size = fs::file_size(*resolved, ec);
  if (ec) return api_error(404, request, path, "File not found", ec.message());
  if (size > kMaxDownloadBytes) {
    return api_error(413, request, path, "File too large",
                     "File is " + std::to_string(size) +
                         " bytes; maximum download is 268435456 bytes. Open the folder in "
                         "Finder / Explorer instead.");
  }
  // The whole file is held in memory for the reply, so the size limit must stand before this call.
  auto bytes = read_home_file(*resolved);
  if (!bytes) return api_error(403, request, path, "Cannot read file", bytes.error().text());
  std::string name = resolved->filename().string();
  // The name goes into a quoted header value. A name that is not UTF-8 is replaced whole, while
  // quotes, backslashes and line breaks, which could end the value or the header early, are only
  // cut out: `a"b.txt` becomes `ab.txt`.
  if (!text::is_valid_utf8(name)) name = "download";
  std::erase_if(name, [](char c) { return c == '"' || c == '\\' || c == '\r' || c == '\n'; });
  if (name.empty()) name = "download";
  // Other control characters cannot stand in a header value.
  if (std::ranges::any_of(name, [](char c) {
        // Where char is signed, bytes from 0x80 up, as in UTF-8 letters, would compare as negative
        // and pass for control characters without this cast. Tab is the one control character let
        // through.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
      })) {
    return api_error(500, request, path, "Header build failed",
                     "Invalid filename for Content-Disposition.");
  }
  Response reply{.status = 200};
  reply.headers.set("content-type", "application/octet-stream");
  reply.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  reply.body = std::move(*bytes);
  return reply;
}

namespace {

Response not_editable(const Request& request, const std::string& path) {
  return api_error(403, request, path, "Path not editable",
                   "This path is blocked from dashboard writes (secrets, config, or data "
                   "directory).");
}

Response move_blocked(const Request& request, const std::string& path) {
  return api_error(403, request, path, "Path blocked",
                   "One of the paths is blocked from dashboard moves (secrets, config, or data "
                   "directory).");
}

// The write's refusals before the disk is looked at: a missing or protected path, content over
// the size limit, and a path the allowlist does not name.
std::optional<Response> refuse_write(const types::KernelConfig& config, const Request& request,
                                     const std::string& path, const std::string& rel,
                                     std::size_t content_size) {
  if (rel.empty()) {
    return api_error(400, request, path, "Missing path",
                     "Field `path` must name a file relative to the VelmirOS home directory.",
                     "Set dashboard.home_editable_globs in config.toml to enable editing.");
  }
  // Protection comes before the allowlist, so no glob can open a protected name for writing.
  if (is_protected_home_path(rel)) return not_editable(request, path);
  const auto max = config.dashboard.home_edit_max_bytes;
  // The limit is inclusive: with a maximum of 100, a body of 100 bytes passes and one of 101 is
  // refused.
  if (content_size > max) {
    return api_error(413, request, path, "Content too large",
                     "Body is " + std::to_string(content_size) + " bytes; maximum is " +
                         std::to_string(max) + ".",
                     "Raise [dashboard] home_edit_max_bytes if you need larger files.");
  }
  const auto allowlist = compile_home_edit_allowlist(config.dashboard.home_editable_globs);
  // Must come before the present() test: present() is false for a malformed list too, and the
  // client would be told that the list is empty.
  if (allowlist.error) {
    return api_error(500, request, path, "Invalid allowlist", *allowlist.error,
                     "Fix dashboard.home_editable_globs in config.toml (glob syntax error).");
  }
  if (!allowlist.present()) {
    return api_error(403, request, path, "Editing disabled",
                     "dashboard.home_editable_globs is empty \u2014 add glob patterns in "
                     "config.toml to allow writes.",
                     "Example: home_editable_globs = [\"notes/**\"]");
  }
  if (!allowlist.matches(rel)) {
    return api_error(
        403, request, path, "Path not allowed",
        "Path `" + rel + "` does not match any entry in dashboard.home_editable_globs.");
  }
  return std::nullopt;
}

// The file to write, resolved in the home: no protected path behind a link, not a folder, and
// in a folder that exists.
std::expected<fs::path, Response> write_target(const fs::path& home, const Request& request,
                                               const std::string& path, const std::string& rel) {
  auto resolved = resolve_home_path(home, rel);
  if (!resolved) {
    return std::unexpected(api_error(400, request, path, "Invalid path", resolved.error().text()));
  }
  // refuse_write saw only the name. A link with an allowed name may still lead to a protected
  // file, which shows only after resolving.
  if (is_protected_home_path(home_relative(home, *resolved))) {
    return std::unexpected(not_editable(request, path));
  }
  std::error_code ec;
  // The target need not exist yet; is_directory is then false and only the parent folder is
  // required.
  if (fs::is_directory(*resolved, ec)) {
    return std::unexpected(api_error(400, request, path, "Not a file", rel + " is a directory."));
  }
  const fs::path parent = resolved->parent_path();
  if (parent.empty()) {
    return std::unexpected(
        api_error(400, request, path, "Invalid path", "Missing parent directory."));
  }
  if (!fs::is_directory(parent, ec)) {
    return std::unexpected(api_error(400, request, path, "Parent missing",
                                     "Parent directory does not exist: " + parent.string(),
                                     "Create the folder first, then save the file."));
  }
  return std::move(*resolved);
}

// Writes the content beside the file, then renames it over the file.
std::optional<Response> replace_file(const Request& request, const std::string& path,
                                     const fs::path& resolved, const std::string& content) {
  const std::string file_name = resolved.filename().string();
  if (!text::is_valid_utf8(file_name)) {
    return api_error(400, request, path, "Invalid filename", "Non-UTF8 file name.");
  }
  auto dir = open_folder(resolved.parent_path());
  if (!dir) return api_error(500, request, path, "Write failed", dir.error());
  OwnedFd folder{*dir};
  // For `notes.md` in process 4242 the temporary name is `.notes.md.velmiros_write.4242`. It lies
  // in the target's own folder because a rename can replace a file in one step only within one
  // file system.
  const std::string temp = "." + file_name + ".velmiros_write." + std::to_string(::getpid());
  auto created = create_in_folder(folder.fd, temp, 0666);
  if (!created) return api_error(500, request, path, "Write failed", created.error());
  // write_and_close has closed the descriptor on either outcome, so only the name is left to
  // remove.
  if (auto written = write_and_close(*created, content); !written) {
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return api_error(500, request, path, "Write failed", written.error());
  }
  // The rename replaces the old file in one step, so the target is never missing or half
  // written, and a failed rename leaves the old content in place.
  if (::renameat(folder.fd, temp.c_str(), folder.fd, file_name.c_str()) != 0) {
    // unlinkat may change errno, so the rename's error is saved before the clean-up.
    const int error = errno;
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return api_error(500, request, path, "Commit failed", errno_text(error));
  }
  return std::nullopt;
}

// The move's refusals by name: a protected path, and paths the allowlist does not name.
std::optional<Response> refuse_move(const types::KernelConfig& config, const Request& request,
                                    const std::string& path, const std::string& from,
                                    const std::string& to) {
  // Both ends count, since a move takes the source away from its place and fills the destination.
  if (is_protected_home_path(from) || is_protected_home_path(to)) {
    return move_blocked(request, path);
  }
  const auto allowlist = compile_home_edit_allowlist(config.dashboard.home_editable_globs);
  if (allowlist.error) {
    return api_error(500, request, path, "Invalid allowlist", *allowlist.error,
                     "Fix dashboard.home_editable_globs in config.toml (glob syntax error).");
  }
  if (!allowlist.present()) {
    return api_error(403, request, path, "Moving disabled",
                     "dashboard.home_editable_globs is empty \u2014 add glob patterns in "
                     "config.toml to allow moves.",
                     "Example: home_editable_globs = [\"workspaces/**\"]");
  }
  if (!allowlist.matches(from) || !allowlist.matches(to)) {
    return api_error(403, request, path, "Path not allowed",
                     "Both `from` and `to` must match an entry in dashboard.home_editable_globs.");
  }
  return std::nullopt;
}

// The move's refusals on disk: a missing source, a destination that exists or has no folder.
std::optional<Response> refuse_move_target(const Request& request, const std::string& path,
                                           const fs::path& src, const fs::path& dst,
                                           const std::string& from, const std::string& to) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present.
  if (!fs::exists(fs::symlink_status(src, ec))) {
    return api_error(404, request, path, "Source missing", "Source does not exist: " + from);
  }
  // A POSIX rename replaces an existing file without asking, so an occupied destination is refused
  // here.
  if (fs::exists(fs::symlink_status(dst, ec))) {
    return api_error(409, request, path, "Destination exists",
                     "Target already exists: " + to + ". Remove it or pick a different path.");
  }
  const fs::path parent = dst.parent_path();
  if (parent.empty()) {
    return api_error(400, request, path, "Invalid destination",
                     "Destination has no parent directory.");
  }
  if (!fs::is_directory(parent, ec)) {
    return api_error(400, request, path, "Parent missing",
                     "Parent folder for destination does not exist: " + parent.string(),
                     "Create the destination folder first, then move the item into it.");
  }
  return std::nullopt;
}

}  // namespace

Response post_api_velmiros_home_write(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<VelmirosHomeWriteBody>(request);
  if (!body) return std::move(body.error());
  const types::KernelConfig& config = *state->kernel->config;
  const std::string path(kWritePath);
  const std::string rel = trim_leading_slashes(body->path);
  // An empty optional lets the request go on; a value is the finished error reply. replace_file
  // below follows the same rule.
  if (auto refused = refuse_write(config, request, path, rel, body->content.size())) {
    return std::move(*refused);
  }
  auto resolved = write_target(config.home_dir, request, path, rel);
  if (!resolved) return std::move(resolved.error());
  std::error_code ec;
  const bool existed = fs::exists(*resolved, ec);
  // A file that is not there yet has nothing to back up. The backup must come before replace_file,
  // after which the old content is gone from this name.
  if (existed && config.dashboard.home_edit_backup) {
    backup_copy(*resolved, "velmiros-home write: backup copy failed");
  }
  if (auto failed = replace_file(request, path, *resolved, body->content)) {
    return std::move(*failed);
  }
  return json_reply(200,
                    Json{{"bytes_written", body->content.size()}, {"ok", true}, {"path", rel}});
}

Response post_api_velmiros_home_move(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<VelmirosHomeMoveBody>(request);
  if (!body) return std::move(body.error());
  const types::KernelConfig& config = *state->kernel->config;
  const fs::path& home = config.home_dir;
  const std::string path(kMovePath);
  const std::string from = trim_leading_slashes(body->from);
  const std::string to = trim_leading_slashes(body->to);
  if (from.empty() || to.empty()) {
    return api_error(400, request, path, "Missing path",
                     "Fields `from` and `to` must be non-empty paths relative to the VelmirOS "
                     "home directory.");
  }
  // Compares the trimmed text only. Two spellings of one existing file, such as `a/b` and `a//b`,
  // pass here and, if the allowlist names both, end at the check for an existing destination.
  if (from == to) return api_error(400, request, path, "Same path", "`from` and `to` must differ.");
  if (auto refused = refuse_move(config, request, path, from, to)) return std::move(*refused);
  auto src = resolve_home_path(home, from);
  if (!src) return api_error(400, request, path, "Invalid from path", src.error().text());
  auto dst = resolve_home_path(home, to);
  if (!dst) return api_error(400, request, path, "Invalid to path", dst.error().text());
  // refuse_move judged the names as asked; here the resolved targets are judged, since a link in
  // either path may lead to a protected place.
  if (is_protected_home_path(home_relative(home, *src)) ||
      is_protected_home_path(home_relative(home, *dst))) {
    return move_blocked(request, path);
  }
  if (auto refused = refuse_move_target(request, path, *src, *dst, from, to)) {
    return std::move(*refused);
  }
  std::error_code ec;
  // A folder is moved without a backup. The copy is made beside the source and stays there, so
  // after `notes/a.md` has moved away, `notes/a.md.bak` remains.
  if (config.dashboard.home_edit_backup && fs::is_regular_file(*src, ec)) {
    backup_copy(*src, "velmiros-home move: source backup copy failed");
  }
  // rename works only within one file system. There is no fallback to copying, so a move across
  // devices ends in the error below with the source still in place.
  fs::rename(*src, *dst, ec);
  if (ec) {
    return api_error(500, request, path, "Rename failed", ec.message(),
                     "If this is a cross-device move, try copying via Download then uploading "
                     "elsewhere.");
  }
  return json_reply(200, Json{{"from", from}, {"ok", true}, {"to", to}});
}

}  // namespace velmiros::api
