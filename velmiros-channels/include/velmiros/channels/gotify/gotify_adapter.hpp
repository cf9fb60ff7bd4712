// The Gotify adapter: a Gotify server's client message stream (WebSocket) read for messages,
// which go to the bridge; replies are posted as messages of the configured application. The
// adapter's own posts come back on the stream and are recognised by their application.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kGotifySplitLimit = 65535;

struct GotifySettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How long one read of the stream waits before it looks at a stop request again.
  std::chrono::milliseconds read_slice{std::chrono::milliseconds(200)};
  // The server the stream is read from when it is not `server_url` (a test's own WebSocket
  // server); empty: the server's.
  std::string stream_base;
  // A PEM certificate trusted beside the system's for the stream (a test's own server).
  std::string extra_trusted_pem;
};

struct GotifyMessage {
  std::uint64_t id = 0;
  std::string message;
  std::string title;
  std::uint8_t priority = 0;
  std::uint64_t app_id = 0;
};

// One stream frame; nothing unless it has a non-negative integer id and a non-empty message.
std::optional<GotifyMessage> parse_gotify_message(std::string_view frame);
ChannelMessage gotify_to_channel_message(const GotifyMessage& message);
// The stream's address: the server's with its schemes made WebSocket ones, and the token.
std::string gotify_stream_url(std::string_view server_url, std::string_view client_token);

class GotifyAdapter final : public ChannelAdapter {
 public:
  GotifyAdapter(std::string server_url, extensions::SecretText app_token,
                extensions::SecretText client_token, GotifySettings settings = {});
  ~GotifyAdapter() override;

  std::string name() const override { return "gotify"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("gotify"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  // The adapter's own posts, shared with its receive tasks: the application they are posted as
  // (learnt from the server's answer) and the texts whose answer may not have come back yet.
  class OwnPosts {
   public:
    void posting(std::string text);
    void posted(std::uint64_t app_id);
    bool is_own(const GotifyMessage& message);

   private:
    std::mutex mutex_;
    std::optional<std::uint64_t> app_id_;
    std::deque<std::string> texts_;
  };

 private:
  std::string server_url_;
  extensions::SecretText app_token_;
  extensions::SecretText client_token_;
  GotifySettings settings_;
  std::stop_source shutdown_;
  std::shared_ptr<OwnPosts> own_ = std::make_shared<OwnPosts>();
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
