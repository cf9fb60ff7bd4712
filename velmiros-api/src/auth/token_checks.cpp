// Bearer and webhook token checks.
#include "velmiros/api/auth/token_checks.hpp"

#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

bool check_bearer_token(std::string_view expected_key, const Headers& headers,
                        std::string_view uri) {
  // An empty expected key means that none is configured: the check passes without looking at the
  // request.
  if (expected_key.empty()) return true;
  bool header_ok = false;
  if (auto token = bearer_token(headers.first("authorization"))) {
    header_ok = constant_time_equals(*token, expected_key);
  }
  // The two places are judged apart, so a wrong header does not spoil a right "token=" in the
  // query.
  bool query_ok = false;
  auto q = uri.find('?');
  if (q != std::string_view::npos) {
    if (auto token = query_token(uri.substr(q + 1))) {
      query_ok = constant_time_equals(*token, expected_key);
    }
  }
  return header_ok || query_ok;
}

bool check_hook_token(const Headers& headers, std::string_view variable, const base::EnvMap& env) {
  auto token = env.get(variable);
  // A variable that is unset, not valid UTF-8 or, as tested next, too short refuses every caller,
  // whatever token they present.
  if (!token || !text::is_valid_utf8(*token)) return false;
  if (token->size() < kMinimumHookTokenLength) return false;
  auto presented = bearer_token(headers.first("authorization"));
  return presented && constant_time_equals(*presented, *token);
}

}  // namespace velmiros::api
