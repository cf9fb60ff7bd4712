// The agent hook payload and the webhook text check.
#include "velmiros/types/events/webhook.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::types {
namespace {

// Two tables of inputs drive the checks: JSON text goes through read_json_text into an
// AgentHookPayload, and plain text goes through validate_webhook_text. The reader takes an object
// by member name or an array by position, and both forms must give equal payloads. Failures are
// compared by their full message. The text check looks at the length before the characters, so
// 5000 tabs are reported as too long and not as control characters.
TEST(AgentHookPayload, Reading) {
  // Only the message is set, so the rows that share this value also show the defaults of the other
  // five members.
  const AgentHookPayload just_hi{"hi"};
  struct Case {
    std::string_view json;
    AgentHookPayload expected;
  };
  // Positions follow the order message, agent, deliver, channel, model, timeout_secs, so the true
  // in third place sets deliver. A null agent reads as absent, and the unknown "priority" is
  // skipped.
  const Case cases[] = {
      {R"({"message": "hi"})", just_hi},
      {R"(["hi"])", just_hi},
      {R"({"message": "hi", "agent": null, "priority": 9})", just_hi},
      {R"(["hi", null, true])", AgentHookPayload{"hi", {}, true}},
      {R"({"timeout_secs": 5, "message": "m", "agent": "a", "deliver": true, "channel": "c",
           "model": "x"})",
       AgentHookPayload{"m", "a", true, "c", "x", 5}},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<AgentHookPayload>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }

  struct Error {
    std::string_view json, message;
  };
  // Unknown members are skipped, but a known one given twice is an error. A number in quotes is
  // not converted, and an array longer than the six members fails with its whole length, 7.
  const Error errors[] = {
      {R"([])", "invalid length 0, expected struct AgentHookPayload with 6 elements"},
      {R"({"deliver": true})", "missing field `message`"},
      {R"({"message": "a", "model": "x", "model": "y"})", "duplicate field `model`"},
      {R"({"message": "a", "timeout_secs": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"message": "a", "timeout_secs": "60"})", "invalid type: string \"60\", expected u64"},
      {R"({"message": "a", "deliver": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["a", null, false, null, null, 1, 2])",
       "invalid length 7, expected fewer elements in array"},
      {R"("hi")", "invalid type: string \"hi\", expected struct AgentHookPayload"},
  };
  for (const auto& e : errors) {
    auto r = read_json_text<AgentHookPayload>(e.json);
    ASSERT_FALSE(r) << e.json;
    EXPECT_EQ(r.error().message, e.message) << e.json;
  }
}

TEST(ValidateWebhookText, Messages) {
  // 2000 letters of two bytes make 4000 bytes, which is within the limit of 4096.
  std::string two_byte_letters;
  for (int i = 0; i < 2000; ++i) two_byte_letters += "\xC3\xA9";
  // Only 1500 letters, but 4500 bytes: this row fails because the limit counts bytes, although the
  // message says chars.
  std::string three_byte_letters;
  for (int i = 0; i < 1500; ++i) three_byte_letters += "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::string error;  // empty when the text passes
    WebhookTextErrorKind kind = WebhookTextErrorKind::Empty;
  };
  // Offsets count bytes too: U+0085 follows a two-byte letter and is reported at 2. Newline is the
  // one control character accepted here, and U+00A0 passes. The text with a NUL needs its length
  // given, or it would end at "x". The "break" literal stands apart because its b, e and a would
  // be taken as further hex digits of the escape.
  const Case cases[] = {
      {"", "text must not be empty", WebhookTextErrorKind::Empty},
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'), "text exceeds maximum length of 4096 chars (got 4097)",
       WebhookTextErrorKind::TooLong},
      {two_byte_letters, ""},
      {three_byte_letters, "text exceeds maximum length of 4096 chars (got 4500)",
       WebhookTextErrorKind::TooLong},
      {"two\nlines", ""},
      {"a\tb", "text contains forbidden control character U+0009 at byte offset 1",
       WebhookTextErrorKind::ControlCharacter},
      {"a\rb", "text contains forbidden control character U+000D at byte offset 1",
       WebhookTextErrorKind::ControlCharacter},
      {std::string("x\0y", 3), "text contains forbidden control character U+0000 at byte offset 1",
       WebhookTextErrorKind::ControlCharacter},
      {"\xC3\xA9\xC2\x85", "text contains forbidden control character U+0085 at byte offset 2",
       WebhookTextErrorKind::ControlCharacter},
      {"del\x7f", "text contains forbidden control character U+007F at byte offset 3",
       WebhookTextErrorKind::ControlCharacter},
      {"no\xC2\xA0"
       "break",
       ""},
      {std::string(5000, '\t'), "text exceeds maximum length of 4096 chars (got 5000)",
       WebhookTextErrorKind::TooLong},
  };
  for (const auto& c : cases) {
    auto r = validate_webhook_text(c.text);
    if (c.error.empty()) {
      // The macro evaluates the streamed message only on failure, so error() is not called on a
      // result that passed.
      EXPECT_TRUE(r) << c.text.substr(0, 20) << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 20);
      EXPECT_EQ(r.error(), (WebhookTextError{c.kind, c.error})) << c.error;
    }
  }
}

}  // namespace
}  // namespace velmiros::types
