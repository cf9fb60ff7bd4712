// The secret centre's catalog, its state file and the two read-only endpoints.
#include "velmiros/api/secrets/secret_center.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/types/api/secrets_catalog_query.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::api::secrets {
namespace {

// Serves two read-only endpoints, one listing the managed secrets with their state and one listing
// which features use which variables, and holds helpers shared by the set, remove and test
// handlers. A catalog request reads the query, loads the telemetry file once, then turns static
// rows and model providers into JSON through secret_catalog_row, which asks the kernel for the
// source layer. Telemetry is loaded whole, changed in memory and saved whole, so its writers hold
// secret_change_mutex around that sequence. is_managed_secret_key decides which names may be
// changed, from the same static rows and providers.
struct StaticSecret {
  // These views point at string literals in static_catalog, which live as long as the program; a
  // row made from temporary strings would be left dangling.
  std::string_view id, key, title, category, description;
  std::vector<std::string_view> used_by;
};

// The rows are built on the first call and shared by later ones, so references into them stay
// valid.
const std::vector<StaticSecret>& static_catalog() {
  static const std::vector<StaticSecret> rows = {
      {"github-token",
       "GITHUB_TOKEN",
       "GitHub personal access token",
       "github",
       "Use for `github_subtree_download`, `git` HTTPS, and to lift the GitHub REST rate limit. "
       "Not the same as the chat LLM provider key.",
       {"github_subtree_download", "git HTTPS", "GitHub API"}},
      {"gh-token-alias",
       "GH_TOKEN",
       "GitHub token (gh CLI alias)",
       "github",
       "Same role as GITHUB_TOKEN — the `gh` CLI and many scripts read `GH_TOKEN` first.",
       {"gh CLI", "GitHub API"}},
      {"google-oauth-id",
       "GOOGLE_OAUTH_CLIENT_ID",
       "Google OAuth client ID",
       "integration",
       "For Google Workspace MCP and related flows configured from Settings → Tools.",
       {"google-workspace-mcp"}},
      {"google-oauth-secret",
       "GOOGLE_OAUTH_CLIENT_SECRET",
       "Google OAuth client secret",
       "integration",
       "Paired with the Google OAuth client ID for Workspace MCP when required.",
       {"google-workspace-mcp"}},
  };
  return rows;
}

// Both names stand for the same kind of token, so the filters treat them alike. The match is exact
// and case-sensitive.
bool is_github_key(std::string_view key) {
  return key == "GITHUB_TOKEN" || key == "GH_TOKEN";
}

nlohmann::json last_test_json(const std::optional<TestRecord>& test) {
  if (!test) return nullptr;
  // The object is built as ordered_json, then dumped and parsed again to become a plain json
  // value. A missing detail or ms shows as null instead of leaving the member out.
  nlohmann::ordered_json out;
  out["at"] = test->at;
  out["detail"] = test->detail ? nlohmann::ordered_json(*test->detail) : nullptr;
  out["ms"] = test->ms ? nlohmann::ordered_json(*test->ms) : nullptr;
  out["ok"] = test->ok;
  return nlohmann::json::parse(out.dump());
}

// One row of the catalog before its state is looked up: a static row or a provider's.
struct SecretCatalogEntry {
  std::string id, key, title, description, category;
  std::vector<std::string> used_by;
  // Provider rows set this to the opposite of the provider's key_required; static rows are always
  // optional.
  bool optional = true;
};

// The row as the secret centre shows it (members in name order): where the value comes from,
// when it was set and tested, whether it is due for rotation; never the value.
nlohmann::json secret_catalog_row(const kernel::Kernel& kernel, const SecretCatalogEntry& row,
                                  TelemetryFile& state, std::uint64_t now) {
  // An empty optional means no layer supplies the key: the row then has present false and
  // source_layer null.
  auto source = secret_source_layer(kernel, row.key);
  // Looking up a key without telemetry inserts an empty entry, which is why state is not const.
  // The catalog handler does not save its copy, so listing leaves the file unchanged.
  KeyTelemetry& entry = key_telemetry_entry(state, row.key);
  nlohmann::json out = {
      {"category", row.category},
      {"description", row.description},
      {"id", row.id},
      {"key", row.key},
      {"last_set_at", entry.last_set_at ? nlohmann::json(*entry.last_set_at) : nullptr},
      {"last_test", last_test_json(entry.last_test)},
      {"optional", row.optional},
      {"present", source.has_value()},
      {"source_layer", source ? nlohmann::json(*source) : nullptr},
      {"stale_suggested", rotation_due(entry, now)},
      {"title", row.title},
      {"used_by", row.used_by}};
  return out;
}

// A GitHub key matters to an agent only when its tools include the repository download.
bool secret_applies_to_agent(const kernel::Kernel& kernel,
                             const std::optional<std::string>& for_agent, std::string_view key) {
  // The checks lean towards showing the row: no agent named, an id that is not a UUID, or an agent
  // without tool definitions gives true. With for_agent "abc", parsing fails and no row is hidden.
  if (!for_agent) return true;
  auto id = base::parse_uuid(*for_agent);
  if (!id) return true;
  auto tools = kernel.effective_llm_tool_definitions(*id);
  if (!tools) return true;
  if (!is_github_key(key)) return true;
  // An empty tool list hides the GitHub keys, unlike a missing one, which shows them.
  for (const auto& tool : *tools) {
    if (tool.name == "github_subtree_download") return true;
  }
  return false;
}

// The catalog query, read by its record's reader: names and values form-decoded, other
// parameters ignored, and a parameter given twice (in any spelling) makes it unreadable.
std::expected<types::SecretsCatalogQuery, std::string> read_catalog_query(const Request& request) {
  // A request without a query string is read as if the string were empty. The handler sends the
  // error text as a plain-text 400.
  auto query = types::read_secrets_catalog_query(request.query().value_or(std::string_view()));
  if (!query) {
    return std::unexpected("Failed to deserialize query string: " + query.error().message);
  }
  return std::move(*query);
}

}  // namespace

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number; it
// is returned as 0 instead.
std::uint64_t unix_now_secs() {
  const std::int64_t now = base::now_unix_seconds();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Creates an empty entry when the key is absent, so the record functions need no separate insert.
// The reference points into state and must not outlive it.
KeyTelemetry& key_telemetry_entry(TelemetryFile& state, const std::string& key) {
  return state.keys[key];
}

// Just the set time changes; the result of an earlier test stays until another test replaces it.
void record_secret_set(TelemetryFile& state, const std::string& key, std::uint64_t now) {
  key_telemetry_entry(state, key).last_set_at = now;
}

// The initializer follows the field order ok, at, ms, detail, so now lands in at. The previous
// record is replaced whole; no test history is kept.
void record_secret_test(TelemetryFile& state, const std::string& key, bool ok,
                        std::optional<std::uint64_t> ms, std::optional<std::string> detail,
                        std::uint64_t now) {
  key_telemetry_entry(state, key).last_test = TestRecord{ok, now, ms, std::move(detail)};
}

// Drops the set time and the last test together; a key without an entry is no error.
void forget_secret_telemetry(TelemetryFile& state, const std::string& key) {
  state.keys.erase(key);
}

// A key with no recorded set time is not due. A set time in the future counts as age 0 instead of
// wrapping round: set at 1000 with now 900 gives 0. An age of exactly kRotationAgeSecs is not yet
// due.
bool rotation_due(const KeyTelemetry& entry, std::uint64_t now) {
  if (!entry.last_set_at) return false;
  std::uint64_t age = now > *entry.last_set_at ? now - *entry.last_set_at : 0;
  return age > kRotationAgeSecs;
}

// The reader's error is dropped here, so callers learn only that the text could not be used.
std::optional<TelemetryFile> parse_telemetry_file(std::string_view text) {
  auto read = types::read_json_record_text<TelemetryFile>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string telemetry_file_text(const TelemetryFile& state) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : state.keys) {
    nlohmann::ordered_json e;
    e["last_set_at"] = entry.last_set_at ? nlohmann::ordered_json(*entry.last_set_at) : nullptr;
    if (entry.last_test) {
      nlohmann::ordered_json t;
      t["ok"] = entry.last_test->ok;
      t["at"] = entry.last_test->at;
      t["ms"] = entry.last_test->ms ? nlohmann::ordered_json(*entry.last_test->ms) : nullptr;
      t["detail"] =
          entry.last_test->detail ? nlohmann::ordered_json(*entry.last_test->detail) : nullptr;
      e["last_test"] = std::move(t);
    } else {
      e["last_test"] = nullptr;
    }
    // The stored flag is written back as it is; the catalog's stale_suggested is worked out from
    // the set time by rotation_due instead.
    e["rotation_suggested"] = entry.rotation_suggested;
    keys[name] = std::move(e);
  }
  nlohmann::ordered_json out;
  out["v"] = state.v;
  out["keys"] = std::move(keys);
  // Bytes that are not valid UTF-8 are replaced, because the default handler would throw and the
  // save would be lost.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A file that is missing, cannot be opened or does not parse gives a default TelemetryFile, so
// callers have no error path to handle.
TelemetryFile load_secret_telemetry(const std::filesystem::path& home) {
  std::ifstream file(home / kTelemetryFileName, std::ios::binary);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  if (auto parsed = parse_telemetry_file(text.str())) return std::move(*parsed);
  return {};
}

std::expected<void, ApiOpError> save_secret_telemetry(const std::filesystem::path& home,
                                                      TelemetryFile state) {
  // The state was passed by value, so stamping the version changes this copy and not the caller's.
  state.v = 1;
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(ApiOpError::io(ec.message()));
  auto written = base::write_file_atomic(home / kTelemetryFileName, telemetry_file_text(state));
  if (!written) return std::unexpected(ApiOpError::io(written.error().text()));
  return {};
}

// Accepts uppercase ASCII letters, digits and underscores, then refuses reserved names.
// GITHUB_TOKEN passes, github_token fails on its first letter, PATH fails in the list and
// LD_PRELOAD fails on its prefix.
bool is_safe_secret_name(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // These match whole names, so PATH is refused while PATH_TOKEN passes; a whole family of
  // variables belongs in the prefix list below.
  static constexpr std::string_view kReserved[] = {
      "PATH",          "HOME",         "USER",           "LOGNAME",
      "SHELL",         "TMPDIR",       "TEMP",           "TMP",
      "IFS",           "ENV",          "BASH_ENV",       "PWD",
      "LANG",          "TZ",           "PYTHONPATH",     "PYTHONHOME",
      "PYTHONSTARTUP", "NODE_OPTIONS", "NODE_PATH",      "USERPROFILE",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTP_PROXY",
      "HTTPS_PROXY",   "ALL_PROXY",    "NO_PROXY"};
  for (auto r : kReserved) {
    if (key == r) return false;
  }
  static constexpr std::string_view kReservedPrefixes[] = {"LD_",       "DYLD_", "VELMIROS_",
                                                           "MARLQUIN_", "XDG_",  "LC_"};
  for (auto p : kReservedPrefixes) {
    if (key.starts_with(p)) return false;
  }
  return true;
}

bool is_managed_secret_key(const kernel::Kernel& kernel, std::string_view key) {
  // The name check comes first so that a provider whose api_key_env is, for example, PATH cannot
  // make that variable settable here.
  if (!is_safe_secret_name(key)) return false;
  for (const auto& row : static_catalog()) {
    if (row.key == key) return true;
  }
  // The callback's answer becomes the result. Without a model catalog, just the static keys are
  // managed.
  return kernel.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (!catalog) return false;
    for (const auto& p : catalog->providers) {
      if (!p.api_key_env.empty() && p.api_key_env == key) return true;
    }
    return false;
  });
}

