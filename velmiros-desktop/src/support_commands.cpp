// Bookmarks, Downloads copies, the support e-mail, allowed links, the diagnostics bundle,
// imports and the language library folder.
#include "velmiros/desktop/support_commands.hpp"

#include <fstream>
#include <sstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const base::Logger kCommandsLog("velmiros_desktop::commands");

// Invalid UTF-8 in a file name is replaced here because the result goes into JSON, and nlohmann's
// dump() throws by default on a string that is not valid UTF-8.
std::string path_text(const fs::path& path) {
  return text::to_valid_utf8(path.string());
}

// Component by component, as paths compare.
bool is_inside(const fs::path& path, const fs::path& folder) {
  // Both iterators advance together, so the folder must be a leading run of whole components:
  // /a/bc is not inside /a/b, because "bc" differs from "b". A path equal to the folder counts as
  // inside. Nothing is resolved on disk, so callers canonicalize the path first; otherwise a
  // symlink or ".." could pass the comparison.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// It follows symlinks, so a link to a regular file counts as one.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Opened in binary, so the bytes come back unchanged. For an empty file the insertion sets failbit
// on `text`, not on `in`, so the result is an empty string rather than an error;
// get_dashboard_bookmarks relies on that.
std::expected<std::string, DesktopError> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DesktopError::io(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(DesktopError::io("read failed"));
  return text.str();
}

// Shared last step of both Downloads commands. It checks neither where the source lies nor whether
// it is a plain file, so callers must settle that before calling.
std::expected<fs::path, DesktopError> copy_to_downloads(const DesktopHost& context,
                                                        const fs::path& source) {
  const std::string name = source.filename().string();
  if (!text::is_valid_utf8(name)) {
    return std::unexpected(DesktopError::invalid_input("Bad filename"));
  }
  // The callback may be unset. That case and a callback that finds no folder both end up as
  // nullopt and give the same refusal.
  auto downloads = context.downloads_dir ? context.downloads_dir() : std::nullopt;
  if (!downloads) {
    return std::unexpected(DesktopError::unavailable("Could not locate Downloads folder"));
  }
  // The free name is only looked up, not reserved. If another program creates it before the copy,
  // copy_file fails with an error and that file is left untouched.
  auto destination = unique_destination_path(*downloads, name);
  std::error_code ec;
  // Never over a file that is there: the copy fails instead of replacing it.
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec) return std::unexpected(DesktopError::io("Copy to Downloads failed: " + ec.message()));
  return destination;
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

// Errors pass through unchanged and a value becomes its JSON text. Paths placed in the value must
// already be valid UTF-8, which path_text takes care of.
CommandReply reply_of(const std::expected<json, DesktopError>& value) {
  if (!value) return std::unexpected(value.error());
  return value->dump();
}

// A manifest name that can be one folder under `agents`.
bool usable_folder_name(std::string_view name) {
  // The name is appended to `agents` with operator/, so it must stay a single component: ".."
  // would land in the home folder itself, and a name starting with a slash would replace the whole
  // path. An empty name would write the manifest straight into `agents`.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Everything that can refuse the picked file (reading, UTF-8, parsing, the name) runs before the
// disk is touched. The manifest is then written before the kernel is asked to spawn, so a kernel
// or spawn error is returned with agent.toml already in place.
CommandReply import_agent_toml(DesktopHost& context) {
  if (!context.pick_file) return std::unexpected(DesktopError::unavailable("No file selected"));
  auto picked = context.pick_file({"Import Agent Manifest", "TOML files", {"toml"}});
  if (!picked) return std::unexpected(picked.error());
  // Two layers: the outer one holds a failed dialog, the inner optional is empty when nothing was
  // chosen.
  if (!*picked) return std::unexpected(DesktopError::invalid_input("No file selected"));
  auto text = read_whole(**picked);
  if (!text) return std::unexpected(text.error().prefixed("Failed to read file: "));
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(
        DesktopError::invalid_input("Failed to read file: stream did not contain valid UTF-8"));
  }
  auto manifest = types::parse_agent_manifest_toml(*text);
  if (!manifest) {
    return std::unexpected(
        DesktopError::invalid_input("Invalid agent manifest: " + manifest.error().toml_text()));
  }
  // Copied out because the manifest is moved into spawn_agent below, while the name is still
  // needed for the log line and the reply.
  const std::string name = manifest->name;
  if (!usable_folder_name(name)) {
    return std::unexpected(DesktopError::invalid_input(
        "Invalid agent manifest: the name \"" + name + "\" cannot be used as a folder name"));
  }
  const fs::path folder = context.home / "agents" / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(DesktopError::io("Failed to create agent directory: " + ec.message()));
  }
  {
    // Writes the picked text itself, not a re-serialized manifest, so comments and layout survive.
    // An agent.toml already stored under the same name is replaced.
    std::ofstream out(folder / "agent.toml", std::ios::binary | std::ios::trunc);
    out << *text;
    // Buffered bytes may reach the disk only at close, so the stream is tested afterwards; that
    // one test covers a failed open, write or flush.
    out.close();
    if (!out) {
      return std::unexpected(
          DesktopError::io("Failed to write manifest: " + std::string(std::strerror(errno))));
    }
  }
  auto kernel = embedded_kernel(context);
  if (!kernel) return std::unexpected(kernel.error());
  auto spawned = (*kernel)->agents().spawn_agent(std::move(*manifest));
  if (!spawned) {
    return std::unexpected(
        DesktopError::unavailable("Failed to spawn agent: " + spawned.error().text()));
  }
  kCommandsLog.info("Imported and spawned agent \"" + name + "\"");
  // The reply is JSON text, so the name goes out quoted and escaped: helper becomes "helper" with
  // its quotes. The UTF-8 check on the file text above keeps dump() from throwing here.
  return json(name).dump();
}

