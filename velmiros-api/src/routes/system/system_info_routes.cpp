// Health detail, the status document, MCP host readiness, the build's version, the release
// check, shutdown and the command catalogue.
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channel_bridge_control.hpp"
#include "velmiros/api/channel_catalog/channel_catalog.hpp"
#include "velmiros/api/routes/request_checks.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/kernel/config/config_validation.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_metrics.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/procedure_learning/learning_metrics.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/tools/process/subprocess_governor.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/api/channel_views.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

// The function-local static is built on the first call, and the language makes that first
// construction safe between threads, so no handler depends on the order in which globals start.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;

// Fallback for github_releases_repo, used when the environment gives no value that still holds a
// slash after trimming.
constexpr std::string_view kDefaultReleasesRepo = "velmiros/velmiros";
constexpr std::string_view kSourceUrl = "https://github.com/velmiros/velmiros";
// Shown to the caller as text by the readiness reply; no code here runs it.
constexpr std::string_view kUvInstall = "curl -LsSf https://astral.sh/uv/install.sh | sh";
constexpr std::string_view kUvInstallDocs =
    "https://docs.astral.sh/uv/getting-started/installation/";

// Reduces the probe to yes or no for the health reply. A kernel without a probe counts as a failed
// database, and so does a probe that throws a std::exception, so get_api_health_detail can report
// "degraded" where it would otherwise lose the whole reply.
bool database_ok(const ApiKernel& kernel) {
  if (!kernel.database_ping) return false;
  try {
    return kernel.database_ping();
  } catch (const std::exception&) {
    return false;
  }
}

// Copies the fields of one registry entry into a JSON object, so the result does not refer to the
// entry and may outlive the registry walk in build_status_json. The profile stays null when the
// manifest sets none, and is otherwise its written name in lower case.
Json agent_summary_json(const kernel::AgentEntry& entry) {
  Json profile = nullptr;
  if (entry.manifest.profile) {
    profile = text::to_ascii_lower(std::string(document::written_name(*entry.manifest.profile)));
  }
  return {{"id", base::to_string(entry.id)},
          {"name", entry.name},
          {"state", std::string(document::printed_name(entry.state))},
          {"mode", std::string(kernel::agent_mode_name(entry.mode))},
          {"created_at", base::format_rfc3339(entry.created_at)},
          {"model_provider", entry.manifest.model.provider},
          {"model_name", entry.manifest.model.model},
          {"profile", profile}};
}

// Reports quota blocks over seven days. Without a usage store, or when the report cannot be made,
// the fallback gives the same keys with zeros, so a client reads one shape in both cases. A key
// added to one object must be added to the other as well.
Json quota_block_json(const kernel::Kernel& core) {
  Json fallback = {{"window", "7d"},
                   {"block_count", 0},
                   {"total_est_input_tokens_avoided", 0},
                   {"total_est_output_tokens_avoided", 0},
                   {"total_est_cost_avoided_usd", 0.0},
                   {"by_reason", Json::object()}};
  if (!core.usage()) return fallback;
  auto report = core.usage()->quota_block_report(7);
  if (!report) return fallback;
  Json by_reason = Json::object();
  // Of the figures kept per reason, just the count goes into the reply.
  for (const auto& [reason, stats] : report->by_reason) by_reason[reason] = stats.count;
  // The cost goes through finite_or_null because JSON has no number for infinity or NaN.
  return {{"window", report->window},
          {"block_count", report->block_count},
          {"total_est_input_tokens_avoided", report->total_est_input_tokens_avoided},
          {"total_est_output_tokens_avoided", report->total_est_output_tokens_avoided},
          {"total_est_cost_avoided_usd", finite_or_null(report->total_est_cost_avoided_usd)},
          {"by_reason", by_reason}};
}

