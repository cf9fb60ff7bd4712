// Bearer checks of the WebSocket upgrades, webhook token checks and env_u64_or.
#include <gtest/gtest.h>

#include "velmiros/api/env_u64.hpp"
#include "velmiros/api/token_checks.hpp"

namespace velmiros::api {
namespace {

Headers auth(std::string value) {
  Headers h;
  h.add("Authorization", std::move(value));
  return h;
}

// An empty key lets every caller in. Otherwise the scheme word is compared with its case and the
// query text is matched undecoded, so `k%2B%2Fy` is no match for `k+/y`. Of several `token`
// parameters the first alone counts, yet a wrong header still leaves the query to be tried.
TEST(BearerTokenCheck, HeaderOrFirstQueryTokenMatchesTheKey) {
  EXPECT_TRUE(check_bearer_token("", Headers{}, "/api/agents/x/ws"));
  EXPECT_TRUE(check_bearer_token("k+/y", auth("Bearer k+/y"), "/ws"));
  EXPECT_FALSE(check_bearer_token("k+/y", auth("bearer k+/y"), "/ws"));
  EXPECT_TRUE(check_bearer_token("k+/y", Headers{}, "/ws?a=1&token=k+/y"));
  EXPECT_FALSE(check_bearer_token("k+/y", Headers{}, "/ws?token=k%2B%2Fy"));
  EXPECT_FALSE(check_bearer_token("k+/y", Headers{}, "/ws?token=bad&token=k+/y"));
  EXPECT_TRUE(check_bearer_token("k+/y", auth("Bearer bad"), "/ws?token=k+/y"));
  Headers api_key;
  api_key.add("x-api-key", "k+/y");
  EXPECT_FALSE(check_bearer_token("k+/y", api_key, "/ws"));
}

TEST(HookTokenCheck, NeedsALongEnoughTokenAndTheExactHeader) {
  base::EnvMap env;
  const std::string t32(32, 'a');
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32), "HOOK", env));  // unset
  // The header equals the variable here, so the refusal comes from the length alone: 31 characters
  // are one short of the shortest accepted token.
  env.set("HOOK", std::string(31, 'a'));
  EXPECT_FALSE(check_hook_token(auth("Bearer " + std::string(31, 'a')), "HOOK", env));
  env.set("HOOK", t32);
  EXPECT_TRUE(check_hook_token(auth("Bearer " + t32), "HOOK", env));
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32 + "b"), "HOOK", env));
  EXPECT_FALSE(check_hook_token(Headers{}, "HOOK", env));
  // The variable is compared untrimmed: a line end left in it makes 33 characters, which the 32 of
  // the header do not match.
  env.set("HOOK", t32 + "\n");
  EXPECT_FALSE(check_hook_token(auth("Bearer " + t32), "HOOK", env));
}

// The accepted range is 1 to 2^64 - 1. The text ending in 616 is exactly 2^64 and gives the
// default instead of wrapping to 0; a leading plus is allowed, blanks and trailing letters are
// not.
TEST(EnvU64, ParsesPositiveDecimalsOrGivesTheDefault) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 60},
               {"", 60},
               {"0", 60},
               {"-5", 60},
               {" 30", 60},
               {"30s", 60},
               {"+", 60},
               {"18446744073709551616", 60},
               {"+30", 30},
               {"30", 30},
               {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : cases) {
    base::EnvMap env;
    if (c.text) env.set("N", *c.text);
    EXPECT_EQ(env_u64_or("N", 60, env), c.expected) << c.text.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmiros::api
