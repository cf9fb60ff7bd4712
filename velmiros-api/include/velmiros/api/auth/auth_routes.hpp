// The dashboard sign-in routes: POST /api/auth/login (user name and password), POST
// /api/auth/session (the operator token or the API key), POST /api/auth/logout, which ends the
// session, GET /api/auth/check and POST /api/auth/ticket, a socket ticket for a signed-in page.
#pragma once

#include <memory>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// True when `password` verifies against an Argon2 hash in the PHC string format (argon2id,
// argon2i or argon2d, with its recorded version, costs, salt and output length).
bool verify_argon2_password(std::string_view phc_hash, std::string_view password);

Response post_api_auth_login(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_auth_logout(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_auth_check(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_auth_session(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_auth_ticket(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