// Passes the seven-day report on as the usage store built it. The object below stands in when
// there is no store or no report: the sums are zero, while the "latest" scalars are null, which
// tells "nothing measured yet" apart from a measured zero.
Json prompt_accounting_json(const kernel::Kernel& core) {
  if (core.usage()) {
    if (auto report = core.usage()->prompt_accounting_report(7)) return *report;
  }
  return {{"window", "7d"},
          {"turns", 0},
          {"sum_tokens_with_memory_o200k", 0},
          {"sum_tokens_without_memory_o200k", 0},
          {"sum_tokens_added_by_memory_o200k_est", 0},
          {"latest_per_section_tokens_o200k", Json::object()},
          {"latest_assembler_version", nullptr},
          {"latest_caps_hash", nullptr},
          {"latest_tokens_added_by_memory_o200k_est", nullptr},
          {"latest_tokens_added_by_memory_cl100k_est", nullptr}};
}

// Follows the same pattern as the two blocks above: the seven-day report when there is one,
// otherwise an empty object of modes and an empty list of agents under the same window label.
Json compression_block_json(const kernel::Kernel& core) {
  if (core.usage()) {
    if (auto report = core.usage()->compression_report(7)) return compression_report_json(*report);
  }
  return {{"window", "7d"}, {"modes", Json::object()}, {"agents", Json::array()}};
}

// The three counters are loaded one after the other, so a denial that happens in between may show
// in a later value and not in an earlier one.
Json shell_guard_metrics_json() {
  const auto& c = runtime::tools::shell_guard_counters();
  return {{"shell_path_guard_enforce_denies_total", c.path_enforce_denies.load()},
          {"shell_path_guard_warn_events_total", c.path_warn_events.load()},
          {"shell_pid_guard_enforce_denies_total", c.pid_enforce_denies.load()}};
}

// The most recent graph-memory selection records, newest block first, at most `limit`.
Json graph_memory_selection_json(std::size_t limit) {
  Json records = Json::array();
  for (auto& record : runtime::latest_selection_debug()) {
    // The size is tested before the push, so a limit of 0 gives an empty array and a limit of 20
    // stops once 20 records are held.
    if (records.size() >= limit) break;
    records.push_back(std::move(record));
  }
  return records;
}

// The post-turn counters: the persona pass of the memory graph, then procedure learning's.
Json post_turn_learning_json() {
  const auto& c = runtime::post_turn_counters();
  Json out = {{"persona_background_started", c.started.load()},
              {"persona_background_succeeded", c.succeeded.load()},
              {"persona_background_failed", c.failed.load()}};
  // update() merges key by key and overwrites on a clash, so a procedure-learning counter with the
  // same name as one above would replace it. Names must stay distinct across the two sources.
  out.update(runtime::procedure_learning_metrics_json());
  return out;
}

// Child processes stopped or cut by their limits, MCP calls that ran out of time or were cut,
// and JSON files refused for their size.
Json resource_governance_metrics_json() {
  // The three sources share one flat object. A later source wins over an earlier one on an equal
  // key, so a new counter needs a name that none of the others uses.
  Json out = runtime::tools::subprocess_metrics_json();
  out.update(runtime::mcp_counters_json());
  out["json_read_refusals_total"] = runtime::json_read_refusals_total().load();
  return out;
}

