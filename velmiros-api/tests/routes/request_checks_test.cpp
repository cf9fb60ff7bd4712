// Request checks over tables of accepted and refused inputs with their exact texts.
#include "velmiros/api/routes/request_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/types/events/webhook.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::api {
namespace {

// A null pointer means no body and gives an empty map, whereas a null member inside an object
// becomes an empty string.
TEST(RequestChecks, SettingsMapsTakeStringsAndNullsOnly) {
  EXPECT_EQ(expect_json_object(nullptr).value(), SettingsMap{});
  const nlohmann::json nulls = {{"A", nullptr}, {"b", "x"}};
  EXPECT_EQ(expect_json_object(&nulls).value(), (SettingsMap{{"A", ""}, {"b", "x"}}));
  struct Refusal {
    nlohmann::json value;
    std::string error;
  };
  // The third row holds a JSON null, not a null pointer: a body that is present but null is
  // refused, unlike the absent body above. nlohmann's default object keeps its keys sorted, which
  // is why "a" is reported before "b" in the parsed row.
  const Refusal refusals[] = {
      {nlohmann::json::array({"a"}), "Expected JSON object"},
      {"text", "Expected JSON object"},
      {nullptr, "Expected JSON object"},
      // The first failing member in ascending key order, whatever the body's order.
      {nlohmann::json::parse(R"({"b":1,"a":true})"), "Field 'a' must be a string"},
      {{{"z", "ok"}, {"m", nlohmann::json::object()}}, "Field 'm' must be a string"},
  };
  for (const auto& r : refusals) {
    auto got = expect_json_object(&r.value);
    // The assertion guards the error access below, which needs a failed result.
    ASSERT_FALSE(got.has_value()) << r.value;
    EXPECT_EQ(got.error().message, r.error) << r.value;
  }
}

// Values are trimmed and compared without regard to case, and just a few words switch a flag on.
// Other numbers, the empty string and a byte that is not valid UTF-8 leave it off.
TEST(RequestChecks, EnvironmentSwitches) {
  const char* name = "VELMIROS_TEST_REQUEST_CHECK_FLAG";
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c :
       {Case{" Yes ", true}, Case{"TRUE", true}, Case{"1", true}, Case{"on", true},
        Case{"2", false}, Case{"enabled", false}, Case{"", false}, Case{"\xff", false}}) {
    // Set as a reloaded secrets.env sets it: in the guarded map, not the process environment.
    base::process_env().set(name, c.value);
    EXPECT_EQ(env_flag_enabled(name), c.on) << c.value;
  }
  // Removing the entry keeps the flag from leaking into other tests of the process and shows that
  // an unset name reads as off.
  base::process_env().remove(name);
  EXPECT_FALSE(env_flag_enabled(name));
}

TEST(RequestChecks, HookPayloadRefusalsInTheirOrder) {
  // Builds a payload from the three checked members and leaves the others at their defaults.
  auto payload = [](std::string message, std::uint64_t timeout,
                    std::optional<std::string> channel = std::nullopt) {
    types::AgentHookPayload p;
    p.message = std::move(message);
    p.timeout_secs = timeout;
    p.channel = std::move(channel);
    return p;
  };
  // 16384 bytes in 8192 characters of two bytes each.
  std::string two_byte;
  // The limit counts bytes although its text says chars: 8192 two-byte characters make exactly
  // 16384 and pass, and one more "a" gives 16385 and is refused.
  for (int i = 0; i < 8192; ++i) two_byte += "\xC3\xA9";
  struct Case {
    types::AgentHookPayload payload;
    std::optional<std::string> error;
  };
  // Limits are inclusive: timeouts of 10 and 600 and a channel of 64 bytes pass, while 9, 601 and
  // 65 fail. The empty message comes with a timeout of 5, also out of range, and the message error
  // wins, which fixes the order of those two checks. An empty channel name is accepted.
  const Case cases[] = {
      {payload("hi", 120), std::nullopt},
      {payload(two_byte, 10), std::nullopt},
      {payload(two_byte + "a", 10), "message exceeds maximum length of 16384 chars (got 16385)"},
      {payload("", 5), "message must not be empty"},
      {payload("hi", 600, std::string(64, 'c')), std::nullopt},
      {payload("hi", 9), "timeout_secs must be between 10 and 600 (got 9)"},
      {payload("hi", 601), "timeout_secs must be between 10 and 600 (got 601)"},
      {payload("hi", 100, ""), std::nullopt},
      {payload("hi", 100, std::string(65, 'c')),
       "channel name exceeds maximum length of 64 chars (got 65)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_hook_agent_payload(c.payload), c.error)
        << c.payload.message.size() << " " << c.payload.timeout_secs;
  }
}

TEST(RequestChecks, LearningFrameRefusals) {
  // A complete frame that passes, including a member named "extra" that the checks tolerate. The
  // refusals below start from it, so each shows the effect of one changed member.
  const nlohmann::json good = {{"frame_version", "1"}, {"op", "capture"}, {"run_id", "api-1"},
                               {"intent", "Learn"},    {"outcome", "ok"}, {"episode", "e"},
                               {"tier", "assisted"},   {"extra", nullptr}};
  EXPECT_FALSE(validate_learning_frame(good).has_value());
  // Works on a copy, so one case cannot alter the frame used by the next.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json frame = good;
    frame[key] = std::move(value);
    return frame;
  };
  struct Case {
    nlohmann::json frame;
    std::string text;
  };
  // A wrong version is echoed with its quotes, backslashes and newlines escaped. Blank text counts
  // as empty. The 262144-byte "extra" fills the limit by itself, so the surrounding members push
  // the frame over it, and the expected size is taken from the same dump. The "\xff" frame cannot
  // be serialized as UTF-8 and is reported as one byte over the limit, 262145.
  const Case cases[] = {
      {with("frame_version", "2"), "frame_version must be \"1\", got \"2\""},
      {with("frame_version", "a\"b\\c\n"), "frame_version must be \"1\", got \"a\\\"b\\\\c\\n\""},
      {with("run_id", "   "), "run_id must be non-empty"},
      {with("intent", ""), "intent must be non-empty"},
      {with("episode", std::string(32769, 'e')),
       "episode exceeds max length (32769 > 32768 bytes)"},
      {with("extra", std::string(262144, 'x')),
       "serialized frame exceeds max length (" +
           std::to_string(with("extra", std::string(262144, 'x')).dump().size()) +
           " > 262144 bytes)"},
      {with("extra", "\xff"), "serialized frame exceeds max length (262145 > 262144 bytes)"},
  };
  for (const auto& c : cases) {
    auto error = validate_learning_frame(c.frame);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->text(), c.text);
  }
  // The version is checked first.
  nlohmann::json both = with("frame_version", "0");
  // The frame now breaks two rules, and just the version is reported.
  both["run_id"] = "";
  EXPECT_EQ(validate_learning_frame(both)->text(), "frame_version must be \"1\", got \"0\"");
}

}  // namespace
}  // namespace velmiros::api
