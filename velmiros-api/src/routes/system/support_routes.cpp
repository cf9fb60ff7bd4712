// Support bundles: one zip archive in the home's `support` folder with a snapshot of the daemon,
// config.toml and secrets.env with every credential redacted, the recent audit trail, a
// consistent copy of the main database and the newest log files; and its download by name.
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

#include "routes/daemon_route_helpers.hpp"
#include "routes/system/zip_writer.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/home_protected.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using document::Value;

constexpr std::string_view kBundlePath = "/api/support/diagnostics";
constexpr std::string_view kDownloadPath = "/api/support/diagnostics/download";
constexpr std::string_view kRedacted = "***REDACTED***";
// The main database's schema this build writes, as the bundle reports it against the file's.
constexpr std::int64_t kExpectedSchema = memory::SCHEMA_VERSION;
constexpr std::size_t kMaxLogFiles = 25;
constexpr std::size_t kMaxAuditEntries = 500;

// A Linux path is a string of arbitrary bytes, while JSON text has to be UTF-8, so a path is
// converted before it goes into a document or reply.
std::string display(const fs::path& path) {
  return text::to_valid_utf8(path.string());
}

// Text that is not valid UTF-8 is replaced in the output; the default handler would throw and cost
// the whole bundle.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// None means the file could not be opened. An empty file gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Judges by the key alone, ignoring ASCII case: "Bot_Token" and "api_key" count as secrets,
// "max_tokens" and "api_key_env" do not.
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
  // A plain value passed in directly is left as it is, because the function acts on the members of
  // a table or array. Callers replace plain values themselves.
  if (value.is_table()) {
    for (auto& [key, member] : value.as_table()) {
      (void)key;  // every member is redacted, whatever its name
      if (member.is_table() || member.is_array()) {
        redact_all(member);
      } else {
        member = Value(std::string(kRedacted));
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) {
      if (element.is_string()) {
        // The cut is at the first '=', so "A=b=c" becomes "A=***REDACTED***" and nothing of the
        // value remains. The new string is complete before it replaces the element that text
        // refers to.
        const std::string& text = element.as_string();
        auto eq = text.find('=');
        element = Value(eq == std::string::npos ? std::string(kRedacted)
                                                : text.substr(0, eq + 1) + std::string(kRedacted));
      } else if (element.is_table() || element.is_array()) {
        redact_all(element);
      } else {
        // Numbers, booleans and other plain values become the marker string too, so the type of an
        // element may change.
        element = Value(std::string(kRedacted));
      }
    }
  }
}

// Redacts a configuration tree in place. The order of the tests matters: env and headers come
// first because everything in them is hidden whatever its key, then keys that name a secret, then
// other strings, and what is left is searched recursively.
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
      } else if (member.is_string()) {
        // A string held directly by a table is dealt with here, together with its key. The URL
        // case at the end therefore handles strings that are elements of an array.
        member = Value(shown_channel_setting(key, member.as_string()));
      } else {
        redact_config(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) redact_config(element);
  } else if (value.is_string()) {
    // A stored URL may carry a token in its user-info or query (an MCP server's ?apikey=, a
    // webhook's callback address).
    value = Value(redact_url_credentials(value.as_string()));
  }
}

// "%Y%m%d-%H%M%S" in UTC.
std::string bundle_stamp(std::chrono::system_clock::time_point now) {
  // Gives 8 digits, a dash and 6 digits, such as 20300102-030405. is_valid_bundle_name checks for
  // exactly this shape, so the two have to change together.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &utc);
  return out;
}

}  // namespace