// Builds the whole status document from a live kernel. The caller must hold the kernel for the
// duration, as the function takes plain references. The trusted flag decides three things: whether
// agents are listed, and whether the listen address and the home directory are added. An untrusted
// caller still gets the agent count, with an empty agents array beside it.
Json build_status_json(const AppState& state, const kernel::Kernel& core, bool trusted) {
  const auto& config = core.config();
  Json agents = Json::array();
  if (trusted) {
    // The callback turns each entry into JSON during the walk, so no reference to an entry is kept
    // after it.
    core.agents().registry().read_each_entry(
        [&](const kernel::AgentEntry& entry) { agents.push_back(agent_summary_json(entry)); });
  }
  // Counted in a separate call after the walk, so agent_count can differ from the length of the
  // agents array if an agent starts or stops in between.
  const auto agent_count = core.agents().registry().size();
  // The counter snapshots, in the order the report reads them; each is read while turns keep
  // counting, so the blocks are not one consistent cut.
  Json context_metrics = runtime::graph_memory_context_metrics_json();
  Json selection = graph_memory_selection_json(20);
  Json inbox_metrics = runtime::inbox_import_metrics_json();
  Json failure_metrics = runtime::failure_recording_metrics_json();
  Json post_turn = post_turn_learning_json();
  Json shell_metrics = shell_guard_metrics_json();
  Json governance_metrics = resource_governance_metrics_json();
  Json vesk = vesk_graph_features_status();
  // The switches are read once and both flags are taken from that one reading, so the pair agrees
  // with itself. They are added to vesk before the body is put together, because the body takes
  // the object as it is at that point.
  const EngineSwitches engine = read_engine_switches();
  vesk["vesk_runtime_engine_forced_by_env"] = engine.forced_by_env;
  vesk["vesk_runtime_engine_env_disabled"] = engine.env_disabled;
  // Here config_schema_version is the number the loaded configuration carries, while
  // config_schema_version_binary is the constant written in this table; a client can compare the
  // two. The 1 has to be changed by hand when the schema number moves on.
  Json body = {
      {"status", "running"},
      {"version", std::string(kApiVersion)},
      {"agent_count", agent_count},
      {"default_provider", config.default_model.provider},
      {"default_model", config.default_model.model},
      {"uptime_seconds", uptime_seconds(state)},
      {"log_level", config.log_level},
      {"network_enabled", config.network_enabled},
      {"config_schema_version", config.config_schema_version},
      {"config_schema_version_binary", 1},
      {"agents", agents},
      {"velmiros_runtime_vesk", vesk},
      {"eco_compression", compression_block_json(core)},
      {"graph_memory_prompt_accounting", prompt_accounting_json(core)},
      {"quota_enforcement", quota_block_json(core)},
      {"adaptive_eco", adaptive_eco_status_json(core.adaptive_eco_snapshot())},
      {"shell_guard_metrics", std::move(shell_metrics)},
      {"graph_memory_context_metrics", std::move(context_metrics)},
      {"graph_memory_selection_debug", std::move(selection)},
      {"graph_memory_contract_metrics", std::move(inbox_metrics)},
      {"graph_memory_learning_metrics", std::move(failure_metrics)},
      {"improvement_proposals", runtime::improvement_proposals_metrics_json()},
      {"post_turn_learning_metrics", std::move(post_turn)},
      {"resource_governance_metrics", std::move(governance_metrics)},
  };
  // Where the daemon lives and listens is told to the machine's own clients and to callers with
  // credentials only.
  if (trusted) {
    body["api_listen"] = config.api_listen;
    // A Linux path may hold bytes that are not UTF-8, and the JSON library throws when it has to
    // write such a string, so the path is converted first.
    body["home_dir"] = text::to_valid_utf8(config.home_dir.string());
  }
  return body;
}

// Tries GITHUB_TOKEN and then GH_TOKEN, and returns the first that is valid UTF-8 and not blank.
// An unusable first variable does not end the search: with GITHUB_TOKEN set to two spaces and
// GH_TOKEN set to " abc ", the result is "abc". Trimming keeps stray white space out of the
// Authorization header.
std::optional<std::string> github_token() {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    auto value = base::process_env().get(name);
    if (!value || !text::is_valid_utf8(*value)) continue;
    std::string trimmed(text::trim_white_space(*value));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// Error body shared by the release check and the product notifications proxy. The detail key is
// left out altogether when there is no detail, rather than sent as null.
Json release_error(std::string error, std::optional<std::string> detail = std::nullopt) {
  Json body = {{"error", std::move(error)}};
  if (detail) body["detail"] = *detail;
  return body;
}

// The 27 commands every chat channel understands, then the dashboard chat's own five.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kChannelCommands{{
    {"start", "Show welcome message"},
    {"help", "Show available commands"},
    {"agents", "List running agents"},
    {"agent", "Select agent (/agent <name>)"},
    {"new", "Reset session (clear history)"},
    {"compact", "Trigger LLM session compaction"},
    {"model", "Show or switch model"},
    {"stop", "Cancel current agent run"},
    {"usage", "Show session usage and cost"},
    {"think", "Toggle extended thinking"},
    {"status", "Show system status"},
    {"models", "List available AI models"},
    {"providers", "Show configured providers"},
    {"skills", "List installed skills"},
    {"hands", "List available and active hands"},
    {"workflows", "List workflows"},
    {"workflow", "Run workflow (/workflow run <name> [input])"},
    {"triggers", "List event triggers"},
    {"trigger", "Manage triggers"},
    {"schedules", "List cron jobs"},
    {"schedule", "Manage schedules"},
    {"approvals", "List pending approvals"},
    {"approve", "Approve request"},
    {"reject", "Reject request"},
    {"budget", "Show spending limits and costs"},
    {"peers", "Show KVN peer network status"},
    {"a2a", "List discovered external A2A agents"},
}};
// These names carry their slash already, unlike the channel commands above, to which
// get_api_commands adds one. A new entry has to follow the form of its own table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDashboardCommands{{
    {"/context", "Show context window usage & pressure"},
    {"/verbose", "Cycle tool detail level (/verbose [off|on|full])"},
    {"/queue", "Check if agent is processing"},
    {"/clear", "Clear chat display"},
    {"/exit", "Disconnect from agent"},
}};

}  // namespace

