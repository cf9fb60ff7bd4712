// The LinkedIn adapter: the messages of one organisation, read with an OAuth access token. The
// receive task polls the organisation's messages every 10 s and delivers those created after the
// watermark (the start time, then the newest message delivered), so that a restart replays
// nothing; replies are sent as organisation messages to the sender.
#pragma once

#include <atomic>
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

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kLinkedInPublicApi = "https://api.linkedin.com/v2";
inline constexpr std::size_t kLinkedInSplitLimit = 3000;

struct LinkedInSettings {
  // The REST base, with its version path.
  std::string api_base = std::string(kLinkedInPublicApi);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(10)};
  // The unit of the back-off after a failed poll (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // The pause after each piece of a reply cut in several.
  std::chrono::milliseconds piece_pause{std::chrono::milliseconds(500)};
};

struct LinkedInMessage {
  std::string id;
  std::string text;
  std::string from;
  std::string sender_name;
  std::int64_t created_at = 0;
};

// One element of the organisation's message list, or nothing without an id or a text.
std::optional<LinkedInMessage> parse_linkedin_message(const nlohmann::json& element);

// "urn:li:organization:<id>", or the id itself when it is already a URN.
std::string linkedin_organization_urn(std::string_view organization_id);

class LinkedInAdapter final : public ChannelAdapter {
 public:
  LinkedInAdapter(extensions::SecretText access_token, std::string organization_id,
                  LinkedInSettings settings = {});
  ~LinkedInAdapter() override;

  std::string name() const override { return "linkedin"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("linkedin"); }
  ChannelResult<SharedMessageStream> start() override;
  // Sends the reply as organisation messages to the user's URN.
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

  const std::string& organization_urn() const { return organization_urn_; }

 private:
  extensions::SecretText access_token_;
  std::string organization_urn_;
  LinkedInSettings settings_;
  // Milliseconds since the Unix epoch of the newest message delivered.
  std::shared_ptr<std::atomic<std::int64_t>> watermark_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
