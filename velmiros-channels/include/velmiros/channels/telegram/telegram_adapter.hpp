// The Telegram adapter: long polling of the Bot API's getUpdates, replies with sendMessage in
// HTML parse mode, media, typing and reactions. The bot token is held as a secret and masked in
// every logged text; files whose address carries it are fetched here and handed on as data.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kTelegramPublicApi = "https://api.telegram.org";

struct TelegramSettings {
  // The longest a reply waits for the platform's answer, and for a rate-limit pause.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // Long-poll hold on the server and the whole request's limit.
  int long_poll_secs = 30;
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(40)};
  // Downloads of files whose address carries the token.
  std::chrono::milliseconds download_timeout{std::chrono::seconds(30)};
  std::size_t max_photo_bytes = 5'242'880;
  std::size_t max_document_bytes = 20u << 20;
  // Back-off unit (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

class TelegramAdapter final : public ChannelAdapter {
 public:
  TelegramAdapter(extensions::SecretText token, std::vector<std::string> allowed_users,
                  std::chrono::milliseconds poll_interval, std::optional<std::string> api_url,
                  TelegramSettings settings = {});
  ~TelegramAdapter() override;

  std::string name() const override { return "telegram"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Telegram); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult send_reaction(const ChannelUser& user, std::string_view message_id,
                              const LifecycleReaction& reaction) override;
  AdapterResult stop() override;

  const std::string& api_base() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread poller_;
};

// Cleans text for the HTML parse mode: tags outside the twelve Telegram knows are escaped.
std::string sanitize_telegram_html(std::string_view text);
// The text without tags and with the five HTML entities read back: the plain form of a reply
// that the platform refused to parse.
std::string telegram_plain_fallback(std::string_view html);

bool has_bot_command_at_start(const nlohmann::json& entities);
bool is_bot_mentioned(const nlohmann::json& message, std::string_view bot_username);

// The intake of one update: a message for the bridge, or nothing (dropped with a log line).
// `fetch` gives the bytes behind a file id, or nothing; it is the one place the token-bearing
// file address exists.
using TelegramFileFetch =
    std::function<std::optional<std::string>(const std::string& file_id, std::size_t max_bytes)>;
std::optional<ChannelMessage> parse_telegram_update(const nlohmann::json& update,
                                                    const std::vector<std::string>& allowed_users,
                                                    const std::optional<std::string>& bot_username,
                                                    const TelegramFileFetch& fetch,
                                                    const TelegramSettings& settings = {});

}  // namespace velmiros::channels