// The HTTP status is 200 even when the database is down; a monitor has to read the status and
// database members to learn of it. Both come from one probe, so they cannot contradict each other.
Response get_api_health_detail(const std::shared_ptr<AppState>& state, Request&) {
  const bool ok = database_ok(*state->kernel);
  // A configuration file that could not be used comes first: the daemon runs without the
  // settings the user last wrote.
  std::vector<std::string> warnings = kernel::config_key_warnings();
  // Validation findings follow the key warnings, and a load problem, if there is one, is put in
  // front of both at the end. The order of the list is therefore: load problem, key warnings,
  // validation findings.
  for (auto& warning : kernel::validate_config(*state->kernel->config)) {
    warnings.push_back(std::move(warning));
  }
  if (auto problem = kernel::config_load_problem()) {
    warnings.insert(warnings.begin(), std::move(*problem));
  }
  Json body = {{"status", ok ? "ok" : "degraded"},
               {"version", std::string(kApiVersion)},
               {"uptime_seconds", uptime_seconds(*state)},
               {"panic_count", 0},
               // Agents are restarted on request only; the supervisor restarts none itself.
               {"restart_count", 0},
               {"agent_count", 0},
               {"database", ok ? "connected" : "error"},
               {"config_warnings", std::move(warnings)}};
  // lock() gives null once the kernel is gone. The two counts then keep the zeros set above, and
  // the reply still goes out with the same keys.
  if (auto core = state->kernel->core.lock()) {
    body["panic_count"] = core->supervisor()->panic_count();
    body["agent_count"] = core->agents().registry().size();
  }
  return json_reply(200, body);
}

// Answers 200 in the kernel-gone case too, with "error" as the status in the body, so callers must
// look at the body and not at the HTTP code.
Response get_api_status(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = state->kernel->core.lock();
  if (!core) {
    return Response::json(200, R"({"status":"error","detail":"kernel_gone"})");
  }
  // Trust is settled here, from the request, and handed on as a plain bool; the closure below does
  // not need the request at all.
  const bool trusted = caller_is_trusted(*state, request);
  // The closure holds its own copies of state and core, so both stay alive for as long as it does,
  // wherever it is run. That matters because build_status_json works through references to them.
  std::string body = serialize_json_large_stack(
      [state, core, trusted]() { return build_status_json(*state, *core, trusted); },
      R"({"status":"error","detail":"json_encode"})");
  return Response::json(200, std::move(body));
}

// Tells a client whether this host can start MCP servers through uvx or npx, and whether a Google
// OAuth client id is configured. Just the presence of the id is reported, not its value; with the
// kernel gone it is reported as not set.
Response get_api_system_mcp_host_readiness(const std::shared_ptr<AppState>& state, Request&) {
  bool google = false;
  if (auto core = state->kernel->core.lock()) {
    auto value = core->agents().resolve_credential("GOOGLE_OAUTH_CLIENT_ID");
    // A credential made of white space alone counts as not set.
    google = value && !text::trim_white_space(*value).empty();
  }
  // Four spellings switch the flag on: 1, true, yes and on, after trimming and without regard to
  // case. " Yes " becomes "yes" and gives true; "enabled", an empty value or an unset variable
  // gives false.
  auto auto_install = base::process_env().get("VELMIROS_AUTO_INSTALL_UV");
  std::string flag =
      auto_install ? text::to_ascii_lower(text::trim_white_space(*auto_install)) : std::string();
  Json body = {{"uvx_available", find_uvx().has_value()},
               {"npx_on_path", runtime::find_executable_on_path("npx")},
               {"google_oauth_client_id_set", google},
               {"auto_install_uv_configured",
                flag == "1" || flag == "true" || flag == "yes" || flag == "on"},
               {"uv_install_sh", std::string(kUvInstall)}};
  return json_reply(200, body);
}

