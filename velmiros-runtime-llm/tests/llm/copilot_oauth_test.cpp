// The token endpoint's answers read as poll outcomes, and the device-code request's failures.
#include "velmiros/runtime/llm/copilot_oauth.hpp"

#include <gtest/gtest.h>

#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime {
namespace {

// Turns token-endpoint answers into poll outcomes and checks the device-code request against a
// local fake server. The first test passes each body through read_token_poll and flattens the
// result with describe, so one table of strings covers outcomes with and without data. The second
// keeps one server whose handler reads status and answer by reference, so whatever was assigned
// last before a start_device_flow call is what that call receives.
std::string describe(const DeviceFlowPoll& poll) {
  using P = DeviceFlowPoll;
  if (std::holds_alternative<P::Pending>(poll.outcome)) return "pending";
  if (auto* s = std::get_if<P::SlowDown>(&poll.outcome))
    return "slow " + std::to_string(s->interval);
  if (std::holds_alternative<P::Expired>(poll.outcome)) return "expired";
  if (std::holds_alternative<P::AccessDenied>(poll.outcome)) return "denied";
  if (auto* c = std::get_if<P::Complete>(&poll.outcome)) return "token " + c->access_token;
  // The other alternatives have returned by now. std::get throws if the variant holds anything but
  // Error, so a new outcome needs its own branch above.
  return "error " + std::get<P::Error>(poll.outcome).message;
}

TEST(CopilotOauth, TokenAnswersBecomeOutcomes) {
  // A slow_down whose interval is absent, negative or fractional reads as 10, while 15 is taken as
  // sent. Error codes match by exact case, so Access_Denied becomes a general error, and a numeric
  // error field does not keep the access token from being used.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"authorization_pending"})", "pending"},
      {R"({"error":"slow_down"})", "slow 10"},
      {R"({"error":"slow_down","interval":15})", "slow 15"},
      {R"({"error":"slow_down","interval":-5})", "slow 10"},
      {R"({"error":"slow_down","interval":7.5})", "slow 10"},
      {R"({"error":"expired_token"})", "expired"},
      {R"({"error":"access_denied"})", "denied"},
      {R"({"error":"Access_Denied"})", "error Access_Denied"},
      {R"({"error":"bad","error_description":"Bad things"})", "error Bad things"},
      {R"({"error":3,"access_token":"x"})", "token x"},
      {"{}", "error No access_token in response"},
      {"<html>502</html>", "error Failed to parse token response: the body is not JSON"},
  };
  for (const auto& [body, outcome] : cases)
    EXPECT_EQ(describe(read_token_poll(body)), outcome) << body;
}

TEST(CopilotOauth, DeviceCodeRequestAndItsFailures) {
  int status = 200;
  std::string answer;
  std::string seen;
  test_support::FakeHttpServer site([&](const auto& request, auto& out) {
    seen = request.target + " " + request.body;
    out.respond(status, "Content-Type: application/json\r\n", answer);
  });
  answer = R"({"device_code":"d","user_code":"ABCD-1234","verification_uri":"https://x/device",)"
           R"("expires_in":900,"interval":5,"extra":true})";
  auto started = start_device_flow(site.url(""), "Iv1.0123456789abcdef");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->user_code, "ABCD-1234");
  EXPECT_EQ(started->interval, 5u);
  // The form encoding turns the colon of read:user into %3A.
  EXPECT_EQ(seen, "/login/device/code client_id=Iv1.0123456789abcdef&scope=read%3Auser");

  // The interval field is required, whereas the unknown field extra in the first answer was
  // ignored.
  answer = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})";
  EXPECT_EQ(
      start_device_flow(site.url(""), "c").error(),
      ProviderSetupError::of(ProviderSetupErrorKind::Parse,
                             "Failed to parse device code response: missing field `interval`"));
  status = 401;
  answer = "bad credentials";
  EXPECT_EQ(
      start_device_flow(site.url(""), "c").error(),
      ProviderSetupError::of(ProviderSetupErrorKind::Status,
                             "Device code request returned 401 Unauthorized: bad credentials"));
}

}  // namespace
}  // namespace velmiros::runtime
