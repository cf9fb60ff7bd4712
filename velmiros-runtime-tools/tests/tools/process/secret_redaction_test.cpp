// Secrets masked in terminal lines: assignments, tokens and keys.
#include "velmiros/runtime/tools/process/secret_redaction.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::tools {
namespace {

TEST(SecretRedaction, MasksAssignmentsTokensAndKeysInTerminalLines) {
  auto lines = redact_secret_assignments(
      "token: abc123\r\naccess_token=xyz\nsecret_key=zzz\nAuthorization: Bearer abcdefgh12\n"
      "short Bearer abc\nsk-abcdefghijklmnop\nsk-abcdefghijklmno\n\xff",
      80, 8192);
  EXPECT_EQ(lines, (std::vector<std::string>{"token=[REDACTED]", "access_token=[REDACTED]",
                                             "secret_key=zzz", "Authorization: [REDACTED]",
                                             "short Bearer abc", "[REDACTED]", "sk-abcdefghijklmno",
                                             "\xEF\xBF\xBD"}));
  EXPECT_EQ(redact_secret_assignments("aaaa\nbb\ncc\n", 2, 4), (std::vector<std::string>{"bb"}));
  EXPECT_TRUE(redact_secret_assignments("toolong\n", 5, 7).empty());
  EXPECT_EQ(redact_bearer_tokens("Authorization: bearer abc~defghij"),
            "Authorization: Bearer <redacted>");
  EXPECT_EQ(redact_bearer_tokens("no tokens"), "no tokens");
}

}  // namespace
}  // namespace velmiros::runtime::tools