// Copies first and reloads second, since the reload has to find the new file in the skills folder.
// If there is no embedded kernel the command reports an error although the copy has been made.
CommandReply import_skill_file(DesktopHost& context) {
  if (!context.pick_file) return std::unexpected(DesktopError::unavailable("No file selected"));
  auto picked =
      context.pick_file({"Import Skill File", "Skill files", {"md", "toml", "py", "js", "wasm"}});
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::unexpected(DesktopError::invalid_input("No file selected"));
  const fs::path source = **picked;
  if (source.filename().empty()) return std::unexpected(DesktopError::invalid_input("No filename"));
  // The cleaned name serves as the destination file name, in the log and in the JSON reply, so all
  // three agree even when the source name held invalid bytes.
  const std::string name = text::to_valid_utf8(source.filename().string());
  const fs::path folder = context.home / "skills";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(DesktopError::io("Failed to create skills directory: " + ec.message()));
  }
  // Unlike the Downloads copies, importing a file whose name is already there replaces it, so a
  // skill can be updated by importing it again.
  fs::copy_file(source, folder / name, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(DesktopError::io("Failed to copy skill file: " + ec.message()));
  auto kernel = embedded_kernel(context);
  if (!kernel) return std::unexpected(kernel.error());
  // The reload logs what failed; the import itself is done.
  (void)(*kernel)->skills().reload();
  kCommandsLog.info("Imported skill file \"" + name + "\" and reloaded registry");
  return json(name).dump();
}

}  // namespace

// An empty result means accepted; a string is the reason for refusal. Just the outer shape is
// checked: {"categories":[],"items":[]} passes, [] is refused as not an object, and the elements
// inside the two arrays are not looked at.
std::optional<std::string> validate_bookmarks_json(std::string_view text) {
  json doc;
  try {
    doc = base::parse_json_or_throw(text);
  } catch (const json::parse_error& error) {
    return std::string(error.what());
  }
  if (!doc.is_object()) return std::string("Bookmarks must be a JSON object");
  auto categories = doc.find("categories");
  if (categories == doc.end() || !categories->is_array()) {
    return std::string("Bookmarks missing categories array");
  }
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return std::string("Bookmarks missing items array");
  return std::nullopt;
}

fs::path dashboard_bookmarks_path(const DesktopHost& context) {
  return context.app_data_dir / "dashboard_bookmarks.json";
}