// Rewrites the file line by line, keeping keys and comments in place so that a reader can still
// see which settings exist. The name is kept up to the first '=' and everything after it is
// replaced.
std::string redact_secrets_env(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the rest of the text.
    std::string_view line = text.substr(0, nl);
    // A carriage return is dropped, so a file with CRLF line ends comes out with plain newlines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = text::trim_white_space(line);
    auto eq = t.find('=');
    if (t.empty() || t.starts_with('#') || eq == std::string_view::npos) {
      out.append(line);
    } else {
      // Spaces around the name go as well: " KEY = v" becomes "KEY=***REDACTED***".
      out.append(text::trim_white_space(t.substr(0, eq))).append("=").append(kRedacted);
    }
    // Each line gets a newline, even a last one that had none. Text that already ends in a newline
    // gains no extra blank line, because the loop stops once nothing is left.
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Redacts the parsed tree and writes it out again, so the decision rests on real keys and values
// and not on how the text is laid out. None means the text did not parse or could not be written
// back, and the bundle then goes without config.toml.
std::optional<std::string> redact_config_toml(std::string_view text) {
  auto tree = document::parse_toml(text);
  if (!tree) return std::nullopt;
  redact_config(*tree);
  auto written = document::write_toml_text(*tree);
  if (!written) return std::nullopt;
  return *written;
}

bool is_valid_bundle_name(std::string_view name) {
  constexpr std::string_view kPrefix = "velmiros-diagnostics-";
  // The length is 21 for the prefix, 15 for the stamp and 4 for ".zip". With these fixed, the loop
  // below covers every character that is still open.
  if (name.size() != 40 || !name.starts_with(kPrefix) || !name.ends_with(".zip")) return false;
  std::string_view stamp = name.substr(kPrefix.size(), 15);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // Index 8 is the dash between date and time; the other positions have to be digits. The shape
    // is checked and not the calendar, so 99999999-999999 passes. An accepted name cannot contain
    // a slash.
    if (i == 8) {
      if (stamp[i] != '-') return false;
    } else if (stamp[i] < '0' || stamp[i] > '9') {
      return false;
    }
  }
  return true;
}