// The reply is a 500 with ok set to false on every call, even when uvx is already present, since
// nothing is installed here. A client learns the present state from the readiness object.
Response post_api_system_bootstrap_uv(const std::shared_ptr<AppState>&, Request&) {
  // The daemon never downloads and runs an install script: the reply says how to install `uv`
  // by hand and what is found on the search path now.
  std::string docs(kUvInstallDocs);
  // The override counts only when something is left after trimming, so a blank variable keeps the
  // default documentation page.
  if (auto set = base::process_env().get("VELMIROS_UV_INSTALL_DOCS_URL");
      set && !text::trim_white_space(*set).empty()) {
    docs = std::string(text::trim_white_space(*set));
  }
  Json body = {{"error", "Install `uv` from " + docs +
                             " (or with your package manager) and add it to PATH, then restart "
                             "the daemon."},
               {"ok", false},
               {"readiness",
                {{"npx_on_path", runtime::find_executable_on_path("npx")},
                 {"uvx_available", find_uvx().has_value()}}}};
  return json_reply(500, body);
}

// Apart from the version, which comes from kApiVersion, the members are fixed text and do not
// change with the host the daemon runs on.
Response get_api_version(const std::shared_ptr<AppState>&, Request&) {
  Json body = {{"name", "marlquin"},   {"version", std::string(kApiVersion)}, {"build_date", "dev"},
               {"git_sha", "unknown"}, {"toolchain_version", "unknown"},      {"platform", "linux"},
               {"arch", "x86_64"}};
  return json_reply(200, body);
}

// The "owner/name" repository asked for: the environment's, trimmed of white space and of
// slashes at either end, when it still holds a slash; the project's own otherwise.
std::string github_releases_repo() {
  // White space goes first so that slashes behind it can be stripped too: " /owner/name/ " becomes
  // "owner/name" and is used.
  if (auto set = base::process_env().get("VELMIROS_GITHUB_RELEASES_REPO")) {
    std::string_view repo = text::trim_white_space(*set);
    while (repo.starts_with('/')) repo.remove_prefix(1);
    while (repo.ends_with('/')) repo.remove_suffix(1);
    // The test comes after the stripping, so a slash at either end does not count: "/name/"
    // shrinks to "name" and "///" to nothing, and both lead to the default. Further inner slashes
    // are not looked at, so "a/b/c" passes unchanged.
    if (repo.find('/') != std::string_view::npos) return std::string(repo);
  }
  return std::string(kDefaultReleasesRepo);
}

