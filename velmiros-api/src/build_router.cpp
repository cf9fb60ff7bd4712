// Assembling the API: application state, samplers, route rows and the layers around them.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/daemon_reports.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/auth/auth_routes.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/api/channels/channel_routes.hpp"
#include "velmiros/api/channels/channel_test_route.hpp"
#include "velmiros/api/channels/whatsapp_qr_routes.hpp"
#include "velmiros/api/dashboard/dashboard.hpp"
#include "velmiros/api/dashboard/dashboard_sideload.hpp"
#include "velmiros/api/graph_memory/graph_memory_routes.hpp"
#include "velmiros/api/middleware/compression.hpp"
#include "velmiros/api/middleware/cors.hpp"
#include "velmiros/api/middleware/middleware.hpp"
#include "velmiros/api/middleware/rate_limiter.hpp"
#include "velmiros/api/middleware/request_guard.hpp"
#include "velmiros/api/openai/chat_completions.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/routes/a2a/a2a_routes.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/agents/agent_session_routes.hpp"
#include "velmiros/api/routes/agents/profile_routes.hpp"
#include "velmiros/api/routes/approvals/approval_routes.hpp"
#include "velmiros/api/routes/comms/comms_routes.hpp"
#include "velmiros/api/routes/cron/cron_routes.hpp"
#include "velmiros/api/routes/hands/hand_routes.hpp"
#include "velmiros/api/routes/hooks/hook_routes.hpp"
#include "velmiros/api/routes/integrations/integration_routes.hpp"
#include "velmiros/api/routes/migrate/migrate_routes.hpp"
#include "velmiros/api/routes/missions/mission_routes.hpp"
#include "velmiros/api/routes/orchestration/orchestration_routes.hpp"
#include "velmiros/api/routes/providers/provider_routes.hpp"
#include "velmiros/api/routes/skills/marketplace_routes.hpp"
#include "velmiros/api/routes/skills/skill_routes.hpp"
#include "velmiros/api/routes/skills/vesk_library_routes.hpp"
#include "velmiros/api/routes/store/store_routes.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/local_voice_routes.hpp"
#include "velmiros/api/routes/system/network_routes.hpp"
#include "velmiros/api/routes/system/resource_samplers.hpp"
#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/api/routes/terminal/terminal_routes.hpp"
#include "velmiros/api/routes/uploads/upload_routes.hpp"
#include "velmiros/api/routes/workflows/workflow_routes.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/api/vesk_pypi_upgrade/vesk_pypi_upgrade.hpp"
#include "velmiros/api/ws/ws_session.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/runtime/llm/provider_probe.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace {

// Built at the first call, so it does not depend on the order in which static objects of different
// files are initialised.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

}  // namespace