namespace {

// What the snapshot and the metadata of a bundle both tell.
struct BundleFacts {
  fs::path home;
  fs::path logs;
  fs::path db_path;
  // Empty when no schema version could be read from the database file.
  std::optional<std::int32_t> user_version;
  // The same version as JSON, with null for an empty one, ready for both documents.
  Json version;
  std::string generated_at;
  std::uint64_t agent_count = 0;
  std::uint64_t uptime = 0;
};

// Gathers the facts once, so that the snapshot and the metadata agree on the time, the uptime and
// the agent count even while the daemon goes on working.
BundleFacts bundle_facts(const AppState& state, const kernel::Kernel& core) {
  const types::KernelConfig& config = core.config();
  BundleFacts facts;
  facts.home = config.home_dir;
  facts.logs = facts.home / "logs";
  // A configured database path wins; otherwise the file is looked for under its default name in
  // the data folder.
  facts.db_path = config.memory.sqlite_path.value_or(config.data_dir / "marlquin.db");
  facts.user_version = memory::read_schema_version(facts.db_path);
  facts.generated_at =
      base::format_rfc3339(std::chrono::system_clock::now(), base::SecondsFraction::millis);
  facts.agent_count = core.agents().registry().size();
  facts.uptime = uptime_seconds(state);
  facts.version = facts.user_version ? Json(*facts.user_version) : Json(nullptr);
  return facts;
}

// Builds the structured overview. The match flag is null when the file's version is unknown, so
// that "cannot tell" is not mistaken for a mismatch.
Json diagnostics_snapshot(const types::KernelConfig& config, const BundleFacts& facts) {
  const auto& user_version = facts.user_version;
  // A brace list becomes a JSON object when each of its elements is a pair that starts with a
  // string. One entry of another shape would turn the whole level into an array.
  return {
      {"daemon",
       {{"agent_count", facts.agent_count},
        {"config_schema_version_binary", 1},
        {"config_schema_version_effective", config.config_schema_version},
        {"package_version", std::string(kApiVersion)},
        {"uptime_seconds", facts.uptime}}},
      {"env",
       {{"MARLQUIN_HOME_set", base::process_env().get("MARLQUIN_HOME").has_value()},
        {"VELMIROS_HOME_set", base::process_env().get("VELMIROS_HOME").has_value()}}},
      {"generated_at", facts.generated_at},
      {"memory_sqlite",
       {{"expected_schema_version", kExpectedSchema},
        {"user_version", facts.version},
        {"user_version_matches_expected",
         user_version ? Json(*user_version == kExpectedSchema) : Json(nullptr)}}},
      {"paths",
       {{"config_path", display(facts.home / "config.toml")},
        {"data_dir", display(config.data_dir)},
        {"db_path", display(facts.db_path)},
        {"home_dir", display(facts.home)},
        {"logs_dir", display(facts.logs)}}},
      {"platform", {{"arch", "x86_64"}, {"os", "linux"}}},
      {"runtime",
       {{"api_listen", config.api_listen},
        {"default_model", config.default_model.model},
        {"default_provider", config.default_model.provider},
        {"log_level", config.log_level},
        {"network_enabled", config.network_enabled}}},
  };
}

// Repeats much of the snapshot in one flat level. Both draw on the same facts and configuration,
// so a value shown in both should keep coming from the same source.
Json bundle_meta(const types::KernelConfig& config, const BundleFacts& facts) {
  return {{"agent_count", facts.agent_count},
          {"api_listen", config.api_listen},
          {"app", "VelmirOS"},
          {"arch", "x86_64"},
          {"config_schema_version", config.config_schema_version},
          {"config_schema_version_binary", 1},
          {"data_dir", display(config.data_dir)},
          {"db_path", display(facts.db_path)},
          {"default_model", config.default_model.model},
          {"default_provider", config.default_model.provider},
          {"home_dir", display(facts.home)},
          {"log_level", config.log_level},
          {"logs_dir", display(facts.logs)},
          {"memory_sqlite_user_version", facts.version},
          {"memory_substrate_schema_expected", kExpectedSchema},
          {"network_enabled", config.network_enabled},
          {"platform", "linux"},
          {"timestamp", facts.generated_at},
          {"uptime_seconds", facts.uptime},
          {"version", std::string(kApiVersion)}};
}

Json audit_export(const memory::AuditLog& audit) {
  Json entries = Json::array();
  for (const auto& entry : audit.audit_log_recent(kMaxAuditEntries)) {
    // Writing the entry to text and parsing it back turns it into the Json type used here, whose
    // objects sort their keys by name.
    entries.push_back(Json::parse(memory::audit_entry_json(entry).dump()));
  }
  // "exported" counts the entries in this document and "total" those in the log, so a reader can
  // see when older ones were left out.
  return {{"entries", entries},
          {"exported", entries.size()},
          {"tip_hash", audit.audit_log_tip_hash()},
          {"total", audit.size()}};
}

std::string bundle_readme(const std::string& generated_at) {
  return "VelmirOS diagnostics bundle\n"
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
}

// secrets.env with every value redacted; none when the home has no such file; an error when it
// cannot be read as UTF-8 text.
std::expected<std::optional<std::string>, std::monostate> redacted_secrets(const fs::path& home) {
  std::error_code ec;
  if (!fs::exists(home / "secrets.env", ec)) return std::nullopt;
  auto text = read_whole(home / "secrets.env");
  // A file that is there but cannot be read as text is reported as an error, and the handler then
  // ends the request; a missing one is simply skipped.
  if (!text || !text::is_valid_utf8(*text)) return std::unexpected(std::monostate{});
  return redact_secrets_env(*text);
}

// A file of the archive written from memory; none for `bytes` leaves it out.
struct BundlePart {
  std::string name;
  std::optional<std::string> bytes;
  // Advice for the user if the archive refuses this part; empty where there is none to give.
  std::optional<std::string> hint;
};

// Lists the parts in the order they are added to the archive. config_copy and secrets have to
// arrive already redacted, since their bytes are passed on unchanged.
std::vector<BundlePart> bundle_parts(const types::KernelConfig& config, const BundleFacts& facts,
                                     const memory::AuditLog& audit,
                                     std::optional<std::string> config_copy,
                                     std::optional<std::string> secrets) {
  return {
      {"README.txt", bundle_readme(facts.generated_at), "Could not add README.txt to the archive."},
      {"diagnostics_snapshot.json", pretty(diagnostics_snapshot(config, facts)),
       "Could not add diagnostics_snapshot.json to the archive."},
      {"config.toml", std::move(config_copy), "Could not add config.toml to the archive."},
      {"secrets.env", std::move(secrets), "Could not add redacted secrets to the archive."},
      {"meta.json", pretty(bundle_meta(config, facts)), std::nullopt},
      {"audit.json", pretty(audit_export(audit)), std::nullopt},
  };
}

// The archive's refusal of a part: its error and the part's hint.
struct PartRefused {
  std::string error;
  std::optional<std::string> hint;
};

// Stops at the first refusal and returns it. None means that every part with bytes was accepted.
std::optional<PartRefused> add_parts(ZipWriter& zip, const std::vector<BundlePart>& parts) {
  for (const auto& part : parts) {
    if (!part.bytes) continue;
    if (auto added = zip.add_bytes(*part.bytes, part.name); !added) {
      return PartRefused{added.error().text(), part.hint};
    }
  }
  return std::nullopt;
}

// The newest log files of the home (the folder and one level below), as `home/logs/...`.
void add_log_files(ZipWriter& zip, const fs::path& logs, const fs::path& home) {
  std::error_code ec;
  std::size_t added_logs = 0;
  if (!fs::is_directory(logs, ec)) return;
  fs::recursive_directory_iterator walk(logs, fs::directory_options::skip_permission_denied, ec);
  // The error code form does not throw. A failing step ends the walk, and the files added so far
  // stay in the bundle.
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (added_logs >= kMaxLogFiles) break;
    // Entries directly in the log folder have depth 0 and those in its subfolders depth 1.
    // Stopping the descent from there on keeps deeper levels out.
    if (walk.depth() >= 1) walk.disable_recursion_pending();
    std::error_code own;
    // symlink_status looks at the link itself, so a symbolic link is not a regular file here and
    // is skipped. Following it could bring in a file from outside the log folder.
    if (!fs::is_regular_file(walk->symlink_status(own)) || own) continue;
    std::string name = "home";
    std::vector<std::string> segments;
    // The path relative to the home gives both the archive name and the segments to classify:
    // logs/a/b.log becomes "home/logs/a/b.log" with the segments logs, a and b.log.
    for (const auto& part : walk->path().lexically_relative(home)) {
      segments.push_back(part.string());
      name += "/" + part.string();
    }
    // A copy of a secret left among the logs (a .env, a database) stays out of the bundle.
    if (types::classify_home_path(segments) != types::HomeEntryClass::Open) continue;
    // A file that cannot be added is passed over and does not count towards the limit.
    if (zip.add_file(walk->path(), name)) ++added_logs;
  }
}