// Asks GitHub for the latest release and reduces the answer to four members. A 404 is a normal
// reply saying there are no releases; a failed request, another status outside 200 to 299, or
// unreadable JSON becomes a 502 with an error text.
Response get_api_version_github_latest(const std::shared_ptr<AppState>& state, Request&) {
  const std::string repo = github_releases_repo();
  base::HttpRequest outbound;
  outbound.url = state->github_api_base + "/repos/" + repo + "/releases/latest";
  // The two limits bound what one call can cost the daemon: 20 seconds of waiting and 1 MiB of
  // answer.
  outbound.timeout = std::chrono::seconds(20);
  outbound.max_body_bytes = 1024 * 1024;
  outbound.headers = {{"User-Agent", "VelmirOS/" + std::string(kApiVersion) + " (daemon; +" +
                                         std::string(kSourceUrl) + ")"},
                      {"Accept", "application/vnd.github+json"}};
  // The token is optional. Public repositories can be read without one, though GitHub then allows
  // fewer requests.
  if (auto token = github_token())
    outbound.headers.push_back({"Authorization", "Bearer " + *token});
  auto answer = base::http_request(std::move(outbound));
  if (!answer) {
    const auto& error = answer.error();
    // The prefix tells the reader at which stage it failed: the request could not be formed, the
    // answer passed the size limit, or, for every other kind, the exchange itself failed.
    std::string text = error.kind == base::HttpErrorKind::invalid_request ? "HTTP client: "
                       : error.kind == base::HttpErrorKind::body_too_large
                           ? "GitHub response body: "
                           : "GitHub request failed: ";
    return json_reply(502, release_error(text + error.message));
  }
  // Built before the status is examined because two paths need it: the 404 reply, and a release
  // that carries no usable html_url.
  const std::string releases_page = state->github_web_base + "/" + repo + "/releases";
  // No release published, or no such repository: nothing to offer, and no failure.
  if (answer->status == 404) {
    return json_reply(200, Json{{"tag_name", ""},
                                {"html_url", releases_page},
                                {"releases_available", false},
                                {"repo", repo}});
  }
  if (answer->status < 200 || answer->status > 299) {
    // The error body may be of any encoding, so it is made valid UTF-8 before the cut; otherwise
    // writing it as JSON could throw. 240 is the limit for the excerpt.
    const std::string body = text::to_valid_utf8(answer->body);
    return json_reply(502, release_error("GitHub returned HTTP " + std::to_string(answer->status),
                                         std::string(text::utf8_prefix(body, 240))));
  }
  Json release;
  try {
    release = Json::parse(answer->body);
  } catch (const Json::exception& error) {
    return json_reply(502, release_error("Invalid GitHub JSON: " + std::string(error.what())));
  }
  // Reads a member only if it is there and is a string. The is_object test comes first because the
  // answer may be any JSON value, such as an array, on which access by name would throw. A null or
  // a number is treated like a missing member.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (release.is_object() && release.contains(name) && release[name].is_string())
      return release[name].get<std::string>();
    return std::nullopt;
  };
  // A missing tag becomes the empty string, and that alone makes releases_available false below.
  // An answer with tag_name "v1.2.0" and html_url null gives that tag, the releases page as the
  // link, and true.
  const std::string tag = text_member("tag_name").value_or("");
  return json_reply(200, Json{{"tag_name", tag},
                              {"html_url", text_member("html_url").value_or(releases_page)},
                              {"releases_available", !tag.empty()},
                              {"repo", repo}});
}

std::string product_notifications_url(std::string_view default_url,
                                      const std::optional<std::string>& override_url) {
  const std::string fallback(default_url);
  if (!override_url || !text::is_valid_utf8(*override_url)) return fallback;
  // An absolute URI has no fragment part in the standard grammar, so an override ending in "#top"
  // fails to parse and leads to the default. The parsed results are views into the two input
  // strings, which outlive them here.
  auto chosen = boost::urls::parse_absolute_uri(*override_url);
  auto base = boost::urls::parse_absolute_uri(default_url);
  if (!chosen || !base || chosen->scheme() != "https") return fallback;
  const std::string site = text::to_ascii_lower(base->host());
  const std::string host = text::to_ascii_lower(chosen->host());
  // The parent is what follows the first dot: news.example.com gives example.com. A host without a
  // dot has no parent, and the emptiness test below keeps an override with an empty host from
  // matching that empty string.
  const auto dot = site.find('.');
  const std::string parent = dot == std::string::npos ? std::string() : site.substr(dot + 1);
  // Hosts are compared in lower case, but the override is returned just as written, with its own
  // path and query.
  if (host == site || (!parent.empty() && host == parent)) return *override_url;
  return fallback;
}

