// The daemon's own routes: health detail and status, version, shutdown and the command
// catalogue, metrics, the daemon log, the configuration's view, edit and reload, support
// bundles and the home-directory browser.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::api {

// Health, status and the build.
Response get_api_health_detail(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_status(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_mcp_host_readiness(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response get_api_version(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_version_github_latest(const std::shared_ptr<AppState>& state, Request& request);
// The dashboard's "make uvx available" button: instructions and the current readiness; nothing
// is downloaded or run.
Response post_api_system_bootstrap_uv(const std::shared_ptr<AppState>& state, Request& request);
// Counts that show whether the daemon does its work: agents, approvals waiting, the cron
// scheduler's jobs and last tick, the chat platforms configured and ready, the uptime.
Response get_api_observability_snapshot(const std::shared_ptr<AppState>& state, Request& request);
// The protections the daemon is built with, whether an API key is set and the audit trail's size.
Response get_api_security(const std::shared_ptr<AppState>& state, Request& request);
// The project's announcement feed, fetched on the daemon's side and passed on as JSON.
Response get_api_product_notifications(const std::shared_ptr<AppState>& state, Request& request);
// The feed address: `override_url` when it is an https address on the default's site (its host
// or that host's parent domain), else the default.
std::string product_notifications_url(std::string_view default_url,
                                      const std::optional<std::string>& override_url);

// Stopping the daemon and the chat page's slash commands.
Response post_api_shutdown(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_commands(const std::shared_ptr<AppState>& state, Request& request);

// The Prometheus text exposition (format 0.0.4), and the document it answers.
std::string render_daemon_metrics(const AppState& state);
Response get_api_metrics(const std::shared_ptr<AppState>& state, Request& request);

// The daemon log: its newest lines, and a stream of them as they are written.
Response get_api_logs_daemon_recent(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_logs_daemon_stream(const std::shared_ptr<AppState>& state, Request& request);
// The audit trail live (query "level" and "filter"), and every event of the kernel's bus from
// its newest hundred on.
Response get_api_logs_stream(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_events_stream(const std::shared_ptr<AppState>& state, Request& request);

// The level rank of a log line (5 error .. 1 trace, 3 when it names none) and the filter of
// the log routes; `level` and `filter` are lower-cased already.
int log_line_rank(std::string_view line);
bool log_line_matches(std::string_view line, std::string_view level, std::string_view filter);
// The last `limit` lines of the file's final 512 KiB; a cut first line is dropped.
std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t limit);

// The configuration: the running summary, one edit of config.toml, and the reload.
Response get_api_config(const std::shared_ptr<AppState>& state, Request& request);
// The settings page's sections and fields, with the model catalog's providers and models.
Response get_api_config_schema(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_config_set(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_config_reload(const std::shared_ptr<AppState>& state, Request& request);

// A JSON value as config.toml stores it: strings, booleans, integers and floats as such,
// anything else as the text of its compact JSON.
document::Value json_to_toml_value(const nlohmann::json& value);

// One provider's entry of `[provider_urls]` in config.toml, set or removed through a temporary
// file and a rename; the removal is false when there was nothing to remove.
std::expected<void, ApiOpError> set_provider_url_config(const std::filesystem::path& config_toml,
                                                        std::string_view provider,
                                                        std::string_view url);
std::expected<bool, ApiOpError> remove_provider_url_config(const std::filesystem::path& config_toml,
                                                           std::string_view provider);

// Support bundles: build one, and download one by name.
Response post_api_support_diagnostics(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_support_diagnostics_download(const std::shared_ptr<AppState>& state,
                                              Request& request);

// The redacted forms the bundle holds: every secrets.env value, and every credential of
// config.toml (none when the text is no TOML); and the names bundles are served by.
std::string redact_secrets_env(std::string_view text);
std::optional<std::string> redact_config_toml(std::string_view text);
bool is_valid_bundle_name(std::string_view name);

// The dashboard's UI preferences and slash-command templates, kept in the home directory.
Response get_api_ui_prefs(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_ui_prefs(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_slash_templates(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_slash_templates(const std::shared_ptr<AppState>& state, Request& request);

// The setup wizard's step reports, appended to product_telemetry/wizard_steps.jsonl, and the
// cut of such a file to its last whole lines within `limit` bytes.
Response post_api_telemetry_wizard_step(const std::shared_ptr<AppState>& state, Request& request);
void trim_jsonl_to_tail(const std::filesystem::path& path, std::uintmax_t limit);

// The user's product analytics switch: {"enabled": bool}; off until a PUT turns it on.
Response get_api_analytics_consent(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_analytics_consent(const std::shared_ptr<AppState>& state, Request& request);

// The home-directory browser.
Response get_api_velmiros_home_list(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_velmiros_home_read(const std::shared_ptr<AppState>& state, Request& request);
// The file's bytes as an attachment (at most 256 MiB).
Response get_api_velmiros_home_download(const std::shared_ptr<AppState>& state, Request& request);
// Text written to an allowlisted file through a temporary file, with an optional backup; a
// file or folder moved to a free allowlisted path.
Response post_api_velmiros_home_write(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_velmiros_home_move(const std::shared_ptr<AppState>& state, Request& request);
// A program file under `workspaces/`, `vesk-library/` or `agents/` run by the language's
// command-line program (optionally under one agent's policy), its output in the reply.
Response post_api_velmiros_home_run_vesk(const std::shared_ptr<AppState>& state, Request& request);
// The relative path ends in ".vesk" or ".lang", letters in any ASCII case.
bool is_vesk_program_file(std::string_view rel);
// After '\' is read as '/', the path begins with "workspaces/", "vesk-library/" or "agents/"
// (case-sensitive) and is not protected.
bool is_vesk_run_path(std::string_view rel);

}  // namespace velmiros::api
