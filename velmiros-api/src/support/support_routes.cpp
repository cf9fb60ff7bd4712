// Support bundles: one zip archive in the home's `support` folder with a snapshot of the daemon,
// config.toml and secrets.env with every credential redacted, the recent audit trail, a
// consistent copy of the main database and the newest log files; and its download by name.
#include <ctime>
#include <fstream>
#include <sstream>

#include "routes/daemon_route_helpers.hpp"
#include "support/zip_writer.hpp"
#include "velmiros/api/agent_routes.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/daemon_routes.hpp"
#include "velmiros/api/system_routes.hpp"
#include "velmiros/base/env_map.hpp"
#include "velmiros/base/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/migration.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using document::Value;

constexpr std::string_view kBundlePath = "/api/support/diagnostics";
constexpr std::string_view kDownloadPath = "/api/support/diagnostics/download";
// It replaces the whole value whatever its length, so the output shows that a credential was set
// but not how long it was.
constexpr std::string_view kRedacted = "***REDACTED***";
// It is only reported beside the version found; a mismatch does not stop the bundle.
constexpr std::int64_t kExpectedSchema = 23;
// The count grows only when a log file is added, so folders and links met on the way use up none
// of it.
constexpr std::size_t kMaxLogFiles = 25;
constexpr std::size_t kMaxAuditEntries = 500;

// A Linux path is plain bytes and need not be UTF-8, while a JSON string must be, so paths go
// through here before they enter a reply or the snapshot.
std::string display(const fs::path& path) {
  return text::to_valid_utf8(path.string());
}

// With the `replace` handler an invalid byte in a string becomes U+FFFD; the default handler would
// throw out of the request.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Nothing is returned only when the file cannot be opened. An empty file gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The comparison ignores ASCII case: `API_KEY` matches the exact list and `bot_token` an ending.
// `max_tokens` matches neither and keeps its value, as does `api_key_env`, which the `_env` test
// lets through first.
bool names_a_secret(std::string_view key) {
  const std::string k = text::to_ascii_lower(key);
  if (k.ends_with("_env")) return false;
  for (std::string_view exact : {"api_key", "password", "secret", "shared_secret", "token"}) {
    if (k == exact) return true;
  }
  for (std::string_view end : {"_secret", "_token", "_password", "_key", "_hash"}) {
    if (k.ends_with(end)) return true;
  }
  return false;
}

// Every value of an `env` or `headers` table or array; an array element "NAME=value" keeps its
// name.
void redact_all(Value& value) {
  // A scalar passed in is left as it is, so `redact_config` replaces a scalar `env` or `headers`
  // itself and calls this only for tables and arrays.
  if (value.is_table()) {
    for (auto& [key, member] : value.as_table()) {
      (void)key;
      // Nested containers are walked instead of replaced, so their keys stay readable. Other
      // values become the marker string, numbers and booleans included.
      if (member.is_table() || member.is_array()) {
        redact_all(member);
      } else {
        member = Value(std::string(kRedacted));
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) {
      if (element.is_string()) {
        const std::string& text = element.as_string();
        auto eq = text.find('=');
        // The split is at the first equals sign: "TOKEN=a=b" becomes "TOKEN=***REDACTED***", and
        // text without one is replaced whole. The new string is complete before the assignment,
        // which matters because `text` refers into the element being overwritten.
        element = Value(eq == std::string::npos ? std::string(kRedacted)
                                                : text.substr(0, eq + 1) + std::string(kRedacted));
      } else if (element.is_table() || element.is_array()) {
        redact_all(element);
      } else {
        element = Value(std::string(kRedacted));
      }
    }
  }
}

// Walks the tree in place and chooses by key. `env` and `headers` come first because everything
// beneath them is replaced whatever its key; elsewhere only keys accepted by `names_a_secret` lose
// their value.
void redact_config(Value& value) {
  if (value.is_table()) {
    for (auto& [key, member] : value.as_table()) {
      if (key == "env" || key == "headers") {
        if (member.is_table() || member.is_array()) {
          redact_all(member);
        } else {
          member = Value(std::string(kRedacted));
        }
      } else if (names_a_secret(key) && !member.is_table()) {
        member = Value(std::string(kRedacted));
      } else {
        redact_config(member);
      }
    }
  } else if (value.is_array()) {
    // Array elements have no key of their own, so plain strings here stay, while tables inside an
    // array of tables are checked key by key.
    for (auto& element : value.as_array()) redact_config(element);
  }
}

// "%Y%m%d-%H%M%S" in UTC.
std::string bundle_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // `gmtime_r` fills a local struct, whereas `gmtime` shares one static buffer between threads.
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &utc);
  return out;
}

}  // namespace