// Fills the table that build_router moves into the router. A row says nothing about who may call
// it: auth_middleware decides that from the method and the path text, and answers 401 without
// credentials unless is_public_operation or one of its narrower exceptions applies. A new row is
// therefore closed by default, except a GET below one of the public prefixes, such as
// "/api/hands/" or "/api/cron/", which is open as soon as it is added.
void register_routes(RouteTable& table) {
  // Dashboard page and static files.
  table.add("GET", "/", get_root);
  // The picture paths here and in the next two rows stand as literals in is_public_operation, in
  // the list that is tested before the method. Changing a path here alone would make the sign-in
  // page's pictures need credentials.
  table.add("GET", "/assets/velmiros-logo.png", get_assets_velmiros_logo_png);
  table.add("GET", "/logo.png", get_logo_png);
  table.add("GET", "/favicon.ico", get_favicon_ico);
  // This row and the worker script's are public by exact path and for GET only. Renaming either
  // without its twin in is_public_operation turns the browser's own fetch, which carries no token,
  // into a 401.
  table.add("GET", "/manifest.json", get_manifest_json);
  table.add("GET", "/sw.js", get_sw_js);
  table.add("GET", "/api/dashboard/sideload-status", get_api_dashboard_sideload_status);
  // is_loopback_only_operation names this POST. It is not public either, although the status row
  // above is: beyond a short list of fixed paths, is_public_operation admits nothing but GET.
  table.add("POST", "/api/dashboard/sideload-reload-ack", post_api_dashboard_sideload_reload_ack);
  // Health and the daemon's own figures.
  table.add("GET", "/api/health", get_api_health);
  table.add("GET", "/api/system/daemon-resources", get_api_system_daemon_resources);
  // Needs credentials, unlike the daemon's own figures in the row above, because the public list
  // names "/api/system/" paths one by one and not by prefix. The same holds for the local voice
  // rows below.
  table.add("GET", "/api/system/agent-host-resources", get_api_system_agent_host_resources);
  table.add("GET", "/api/health/detail", get_api_health_detail);
  table.add("GET", "/api/status", get_api_status);
  table.add("GET", "/api/system/mcp-host-readiness", get_api_system_mcp_host_readiness);
  table.add("GET", "/api/version", get_api_version);
  table.add("GET", "/api/version/github-latest", get_api_version_github_latest);
  table.add("GET", "/api/product-notifications", get_api_product_notifications);
  // Needs credentials, as do the observability snapshot and the metrics; the health, status and
  // version rows above are public for whichever method is used.
  table.add("GET", "/api/security", get_api_security);
  table.add("GET", "/api/observability/snapshot", get_api_observability_snapshot);
  table.add("POST", "/api/system/bootstrap-uv", post_api_system_bootstrap_uv);
  table.add("GET", "/api/system/local-voice", get_api_system_local_voice);
  table.add("GET", "/api/system/local-voice/voices", get_api_system_local_voice_voices);
  table.add("POST", "/api/system/local-voice/voices/upload",
            post_api_system_local_voice_voices_upload);
  table.add("DELETE", "/api/system/local-voice/voices/{id}",
            delete_api_system_local_voice_voices_id);
  table.add("PUT", "/api/system/local-voice/preference", put_api_system_local_voice_preference);
  table.add("GET", "/api/system/local-voice/say-voices", get_api_system_local_voice_say_voices);
  table.add("GET", "/api/metrics", get_api_metrics);
  // is_loopback_only_operation matches this path before it looks at the method. Being on that list
  // does not replace credentials: auth_middleware still asks for them, from a caller on this
  // machine too.
  table.add("POST", "/api/shutdown", post_api_shutdown);
  table.add("GET", "/api/commands", get_api_commands);
  table.add("GET", "/api/network/status", get_api_network_status);
  table.add("GET", "/api/peers", get_api_peers);
  table.add("GET", "/api/system/network-hints", get_api_system_network_hints);
  table.add("GET", "/api/system/editor-bridge-setup", get_api_system_editor_bridge_setup);
  // The daemon log.
  table.add("GET", "/api/logs/daemon/recent", get_api_logs_daemon_recent);
  // This stream and the two after it are listed as loopback-only by exact path and GET. The
  // "recent" row above is not on that list and needs just credentials.
  table.add("GET", "/api/logs/daemon/stream", get_api_logs_daemon_stream);
  table.add("GET", "/api/logs/stream", get_api_logs_stream);
  table.add("GET", "/api/events/stream", get_api_events_stream);
  // The configuration.
  table.add("GET", "/api/config", get_api_config);
  table.add("GET", "/api/config/schema", get_api_config_schema);
  // Writing needs credentials, while reading "/api/config" and its schema is public. Whatever
  // those two GET handlers return can be read by a caller who has presented nothing, which matters
  // when a setting is added.
  table.add("POST", "/api/config/set", post_api_config_set);
  table.add("POST", "/api/config/reload", post_api_config_reload);
  // Support bundles and the home-directory browser.
  table.add("POST", "/api/support/diagnostics", post_api_support_diagnostics);
  // Both halves of the diagnostics bundle are loopback-only, but under different methods: POST for
  // the path that makes it, GET for this one. A change of method here would drop the row from that
  // rule.
  table.add("GET", "/api/support/diagnostics/download", get_api_support_diagnostics_download);
  table.add("GET", "/api/velmiros-home/list", get_api_velmiros_home_list);
  table.add("GET", "/api/velmiros-home/read", get_api_velmiros_home_read);
  // Of the home-directory rows, this one alone is named in is_loopback_only_operation. Listing,
  // reading, writing, moving and running need credentials but carry no such mark.
  table.add("GET", "/api/velmiros-home/download", get_api_velmiros_home_download);
  table.add("POST", "/api/velmiros-home/write", post_api_velmiros_home_write);
  table.add("POST", "/api/velmiros-home/move", post_api_velmiros_home_move);
  table.add("POST", "/api/velmiros-home/run-vesk", post_api_velmiros_home_run_vesk);
  // The dashboard's own documents.
  table.add("GET", "/api/ui-prefs", get_api_ui_prefs);
  table.add("PUT", "/api/ui-prefs", put_api_ui_prefs);
  table.add("GET", "/api/slash-templates", get_api_slash_templates);
  table.add("PUT", "/api/slash-templates", put_api_slash_templates);
  table.add("POST", "/api/telemetry/wizard-step", post_api_telemetry_wizard_step);
  table.add("GET", "/api/analytics/consent", get_api_analytics_consent);
  table.add("PUT", "/api/analytics/consent", put_api_analytics_consent);
  // Usage and budgets.
  table.add("GET", "/api/usage", get_api_usage);
  table.add("GET", "/api/usage/by-model", get_api_usage_by_model);
  table.add("GET", "/api/usage/daily", get_api_usage_daily);
  table.add("GET", "/api/usage/fleet-insights", get_api_usage_fleet_insights);
  table.add("GET", "/api/usage/summary", get_api_usage_summary);
  table.add("GET", "/api/usage/reconciliation", get_api_usage_reconciliation);
  table.add("GET", "/api/usage/compression-hourly", get_api_usage_compression_hourly);
  table.add("GET", "/api/usage/compression", get_api_usage_compression);
  table.add("GET", "/api/usage/adaptive-eco", get_api_usage_adaptive_eco);
  table.add("GET", "/api/usage/adaptive-eco/replay", get_api_usage_adaptive_eco_replay);
  table.add("GET", "/api/budget", get_api_budget);
  // Same path as the public row above, different answer: the public list is reached only for GET,
  // so a PUT without credentials gets a 401.
  table.add("PUT", "/api/budget", put_api_budget);
  table.add("GET", "/api/budget/agents", get_api_budget_agents);
  // Public through the prefix "/api/budget/agents/", which ends in a slash. The listing above has
  // none, so it needs an entry of its own in the public list.
  table.add("GET", "/api/budget/agents/{id}", get_api_budget_agents_id);
  table.add("PUT", "/api/budget/agents/{id}", put_api_budget_agents_id);
  // Providers and models.
  table.add("GET", "/api/providers", get_api_providers);
  table.add("POST", "/api/providers/{name}/key", post_api_providers_name_key);
  table.add("POST", "/api/providers/{name}/test", post_api_providers_name_test);
  // is_loopback_only_operation matches the prefix "/api/providers/github-copilot/oauth/" for any
  // method, which covers both this row and the poll row. A further step of the login belongs under
  // the same prefix, or that rule will not see it.
  table.add("POST", "/api/providers/github-copilot/oauth/start",
            post_api_providers_github_copilot_oauth_start);
  table.add("GET", "/api/providers/github-copilot/oauth/poll/{poll_id}",
            get_api_providers_github_copilot_oauth_poll_poll_id);
  table.add("DELETE", "/api/providers/{name}/key", delete_api_providers_name_key);
  table.add("PUT", "/api/providers/{name}/url", put_api_providers_name_url);
  table.add("DELETE", "/api/providers/{name}/url", delete_api_providers_name_url);
  table.add("DELETE", "/api/providers/{name}", delete_api_providers_name);
  table.add("GET", "/api/models", get_api_models);
  table.add("GET", "/api/models/aliases", get_api_models_aliases);
  // The public list holds "/api/models" and "/api/models/aliases" as exact texts, so asking for a
  // single model needs credentials although the full listing does not.
  table.add("GET", "/api/models/{*id}", get_api_models_id);
  table.add("POST", "/api/models/custom", post_api_models_custom);
  table.add("PUT", "/api/models/custom/{*id}", put_api_models_custom_id);
  table.add("DELETE", "/api/models/custom/{*id}", delete_api_models_custom_id);
  // Agents.
  table.add("GET", "/api/agents", get_api_agents);
  // A single agent and everything below it need credentials; only the bare listing "/api/agents"
  // is public. The prefix "/api/agents/" serves in the auth layer to recognise the socket path
  // alone.
  table.add("GET", "/api/agents/{id}", get_api_agent);
  table.add("GET", "/api/agents/{id}/session", get_api_agent_session);
  table.add("POST", "/api/agents/{id}/message", post_api_agent_message);
  // is_socket_route must recognise this shape: GET, the prefix, one non-empty segment, "/ws". So
  // "/api/agents/a1/ws" counts, while "/api/agents//ws" does not. For such an upgrade
  // auth_middleware passes a request that has a "ticket=" piece without judging the ticket, so
  // redeeming it is left to the route; opens_socket is the check that does so.
  table.add("GET", "/api/agents/{id}/ws", get_api_agents_id_ws);
  table.add("GET", "/api/agents/{id}/background-jobs", get_api_agents_id_background_jobs);
  table.add("GET", "/api/agents/{id}/host-resources", get_api_agents_id_host_resources);
  // The operator terminal.
  table.add("GET", "/api/terminal/sessions", get_api_terminal_sessions);
  table.add("POST", "/api/terminal/sessions", post_api_terminal_sessions);
  table.add("GET", "/api/terminal/sessions/{id}", get_api_terminal_sessions_id);
  table.add("PATCH", "/api/terminal/sessions/{id}", patch_api_terminal_sessions_id);
  table.add("DELETE", "/api/terminal/sessions/{id}", delete_api_terminal_sessions_id);
  table.add("GET", "/api/terminal/sessions/{id}/snapshot", get_api_terminal_sessions_id_snapshot);
  table.add("GET", "/api/terminal/sessions/{id}/links", get_api_terminal_sessions_id_links);
  // The second of the two socket shapes, with the same ticket rule as the agent's. A socket route
  // under a third prefix would need an entry in is_socket_route, or a browser with just a ticket
  // would be turned away with a 401.
  table.add("GET", "/api/terminal/sessions/{id}/ws", get_api_terminal_sessions_id_ws);
  table.add("POST", "/api/terminal/sessions/{id}/agent/commands",
            post_api_terminal_sessions_id_agent_commands);
  table.add("GET", "/api/terminal/sessions/{id}/agent/commands",
            get_api_terminal_sessions_id_agent_commands);
  table.add("POST", "/api/terminal/sessions/{id}/agent/commands/{cmd_id}/approve",
            post_api_terminal_proposal_approve);
  table.add("POST", "/api/terminal/sessions/{id}/agent/commands/{cmd_id}/reject",
            post_api_terminal_proposal_reject);
  table.add("GET", "/api/terminal/proposals", get_api_terminal_proposals);
  // Uploaded and generated files.
  table.add("GET", "/api/uploads/{file_id}", get_api_upload);
  // An agent's sessions, stop and deletion, identity files, tool views, skills and MCP servers.
  table.add("GET", "/api/agents/{id}/sessions", get_api_agents_id_sessions);
  table.add("GET", "/api/agents/{id}/sessions/by-label/{label}",
            get_api_agents_id_sessions_by_label);
  table.add("POST", "/api/agents/{id}/sessions/{session_id}/switch",
            post_api_agents_id_sessions_switch);
  table.add("POST", "/api/agents/{id}/session/reset", post_api_agents_id_session_reset);
  table.add("POST", "/api/agents/{id}/session/compact", post_api_agents_id_session_compact);
  table.add("DELETE", "/api/agents/{id}/history", delete_api_agents_id_history);
  table.add("POST", "/api/agents/{id}/stop", post_api_agents_id_stop);
  table.add("DELETE", "/api/agents/{id}", delete_api_agents_id);
  table.add("GET", "/api/agents/{id}/files", get_api_agents_id_files);
  table.add("GET", "/api/agents/{id}/files/{filename}", get_api_agents_id_files_filename);
  table.add("GET", "/api/agents/{id}/capabilities", get_api_agents_id_capabilities);
  table.add("GET", "/api/agents/{id}/tools", get_api_agents_id_tools);
  table.add("GET", "/api/agents/{id}/llm-tools", get_api_agents_id_llm_tools);
  table.add("GET", "/api/tools", get_api_tools);
  table.add("GET", "/api/agents/{id}/skills", get_api_agents_id_skills);
  table.add("PUT", "/api/agents/{id}/skills", put_api_agents_id_skills);
  table.add("GET", "/api/agents/{id}/mcp_servers", get_api_agents_id_mcp_servers);
  // Creating and changing agents.
  table.add("POST", "/api/agents", post_api_agents);
  table.add("PUT", "/api/agents/{id}/update", put_api_agents_id_update);
  table.add("POST", "/api/agents/{id}/clone", post_api_agents_id_clone);
  table.add("PATCH", "/api/agents/{id}", patch_api_agents_id);
  table.add("PATCH", "/api/agents/{id}/config", patch_api_agents_id_config);
  table.add("PATCH", "/api/agents/{id}/identity", patch_api_agents_id_identity);
  table.add("PUT", "/api/agents/{id}/mode", put_api_agents_id_mode);
  table.add("PUT", "/api/agents/{id}/tools", put_api_agents_id_tools);
  table.add("PUT", "/api/agents/{id}/model", put_api_agents_id_model);
  table.add("POST", "/api/agents/{id}/upload", post_api_agents_id_upload);
  table.add("POST", "/api/agents/{id}/message/stream", post_api_agents_id_message_stream);
  table.add("POST", "/api/agents/{id}/btw", post_api_agents_id_btw);
  table.add("POST", "/api/agents/{id}/redirect", post_api_agents_id_redirect);
  table.add("POST", "/api/agents/{id}/sessions", post_api_agents_id_sessions);
  table.add("GET", "/api/agents/{id}/session/digest", get_api_agents_id_session_digest);
  table.add("POST", "/api/agents/{id}/restart", post_api_agents_id_restart);
  // Start and restart share one handler, so a change to either behaviour changes both.
  table.add("POST", "/api/agents/{id}/start", post_api_agents_id_restart);
  table.add("GET", "/api/agents/{id}/deliveries", get_api_agents_id_deliveries);
  table.add("POST", "/api/agents/{id}/editor-context", post_api_agents_id_editor_context);
  table.add("PUT", "/api/agents/{id}/mcp_servers", put_api_agents_id_mcp_servers);
  table.add("PUT", "/api/agents/{id}/files/{filename}", put_api_agents_id_files_filename);
  // Approvals.
  // Hands.
  table.add("GET", "/api/hands", get_api_hands);
  // Public through the prefix "/api/hands/". The text "active" also fits the "{hand_id}" row
  // below, so a hand with that id would share this path.
  table.add("GET", "/api/hands/active", get_api_hands_active);
  table.add("POST", "/api/hands/install", post_api_hands_install);
  table.add("POST", "/api/hands/upsert", post_api_hands_upsert);
  table.add("GET", "/api/hands/{hand_id}", get_api_hands_hand_id);
  table.add("POST", "/api/hands/{hand_id}/activate", post_api_hands_hand_id_activate);
  table.add("POST", "/api/hands/{hand_id}/check-deps", post_api_hands_hand_id_check_deps);
  table.add("POST", "/api/hands/{hand_id}/install-deps", post_api_hands_hand_id_install_deps);
  // Excepted from the public hand catalogue by its ending: is_public_operation tests "/settings",
  // "/browser" and "/stats" before it tries the prefix. Another GET row for a hand that holds
  // something private must have its ending added there, since the prefix would otherwise open it.
  table.add("GET", "/api/hands/{hand_id}/settings", get_api_hands_hand_id_settings);
  table.add("PUT", "/api/hands/{hand_id}/settings", put_api_hands_hand_id_settings);
  table.add("DELETE", "/api/hands/instances/{id}", delete_api_hands_instances_id);
  table.add("POST", "/api/hands/instances/{id}/pause", post_api_hands_instances_id_pause);
  table.add("POST", "/api/hands/instances/{id}/resume", post_api_hands_instances_id_resume);
  // Matched by "/stats" at the end of the path, whatever the segments between. The browser row
  // below is kept closed in the same way, by its own ending.
  table.add("GET", "/api/hands/instances/{id}/stats", get_api_hands_instances_id_stats);
  table.add("GET", "/api/hands/instances/{id}/browser", get_api_hands_instances_id_browser);
  // The served MCP endpoint and the webhooks.
  table.add("POST", "/mcp", post_mcp);
  // With no API key configured, auth_middleware passes this path and "/hooks/agent" unchecked, and
  // the handler has to verify the caller's own secret. Once a key is set, the caller must also
  // present credentials that the middleware accepts.
  table.add("POST", "/hooks/wake", post_hooks_wake);
  table.add("POST", "/hooks/agent", post_hooks_agent);
  // The import of another agent runtime's home.
  table.add("GET", "/api/migrate/detect", get_api_migrate_detect);
  table.add("POST", "/api/migrate/scan", post_api_migrate_scan);
  table.add("POST", "/api/migrate", post_api_migrate);
  // Skills of the home's skills folder.
  table.add("GET", "/api/skills", get_api_skills);
  table.add("POST", "/api/skills/reload", post_api_skills_reload);
  // The changes to skills are all POST and so need credentials; the listing above is public by its
  // exact path.
  table.add("POST", "/api/skills/uninstall", post_api_skills_uninstall);
  table.add("POST", "/api/skills/create", post_api_skills_create);
  table.add("POST", "/api/skills/install", post_api_skills_install);
  // The skill marketplaces.
  table.add("GET", "/api/marketplace/search", get_api_marketplace_search);
  table.add("GET", "/api/vondrel/search", get_api_vondrel_search);
  table.add("GET", "/api/vondrel/browse", get_api_vondrel_browse);
  table.add("GET", "/api/vondrel/skill/{slug}", get_api_vondrel_skill_slug);
  table.add("GET", "/api/vondrel/skill/{slug}/code", get_api_vondrel_skill_slug_code);
  table.add("POST", "/api/vondrel/install", post_api_vondrel_install);
  // The program library's curated catalog; skill drafts from learning frames.
  table.add("GET", "/api/vesk/library", get_api_vesk_library);
  // Stands in the part of the public list that ignores the method, unlike the library rows around
  // it, which are public for GET only.
  table.add("GET", "/api/vesk/runtime-version", get_api_vesk_runtime_version);
  // The public prefix is "/api/vesk/library" without a closing slash, so one entry covers both the
  // library itself and this row. It would also cover a GET path that merely continues the word,
  // such as "/api/vesk/library-x".
  table.add("GET", "/api/vesk/library/curated", get_api_vesk_library_curated);
  table.add("POST", "/api/vesk/library/register-curated", post_api_vesk_library_register_curated);
  table.add("POST", "/api/learning/skill-draft", post_api_learning_skill_draft);
  table.add("GET", "/api/approvals", get_api_approvals);
  table.add("POST", "/api/approvals", post_api_approvals);
  // Deciding an approval needs credentials although reading approvals does not: the public prefix
  // "/api/approvals/" is tried for GET alone, and both decisions are POST.
  table.add("POST", "/api/approvals/{id}/approve", post_api_approvals_id_approve);
  table.add("POST", "/api/approvals/{id}/reject", post_api_approvals_id_reject);
  // Dashboard sign-in.
  table.add("POST", "/api/auth/login", post_api_auth_login);
  // Passes two checks. auth_middleware accepts any credentials, a session among them; the handler
  // then wants the operator token or the API key itself and answers 403 to a caller who has just a
  // session.
  table.add("POST", "/api/auth/session", post_api_auth_session);
  // Public, so that a browser whose session has already ended can still sign out. The handler
  // answers 200 and clears the cookie even when the request carries no session id.
  table.add("POST", "/api/auth/logout", post_api_auth_logout);
  // Public, so that the page can ask before anyone has signed in: it gets "authenticated": false
  // with status 200 where a closed route would answer 401.
  table.add("GET", "/api/auth/check", get_api_auth_check);
  // Gives a caller with credentials a short-lived text to put into a socket's address. A ticket
  // keeps the session's user, or the operator's name when the caller used the token or the key.
  table.add("POST", "/api/auth/ticket", post_api_auth_ticket);
  // The OpenAI-compatible API.
  table.add("POST", "/v1/chat/completions", openai::post_v1_chat_completions);
  // No path under "/v1/" is in the public list, so clients of this API have to send the key or
  // another accepted credential, in a header such as "Authorization: Bearer" or "x-api-key".
  table.add("GET", "/v1/models", openai::get_v1_models);
  // The secret centre.
  table.add("GET", "/api/secrets/catalog", secrets::get_api_secrets_catalog);
  // This row and the catalog are public by exact path. The rows that store, delete or test a
  // secret need credentials, so nothing that these two handlers return should include a secret's
  // value.
  table.add("GET", "/api/secrets/dependencies", secrets::get_api_secrets_dependencies);
  table.add("POST", "/api/secrets", secrets::post_api_secrets);
  table.add("DELETE", "/api/secrets/{key}", secrets::delete_api_secrets_key);
  table.add("POST", "/api/secrets/{key}/test", secrets::post_api_secrets_key_test);
  // Chat channels and device pairing.
  table.add("GET", "/api/channels", get_api_channels);
  table.add("POST", "/api/channels/reload", post_api_channels_reload);
  // Only the bare "/api/channels" listing is public. The rows below it, including the GET for the
  // WhatsApp code's status, need credentials.
  table.add("POST", "/api/channels/{name}/configure", post_api_channels_name_configure);
  table.add("DELETE", "/api/channels/{name}/configure", delete_api_channels_name_configure);
  table.add("POST", "/api/channels/{name}/test", post_api_channels_name_test);
  table.add("POST", "/api/channels/whatsapp/qr/start", post_api_channels_whatsapp_qr_start);
  table.add("GET", "/api/channels/whatsapp/qr/status", get_api_channels_whatsapp_qr_status);
  table.add("GET", "/api/bindings", get_api_bindings);
  table.add("POST", "/api/bindings", post_api_bindings);
  table.add("DELETE", "/api/bindings/{index}", delete_api_bindings_index);
  table.add("POST", "/api/pairing/request", post_api_pairing_request);
  table.add("POST", "/api/pairing/complete", post_api_pairing_complete);
  table.add("GET", "/api/pairing/devices", get_api_pairing_devices);
  table.add("DELETE", "/api/pairing/devices/{id}", delete_api_pairing_devices_id);
  table.add("POST", "/api/pairing/notify", post_api_pairing_notify);
  // Inter-agent comms.
  table.add("GET", "/api/comms/topology", get_api_comms_topology);
  table.add("GET", "/api/comms/events", get_api_comms_events);
  // Needs credentials but is not loopback-only: that list names "/api/events/stream" as an exact
  // path, not by its ending. The missions' stream below is in the same position.
  table.add("GET", "/api/comms/events/stream", get_api_comms_events_stream);
  table.add("POST", "/api/comms/send", post_api_comms_send);
  table.add("POST", "/api/comms/task", post_api_comms_task);
  // Missions.
  table.add("GET", "/api/missions", get_api_missions);
  table.add("POST", "/api/missions", post_api_missions);
  table.add("GET", "/api/missions/events/stream", get_api_missions_events_stream);
  table.add("GET", "/api/missions/agents/{id}/stats", get_api_missions_agents_id_stats);
  table.add("GET", "/api/missions/{id}", get_api_missions_id);
  table.add("POST", "/api/missions/{id}/start", post_api_missions_id_start);
  table.add("POST", "/api/missions/{id}/pause", post_api_missions_id_pause);
  table.add("POST", "/api/missions/{id}/resume", post_api_missions_id_resume);
  table.add("POST", "/api/missions/{id}/cancel", post_api_missions_id_cancel);
  table.add("GET", "/api/missions/{id}/stats", get_api_missions_id_stats);
  table.add("GET", "/api/missions/{id}/recap", get_api_missions_id_recap);
  table.add("GET", "/api/missions/{id}/handoffs/{feature_id}",
            get_api_missions_id_handoffs_feature);
  table.add("GET", "/api/missions/{id}/features.json", get_api_missions_id_features_json);
  table.add("GET", "/api/missions/{id}/validation-state.json",
            get_api_missions_id_validation_state_json);
  table.add("GET", "/api/missions/{id}/mission.md", get_api_missions_id_mission_md);
  table.add("GET", "/api/missions/{id}/timeline", get_api_missions_id_timeline);
  // Integrations and MCP servers.
  table.add("GET", "/api/integrations", get_api_integrations);
  table.add("GET", "/api/integrations/available", get_api_integrations_available);
  table.add("GET", "/api/integrations/health", get_api_integrations_health);
  // Unlike the three integration listings above, the presets are missing from the public list,
  // which holds exact paths here, and so need credentials.
  table.add("GET", "/api/integrations/mcp-presets", get_api_integrations_mcp_presets);
  table.add("POST", "/api/integrations/add", post_api_integrations_add);
  table.add("POST", "/api/integrations/validate", post_api_integrations_validate);
  table.add("POST", "/api/integrations/reload", post_api_integrations_reload);
  table.add("POST", "/api/integrations/custom/validate", post_api_integrations_custom_validate);
  table.add("POST", "/api/integrations/custom/add", post_api_integrations_custom_add);
  table.add("POST", "/api/integrations/google-workspace/oauth",
            post_api_integrations_google_workspace_oauth);
  table.add("DELETE", "/api/integrations/{id}", delete_api_integrations_id);
  table.add("POST", "/api/integrations/{id}/reconnect", post_api_integrations_id_reconnect);
  table.add("GET", "/api/mcp/servers", get_api_mcp_servers);
  // Cron jobs, schedules and triggers.
  table.add("GET", "/api/cron/jobs", get_api_cron_jobs);
  // Every GET below "/api/cron/" is public by prefix, so this row and a job's status are as open
  // as the job listing. Creating, changing, enabling, deleting and running a job need credentials.
  table.add("GET", "/api/cron/runs", get_api_cron_runs);
  table.add("GET", "/api/audit/recent", get_api_audit_recent);
  // Adds its rows to this same table, so they pass through the same layers as the rest. Its paths
  // are judged by is_public_operation like those written here.
  register_graph_memory_routes(table);
  table.add("GET", "/api/audit/verify", get_api_audit_verify);
  table.add("POST", "/api/cron/jobs", post_api_cron_jobs);
  table.add("PUT", "/api/cron/jobs/{id}", put_api_cron_jobs_id);
  table.add("DELETE", "/api/cron/jobs/{id}", delete_api_cron_jobs_id);
  table.add("PUT", "/api/cron/jobs/{id}/enable", put_api_cron_jobs_id_enable);
  table.add("GET", "/api/cron/jobs/{id}/status", get_api_cron_jobs_id_status);
  table.add("POST", "/api/cron/jobs/{id}/run", post_api_cron_jobs_id_run);
  table.add("GET", "/api/schedules", get_api_schedules);
  // Loopback-only by exact path, while the GET on the same path is public.
  table.add("POST", "/api/schedules", post_api_schedules);
  // is_loopback_only_operation takes PUT and DELETE on this path when no further slash follows the
  // prefix. An empty id counts too, so "/api/schedules/" is covered.
  table.add("PUT", "/api/schedules/{id}", put_api_schedules_id);
  // A schedule is a cron job: deleting and running one answer as the cron job routes do.
  table.add("DELETE", "/api/schedules/{id}", delete_api_cron_jobs_id);
  // Also loopback-only, but here the id must not be empty. For "/api/schedules/s1/run",
  // schedule_id drops 15 characters in front and 4 behind and finds "s1"; an id that itself held a
  // slash would not match.
  table.add("POST", "/api/schedules/{id}/run", post_api_cron_jobs_id_run);
  table.add("GET", "/api/triggers", get_api_triggers);
  table.add("POST", "/api/triggers", post_api_triggers);
  table.add("PUT", "/api/triggers/{id}", put_api_triggers_id);
  table.add("DELETE", "/api/triggers/{id}", delete_api_triggers_id);
  // The agent-to-agent server and client.
  table.add("GET", "/.well-known/agent.json", get_well_known_agent_json);
  table.add("GET", "/a2a/agents", get_a2a_agents);
  // Being a POST, this is not covered by the public prefix "/a2a/". It passes without credentials
  // only when no API key is set and the switch read by checks_its_own_caller is on. The
  // environment is read on each such request, not once at the start.
  table.add("POST", "/a2a/tasks/send", post_a2a_tasks_send);
  // Public through the prefix "/a2a/": a caller needs just the task's id to read it. Cancelling, a
  // POST, needs credentials.
  table.add("GET", "/a2a/tasks/{id}", get_a2a_tasks_id);
  table.add("POST", "/a2a/tasks/{id}/cancel", post_a2a_tasks_id_cancel);
  table.add("GET", "/api/a2a/agents", get_api_a2a_agents);
  table.add("POST", "/api/a2a/discover", post_api_a2a_discover);
  table.add("POST", "/api/a2a/send", post_api_a2a_send);
  // Starts with "/api/a2a/", which the public prefix "/a2a/" does not match, so it needs
  // credentials; of this group of paths, "/api/a2a/agents" alone is listed as public.
  table.add("GET", "/api/a2a/tasks/{id}/status", get_api_a2a_tasks_id_status);
  // Workflows.
  table.add("GET", "/api/workflows", get_api_workflows);
  table.add("POST", "/api/workflows", post_api_workflows);
  // Only the listing "/api/workflows" is public. A single workflow and its runs need credentials,
  // even for reading.
  table.add("GET", "/api/workflows/{id}", get_api_workflows_id);
  table.add("PUT", "/api/workflows/{id}", put_api_workflows_id);
  table.add("DELETE", "/api/workflows/{id}", delete_api_workflows_id);
  table.add("POST", "/api/workflows/{id}/run", post_api_workflows_id_run);
  table.add("GET", "/api/workflows/{id}/runs", get_api_workflows_id_runs);
  // Orchestration traces and quota trees.
  table.add("GET", "/api/orchestration/traces", get_api_orchestration_traces);
  table.add("GET", "/api/orchestration/traces/{trace_id}", get_api_orchestration_traces_id);
  table.add("GET", "/api/orchestration/traces/{trace_id}/tree",
            get_api_orchestration_traces_id_tree);
  table.add("GET", "/api/orchestration/traces/{trace_id}/cost",
            get_api_orchestration_traces_id_cost);
  table.add("GET", "/api/orchestration/traces/{trace_id}/live",
            get_api_orchestration_traces_id_live);
  table.add("GET", "/api/orchestration/quota-tree/{agent_id}", get_api_orchestration_quota_tree_id);
  // The shared key-value memory and the stored sessions.
  table.add("GET", "/api/memory/agents/{id}/kv", get_api_memory_agents_id_kv);
  // None of the key-value memory rows is public, reading included.
  table.add("GET", "/api/memory/agents/{id}/kv/{key}", get_api_memory_agents_id_kv_key);
  table.add("PUT", "/api/memory/agents/{id}/kv/{key}", put_api_memory_agents_id_kv_key);
  table.add("DELETE", "/api/memory/agents/{id}/kv/{key}", delete_api_memory_agents_id_kv_key);
  table.add("GET", "/api/sessions", get_api_sessions);
  // Deleting and labelling a stored session need credentials, while the listing is public. These
  // are not the sessions of the dashboard sign-in, which DashboardSessions keeps in memory.
  table.add("DELETE", "/api/sessions/{id}", delete_api_sessions_id);
  table.add("PUT", "/api/sessions/{id}/label", put_api_sessions_id_label);
  // Tool presets.
  table.add("GET", "/api/profiles", get_api_profiles);
  // Templates need credentials, unlike the profiles above, which the public list names by exact
  // path.
  table.add("GET", "/api/templates", get_api_templates);
  table.add("GET", "/api/templates/{name}", get_api_templates_name);
}

