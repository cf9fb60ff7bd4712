// The Nostr adapter: direct messages (kind 4 events that tag the adapter's public key) read from
// every configured relay, one task per relay, each event taken in once; replies go out as
// signed kind 4 events tagged with the addressee's key, handed to every relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kNostrSplitLimit = 4096;
inline constexpr std::size_t kNostrSeenLimit = 10000;
inline constexpr std::string_view kNostrSubscription = "marlquin-sub";

struct NostrSettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // How long one read waits before it looks at a stop request again.
  std::chrono::milliseconds read_slice{std::chrono::milliseconds(200)};
};

// The event ids taken in by any relay task of the adapter.
class NostrSeenEvents {
 public:
  // True when `id` is new; it is remembered. Past the limit the set starts anew.
  bool first_sight(const std::string& id);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

// A relay's text frame as a message: nothing unless it is an EVENT whose id and signature check,
// that is new, not the adapter's own and has text.
std::optional<ChannelMessage> nostr_take_in(std::string_view frame, std::string_view own_pubkey,
                                            std::string_view relay, NostrSeenEvents& seen);
// The REQ of the adapter's subscription.
std::string nostr_subscription_request(std::string_view pubkey);

class NostrAdapter final : public ChannelAdapter {
 public:
  NostrAdapter(extensions::SecretText private_key, std::vector<std::string> relays,
               NostrSettings settings = {});
  ~NostrAdapter() override;

  std::string name() const override { return "nostr"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("nostr"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  // The text of one EVENT message to `recipient`; empty when the key is unusable.
  std::string build_event_message(std::string_view recipient, std::string_view content) const;

 private:
  void publish_to_relays(std::string_view recipient, std::string_view text) const;

  extensions::SecretText private_key_;
  std::vector<std::string> relays_;
  NostrSettings settings_;
  std::stop_source shutdown_;
  std::shared_ptr<NostrSeenEvents> seen_ = std::make_shared<NostrSeenEvents>();
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