// Works line by line: " API_KEY = abc" becomes "API_KEY=***REDACTED***", while blank lines,
// comments and lines without an equals sign are copied. CRLF endings become LF, and the last line
// gains a newline if it had none.
std::string redact_secrets_env(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = text::trim_white_space(line);
    // Only the first equals sign separates name from value, so a value that contains more of them
    // is still replaced completely.
    auto eq = t.find('=');
    if (t.empty() || t.starts_with('#') || eq == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(text::trim_white_space(t.substr(0, eq))).append("=").append(kRedacted);
    }
    out += '\n';
    // Without this break the last line would loop forever: `npos + 1` wraps to 0, and
    // `remove_prefix(0)` would leave the text unchanged.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The text is parsed, redacted as a tree and written out anew. If either parsing or writing fails
// the result is empty, and the caller must then leave the file out instead of falling back to the
// raw text.
std::optional<std::string> redact_config_toml(std::string_view text) {
  auto tree = document::parse_toml(text);
  if (!tree) return std::nullopt;
  redact_config(*tree);
  auto written = document::write_toml_text(*tree);
  if (!written) return std::nullopt;
  return *written;
}

// The length is 21 for the prefix, 15 for the stamp and 4 for ".zip", 40 in all. It must agree
// with the name built in `post_api_support_diagnostics`, or finished bundles could not be
// downloaded.
bool is_valid_bundle_name(std::string_view name) {
  constexpr std::string_view kPrefix = "velmiros-diagnostics-";
  if (name.size() != 40 || !name.starts_with(kPrefix) || !name.ends_with(".zip")) return false;
  std::string_view stamp = name.substr(kPrefix.size(), 15);
  // Only the shape is checked, eight digits, a dash and six digits, not whether the date exists.
  // No slash or dot can pass here, so an accepted name stays a single path component.
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8) {
      if (stamp[i] != '-') return false;
    } else if (stamp[i] < '0' || stamp[i] > '9') {
      return false;
    }
  }
  return true;
}

