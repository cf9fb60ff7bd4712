// The routes that create and change agents: creation from manifest text, a template folder or a
// signed manifest; manifest replacement and cloning; the name, configuration and identity
// patches; mode, tool filters and model.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// Creation, replacement and cloning.
Response post_api_agents(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_agents_id_update(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_agents_id_clone(const std::shared_ptr<AppState>& state, Request& request);

// Patches.
Response patch_api_agents_id(const std::shared_ptr<AppState>& state, Request& request);
Response patch_api_agents_id_config(const std::shared_ptr<AppState>& state, Request& request);
Response patch_api_agents_id_identity(const std::shared_ptr<AppState>& state, Request& request);

// Mode, tool filters and model.
Response put_api_agents_id_mode(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_agents_id_tools(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_agents_id_model(const std::shared_ptr<AppState>& state, Request& request);

// One chat upload for a later turn (multipart/form-data, parts "file" and "filename").
Response post_api_agents_id_upload(const std::shared_ptr<AppState>& state, Request& request);

// One user turn answered as server-sent events while it runs.
Response post_api_agents_id_message_stream(const std::shared_ptr<AppState>& state,
                                           Request& request);

// Into a running turn: a side note, or a new directive.
Response post_api_agents_id_btw(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_agents_id_redirect(const std::shared_ptr<AppState>& state, Request& request);

// A new session, the current session's digest, and a restart (also served as /start).
Response post_api_agents_id_sessions(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_session_digest(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_agents_id_restart(const std::shared_ptr<AppState>& state, Request& request);

// The latest outbound delivery receipts of an agent named by id or name.
Response get_api_agents_id_deliveries(const std::shared_ptr<AppState>& state, Request& request);

// The editor's context for the next turn, the MCP server list and the identity files.
Response post_api_agents_id_editor_context(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response put_api_agents_id_mcp_servers(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_agents_id_files_filename(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