// Fetches the notifications document for the client and passes it on. Unlike the release check it
// gives 404 no special meaning: every status outside 200 to 299 becomes a 502. The size limit is 4
// MiB here, four times that of the release check.
Response get_api_product_notifications(const std::shared_ptr<AppState>& state, Request&) {
  base::HttpRequest outbound;
  outbound.url =
      product_notifications_url(state->product_notifications_url,
                                base::process_env().get("VELMIROS_PRODUCT_NOTIFICATIONS_URL"));
  outbound.timeout = std::chrono::seconds(20);
  outbound.max_body_bytes = 4 * 1024 * 1024;
  outbound.headers = {{"User-Agent", "VelmirOS/" + std::string(kApiVersion) +
                                         " (daemon; product-notifications proxy)"}};
  auto answer = base::http_request(std::move(outbound));
  if (!answer) {
    const auto& error = answer.error();
    std::string text = error.kind == base::HttpErrorKind::invalid_request ? "HTTP client: "
                       : error.kind == base::HttpErrorKind::body_too_large
                           ? "upstream body: "
                           : "upstream request failed: ";
    return json_reply(502, release_error(text + error.message));
  }
  // Converted once, before both uses: the error excerpt must be valid UTF-8 to be written as JSON,
  // and the parser refuses invalid bytes.
  const std::string body = text::to_valid_utf8(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    return json_reply(502, release_error("upstream returned HTTP " + std::to_string(answer->status),
                                         std::string(text::utf8_prefix(body, 240))));
  }
  try {
    // The parsed value is forwarded whole, with no check of its shape.
    return json_reply(200, base::parse_json_or_throw(body));
  } catch (const Json::parse_error& error) {
    return json_reply(502, release_error("invalid upstream JSON: " + std::string(error.what())));
  }
}

