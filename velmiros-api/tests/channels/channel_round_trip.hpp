// A booted daemon whose bridge runs chat adapters against loopback fakes of their platforms:
// the settings a test names are cleared before and after it, the bridge stops before the
// daemon goes, and the requests the fakes saw are kept for the test to wait on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::api::testing {

class ChannelRoundTripTest : public BootedApiTest {
 protected:
  explicit ChannelRoundTripTest(std::initializer_list<const char*> settings)
      : settings_(settings.begin(), settings.end()) {}

  void SetUp() override {
    for (const auto& name : settings_) base::process_env().remove(name);
  }
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    for (const auto& name : settings_) base::process_env().remove(name);
    BootedApiTest::TearDown();
  }
  // The agent saw the incoming text.
  void expect_agent_saw(std::string_view text) {
    ASSERT_FALSE(provider_.requests().empty());
    EXPECT_NE(provider_.requests().back().body.find(text), std::string::npos);
  }

  test_support::RequestLog recorded_;

 private:
  std::vector<std::string> settings_;
};

}  // namespace velmiros::api::testing
