// POST /api/secrets, DELETE /api/secrets/{key} and POST /api/secrets/{key}/test. A secret's
// value goes to the vault, `secrets.env` and the daemon's guarded environment map (never into
// the process environment), and into no reply, log line or audit entry.
#include "velmiros/api/secrets/secret_routes.hpp"

#include <boost/beast/http/status.hpp>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/audit_action.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api::secrets {
namespace {

// Handles setting, removing and testing a managed secret over HTTP. Each handler trims the key,
// checks it against the secret centre's rules, then takes the shared secret_change_mutex before it
// touches stored state. Setting edits secrets.env first and hands the value to the kernel's
// credential store and the environment map once that succeeds; removing clears the same places. A
// GitHub key is tested by one request to the API, while other keys get an answer that no test
// applies. Telemetry and audit entries follow the change or probe, and a failure to store either
// is logged without changing the reply.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::secrets_api");
  return instance;
}

// Error replies carry these route patterns as their path, so `:key` stays a placeholder there and
// the key itself appears in the message.
constexpr std::string_view kSetPath = "/api/secrets";
constexpr std::string_view kRemovePath = "/api/secrets/:key";
constexpr std::string_view kTestPath = "/api/secrets/:key/test";
// The probe runs while secret_change_mutex is held, so a longer timeout also lengthens the time a
// set or remove request may wait.
constexpr auto kProbeTimeout = std::chrono::seconds(15);

struct SetSecretBody {
  std::string key;
  std::string value;
};

// Checks go from the outside in: content type, JSON syntax, shape, then member types, and the
// first failure decides the rejection. The body may be an object or a two-element array in the
// order key, value, so ["GH_TOKEN", "abc"] reads like the object form.
std::expected<SetSecretBody, types::JsonBodyRejection> read_set_secret_body(
    const Request& request) {
  using document::Value;
  namespace errors = document::read_errors;
  auto content_type = request.headers.first("content-type");
  if (!content_type || !types::is_json_content_type(*content_type)) {
    return std::unexpected(types::json_content_type_rejection());
  }
  auto doc = document::parse_json(request.body);
  if (!doc) return std::unexpected(types::json_syntax_rejection(doc.error()));
  // Wraps a read error as a data rejection, which keeps it apart from the content type and syntax
  // rejections above.
  auto refuse = [](document::ReadError error) {
    return std::unexpected(types::json_data_rejection(std::move(error)));
  };
  SetSecretBody out;
  // These point into doc, so doc must stay alive until both strings are copied out at the end.
  const Value* key = nullptr;
  const Value* value = nullptr;
  if (doc->is_array()) {
    const auto& items = doc->as_array();
    if (items.size() != 2) {
      return refuse(errors::invalid_length(items.size(), "struct SetSecretBody with 2 elements"));
    }
    key = &items[0];
    value = &items[1];
  } else if (doc->is_table()) {
    for (const auto& [name, member] : doc->as_table()) {
      // The slot is the pointer that belongs to this member name; null means an unknown name,
      // which is skipped. A slot already filled means the name came twice, which is refused
      // instead of letting the later value win.
      const Value** slot = name == "key" ? &key : name == "value" ? &value : nullptr;
      if (!slot) continue;
      if (*slot) return refuse(errors::duplicate_field(name));
      *slot = &member;
    }
    // With both members absent, the error names `key`, because it is checked first.
    if (!key) return refuse(errors::missing_field("key"));
    if (!value) return refuse(errors::missing_field("value"));
  } else {
    return refuse(errors::invalid_type(*doc, "struct SetSecretBody"));
  }
  if (!key->is_string()) return refuse(errors::invalid_type(*key, "a string").in_key("key"));
  if (!value->is_string()) {
    return refuse(errors::invalid_type(*value, "a string").in_key("value"));
  }
  out.key = key->as_string();
  out.value = value->as_string();
  return out;
}

std::filesystem::path home_of(const kernel::Kernel& kernel) {
  return kernel.config().home_dir;
}

std::filesystem::path secrets_env_of(const kernel::Kernel& kernel) {
  return home_of(kernel) / "secrets.env";
}

// Loads, changes and saves the state file; a failed save is only logged.
template <class Change>
void update_telemetry(const kernel::Kernel& kernel, Change&& change) {
  // Load, change and save form one unit: callers hold secret_change_mutex, or two requests could
  // start from the same file and the later save would drop the earlier change.
  TelemetryFile state = load_secret_telemetry(home_of(kernel));
  change(state);
  if (auto saved = save_secret_telemetry(home_of(kernel), std::move(state)); !saved) {
    logger().warn("secret telemetry write failed: " + saved.error().message);
  }
}