// A missing file, one whose status cannot be read and an empty one all count as "no bookmarks" and
// give an empty optional, which the dispatcher answers with null. A file that has content must be
// valid UTF-8 and pass validate_bookmarks_json, or the call is an error.
std::expected<std::optional<std::string>, DesktopError> get_dashboard_bookmarks(
    const DesktopHost& context) {
  const fs::path path = dashboard_bookmarks_path(context);
  std::error_code ec;
  // Only fills ec, which is read below.
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::optional<std::string>();
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::optional<std::string>();
  if (!text::is_valid_utf8(*text)) {
    // Steps over whole sequences until one has length 0, so the message names the first bad byte.
    // For "a", a two-byte character and then a stray byte, `at` goes 0, 1, 3 and the message says
    // index 3.
    std::size_t at = 0;
    while (at < text->size() && text::utf8_sequence_length(*text, at) > 0) {
      at += text::utf8_sequence_length(*text, at);
    }
    return std::unexpected(
        DesktopError::invalid_input("invalid utf-8 sequence from index " + std::to_string(at)));
  }
  if (auto refused = validate_bookmarks_json(*text)) {
    return std::unexpected(DesktopError::invalid_input(*refused));
  }
  return std::optional<std::string>(std::move(*text));
}

// The size is checked before parsing, so an oversized text is never parsed. The validator is the
// one the reader uses, which keeps a shape the reader would refuse from being stored.
std::expected<void, DesktopError> write_dashboard_bookmarks(const DesktopHost& context,
                                                            std::string_view text) {
  if (text.size() > kMaxBookmarksBytes) {
    return std::unexpected(DesktopError::invalid_input("Bookmarks exceed max size (12 MiB)"));
  }
  if (auto refused = validate_bookmarks_json(text)) {
    return std::unexpected(DesktopError::invalid_input(*refused));
  }
  const fs::path path = dashboard_bookmarks_path(context);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec.message()));
  // Opening with trunc empties the old bookmarks at once, which is why every check on the new text
  // has to come before this line.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(DesktopError::io(std::strerror(errno)));
  return {};
}

// Accepts names such as velmiros-diagnostics-12345678-123456.zip: the middle part splits at its
// one hyphen into 8 and 6 digits. The digits are not checked as a real date or time, so
// 99999999-999999 passes too.
bool is_diagnostics_bundle_name(std::string_view name) {
  constexpr std::string_view prefix = "velmiros-diagnostics-";
  constexpr std::string_view suffix = ".zip";
  if (name.size() <= 20 || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  // The prefix has 21 characters and the suffix 4, so anything under 25 has no middle part. This
  // keeps the unsigned subtraction below from wrapping round to a huge length.
  if (name.size() < prefix.size() + suffix.size()) return false;
  const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto hyphen = middle.find('-');
  // A second hyphen is refused, so `time` below cannot contain one.
  if (hyphen == std::string_view::npos || middle.find('-', hyphen + 1) != std::string_view::npos) {
    return false;
  }
  const auto date = middle.substr(0, hyphen);
  const auto time = middle.substr(hyphen + 1);
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // all_of is true for an empty range, so it is the length checks that rule out empty parts.
  return date.size() == 8 && time.size() == 6 && digits(date) && digits(time);
}

// Canonicalizing comes first: it requires the file to exist and resolves symlinks and "..", so the
// folder test sees the real location. For example, support/../other.zip becomes other.zip in the
// home folder and is refused.
std::expected<fs::path, DesktopError> resolve_support_bundle_path(const fs::path& home,
                                                                  std::string_view path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) {
    return std::unexpected(DesktopError::invalid_input("Invalid bundle path: " + ec.message()));
  }
  const fs::path support = home / "support";
  fs::create_directories(support, ec);
  if (ec) return std::unexpected(DesktopError::io("support dir: " + ec.message()));
  // The folder must be canonical like the path it is compared with. If the home folder is reached
  // through a symlink, the unresolved spelling would differ from the resolved path and every
  // bundle would be refused.
  fs::path folder = fs::canonical(support, ec);
  if (ec) folder = support;
  if (!is_inside(canonical, folder)) {
    return std::unexpected(
        DesktopError::invalid_input("Path must be under the VelmirOS support directory"));
  }
  if (!is_plain_file(canonical)) return std::unexpected(DesktopError::invalid_input("Not a file"));
  // The comparison is case-sensitive, so a name ending in .ZIP is refused.
  if (!canonical.string().ends_with(".zip")) {
    return std::unexpected(DesktopError::invalid_input("Expected a .zip diagnostics bundle"));
  }
  return canonical;
}