// When several providers share a variable, the first in catalog order is returned. The callback
// spells out its return type because it returns both nullopt and a string.
std::optional<std::string> provider_using_key(const kernel::Kernel& kernel, std::string_view key) {
  return kernel.agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) -> std::optional<std::string> {
        if (!catalog) return std::nullopt;
        for (const auto& p : catalog->providers) {
          if (p.api_key_env == key) return p.id;
        }
        return std::nullopt;
      });
}

std::optional<std::string> secret_source_layer(const kernel::Kernel& kernel, std::string_view key) {
  return kernel.credential_source_label(key);
}

void reconnect_mcp_after_secret_set(kernel::Kernel& kernel, std::string key) {
  kernel.reconnect_mcp_after_credential_change(std::move(key));
}

// One mutex for the whole process, held by the set, remove and test handlers. It is not recursive,
// so code called under it must not lock it again.
std::mutex& secret_change_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string request_id_or_unknown(const Request& request) {
  return request.request_id.value_or("unknown");
}

Response get_api_secrets_catalog(const std::shared_ptr<AppState>& state, Request& request) {
  auto query = read_catalog_query(request);
  if (!query) return Response::text(400, query.error());
  const auto& [for_tool, for_agent] = *query;
  const std::uint64_t generated_at = unix_now_secs();
  const std::string request_id = request_id_or_unknown(request);
  // The locked pointer keeps the kernel alive until the handler returns. When it is null the reply
  // is still 200, with an empty rows array.
  auto core = state->kernel->core.lock();
  std::filesystem::path home =
      state->kernel->config ? state->kernel->config->home_dir : std::filesystem::path();
  nlohmann::json rows = nlohmann::json::array();
  if (core) {
    TelemetryFile telemetry = load_secret_telemetry(home);
    const std::uint64_t now = unix_now_secs();
    // This one tool name narrows the list to the static GitHub rows; another value of for_tool
    // leaves it whole.
    const bool github_only = for_tool && *for_tool == "github_subtree_download";
    for (const auto& s : static_catalog()) {
      if (github_only && !is_github_key(s.key)) continue;
      if (!secret_applies_to_agent(*core, for_agent, s.key)) continue;
      SecretCatalogEntry row{std::string(s.id),
                             std::string(s.key),
                             std::string(s.title),
                             std::string(s.description),
                             std::string(s.category),
                             {},
                             true};
      for (auto u : s.used_by) row.used_by.emplace_back(u);
      rows.push_back(secret_catalog_row(*core, row, telemetry, now));
    }
    if (!github_only) {
      core->agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
        if (!catalog) return;
        // Two providers that name the same variable give two rows with different ids but the same
        // telemetry entry.
        for (const auto& p : catalog->providers) {
          if (p.api_key_env.empty()) continue;
          if (!secret_applies_to_agent(*core, for_agent, p.api_key_env)) continue;
          SecretCatalogEntry row{
              "provider-" + p.id,
              p.api_key_env,
              p.display_name + " API key",
              "Used by the `" + p.id +
                  "` provider for chat. Stored with the same pipeline as other Vault secrets "
                  "(vault, secrets.env, process env).",
              "llm",
              {p.id},
              !p.key_required};
          rows.push_back(secret_catalog_row(*core, row, telemetry, now));
        }
      });
    }
  }
  // ordered_json keeps these members in the order written, while the members inside each row come
  // out sorted.
  nlohmann::ordered_json body;
  body["generated_at"] = generated_at;
  body["home_dir"] = home.string();
  body["request_id"] = request_id;
  body["rows"] = std::move(rows);
  return Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// One entry of the secrets dependency list: a feature and the variables that can supply it.
