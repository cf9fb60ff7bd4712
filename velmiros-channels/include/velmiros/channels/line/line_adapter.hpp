// The LINE adapter: users' messages arrive as signed webhook calls on the adapter's own
// listener ("POST /webhook", "X-Line-Signature" = Base64 of HMAC-SHA256 of the raw body under
// the channel secret), and replies go out through the push-message API with the channel access
// token. A delivery is accepted once: events are keyed by their webhook event id (else their
// message id), and an event stamped outside the time window is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kLinePublicApi = "https://api.line.me";

struct LineSettings {
  std::string api_base = std::string(kLinePublicApi);
  // The listener takes only local connections (a reverse proxy in front) unless told otherwise.
  std::string listen_host = "127.0.0.1";
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How far an event's own time stamp may lie from now before the event counts as replayed.
  std::chrono::seconds replay_window{300};
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

// Whether `signature` is the Base64 HMAC-SHA256 of the raw body under `secret`.
bool verify_line_signature(std::string_view secret, std::string_view body,
                           std::string_view signature);

// One webhook event as a message, or nothing for events that are not text messages.
std::optional<ChannelMessage> parse_line_event(const nlohmann::json& event);

class LineAdapter final : public ChannelAdapter {
 public:
  LineAdapter(extensions::SecretText channel_secret, extensions::SecretText access_token,
              std::uint16_t webhook_port, LineSettings settings = {});
  ~LineAdapter() override;

  std::string name() const override { return "line"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("line"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The port the latest listener bound; 0 before a bind succeeded.
  std::uint16_t bound_port() const;

 private:
  struct Shared;
  AdapterResult push_text_message(const std::string& to, std::string_view text);
  ChannelResult<base::HttpResponse> push(const std::string& body);

  std::shared_ptr<Shared> shared_;
  extensions::SecretText access_token_;
  std::uint16_t webhook_port_;
  LineSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