fs::path unique_destination_path(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / std::string(name);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as taken. A status that
  // cannot be read counts as free, which lets the later copy report the real error.
  if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  // Split at the last dot, a leading one included: ".env" has no stem and the extension ".env".
  const auto dot = name.rfind('.');
  const std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  const std::string extension(dot == std::string_view::npos ? std::string_view{}
                                                            : name.substr(dot));
  for (std::uint64_t n = 2;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

std::expected<json, DesktopError> copy_home_file_to_downloads(const DesktopHost& context,
                                                              std::string_view relative_path) {
  // Leading separators are stripped because operator/ drops its left side when the right side is
  // absolute. With them gone, /logs/a.txt means logs/a.txt under the home folder.
  std::string_view rest = text::trim_white_space(relative_path);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // Refuses two dots anywhere, so a harmless-looking name such as a..b.txt is turned down as well.
  if (rest.empty() || rest.find("..") != std::string_view::npos) {
    return std::unexpected(DesktopError::invalid_input("Invalid path"));
  }
  std::error_code ec;
  // The text check above cannot see symlinks. Resolving the path and comparing it with the
  // resolved home folder catches a link inside home that leads out of it.
  const fs::path source = fs::canonical(context.home / std::string(rest), ec);
  if (ec) return std::unexpected(DesktopError::invalid_input("Invalid path: " + ec.message()));
  fs::path home = fs::canonical(context.home, ec);
  if (ec) home = context.home;
  if (!is_inside(source, home)) {
    return std::unexpected(
        DesktopError::invalid_input("Path must be under the VelmirOS home directory"));
  }
  if (!is_plain_file(source)) return std::unexpected(DesktopError::invalid_input("Not a file"));
  auto destination = copy_to_downloads(context, source);
  if (!destination) return std::unexpected(destination.error());
  return json{{"downloads_path", path_text(*destination)}, {"source_path", path_text(source)}};
}

std::expected<json, DesktopError> copy_diagnostics_to_downloads(const DesktopHost& context,
                                                                std::string_view bundle_path) {
  const std::string given = trimmed(bundle_path);
  if (given.empty()) return std::unexpected(DesktopError::invalid_input("bundlePath is required"));
  fs::path source;
  // Only the file name of the given path matters on this branch: if it has the bundle form and
  // exists in the support folder, that copy is used, whatever folder was given. So a bare name
  // works without depending on the working directory, against which canonical() would resolve it
  // in the other branch.
  const std::string name = fs::path(given).filename().string();
  if (text::is_valid_utf8(name) && is_diagnostics_bundle_name(name) &&
      is_plain_file(context.home / "support" / name)) {
    source = context.home / "support" / name;
  } else {
    auto resolved = resolve_support_bundle_path(context.home, given);
    if (!resolved) return std::unexpected(resolved.error());
    source = std::move(*resolved);
  }
  auto destination = copy_to_downloads(context, source);
  if (!destination) return std::unexpected(destination.error());
  return json{{"bundle_path", path_text(source)}, {"downloads_path", path_text(*destination)}};
}

// Letters, digits and - . _ ~ stay as they are; every other byte becomes a %XX group. A space
// gives %20, not +, and a multi-byte character such as the arrow in the mail body gives one group
// for each of its bytes.
std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string support_email_url(const DesktopLinks& links) {
  constexpr std::string_view subject = "VelmirOS Support — Bug Report";
  constexpr std::string_view body =
      "Describe the bug here:\n\nIf no file is attached, please attach the "
      "velmiros-diagnostics-*.zip from your Downloads folder or from Home folder → support.\n\n"
      "Thanks!";
  // The subject and body are encoded separately, so the literal ? and & here remain the separators
  // between the fields. The mailbox is inserted as it stands.
  return "mailto:" + links.support_mailbox + "?subject=" + percent_encode(subject) +
         "&body=" + percent_encode(body);
}

bool external_url_allowed(const DesktopLinks& links, std::string_view url) {
  // Lengths are in bytes, and the lower bound of 7 is the length of "mailto:".
  if (url.size() < 7 || url.size() > 2048) return false;
  auto without_slash = [](std::string_view value) {
    while (value.ends_with('/')) value.remove_suffix(1);
    return std::string(value);
  };
  const std::string website = without_slash(links.website);
  const std::string releases = without_slash(links.releases_page);
  if (url.starts_with("mailto:") && url.find('@') != std::string_view::npos) return true;
  // Matches the site itself or something below it. The added slash keeps a longer host name that
  // merely begins like the website's from matching.
  if (url == website || url.starts_with(website + "/")) return true;
  if (url == releases || url.starts_with(releases + "/")) return true;
  if (url.starts_with(without_slash(links.vesk_repository))) return true;
  if (url.starts_with(without_slash(links.x_account))) return true;
  for (std::string_view root :
       {"https://t.me/", "https://pypi.org/", "https://www.python.org/", "https://python.org/"}) {
    if (url.starts_with(root)) return true;
  }
  return false;
}

// Without a readable token the request still goes out, just with no Authorization header, and the
// daemon's status decides. A failed exchange is a network error; a status outside 200 to 299, or a
// body that is not JSON, is a peer error.
std::expected<json, DesktopError> request_support_bundle(std::uint16_t port, const fs::path& home) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/support/diagnostics";
  request.headers = {{"Content-Type", "application/json"}};
  // The daemon answers the machine's programs only with its token; the desktop is the operator.
  if (auto token = api::read_operator_token(home)) {
    request.headers.push_back({"Authorization", "Bearer " + *token});
  }
  request.body = "{}";
  request.timeout = std::chrono::seconds(120);
  request.connect_timeout = std::chrono::seconds(120);
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(DesktopError::network(response.error().message));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(DesktopError::peer(
        "Diagnostics failed (" + std::to_string(response->status) + " " +
        std::string(runtime::http_reason_phrase(response->status)) + "): " + response->body));
  }
  try {
    return base::parse_json_or_throw(response->body);
  } catch (const json::parse_error& error) {
    return std::unexpected(DesktopError::peer(error.what()));
  }
}