// Adds a copy of the database and the log files, then writes the archive whole.
ApiOpResult<void> finish_bundle(ZipWriter& zip, const fs::path& support, const std::string& ts,
                                const BundleFacts& facts) {
  std::error_code ec;
  // The database is copied with SQLite's backup, so the copy is consistent although the daemon
  // keeps writing; its write-ahead log is folded into the copy.
  // The archive reads its sources when it is finished: the copy stays until then.
  const fs::path db_copy = support / ("database-" + ts + ".db");
  // Deletes the database copy on every way out. The return expression runs before local objects
  // are destroyed, so zip.finish() has read the copy by then. Being set up before the backup
  // starts, it also clears away a copy that was left half written.
  struct RemoveCopy {
    fs::path path;
    ~RemoveCopy() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_copy{db_copy};
  // If the database file is missing or the backup fails, the block is skipped and the bundle is
  // completed without it.
  if (fs::exists(facts.db_path, ec) && base::backup_database(facts.db_path, db_copy)) {
    // The turns' canonical session tails and the sessions' tail rows go into their rows in the
    // copy, so that each history and each session reads whole from its row.
    if (auto copy = base::Database::open(db_copy)) {
      // A copy left unfolded still holds every row, in the tail tables.
      (void)memory::fold_canonical_tails(*copy);
      (void)memory::fold_session_tails(*copy);  // as above
    }
    // The bundle is still useful without the database copy.
    (void)zip.add_file(db_copy, "data/marlquin.db");
  }

  add_log_files(zip, facts.logs, facts.home);
  return zip.finish();
}

}  // namespace