// The detail text is built by the handlers from the key name and request id; the secret must not
// be put into it.
void audit_credential_change(kernel::Kernel& kernel, const std::string& detail,
                             std::string_view outcome) {
  auto appended =
      kernel.audit_log()->append("system", types::AuditAction::CredentialChange, detail, outcome);
  if (!appended) {
    // The change itself is made; only its audit entry is missing, which the log then says.
    logger().warn("credential change audit entry could not be stored: " + appended.error().text());
  }
}

// The providers' credential status, detected again after a key changed.
void refresh_providers(kernel::Kernel& kernel) {
  kernel.agents().write_model_catalog([](runtime::ModelCatalog* catalog) {
    if (catalog) runtime::refresh_provider_auth_status(*catalog);
  });
}

// A file that does not exist gives an empty list, which lets the first secret create it. Text that
// is not valid UTF-8 is an error, so the callers stop before rewriting it.
std::expected<std::vector<std::string>, std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  if (!text::is_valid_utf8(all)) return std::unexpected("stream did not contain valid UTF-8");
  std::string_view rest = all;
  // Splits at line feeds and drops a carriage return before one: "A=1\r\nB=2\n" gives "A=1" and
  // "B=2", with no empty line for the final line feed. Blank lines in between are kept.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // The last line may lack a line feed. Without this break, nl + 1 would wrap to 0, nothing
    // would be removed from rest and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Removes each line that starts with the key directly followed by '='. For GH_TOKEN,
// "GH_TOKEN=abc" goes, while "GH_TOKEN_2=abc" and "# GH_TOKEN=abc" stay.
void drop_key_lines(std::vector<std::string>& lines, std::string_view key) {
  std::erase_if(lines, [&](const std::string& line) {
    return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
  });
}

// Joins the lines with line feeds and ends the file with one, so "A=1" and "B=2" become
// "A=1\nB=2\n". An empty list still writes a single line feed, which reads back as one blank line.
std::expected<void, std::string> write_lines(const std::filesystem::path& file,
                                             const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += '\n';
  // The file holds secrets: whatever mode it had, it is rewritten readable by its owner only.
  auto written = base::write_file_atomic(
      file, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// The file holds one variable per line, so a value with a break would spill into a line of its own
// and could be read as another variable.
bool has_line_break(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

Response not_in_catalog(const std::string& request_id, std::string_view path,
                        const std::string& key) {
  return api_error(400, request_id, std::string(path), "Key not in catalog",
                   "`" + key + "` is not a managed key.");
}

// The steady clock is used so that a change of the system time during a probe cannot distort the
// duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since)
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct ProbeResult {
  bool ok = false;
  std::string detail;
};

ProbeResult probe_github_user(const std::string& api_base, const std::string& token) {
  base::HttpRequest request;
  request.url = api_base + "/user";
  request.timeout = kProbeTimeout;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", "velmiros-secrets-vault/1.0"}};
  request.max_body_bytes = 64 * 1024;
  // The answer is judged by its status alone: a 2xx body is not read at all, and an error
  // answer whose body cannot be read whole is told with an empty excerpt.
  int head_status = 0;
  // The status is kept outside the response because the call may return an error after the head
  // has arrived; the captured value then still tells what the server answered.
  request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
    head_status = status;
  };
  // Returning false stops the transfer at the first piece of a success body.
  request.on_body = [](std::string_view) { return false; };
  request.on_body_for_success_only = true;
  auto response = base::http_request(std::move(request));
  // Uses the full response when there is one, else the status from the head. A 200 whose body was
  // cut off by on_body therefore still counts as success.
  const long status = response ? response->status : head_status;
  if (status >= 200 && status <= 299) return {true, "GitHub API GET /user succeeded"};
  // A head status of 0 means no answer came at all, so the client's own error message is the
  // detail.
  if (!response && head_status == 0) return {false, response.error().message};
  return {false, github_failure_detail(status, response ? response->body : std::string())};
}

// Codes of the IANA registry with a reason phrase; the framework also names some unofficial ones.
bool is_registered_status(long code) {
  return (code >= 100 && code <= 103) || (code >= 200 && code <= 208) || code == 226 ||
         (code >= 300 && code <= 308 && code != 306) || (code >= 400 && code <= 418) ||
         (code >= 421 && code <= 426) || code == 428 || code == 429 || code == 431 || code == 451 ||
         (code >= 500 && code <= 508) || code == 510 || code == 511;
}

}  // namespace

// Builds text such as "GitHub returned 401 Unauthorized: " followed by the start of the body. A
// status outside the registered list, such as 306, gets the "<unknown status code>" phrase.
std::string github_failure_detail(long status, std::string_view body) {
  std::string phrase = "<unknown status code>";
  if (is_registered_status(status)) {
    phrase = std::string(boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(status))));
  }
  // Invalid bytes are repaired first, because the walk below trusts each lead byte to tell the
  // length of its character.
  std::string excerpt = text::to_valid_utf8(body);
  // The first 200 characters, never cut inside one.
  std::size_t chars = 0, at = 0;
  while (at < excerpt.size() && chars < 200) {
    unsigned char c = static_cast<unsigned char>(excerpt[at]);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. A body of 300 two-byte characters stops at byte 400, after 200 characters.
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  excerpt.resize(std::min(at, excerpt.size()));
  return "GitHub returned " + std::to_string(status) + " " + phrase + ": " + excerpt;
}

