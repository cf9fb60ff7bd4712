// The DingTalk Stream adapter: a robot without an inbound server. Each start asks the gateway
// for a WebSocket endpoint and a one-time ticket, reads the robot's callbacks as JSON frames,
// acknowledges every frame it understands and reconnects with a growing wait; replies go to
// the sender one to one through the batch-send API. Both sides share one cached access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kDingTalkStreamPublicApi = "https://api.dingtalk.com";

struct DingTalkStreamSettings {
  std::string api_base = std::string(kDingTalkStreamPublicApi);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The waits between attempts are 2, 4, ... 60 of these (a second on the platform).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // The pause after each piece of a reply cut into several.
  std::chrono::milliseconds chunk_pause{200};
};

// The wait before the next attempt after `failures` consecutive ones: 2^min(n,6) units, at
// most 60.
std::chrono::milliseconds dingtalk_stream_backoff(std::uint32_t failures,
                                                  std::chrono::milliseconds unit);

// A frame's callback as a message; nothing for non-text or blank callbacks.
std::optional<ChannelMessage> dingtalk_stream_message(const nlohmann::json& data);

class DingTalkStreamAdapter final : public ChannelAdapter {
 public:
  DingTalkStreamAdapter(std::string app_key, extensions::SecretText app_secret,
                        std::string robot_code, DingTalkStreamSettings settings = {});
  ~DingTalkStreamAdapter() override;

  std::string name() const override { return "dingtalk_stream"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("dingtalk_stream"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The access token, from the cache while it has more than 300 seconds left. With
  // `refuse_error_status` an answer of 400-599 fails before its body is read (the sending
  // side); the stream side reads the body whatever the status.
  ChannelResult<std::string> access_token(bool refuse_error_status);

 private:
  void run_stream_loop(const SharedMessageStream& stream, std::stop_token stop);
  ChannelResult<std::string> open_connection(const std::string& token, std::stop_token stop);

  std::string app_key_;
  extensions::SecretText app_secret_;
  std::string robot_code_;
  DingTalkStreamSettings settings_;
  std::mutex token_mutex_;
  std::string token_;
  std::int64_t token_expires_at_ = 0;  // Unix seconds
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
