// Bearer checks of the WebSocket upgrades and webhook token checks.
#include <gtest/gtest.h>

#include "velmiros/api/auth/token_checks.hpp"

namespace velmiros::api {
namespace {

Headers auth(std::string value) {
  Headers h;
  h.add("Authorization", std::move(value));
  return h;
}

TEST(BearerTokenCheck, HeaderOrFirstQueryTokenMatchesTheKey) {
  // With an empty key the check passes even when the request carries no credential.
  EXPECT_TRUE(check_bearer_token("", Headers{}, "/api/agents/x/ws"));
  EXPECT_TRUE(check_bearer_token("k+/y", auth("Bearer k+/y"), "/ws"));
  // The scheme word is matched by case: "bearer" is refused though the token is right.
  EXPECT_FALSE(check_bearer_token("k+/y", auth("bearer k+/y"), "/ws"));
  EXPECT_TRUE(check_bearer_token("k+/y", Headers{}, "/ws?a=1&token=k+/y"));
  // The query value is compared undecoded, so the percent-encoded form of the same key does not
  // match.
  EXPECT_FALSE(check_bearer_token("k+/y", Headers{}, "/ws?token=k%2B%2Fy"));
  EXPECT_FALSE(check_bearer_token("k+/y", Headers{}, "/ws?token=bad&token=k+/y"));
  // A wrong header does not end the check; the query token can still pass it.
  EXPECT_TRUE(check_bearer_token("k+/y", auth("Bearer bad"), "/ws?token=k+/y"));
  Headers api_key;
  api_key.add("x-api-key", "k+/y");
  EXPECT_FALSE(check_bearer_token("k+/y", api_key, "/ws"));
}

TEST(HookTokenCheck, NeedsALongEnoughTokenAndTheExactHeader) {
  base::EnvMap env;
  const std::string t32(32, 'a');
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32), "HOOK", env));  // unset
  // Header and variable agree here, so the refusal comes from the length alone: 31 characters are
  // too few, 32 are enough.
  env.set("HOOK", std::string(31, 'a'));
  EXPECT_FALSE(check_hook_token(auth("Bearer " + std::string(31, 'a')), "HOOK", env));
  env.set("HOOK", t32);
  EXPECT_TRUE(check_hook_token(auth("Bearer " + t32), "HOOK", env));
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32 + "b"), "HOOK", env));
  EXPECT_FALSE(check_hook_token(Headers{}, "HOOK", env));
  // The variable's value is not trimmed: its trailing newline makes it differ from the 32
  // characters sent.
  env.set("HOOK", t32 + "\n");
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32), "HOOK", env));
}

}  // namespace
}  // namespace velmiros::api