// Replaces the key's line, or adds it, and keeps the other lines. The new line goes to the end, so
// an updated key can change its place in the file.
std::expected<void, ApiOpError> write_secret_env(const std::filesystem::path& file,
                                                 std::string_view key, std::string_view value) {
  // Trimming comes before the line break check, so a value pasted with a trailing line feed is
  // accepted while a break inside it is refused.
  const std::string clean = trimmed(value);
  if (has_line_break(clean)) {
    return std::unexpected(ApiOpError::invalid_input(std::string(kNewlineInValue)));
  }
  auto lines = read_lines(file);
  if (!lines) return std::unexpected(ApiOpError::io(lines.error()));
  drop_key_lines(*lines, key);
  lines->push_back(std::string(key) + "=" + clean);
  // A bare file name has no parent path, so there would be no directory to create below.
  if (!file.has_parent_path()) {
    return std::unexpected(ApiOpError::io("secrets.env has no parent directory"));
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ApiOpError::io(ec.message()));
  if (auto written = write_lines(file, *lines); !written) {
    return std::unexpected(ApiOpError::io(std::move(written.error())));
  }
  return {};
}

// A missing file already lacks the key, so that is success and no file is created. An existing
// file is rewritten even when no line matched.
std::expected<void, ApiOpError> remove_secret_env(const std::filesystem::path& file,
                                                  std::string_view key) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto lines = read_lines(file);
  if (!lines) return std::unexpected(ApiOpError::io(lines.error()));
  drop_key_lines(*lines, key);
  if (auto written = write_lines(file, *lines); !written) {
    return std::unexpected(ApiOpError::io(std::move(written.error())));
  }
  return {};
}

Response post_api_secrets(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = read_set_secret_body(request);
  if (!body) return Response::text(body.error().status, body.error().text);
  const std::string request_id = request_id_or_unknown(request);
  const std::string key = trimmed(body->key);
  // Tested before the catalog check so that a blank key gets its own message.
  if (key.empty()) {
    return api_error(400, request_id, std::string(kSetPath), "Missing key",
                     "JSON `key` must be non-empty.");
  }
  // Without a running kernel the key cannot be checked against the providers, so the request ends
  // in the same 400 as an unmanaged key.
  auto core = state->kernel->core.lock();
  if (!core || !is_managed_secret_key(*core, key)) {
    return api_error(400, request_id, std::string(kSetPath), "Key not in catalog",
                     "`" + key + "` is not a managed secret key for this build.",
                     "If you need a new integration key, add it to the static catalog in "
                     "`secrets_api` or extend provider definitions.");
  }
  // The trimmed copy is taken first, then the body's copy is overwritten; explicit_bzero is used
  // because a plain memset on memory not read again may be optimized away.
  std::string value = trimmed(body->value);
  ::explicit_bzero(body->value.data(), body->value.size());
  if (value.empty()) {
    return api_error(400, request_id, std::string(kSetPath), "Empty value",
                     "Secret value must be non-empty.");
  }
  constexpr std::string_view kWriteHint = "Check permissions on secrets.env in the home directory.";
  // Held until the handler returns, so the file, the stores, the telemetry and the reconnect
  // belong to one change at a time.
  std::lock_guard serial(secret_change_mutex());
  // A value the file cannot hold is refused before any store keeps it.
  if (has_line_break(value)) {
    ::explicit_bzero(value.data(), value.size());
    return api_error(500, request_id, std::string(kSetPath), "Failed to write secrets.env",
                     std::string(kNewlineInValue), std::string(kWriteHint));
  }
  // The file comes first because its failure is reported to the client: on an error here the
  // credential store and the environment map have not been given the new value.
  if (auto written = write_secret_env(secrets_env_of(*core), key, value); !written) {
    ::explicit_bzero(value.data(), value.size());
    return api_error(500, request_id, std::string(kSetPath), "Failed to write secrets.env",
                     written.error().message, std::string(kWriteHint));
  }
  // From here on the key is in the file. The value must stay intact until the store and the map
  // have both received it, and is wiped right after.
  core->store_credential(key, value);
  base::process_env().set(key, value);
  ::explicit_bzero(value.data(), value.size());
  update_telemetry(*core, [&](TelemetryFile& t) { record_secret_set(t, key, unix_now_secs()); });
  audit_credential_change(*core, "vault:set key=" + key + " request_id=" + request_id, "ok");
  // MCP servers whose children receive this variable start again with the new value.
  reconnect_mcp_after_secret_set(*core, key);
  // Runs after the stores hold the new value, because the providers' status is detected from what
  // is set at that moment.
  refresh_providers(*core);
  nlohmann::json reply = {
      {"key", key}, {"message", "saved"}, {"ok", true}, {"request_id", request_id}};
  return Response::json(200, reply.dump());
}

