// The channel setup field descriptor: credential presence without the value, and the shown
// value of ordinary settings.
#include "velmiros/api/channels/channel_field_descriptor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

TEST(ChannelFieldDescriptor, CredentialsShowPresenceOnly) {
  const ChannelSetupField secret{"bot_token_env",
                                 "Bot Token",
                                 SetupFieldKind::secret,
                                 "VELMIROS_TEST_DESCRIPTOR_TOKEN",
                                 "123:ABC",
                                 true,
                                 false};
  const Json config = {{"bot_token_env", "shown?"}};
  base::process_env().set("VELMIROS_TEST_DESCRIPTOR_TOKEN", "");
  Json empty = channel_field_descriptor(secret, &config);
  EXPECT_EQ(empty["has_value"], false);
  EXPECT_FALSE(empty.contains("value"));
  base::process_env().set("VELMIROS_TEST_DESCRIPTOR_TOKEN", "x9secret");
  Json set = channel_field_descriptor(secret, &config);
  EXPECT_EQ(set["has_value"], true);
  EXPECT_EQ(set.dump().find("x9secret"), std::string::npos);
  EXPECT_FALSE(set.contains("value"));
  base::process_env().set("VELMIROS_TEST_DESCRIPTOR_TOKEN", std::string("\xff", 1));
  EXPECT_EQ(channel_field_descriptor(secret, nullptr)["has_value"], false);
  base::process_env().remove("VELMIROS_TEST_DESCRIPTOR_TOKEN");
  EXPECT_EQ(set.dump(),
            R"({"advanced":false,"env_var":"VELMIROS_TEST_DESCRIPTOR_TOKEN","has_value":true,)"
            R"("key":"bot_token_env","label":"Bot Token","placeholder":"123:ABC",)"
            R"("required":true,"type":"secret"})");
}

TEST(ChannelFieldDescriptor, SettingsShowTheirCurrentValue) {
  struct Case {
    SetupFieldKind kind;
    Json stored;
    Json value;
    bool has_value;
  };
  const Case cases[] = {
      {SetupFieldKind::list, Json::array({"12345", "67890"}), "12345, 67890", true},
      {SetupFieldKind::list, Json::array({5, true, Json::object()}), "5, true, {}", true},
      {SetupFieldKind::list, Json::array(), "", true},
      // An empty element still takes its place between the separators.
      {SetupFieldKind::list, Json::array({"", "a", "", "b"}), ", a, , b", true},
      {SetupFieldKind::list, "a, b", "a, b", true},
      {SetupFieldKind::text, "", "", false},
      {SetupFieldKind::text, nullptr, nullptr, false},
      {SetupFieldKind::number, Json::array({1, 2}), Json::array({1, 2}), true},
      {SetupFieldKind::number, 0, 0, true},
      {SetupFieldKind::text, false, false, true},
      // A stored URL is shown without the token in its query or user-info.
      {SetupFieldKind::text, "https://hooks.example/cb?token=sk-live&x=1",
       "https://hooks.example/cb?token=***&x=***", true},
      {SetupFieldKind::text, "https://bot:sk-live@hooks.example/cb", "https://***@hooks.example/cb",
       true},
  };
  for (const auto& c : cases) {
    const ChannelSetupField field{"allowed", "Allowed", c.kind, std::nullopt, "", false, true};
    const Json config = {{"allowed", c.stored}};
    Json got = channel_field_descriptor(field, &config);
    EXPECT_EQ(got["value"], c.value) << c.stored;
    EXPECT_EQ(got["has_value"], c.has_value) << c.stored;
  }
  const ChannelSetupField plain{"guild", "Guild", SetupFieldKind::text, std::nullopt, "",
                                false,   false};
  Json bare = channel_field_descriptor(plain, nullptr);
  EXPECT_EQ(bare.size(), 8u);
  EXPECT_TRUE(bare["env_var"].is_null());
  EXPECT_FALSE(bare.contains("value"));
  const Json not_object = Json::array({1});
  EXPECT_FALSE(channel_field_descriptor(plain, &not_object).contains("value"));
}

}  // namespace
}  // namespace velmiros::api
