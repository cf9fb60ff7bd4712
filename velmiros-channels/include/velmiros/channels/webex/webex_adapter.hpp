// The Webex adapter: a bot account. Activities arrive over the event WebSocket (ids only, the
// posted message fetched by its id), the connection reopened with a growing wait; replies are
// posted into the room the message came from through the REST API.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/text_slot.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kWebexPublicApi = "https://webexapis.com/v1";
inline constexpr std::string_view kWebexPublicEvents =
    "wss://mercury-connection-a.wbx2.com/v1/apps/wx2/registrations";
inline constexpr std::size_t kWebexSplitLimit = 7439;

struct WebexSettings {
  // The REST base, with its version path.
  std::string api_base = std::string(kWebexPublicApi);
  // The event WebSocket's address.
  std::string events_url = std::string(kWebexPublicEvents);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The unit of the reconnect back-off (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // A PEM certificate trusted beside the system's for the WebSocket (a test's own server).
  std::string extra_trusted_pem;
};

// A "post" activity to fetch: the message id and the room it was posted in.
struct WebexPost {
  std::string message_id;
  std::string room_id;
};

// One event frame read: a post of someone other than the bot in an allowed room (all rooms
// when the list is empty), or nothing.
std::optional<WebexPost> webex_post_of(std::string_view frame, std::string_view bot_id,
                                       const std::vector<std::string>& allowed_rooms);
// The fetched message as a chat message, answered in its room; nothing without a text.
std::optional<ChannelMessage> webex_to_channel_message(const nlohmann::json& fetched,
                                                       const WebexPost& post,
                                                       std::string_view bot_id);

class WebexAdapter final : public ChannelAdapter {
 public:
  WebexAdapter(extensions::SecretText bot_token, std::vector<std::string> allowed_rooms,
               WebexSettings settings = {});
  ~WebexAdapter() override;

  std::string name() const override { return "webex"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("webex"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

  const TextSlot& bot_id() const { return bot_id_; }

 private:
  AdapterResult api_send_message(const std::string& room_id, std::string_view text);

  extensions::SecretText bot_token_;
  std::vector<std::string> allowed_rooms_;
  WebexSettings settings_;
  TextSlot bot_id_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