// Removing a managed key that has no value is not refused by a check of its own, so repeating the
// request normally gives the same "removed" reply.
Response delete_api_secrets_key(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string request_id = request_id_or_unknown(request);
  const std::string key = trimmed(request.path_params["key"]);
  auto core = state->kernel->core.lock();
  // An empty key also ends here, since the name check behind is_managed_secret_key refuses it.
  if (!core || !is_managed_secret_key(*core, key)) {
    return not_in_catalog(request_id, kRemovePath, key);
  }
  std::lock_guard serial(secret_change_mutex());
  core->delete_credential(key);
  if (auto removed = remove_secret_env(secrets_env_of(*core), key); !removed) {
    return api_error(500, request_id, std::string(kRemovePath), "Failed to update secrets.env",
                     removed.error().message);
  }
  base::process_env().remove(key);
  // The whole telemetry entry goes, so a value set later under this name starts without the old
  // test result.
  update_telemetry(*core, [&](TelemetryFile& t) { forget_secret_telemetry(t, key); });
  audit_credential_change(*core, "vault:remove key=" + key + " request_id=" + request_id, "ok");
  refresh_providers(*core);
  nlohmann::json reply = {
      {"key", key}, {"message", "removed"}, {"ok", true}, {"request_id", request_id}};
  return Response::json(200, reply.dump());
}

Response post_api_secrets_key_test(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string request_id = request_id_or_unknown(request);
  const std::string key = trimmed(request.path_params["key"]);
  auto core = state->kernel->core.lock();
  if (!core || !is_managed_secret_key(*core, key)) {
    return not_in_catalog(request_id, kTestPath, key);
  }
  // Held during the network call as well, so the recorded result belongs to the value that is
  // current when it is written.
  std::lock_guard serial(secret_change_mutex());
  auto value = core->agents().resolve_credential(key);
  // Called on each path that leaves with a resolved value; it does nothing when no value was
  // found.
  auto wipe = [&] {
    if (value) ::explicit_bzero(value->data(), value->size());
  };
  // A value of white space counts as not set. The reply is 200 with ok false, and neither
  // telemetry nor the audit log gets an entry because nothing was probed.
  if (!value || text::trim_white_space(*value).empty()) {
    wipe();
    nlohmann::json reply = {
        {"detail", "not_set"}, {"key", key}, {"ok", false}, {"request_id", request_id}};
    return Response::json(200, reply.dump());
  }
  const auto started = std::chrono::steady_clock::now();
  auto provider = provider_using_key(*core, key);
  // Other keys end here with applicable false and ok false, although a value is present. The value
  // is wiped at once, and the provider found above just decides the wording.
  if (key != "GITHUB_TOKEN" && key != "GH_TOKEN") {
    wipe();
    std::string detail =
        provider ? "No standalone API test for `" + *provider +
                       "` here. Use Settings → Providers → Test for live request validation."
                 : "No automated test is wired for this key. Presence is verified above.";
    nlohmann::json reply = {{"applicable", false}, {"detail", detail},
                            {"key", key},          {"ms", elapsed_ms(started)},
                            {"ok", false},         {"request_id", request_id}};
    return Response::json(200, reply.dump());
  }
  ProbeResult probe = probe_github_user(state->github_api_base, *value);
  // The value is wiped as soon as the probe returns, before the audit and telemetry steps, which
  // need only its result.
  wipe();
  const std::uint64_t ms = elapsed_ms(started);
  // A probe that got no answer is recorded as "failed" too; the reason is in the probe's detail,
  // which goes to the telemetry and the reply.
  audit_credential_change(
      *core, "vault:test key=" + key + " probe=github_api_user request_id=" + request_id,
      probe.ok ? "ok" : "failed");
  update_telemetry(*core, [&](TelemetryFile& t) {
    record_secret_test(t, key, probe.ok, ms, probe.detail, unix_now_secs());
  });
  // The HTTP status stays 200 when the probe fails, so clients must read ok to learn the result.
  nlohmann::json reply = {{"applicable", true}, {"detail", probe.detail},  {"key", key}, {"ms", ms},
                          {"ok", probe.ok},     {"request_id", request_id}};
  // The detail can quote text from the remote answer or the client's error, so invalid bytes are
  // replaced instead of making dump throw.
  return Response::json(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmiros::api::secrets
