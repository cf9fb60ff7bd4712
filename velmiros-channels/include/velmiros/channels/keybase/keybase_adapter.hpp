// The Keybase adapter: the chat API of the Keybase service on this machine. The receive task polls
// the conversation list every 3 s and delivers each message above the conversation's mark (kept
// in a file so that a restart replays nothing); replies go back into the conversation, a direct
// conversation's as a direct message.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/saved_marks.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kKeybaseLocalApi = "http://127.0.0.1:5222/api";
inline constexpr std::size_t kKeybaseSplitLimit = 10'000;

struct KeybaseSettings {
  // The local service's chat API; only an address on this machine is used.
  std::string api_url = std::string(kKeybaseLocalApi);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(3)};
  // The unit of the back-off after a failed conversation list (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the conversations' marks are kept; empty: in memory only.
  std::filesystem::path marks_file;
};

// Whether a URL names this machine (127.0.0.0/8, ::1 or localhost).
bool keybase_api_is_local(std::string_view url);

// The members type of each conversation the receive task saw, by conversation key, so that a
// reply to a direct conversation goes out as a direct message.
class KeybaseConversationKinds {
 public:
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& members_type);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> kinds_;
};

// The request body of the chat API method "send" for a reply to the conversation `key`.
std::string keybase_send_request(const std::string& key,
                                 const std::optional<std::string>& members_type,
                                 std::string_view body);

class KeybaseAdapter final : public ChannelAdapter {
 public:
  KeybaseAdapter(std::string username, extensions::SecretText paperkey,
                 std::vector<std::string> allowed_teams, KeybaseSettings settings = {});
  ~KeybaseAdapter() override;

  std::string name() const override { return "keybase"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("keybase"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  std::string username_;
  // Held for the service's login; no request carries it.
  extensions::SecretText paperkey_;
  std::vector<std::string> allowed_teams_;
  KeybaseSettings settings_;
  std::shared_ptr<SavedMarks> last_message_ids_;
  std::shared_ptr<KeybaseConversationKinds> kinds_ = std::make_shared<KeybaseConversationKinds>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
