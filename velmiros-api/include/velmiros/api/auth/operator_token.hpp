// The local operator token: a secret made at the first start and kept in `<home>/operator.token`
// (owner-only, on the home's protected list), which opens every protected route as the API key
// does. A program of the machine is not the operator by being local: it must hold the token.
//
//   auto token = load_or_create_operator_token(home);   // the daemon, once at start
//   std::puts(dashboard_sign_in_address("127.0.0.1:4200", token).c_str());
//   auto same = read_operator_token(home);               // the desktop window, the tests
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::api {

inline constexpr std::string_view kOperatorTokenFile = "operator.token";
// The user of a dashboard session opened with the operator token or the API key.
inline constexpr std::string_view kOperatorSessionUser = "operator";

// The token of `<home>/operator.token`, made with owner-only permissions when the file is not
// there. A file that can be neither read nor made gives a token of this process only (the
// same one on every call), with a warning, so that the protected routes never stand open.
std::string load_or_create_operator_token(const std::filesystem::path& home_dir);

// The token of an existing, well-formed token file; nothing otherwise. Never creates it.
std::optional<std::string> read_operator_token(const std::filesystem::path& home_dir);

// "http://<listen>/?token=<token>": the address `velmiros start` prints. The page takes the
// token out of the address bar at once and trades it for a session of its own tab. A wildcard
// listen address is given as its loopback address.
std::string dashboard_sign_in_address(std::string_view listen_addr, std::string_view token);

}  // namespace velmiros::api
