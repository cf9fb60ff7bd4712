// The routes over the memory substrate's shared stores: the key-value memory every agent shares
// (the `{id}` segment selects nothing) and the stored sessions of all agents.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::api {

Response get_api_memory_agents_id_kv(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state,
                                            Request& request);

Response get_api_sessions(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_sessions_id(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_sessions_id_label(const std::shared_ptr<AppState>& state, Request& request);

// The label trimmed of Unicode white space: 1 to 128 bytes of letters, digits, spaces, "-" and
// "_", else InvalidInput "Session label must be 1-128 chars" or "... contains invalid chars".
kernel::KernelResult<std::string> validate_session_label(std::string_view label);

}  // namespace velmiros::api
