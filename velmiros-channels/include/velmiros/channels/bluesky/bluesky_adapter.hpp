// The Bluesky adapter: one account on its AT Protocol service, logged in with an app password.
// The receive task reads the account's notifications every 5 s and delivers its mentions and the
// replies to it, each once (the newest indexing time seen is kept in a file, so that a restart
// replays nothing); replies are published as posts of the account.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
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

inline constexpr std::string_view kBlueskyPublicService = "https://bsky.social";
inline constexpr std::size_t kBlueskySplitLimit = 300;

struct BlueskySettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  // The unit of the back-off after a failed login (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // How long a session's access token is used before a reply refreshes it.
  std::chrono::milliseconds session_fresh_for{std::chrono::seconds(5100)};
  // Where the newest indexing time is kept; empty: in memory only.
  std::filesystem::path cursor_file;
};

struct BlueskySession {
  std::string access_jwt;
  std::string refresh_jwt;
  std::string did;
  std::chrono::steady_clock::time_point created_at{};
};

// The session shared by the replies and the receive task.
class BlueskySessionStore {
 public:
  std::optional<BlueskySession> get() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void set(std::optional<BlueskySession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<BlueskySession> session_;
};

// A mention of the account or a reply to it, by another account and with text, as a message.
std::optional<ChannelMessage> parse_bluesky_notification(const nlohmann::json& notification,
                                                         std::string_view own_did);

class BlueskyAdapter final : public ChannelAdapter {
 public:
  BlueskyAdapter(std::string identifier, extensions::SecretText app_password,
                 std::string service_url = std::string(kBlueskyPublicService),
                 BlueskySettings settings = {});
  ~BlueskyAdapter() override;

  std::string name() const override { return "bluesky"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("bluesky"); }
  ChannelResult<SharedMessageStream> start() override;
  // Publishes the reply as new posts of the account; the recipient is not read.
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

  ChannelResult<BlueskySession> create_session();
  AdapterResult create_post(std::string_view text);

 private:
  ChannelResult<BlueskySession> fresh_session();
  ChannelResult<BlueskySession> refresh_session(const std::string& refresh_jwt);

  std::string identifier_;
  extensions::SecretText app_password_;
  std::string service_url_;
  BlueskySettings settings_;
  std::shared_ptr<BlueskySessionStore> session_ = std::make_shared<BlueskySessionStore>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