// Gathers counts for a dashboard in one reply. With the kernel gone the counts stay 0 and the last
// tick null, still with status 200, so zeros alone do not prove an idle daemon.
Response get_api_observability_snapshot(const std::shared_ptr<AppState>& state, Request&) {
  std::size_t agents = 0, running = 0, approvals = 0, cron_jobs = 0;
  std::size_t configured = 0, ready = 0;
  Json last_tick = nullptr;
  if (auto core = state->kernel->core.lock()) {
    // Both agent counts are taken from one list, so running_agents cannot exceed agent_count.
    const auto listed = core->agents().registry().summaries();
    for (const auto& summary : *listed) {
      ++agents;
      if (summary.state == types::AgentState::Running) ++running;
    }
    approvals = core->approvals().pending_count();
    cron_jobs = core->cron().jobs().job_count();
    // Zero means no tick has been recorded and leaves the member null; without the test it would
    // show as the start of 1970. Other values are milliseconds since the Unix epoch, so 1000 is
    // one second past it.
    if (const std::uint64_t ms = core->cron().last_tick(); ms != 0) {
      last_tick = base::format_rfc3339(std::chrono::system_clock::time_point(
          std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
    }
    // The live channel settings are preferred over the loaded configuration, so the counts follow
    // what the bridge holds now. The configuration serves when there is no bridge or it has no
    // live settings.
    const types::ChannelsConfig& channels = state->channels && state->channels->live_channels()
                                                ? *state->channels->live_channels()
                                                : core->config().channels;
    for (const auto& platform : channel_catalog()) {
      if (!types::channel_view(channels, platform.name)) continue;
      ++configured;
      // The credentials as the adapters get them: the vault, secrets.env, the environment.
      const bool has_all = std::ranges::all_of(platform.fields, [&](const auto& field) {
        if (!field.required || !field.env_var) return true;
        auto value = core->resolve_credential(*field.env_var);
        return value && !value->empty() && text::is_valid_utf8(*value);
      });
      if (has_all) ++ready;
    }
  }
  return json_reply(200, Json{{"agent_count", agents},
                              {"running_agents", running},
                              {"pending_approvals", approvals},
                              {"cron_jobs_registered", cron_jobs},
                              {"last_cron_scheduler_tick", last_tick},
                              {"channels_configured", configured},
                              {"channels_ready", ready},
                              {"uptime_secs", uptime_seconds(*state)}});
}

// Describes the security settings for display. The limits in the table are literals, so a limit
// changed where it is applied shows up in this reply only once the table is changed as well.
Response get_api_security(const std::shared_ptr<AppState>& state, Request&) {
  bool key_set = false;
  std::size_t audited = 0;
  // The live kernel's configuration is preferred. The configuration held beside it answers for the
  // key when the kernel is gone, but the audit count then stays 0. The key itself is not put in
  // the reply, just whether one is set.
  if (auto core = state->kernel->core.lock()) {
    key_set = !core->config().api_key.empty();
    if (core->audit_log()) audited = core->audit_log()->size();
  } else if (state->kernel->config) {
    key_set = !state->kernel->config->api_key.empty();
  }
  // What the daemon is built with; only the key and the trail's length are read per request.
  Json body = {
      {"configurable",
       {{"auth", {{"api_key_set", key_set}, {"mode", key_set ? "bearer_token" : "operator_token"}}},
        {"rate_limiter", {{"algorithm", "GCRA"}, {"enabled", true}, {"tokens_per_minute", 500}}},
        {"wasm_sandbox",
         {{"default_fuel_limit", 1000000},
          {"default_timeout_secs", 30},
          {"epoch_interruption", true},
          {"fuel_metering", true}}},
        {"websocket_limits",
         {{"idle_timeout_secs", 1800},
          {"max_message_size", 65536},
          {"max_messages_per_minute", 10},
          {"max_per_ip", 5}}}}},
      {"core_protections",
       {{"capability_system", true},
        {"path_traversal", true},
        {"privilege_escalation_prevention", true},
        {"request_id_tracking", true},
        {"security_headers", true},
        {"ssrf_protection", true},
        {"subprocess_isolation", true},
        {"wire_hmac_auth", true}}},
      {"monitoring",
       {{"audit_trail",
         {{"algorithm", "SHA-256 Merkle Chain"}, {"enabled", true}, {"entry_count", audited}}},
        {"manifest_signing", {{"algorithm", "Ed25519"}, {"available", true}}},
        {"taint_tracking",
         {{"enabled", true},
          {"tracked_labels",
           {"ExternalNetwork", "UserInput", "PII", "Secret", "UntrustedAgent"}}}}}},
      {"secret_zeroization", true},
      {"total_features", 15}};
  return json_reply(200, body);
}

// Records the request, stops the kernel, then signals the daemon to end, and answers last. Each
// step is skipped when its part is absent, so a repeated request still gets the same 200 reply.
Response post_api_shutdown(const std::shared_ptr<AppState>& state, Request&) {
  logger().info("Shutdown requested via API");
  // Written before the kernel is told to stop, so the record is made ahead of the teardown it
  // describes.
  if (state->kernel->audit) {
    // The trail logs an entry it cannot store; the entry's hash is not needed here.
    (void)state->kernel->audit->insert_audit_entry("system", types::AuditAction::ConfigChange,
                                                   "shutdown requested via API", "ok");
  }
  if (auto core = state->kernel->core.lock()) core->shutdown();
  if (state->request_shutdown) {
    // The once flag lives in the shared state, so repeated or simultaneous requests signal the
    // daemon a single time. A second caller arriving during the first call waits for it to finish.
    // core->shutdown() above is not covered by the flag and runs on every request that finds the
    // kernel alive.
    std::call_once(state->shutdown_once, [&] { state->request_shutdown(); });
  }
  return json_reply(200, Json{{"status", "shutting_down"}});
}

// Lists channel commands, then dashboard commands, then skills. Names are not checked against each
// other: a skill called "help" would add a second "/help", told apart by its source of "skill".
Response get_api_commands(const std::shared_ptr<AppState>& state, Request&) {
  Json commands = Json::array();
  for (const auto& [name, desc] : kChannelCommands) {
    commands.push_back({{"cmd", "/" + std::string(name)}, {"desc", desc}, {"source", "channel"}});
  }
  for (const auto& [cmd, desc] : kDashboardCommands) {
    // Dashboard entries have no source member, so a client must treat it as optional.
    commands.push_back({{"cmd", cmd}, {"desc", desc}});
  }
  if (auto core = state->kernel->core.lock()) {
    // One command per skill of the kernel's registry, described by the first 80 characters of
    // its description, or as "Skill: <name>" when it has none.
    constexpr std::size_t kSkillDescriptionChars = 80;
    const auto& skills = core->skills();
    // If the summaries cannot be had, the skills are left out and the fixed commands are still
    // returned.
    if (auto summaries = skills.summaries_of(skills.snapshot(std::nullopt))) {
      for (const auto& skill : *summaries) {
        std::string desc(text::utf8_prefix(skill.description, kSkillDescriptionChars));
        if (desc.empty()) desc = "Skill: " + skill.name;
        commands.push_back({{"cmd", "/" + skill.name}, {"desc", desc}, {"source", "skill"}});
      }
    }
  }
  return json_reply(200, Json{{"commands", commands}});
}

}  // namespace velmiros::api