std::pair<std::string, std::string> diagnostics_bundle_notice(
    const std::expected<json, DesktopError>& outcome) {
  if (!outcome) return {"Diagnostics bundle failed", outcome.error().text()};
  // This hint stays as the text when the reply is not an object or has no string under
  // "bundle_path".
  std::string body = "(see ~/.velmiros/support/)";
  if (outcome->is_object()) {
    auto path = outcome->find("bundle_path");
    if (path != outcome->end() && path->is_string()) body = path->get<std::string>();
  }
  return {"Diagnostics bundle ready", body};
}

// Picks the plural by count: 1 gives "1 agent is", while 0 and 3 give "0 agents are" and "3 agents
// are".
std::string quit_question(std::uint64_t agents) {
  return std::to_string(agents) + " agent" + (agents == 1 ? " is" : "s are") +
         " currently running.\n\nQuit anyway?";
}

// Each step that fails (no live record, no port in it, no good answer) gives nullopt, so a
// returned address has just answered its health request with a 2xx status.
std::optional<std::string> running_daemon_address(const fs::path& home) {
  auto info = kernel::read_live_daemon_info(home);
  if (!info) return std::nullopt;
  // Only the port is taken from the recorded address; the probe and the result both use loopback.
  // A daemon that listens on a wildcard address is therefore still returned as one that can be
  // connected to.
  auto port = kernel::socket_address_port(info->listen_addr);
  if (!port) return std::nullopt;
  // A live process id alone may be a reused one: the daemon must answer on its address.
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/health";
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = std::chrono::seconds(2);
  request.max_body_bytes = 1 << 20;
  auto response = base::http_request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return "127.0.0.1:" + std::to_string(*port);
}

namespace {

// A required text argument, or the dispatcher's refusal.
std::expected<std::string, DesktopError> required_text_arg(const json& args, std::string_view name,
                                                           std::string_view key) {
  // A missing key and an explicit null get the same refusal, while a value of another type gets
  // its own message. `args` must be a JSON object, which dispatch_support_command ensures before
  // calling.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::unexpected(DesktopError::invalid_input(
        "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
        "`: command " + std::string(name) + " missing required key " + std::string(key)));
  }
  if (!it->is_string()) {
    return std::unexpected(DesktopError::invalid_input("invalid args `" + std::string(key) +
                                                       "` for command `" + std::string(name) +
                                                       "`: invalid type: expected a string"));
  }
  return it->get<std::string>();
}

