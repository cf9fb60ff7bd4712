// The Threema adapter: replies through the Threema Gateway's simple send; incoming messages as
// requests to a small webhook listener of the adapter's own, each accepted only when its MAC
// (HMAC-SHA256 with the API secret) is the gateway's, its date is fresh and its message id new.
// What reaches the agent is what the MAC covers: the message's box, opened with the gateway
// ID's private key (end-to-end mode); without that key no incoming message can be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kThreemaGatewayApi = "https://msgapi.threema.ch";
inline constexpr std::size_t kThreemaSplitLimit = 3500;
inline constexpr std::size_t kThreemaMaxBody = 65536;

// How far a callback's date may lie from the current time, either way.
inline constexpr std::chrono::hours kThreemaMaxAge{24};

struct ThreemaSettings {
  std::string api_base = std::string(kThreemaGatewayApi);
  // The listener takes only local connections (a reverse proxy in front) unless told otherwise.
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The gateway ID's private key (64 hexadecimal digits, "private:" before them allowed).
  std::optional<extensions::SecretText> private_key;
};

// The plaintext of a callback's box from `from`, given the box and nonce as bytes; none when it
// cannot be opened.
using ThreemaBoxOpener = std::function<std::optional<std::string>(
    const std::string& from, std::string_view nonce, std::string_view box)>;

using ThreemaFields = std::map<std::string, std::string, std::less<>>;

// A webhook body as its fields: a JSON object of strings, else a form.
ThreemaFields threema_fields(std::string_view body, std::string_view content_type);
// The MAC a callback carries: lower-case hex HMAC-SHA256 over from, to, messageId, date, nonce
// and box, keyed with the API secret.
std::string threema_callback_mac(const ThreemaFields& fields, std::string_view secret);
// A callback as a message: nothing without a sender, for the adapter's own ID, when its MAC is
// not the gateway's, or when its box does not open (no opener: never) to a non-empty text
// message. Fields the MAC does not cover ("text", "body", "nickname") are never read.
std::optional<ChannelMessage> parse_threema_webhook(const ThreemaFields& fields,
                                                    std::string_view own_id,
                                                    std::string_view secret,
                                                    const ThreemaBoxOpener& open_box);

class ThreemaAdapter final : public ChannelAdapter {
 public:
  ThreemaAdapter(std::string threema_id, extensions::SecretText secret, std::uint16_t webhook_port,
                 ThreemaSettings settings = {});
  ~ThreemaAdapter() override;

  std::string name() const override { return "threema"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("threema"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  AdapterResult send_text(std::string_view recipient, std::string_view text);

 private:
  std::string threema_id_;
  extensions::SecretText secret_;
  std::uint16_t webhook_port_;
  ThreemaSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
