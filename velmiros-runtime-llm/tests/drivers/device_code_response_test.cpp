// The device-code response: read from an object with extra members, and its refusals.
#include "velmiros/runtime/drivers/device_code_response.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

TEST(DeviceCodeResponse, ReadsObjectIgnoringExtraMembers) {
  auto reply = read_device_code_response(R"( {"interval": 5, "device_code": "dc",
    "user_code": "ABCD-1234", "verification_uri": "https://example.com/device",
    "verification_uri_complete": "https://example.com/device?code=x", "expires_in": 900} )");
  ASSERT_TRUE(reply) << reply.error().json_text();
  EXPECT_EQ(*reply, (DeviceCodeResponse{"dc", "ABCD-1234", "https://example.com/device", 900, 5}));
  auto array = read_device_code_response(R"(["d","u","v",1,2])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->interval, 2u);
}

TEST(DeviceCodeResponse, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})",
       "missing field `interval`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1,"interval":5})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900.5,"interval":5})",
       "invalid type: floating point `900.5`, expected u64"},
      {R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v","expires_in":1,"interval":5})",
       "duplicate field `device_code`"},
      {R"(["d","u","v"])", "invalid length 3, expected struct DeviceCodeResponse with 5 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct DeviceCodeResponse"},
  };
  for (const auto& c : cases) {
    auto reply = read_device_code_response(c.text);
    ASSERT_FALSE(reply) << c.text;
    EXPECT_EQ(reply.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace velmiros::runtime