CommandReply compose_support_email(DesktopHost& context) {
  if (!context.open_url) {
    return std::unexpected(DesktopError::unavailable("No handler for mailto: links"));
  }
  if (auto opened = context.open_url(support_email_url(context.links)); !opened) {
    return std::unexpected(opened.error());
  }
  return json{{"mode", "mailto"}}.dump();
}

// Only the links the desktop knows are opened outside it.
CommandReply open_external_url(DesktopHost& context, const std::string& url) {
  // Checked before the handler, so a URL that is not allowed is reported as invalid even where no
  // handler is set.
  if (!external_url_allowed(context.links, url)) {
    return std::unexpected(DesktopError::invalid_input("Invalid URL"));
  }
  if (!context.open_url) return std::unexpected(DesktopError::unavailable("No handler for links"));
  if (auto opened = context.open_url(url); !opened) return std::unexpected(opened.error());
  // Replies are JSON text, so a command with nothing to return answers with the literal null, not
  // with an empty string.
  return std::string("null");
}

CommandReply open_vesk_library_dir(DesktopHost& context) {
  const fs::path folder = context.home / "vesk-library";
  std::error_code ec;
  // A missing folder and one that cannot be examined both give not_found. The folder is not
  // created here, unlike the agents and skills folders during an import.
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(DesktopError::not_found(
        std::string("VESK library folder not found yet. Run VESK bootstrap with network "
                    "access once.")));
  }
  if (!context.open_path) {
    return std::unexpected(DesktopError::unavailable("Failed to open directory: no file manager"));
  }
  if (auto opened = context.open_path(folder); !opened) {
    return std::unexpected(opened.error().prefixed("Failed to open directory: "));
  }
  return std::string("null");
}

}  // namespace

// An empty optional means the name is not one of these commands, which the caller can tell apart
// from a command that ran and failed, since that comes back as an error inside the optional.
std::optional<CommandReply> dispatch_support_command(DesktopHost& context, std::string_view name,
                                                     std::string_view args_json) {
  // Empty, malformed or non-object arguments all end up as {}. Commands without arguments still
  // run, and the others fail in text_arg with a missing-key message instead of a parse error.
  auto args = base::parse_json_or_discarded(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args.is_object()) args = json::object();
  auto text_arg = [&](std::string_view key) { return required_text_arg(args, name, key); };

  if (name == "get_dashboard_bookmarks") {
    auto stored = get_dashboard_bookmarks(context);
    if (!stored) return std::unexpected(stored.error());
    // The stored document is returned as a JSON string holding the file's text, not as a nested
    // object. set_dashboard_bookmarks takes its "json" argument in the same form, so a value that
    // was read can be sent straight back.
    return *stored ? json(**stored).dump() : std::string("null");
  }
  if (name == "set_dashboard_bookmarks") {
    auto text = text_arg("json");
    if (!text) return std::unexpected(text.error());
    auto written = write_dashboard_bookmarks(context, *text);
    if (!written) return std::unexpected(written.error());
    return std::string("null");
  }
  if (name == "copy_home_file_to_downloads") {
    auto path = text_arg("relativePath");
    if (!path) return std::unexpected(path.error());
    return reply_of(copy_home_file_to_downloads(context, *path));
  }
  if (name == "copy_diagnostics_to_downloads") {
    auto path = text_arg("bundlePath");
    if (!path) return std::unexpected(path.error());
    return reply_of(copy_diagnostics_to_downloads(context, *path));
  }
  if (name == "compose_support_email") {
    // The bundle's path changes nothing in the mail, but it is read as the optional text it is.
    if (auto path = args.find("bundlePath"); path != args.end() && !path->is_null()) {
      if (auto text = text_arg("bundlePath"); !text) return std::unexpected(text.error());
    }
    return compose_support_email(context);
  }
  if (name == "open_external_url") {
    auto url = text_arg("url");
    if (!url) return std::unexpected(url.error());
    return open_external_url(context, *url);
  }
  if (name == "generate_support_bundle") {
    return reply_of(request_support_bundle(context.port, context.home));
  }
  if (name == "open_vesk_library_dir") return open_vesk_library_dir(context);
  if (name == "import_agent_toml") return import_agent_toml(context);
  if (name == "import_skill_file") return import_skill_file(context);
  return std::nullopt;
}

}  // namespace velmiros::desktop
