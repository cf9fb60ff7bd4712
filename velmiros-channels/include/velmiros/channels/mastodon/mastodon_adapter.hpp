// The Mastodon adapter: one account on one instance, with a user access token. The receive task
// reads the account's mentions from the instance's user stream and falls back to polling the
// notification list (its position kept in a file, so that a restart replays nothing) when the
// stream cannot be opened. Replies are published as statuses; a mention that came as a direct or
// followers-only status is answered as a reply to it, with the same visibility, addressed to its
// author.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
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

inline constexpr std::size_t kMastodonSplitLimit = 500;

struct MastodonSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How long the user stream may take to open.
  std::chrono::milliseconds stream_open_timeout{std::chrono::seconds(5)};
  // An open stream is ended and opened again after this long, so that a stream that went silent
  // without closing does not hold the task for ever.
  std::chrono::milliseconds stream_lifetime{std::chrono::minutes(10)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  // The unit of the pause after a stream ended (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the newest notification id is kept; empty: in memory only.
  std::filesystem::path cursor_file;
};

// The status that a reply to an account answers: the latest mention delivered from it.
struct MastodonReplyTarget {
  std::string status_id;
  std::string visibility;
  std::string acct;
};

// The latest mention of each account (the last 1024 accounts), written by the receive task and
// read by the replies.
class MastodonReplyTargets {
 public:
  void remember(const std::string& account_id, MastodonReplyTarget target);
  std::optional<MastodonReplyTarget> find(const std::string& account_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MastodonReplyTarget, std::less<>> targets_;
  std::deque<std::string> order_;
};

// Status HTML as plain text: tags dropped (a line break after <br>, </p>, </div> and </li>),
// character references decoded, white space trimmed at both ends.
std::string mastodon_plain_text(std::string_view html);

// The named references of the HTML5 list and decimal or hexadecimal numeric references
// decoded; anything else that begins with "&" stays as it is.
std::string decode_html_references(std::string_view text);

// A mention by another account with text, as a message; nothing for anything else.
std::optional<ChannelMessage> parse_mastodon_notification(const nlohmann::json& notification,
                                                          std::string_view own_account_id);

class MastodonAdapter final : public ChannelAdapter {
 public:
  MastodonAdapter(std::string instance_url, extensions::SecretText access_token,
                  MastodonSettings settings = {});
  ~MastodonAdapter() override;

  std::string name() const override { return "mastodon"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("mastodon"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;
  bool suppress_error_replies() const override { return true; }

  // Publishes the text as statuses of at most 500 bytes, each answering the one before.
  AdapterResult post_status(std::string_view text, std::optional<std::string> in_reply_to,
                            std::string_view visibility);

 private:
  AdapterResult reply(const ChannelUser& user, const ChannelContent& content,
                      std::optional<std::string> thread_id);

  std::string instance_url_;
  extensions::SecretText access_token_;
  MastodonSettings settings_;
  std::shared_ptr<MastodonReplyTargets> reply_targets_ = std::make_shared<MastodonReplyTargets>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