// Builds a bundle in steps: the support folder, the redacted texts, the archive with its in-memory
// parts, then the database copy and logs. An error in a step that the bundle cannot do without
// ends the request with a 500, and an archive already begun is removed.
Response post_api_support_diagnostics(const std::shared_ptr<AppState>& state, Request& request) {
  // The lock fails once the kernel is gone. Holding the shared pointer to the end of the request
  // keeps the config reference below valid.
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
  // The stamp is taken once and used for both the archive and the temporary database copy, so the
  // two names belong together.
  const std::string ts = bundle_stamp(std::chrono::system_clock::now());
  const std::string bundle_name = "velmiros-diagnostics-" + ts + ".zip";
  const fs::path bundle = support / bundle_name;

  // Read before the archive is created, so a failure here leaves no file behind.
  auto secrets = redacted_secrets(home);
  if (!secrets) {
    return api_error(500, request, std::string(kBundlePath), "Failed to read secrets.env",
                     "secrets.env cannot be read as UTF-8 text",
                     "Check file permissions on secrets.env.");
  }
  std::optional<std::string> config_copy;
  // A config.toml that is missing, not UTF-8 or not parseable leaves config_copy empty, and
  // add_parts then skips it. Unlike an unreadable secrets.env this does not fail the request: a
  // damaged configuration may be the very reason for asking for a bundle.
  if (auto text = read_whole(home / "config.toml"); text && text::is_valid_utf8(*text)) {
    config_copy = redact_config_toml(*text);
  }
  const BundleFacts facts = bundle_facts(*state, *core);
  const auto parts =
      bundle_parts(config, facts, *core->audit_log(), std::move(config_copy), std::move(*secrets));

  auto zip = ZipWriter::create(bundle);
  if (!zip) {
    return api_error(500, request, std::string(kBundlePath), "Failed to create archive",
                     zip.error().text(), "Check disk space and permissions.");
  }
  if (auto refused = add_parts(*zip, parts)) {
    // Takes away the unfinished archive, which the download route would otherwise offer under a
    // valid name. The result of the removal is not looked at, since the refusal is what the caller
    // needs to hear about.
    fs::remove(bundle, ec);
    return api_error(500, request, std::string(kBundlePath), "Diagnostics bundle failed",
                     refused->error, std::move(refused->hint));
  }
  if (auto finished = finish_bundle(*zip, support, ts, facts); !finished) {
    fs::remove(bundle, ec);
    return api_error(500, request, std::string(kBundlePath), "Failed to finalize archive",
                     finished.error().text());
  }
  // The contents come from the archive itself, so parts that were left out are not listed.
  return json_reply(200, Json{{"status", "ok"},
                              {"bundle_path", display(bundle)},
                              {"bundle_filename", bundle_name},
                              {"relative_path", "support/" + bundle_name},
                              {"contents", zip->names()}});
}

// Sends a bundle made earlier. The checks go from the request to the disk: a missing or malformed
// name is a 400, a well-formed name without a file a 404, and a file that will not open a 500.
Response get_api_support_diagnostics_download(const std::shared_ptr<AppState>& state,
                                              Request& request) {
  // An absent parameter and one made of white space both end up empty and get the same answer.
  const std::string name(text::trim_white_space(query_param(request, "name").value_or("")));
  if (name.empty()) {
    return api_error(400, request, std::string(kDownloadPath), "Missing name",
                     "Query parameter `name` is required.");
  }
  // This has to come before the name is joined to a path. A valid name is a single path segment,
  // so the result stays directly inside the support folder.
  if (!is_valid_bundle_name(name)) {
    return api_error(400, request, std::string(kDownloadPath), "Invalid bundle name",
                     "Expected velmiros-diagnostics-YYYYMMDD-HHMMSS.zip.");
  }
  // The configuration is reached without locking the core, so a finished bundle can still be
  // fetched when the core is no longer there.
  const fs::path path = state->kernel->config->home_dir / "support" / name;
  std::error_code ec;
  // A failed status query also gives false here, so it is answered as not found.
  if (!fs::is_regular_file(path, ec)) {
    return api_error(404, request, std::string(kDownloadPath), "Bundle not found",
                     "Generate a new bundle from Settings \u2192 System.");
  }
  // Cleared first so that an old error from this thread is not reported as the cause. If opening
  // fails without setting errno, EIO stands in for it.
  errno = 0;
  auto bytes = read_whole(path);
  if (!bytes) {
    return api_error(500, request, std::string(kDownloadPath), "Read failed",
                     std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message());
  }
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "application/zip");
  // The name needs no escaping inside the quotes, because the check above admits just the fixed
  // prefix, digits, a dash and ".zip".
  reply.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  reply.body = std::move(*bytes);
  return reply;
}

}  // namespace velmiros::api