struct SecretDependency {
  std::string feature;
  std::vector<std::string> keys;
  bool optional = false;
  std::string notes;
};

// Built as a JSON value, so its keys come out sorted: feature, keys, notes, optional.
nlohmann::json secret_dependency_json(const SecretDependency& dependency) {
  return {{"feature", dependency.feature},
          {"keys", dependency.keys},
          {"optional", dependency.optional},
          {"notes", dependency.notes}};
}

}  // namespace

// The list is fixed in the code, so the reply does not depend on the kernel or on which secrets
// are set.
Response get_api_secrets_dependencies(const std::shared_ptr<AppState>&, Request& request) {
  // The chat entry has no keys of its own and shows an empty array; the providers' variables
  // appear in the catalog endpoint instead.
  const SecretDependency dependencies[] = {
      {"github_subtree_download",
       {"GITHUB_TOKEN", "GH_TOKEN"},
       true,
       "Public repos work with no token; private repos and higher API quotas need a PAT stored in "
       "Vault or `token` in the tool call."},
      {"llm chat",
       {},
       false,
       "Provider API keys are listed per provider; see Settings \u2192 Vault entries matching each "
       "provider\u2019s env var."}};
  nlohmann::json items = nlohmann::json::array();
  for (const auto& dependency : dependencies) items.push_back(secret_dependency_json(dependency));
  nlohmann::json body;
  body["items"] = std::move(items);
  body["request_id"] = request_id_or_unknown(request);
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api::secrets
