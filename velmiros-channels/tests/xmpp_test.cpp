// The XMPP adapter: start refuses with the configuration in its texts, send always fails.
#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/xmpp/xmpp_adapter.hpp"

namespace velmiros::channels {
namespace {

// Takes an adapter that cannot connect through its whole life, once with two rooms and once with
// none. Sending fails before and after the refused start with the same opening words, while typing
// and stop succeed, so a caller can shut it down without knowing that it never ran. The refusal
// ends with the address, server and room count, which each case compares.
TEST(XmppAdapter, StartRefusesNamingTheConfigurationAndSendAlwaysFails) {
  struct Case {
    std::vector<std::string> rooms;
    std::string error_end;
  } cases[] = {
      {{"a@conference.example.org", "b@conference.example.org"},
       "Configured for JID 'bot@example.org' on example.org:5222 with 2 room(s)."},
      {{}, "Configured for JID 'bot@example.org' on example.org:5222 with 0 room(s)."},
  };
  for (const auto& c : cases) {
    XmppAdapter adapter("bot@example.org", extensions::SecretText("pw"), "example.org", 5222,
                        c.rooms);
    EXPECT_EQ(adapter.name(), "xmpp");
    EXPECT_EQ(adapter.channel_type(), ChannelType::custom_named("xmpp"));
    EXPECT_TRUE(adapter.send({"x", "", {}}, ChannelContent::text("hi"))
                    .error()
                    .text()
                    .starts_with("XMPP adapter not started: "));
    // Capture has to begin before the start, whose warning is checked below.
    base::LogCapture logs;
    auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().ends_with(c.error_end)) << started.error().text();
    EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                              "XMPP adapter for bot@example.org@example.org:5222 cannot start: "));
    EXPECT_TRUE(adapter.send({"x", "", {}}, ChannelContent{ChannelContent::Image{"u", {}}})
                    .error()
                    .text()
                    .starts_with("XMPP adapter not started: "));
    EXPECT_TRUE(adapter.send_typing({"x", "", {}}));
    EXPECT_TRUE(adapter.stop());
    // The warning quotes the configuration, so this makes sure that the password appears in none
    // of the captured records.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("pw"), std::string::npos) << record.message;
    }
  }
}

}  // namespace
}  // namespace velmiros::channels