// Collects everything in memory first, then creates the archive, adds the required parts, then the
// optional database copy and logs, and finishes it. The checks before `ZipWriter::create` can
// therefore return without leaving a partial archive behind.
Response post_api_support_diagnostics(const std::shared_ptr<AppState>& state, Request& request) {
  // The locked pointer is held to the end of the function because `config` and the audit log are
  // read through it.
  auto core = state->kernel->core.lock();
  if (!core) {
    return api_error(500, request, std::string(kBundlePath), "Diagnostics bundle failed",
                     "Shutdown in progress");
  }
  const types::KernelConfig& config = core->config();
  const fs::path home = config.home_dir;
  const fs::path support = home / "support";
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(support, ec);
  if (ec) {
    return api_error(500, request, std::string(kBundlePath), "Failed to create support directory",
                     ec.message(), "Check permissions on the VelmirOS home directory.");
  }
  // One stamp serves both the bundle and the temporary database copy, so their names belong
  // together.
  const std::string ts = bundle_stamp(std::chrono::system_clock::now());
  const std::string bundle_name = "velmiros-diagnostics-" + ts + ".zip";
  const fs::path bundle = support / bundle_name;

  std::optional<std::string> secrets;
  // A missing secrets.env just means no such entry. One that exists but cannot be read as UTF-8
  // ends the request, unlike config.toml below.
  if (fs::exists(home / "secrets.env", ec)) {
    auto text = read_whole(home / "secrets.env");
    if (!text || !text::is_valid_utf8(*text)) {
      return api_error(500, request, std::string(kBundlePath), "Failed to read secrets.env",
                       "secrets.env cannot be read as UTF-8 text",
                       "Check file permissions on secrets.env.");
    }
    secrets = redact_secrets_env(*text);
  }
  std::optional<std::string> config_copy;
  // A config.toml that is missing, not UTF-8 or not valid TOML leaves `config_copy` empty, and the
  // bundle is made without it.
  if (auto text = read_whole(home / "config.toml"); text && text::is_valid_utf8(*text)) {
    config_copy = redact_config_toml(*text);
  }

  const fs::path logs = home / "logs";
  const fs::path db_path = config.memory.sqlite_path.value_or(config.data_dir / "marlquin.db");
  const auto user_version = memory::read_sqlite_user_version(db_path);
  // This is a second reading of the clock, so it can be slightly later than the stamp in the file
  // name.
  const std::string generated_at =
      base::format_rfc3339(std::chrono::system_clock::now(), base::SecondsFraction::millis);
  const std::uint64_t agent_count = core->agents().registry().list().size();
  const std::uint64_t uptime = uptime_seconds(*state);
  // An unreadable version is reported as null, which keeps it distinct from a real version 0; the
  // match flag in the snapshot is then null too, not false.
  const Json version = user_version ? Json(*user_version) : Json(nullptr);
  Json snapshot = {
      {"daemon",
       {{"agent_count", agent_count},
        {"config_schema_version_binary", 1},
        {"config_schema_version_effective", config.config_schema_version},
        {"package_version", std::string(kApiVersion)},
        {"uptime_seconds", uptime}}},
      {"env",
       {{"MARLQUIN_HOME_set", base::process_env().get("MARLQUIN_HOME").has_value()},
        {"VELMIROS_HOME_set", base::process_env().get("VELMIROS_HOME").has_value()}}},
      {"generated_at", generated_at},
      {"memory_sqlite",
       {{"expected_schema_version", kExpectedSchema},
        {"user_version", version},
        {"user_version_matches_expected",
         user_version ? Json(*user_version == kExpectedSchema) : Json(nullptr)}}},
      {"paths",
       {{"config_path", display(home / "config.toml")},
        {"data_dir", display(config.data_dir)},
        {"db_path", display(db_path)},
        {"home_dir", display(home)},
        {"logs_dir", display(logs)}}},
      {"platform", {{"arch", "x86_64"}, {"os", "linux"}}},
      {"runtime",
       {{"api_listen", config.api_listen},
        {"default_model", config.default_model.model},
        {"default_provider", config.default_model.provider},
        {"log_level", config.log_level},
        {"network_enabled", config.network_enabled}}},
  };
  // A flat object that reuses the values gathered for the snapshot, so the two files cannot
  // disagree on the agent count, uptime or time.
  Json meta = {{"agent_count", agent_count},
               {"api_listen", config.api_listen},
               {"app", "VelmirOS"},
               {"arch", "x86_64"},
               {"config_schema_version", config.config_schema_version},
               {"config_schema_version_binary", 1},
               {"data_dir", display(config.data_dir)},
               {"db_path", display(db_path)},
               {"default_model", config.default_model.model},
               {"default_provider", config.default_model.provider},
               {"home_dir", display(home)},
               {"log_level", config.log_level},
               {"logs_dir", display(logs)},
               {"memory_sqlite_user_version", version},
               {"memory_substrate_schema_expected", kExpectedSchema},
               {"network_enabled", config.network_enabled},
               {"platform", "linux"},
               {"timestamp", generated_at},
               {"uptime_seconds", uptime},
               {"version", std::string(kApiVersion)}};
  Json entries = Json::array();
  const auto& audit = *core->audit_log();
  for (const auto& entry : audit.recent(kMaxAuditEntries)) {
    // The entry's JSON is written to text and parsed again to obtain this file's `Json` type;
    // appending the text itself would give a quoted string instead of an object.
    entries.push_back(Json::parse(memory::audit_entry_json(entry).dump()));
  }
  // `exported` counts the entries in this file, at most 500, while `total` is the size the log
  // reports for itself.
  Json audit_export = {{"entries", entries},
                       {"exported", entries.size()},
                       {"tip_hash", audit.tip_hash()},
                       {"total", audit.size()}};
  const std::string readme =
      "VelmirOS diagnostics bundle\n"
      "---------------------------\n"
      "Generated (UTC): " +
      generated_at +
      "\n"
      "\n"
      "Start with diagnostics_snapshot.json for a structured overview (config schema, paths, "
      "runtime, memory DB version).\n"
      "\n"
      "Files:\n"
      "- diagnostics_snapshot.json \u2014 Full support snapshot (recommended first read)\n"
      "- meta.json \u2014 Compact metadata (legacy fields; overlap with snapshot)\n"
      "- README.txt \u2014 This file\n"
      "- config.toml \u2014 On-disk configuration with credential values redacted\n"
      "- secrets.env \u2014 Redacted (values replaced; keys preserved)\n"
      "- audit.json \u2014 Recent audit trail export\n"
      "- data/marlquin.db \u2014 SQLite memory substrate (a consistent backup copy)\n"
      "- home/logs/... \u2014 Recent log files from the home folder\n";

  auto zip = ZipWriter::create(bundle);
  if (!zip) {
    return api_error(500, request, std::string(kBundlePath), "Failed to create archive",
                     zip.error(), "Check disk space and permissions.");
  }
  // From here on the archive exists on disk, so an error return has to delete it first; otherwise
  // a truncated file with a valid bundle name could be downloaded.
  auto fail = [&](const std::string& detail, std::optional<std::string> hint) {
    fs::remove(bundle, ec);
    return api_error(500, request, std::string(kBundlePath), "Diagnostics bundle failed", detail,
                     std::move(hint));
  };
  // Empty `bytes` means the part is left out, which differs from an empty string, stored as an
  // empty entry.
  struct Part {
    std::string name;
    std::optional<std::string> bytes;
    std::optional<std::string> hint;
  };
  // The order here is the order of the entries in the archive and in the reply's `contents`.
  const std::vector<Part> parts = {
      {"README.txt", readme, "Could not add README.txt to the archive."},
      {"diagnostics_snapshot.json", pretty(snapshot),
       "Could not add diagnostics_snapshot.json to the archive."},
      {"config.toml", config_copy, "Could not add config.toml to the archive."},
      {"secrets.env", secrets, "Could not add redacted secrets to the archive."},
      {"meta.json", pretty(meta), std::nullopt},
      {"audit.json", pretty(audit_export), std::nullopt},
  };
  for (const auto& part : parts) {
    if (!part.bytes) continue;
    // These parts are required: one failure abandons the bundle, whereas errors from the database
    // copy and the logs are tolerated.
    if (auto added = zip->add_bytes(*part.bytes, part.name); !added) {
      return fail(added.error(), part.hint);
    }
  }
  // The database is copied with SQLite's backup, so the copy is consistent although the daemon
  // keeps writing; its write-ahead log is folded into the copy.
  // The archive reads its sources when it is finished: the copy stays until then.
  const fs::path db_copy = support / ("database-" + ts + ".db");
  // The destructor deletes the copy on each way out, including a failed `finish`, and ignores a
  // copy that was never made.
  struct RemoveCopy {
    fs::path path;
    ~RemoveCopy() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_copy{db_copy};
  if (fs::exists(db_path, ec) && base::backup_database(db_path, db_copy)) {
    // The bundle is still useful without the database copy.
    (void)zip->add_file(db_copy, "data/marlquin.db");
  }

  std::size_t added_logs = 0;
  if (fs::is_directory(logs, ec)) {
    fs::recursive_directory_iterator walk(logs, fs::directory_options::skip_permission_denied, ec);
    // An error while walking ends the loop but not the request; log files already added stay in
    // the bundle.
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
      if (added_logs >= kMaxLogFiles) break;
      // Entries directly in `logs` have depth 0. logs/a/x.log is reached, but a folder at depth 1
      // is not entered, so logs/a/b/x.log is not. This has to come before the `continue` below, or
      // such folders would be descended into.
      if (walk.depth() >= 1) walk.disable_recursion_pending();
      std::error_code own;
      // `symlink_status` does not follow links, so a link inside `logs` is skipped and its target
      // stays out of the bundle.
      if (!fs::is_regular_file(walk->symlink_status(own)) || own) continue;
      std::string name = "home";
      // The name is joined with forward slashes, as zip requires: logs/a/x.log under the home
      // folder becomes home/logs/a/x.log.
      for (const auto& part : walk->path().lexically_relative(home)) name += "/" + part.string();
      if (zip->add_file(walk->path(), name)) ++added_logs;
    }
  }
  if (auto finished = zip->finish(); !finished) {
    fs::remove(bundle, ec);
    return api_error(500, request, std::string(kBundlePath), "Failed to finalize archive",
                     finished.error());
  }
  // `contents` comes from the writer's own list, so a caller can see which optional parts were
  // left out.
  return json_reply(200, Json{{"status", "ok"},
                              {"bundle_path", display(bundle)},
                              {"bundle_filename", bundle_name},
                              {"relative_path", "support/" + bundle_name},
                              {"contents", zip->names()}});
}

// The name is validated before it is joined to a path. Only a regular file in `support` is served;
// a missing one or a folder gives 404.
Response get_api_support_diagnostics_download(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  const std::string name(text::trim_white_space(query_param(request, "name").value_or("")));
  if (name.empty()) {
    return api_error(400, request, std::string(kDownloadPath), "Missing name",
                     "Query parameter `name` is required.");
  }
  if (!is_valid_bundle_name(name)) {
    return api_error(400, request, std::string(kDownloadPath), "Invalid bundle name",
                     "Name must look like velmiros-diagnostics-YYYYMMDD-HHMMSS.zip.");
  }
  const fs::path path = state->kernel->config->home_dir / "support" / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return api_error(404, request, std::string(kDownloadPath), "Bundle not found",
                     "No support bundle named " + name + ".");
  }
  // The whole archive is held in memory for the reply.
  auto bytes = read_whole(path);
  if (!bytes) {
    return api_error(500, request, std::string(kDownloadPath), "Read failed",
                     "The bundle could not be read.");
  }
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "application/zip");
  // The validated name holds no quote or control character, so it needs no escaping in the header.
  reply.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  reply.body = std::move(*bytes);
  return reply;
}

}  // namespace velmiros::api