// Builds the shared state first, then the auth settings, then the router that holds copies of
// both. The order matters: background tasks started on the way receive `state` or its members, and
// the layers copy `settings`, so each must be filled in before it is handed on. The caller gets
// the router and the state as shared pointers.
std::pair<std::shared_ptr<ApiRouter>, std::shared_ptr<AppState>> build_router(
    std::shared_ptr<ApiKernel> kernel, const ListenAddress& listen) {
  const types::KernelConfig& config = *kernel->config;

  auto state = std::make_shared<AppState>();
  state->a2a_tasks = make_a2a_task_store();
  state->kernel = kernel;
  state->agent_host_resources = spawn_agent_host_resource_sampler(kernel);
  state->started_at = std::chrono::steady_clock::now();
  state->daemon_resources = spawn_daemon_resource_sampler();
  state->provider_probes = std::make_shared<runtime::ProviderProbeCache>();
  // The Vondrel marketplace's address is a setting: the variable names another API root.
  if (const char* vondrel = std::getenv("VELMIROS_VONDREL_API_BASE"); vondrel && *vondrel) {
    state->vondrel_api_base = vondrel;
  }
  // As with the variable above, an empty value counts as unset and leaves the state's default in
  // place.
  if (const char* market = std::getenv("VELMIROS_SKILL_MARKETPLACE_API_BASE"); market && *market) {
    state->skill_marketplace_api_base = market;
  }
  // The kernel's core is held weakly. If it is already gone, `state->channels` stays null and no
  // chat platform is started, while the rest of the API is still built.
  if (auto core = kernel->core.lock()) {
    // The configured chat platforms start beside the server; a slow platform holds up nothing.
    state->channels = std::make_shared<ChannelBridgeService>(core);
    state->channels->restart_in_background(bridge_settings_of(config));
  }
  state->uploads =
      std::make_shared<kernel::UploadRegistry>(kernel::uploads_folder(config.home_dir));
  // Runs before the registry is given to the core or to the screenshot callback, so new uploads
  // from those two cannot be mixed up with leftovers. The count is logged only when something was
  // removed.
  if (auto swept = kernel::sweep_leftover_uploads(*state->uploads); swept != 0) {
    logger().info("Removed uploads left by an earlier run", {{"count", std::uint64_t{swept}}});
  }
  kernel::spawn_upload_sweeper(state->uploads, kernel::upload_sweep_interval());
  if (auto core = kernel->core.lock(); core && core->browser_manager()) {
    // Screenshots become uploads of their own: served to API callers only, and swept when
    // their retention ends instead of piling up until the next start.
    core->browser_manager()->set_screenshot_store(
        [uploads = std::weak_ptr<kernel::UploadRegistry>(state->uploads)](
            std::string_view png) -> std::optional<std::string> {
          // The callback holds the registry weakly and checks it on each call: a screenshot taken
          // after the registry is gone yields nothing instead of touching freed memory. A failed
          // store yields nothing as well.
          auto registry = uploads.lock();
          if (!registry) return std::nullopt;
          auto url = kernel::store_upload(*registry, "image/png", "screenshot.png", png);
          if (!url) return std::nullopt;
          return std::move(*url);
        });
  }
  if (auto core = kernel->core.lock()) core->attach_uploads(state->uploads);
  spawn_dashboard_updater(config.home_dir, state);
  spawn_vesk_pypi_notify(kernel->core, state->package_index_base, state);

  // Worked out once from the key and the listening address; the CORS layer captures a copy, so a
  // later change of the configuration does not reach a running router.
  std::vector<std::string> origins = cors_allowed_origins(config.api_key, listen);

  const auto& auth = config.auth;
  // Tests for "$argon2" alone, so the id, i and d variants that verify_argon2_password accepts all
  // pass without a warning. A hash of another kind is reported but does not stop the start; with
  // it, each password login is refused.
  if (auth.enabled && !auth.password_hash.empty() && !auth.password_hash.starts_with("$argon2")) {
    logger().warn(
        "Dashboard auth password_hash is not in Argon2id format. Login will fail. Regenerate "
        "with: marlquin auth hash-password");
  }

  ApiAuthSettings settings;
  // " k1 " becomes "k1", and a key of blanks alone becomes empty. Empty means that no key is set:
  // compare_token then matches nothing against it, and the routes that check their own caller are
  // admitted without credentials.
  settings.api_key = std::string(text::trim_ascii_blanks(config.api_key));
  // Made at the first start: from then on the protected routes want it (or the key) from every
  // caller, those of this machine too.
  settings.operator_token = load_or_create_operator_token(config.home_dir);
  // Taken over as configured; session_lifetime cuts it when a session is opened, to at most 24 *
  // 366 * 10 = 87840 hours.
  settings.session_ttl_hours = auth.session_ttl_hours;
  // A shared pointer on purpose of the copies made below: the state, the auth layer and the
  // credential check each hold their own ApiAuthSettings but point to this one table. A login
  // through the state is thus known to the layer at once, and a logout ends the session for all of
  // them.
  settings.sessions = std::make_shared<DashboardSessions>();
  // From here on the settings count as finished. A field changed after this line would reach the
  // layers' copies but not the state's, and the two would judge callers differently.
  state->auth = std::make_shared<const ApiAuthSettings>(settings);

  // Held by pointer, so that copies of the layer's function go on using the same limiter; captured
  // by value, each copy would count on its own.
  std::shared_ptr<ApiRateLimiter> limiter = create_rate_limiter();
  // Takes the trimmed key from the settings, not the raw one from the configuration, so a key of
  // blanks counts as none here too.
  RequestGuardSettings guard = request_guard_settings(listen, settings.api_key);

  RouteTable routes;
  register_routes(routes);

  // Each layer receives the request and `next`, and may answer without calling it, as
  // auth_middleware does with its 401; what lies beyond then does not run. The auth layer is the
  // last entry, after the request guard and the rate limiter. The lambdas own what they capture,
  // since they outlive this function's local variables.
  std::vector<Layer> layers{
      [origins](Request& r, const Next& n) { return cors_middleware(origins, r, n); },
      tracing_middleware,
      compression_middleware,
      request_log_middleware,
      security_headers_middleware,
      [guard](Request& r, const Next& n) { return request_guard_middleware(guard, r, n); },
      [limiter](Request& r, const Next& n) { return rate_limit_middleware(*limiter, r, n); },
      [settings](Request& r, const Next& n) { return auth_middleware(settings, r, n); },
  };
  // Moves the rows and the layers away, so both must be complete by now; a row added to `routes`
  // after this line would not reach the router.
  auto router = std::make_shared<ApiRouter>(std::move(routes), std::move(layers), state);
  // Gives the router the same test that auth_middleware applies: API key, operator token or a live
  // session. A socket ticket does not count here, and asking does not spend one.
  router->set_credential_check(
      [settings](const Request& r) { return presents_credentials(settings, r); });
  // The daily analytics reports decide at each tick whether to send anything at all.
  state->analytics = std::make_shared<AnalyticsDaemons>(state, system_analytics_clock());
  return {router, state};
}

}  // namespace velmiros::api
