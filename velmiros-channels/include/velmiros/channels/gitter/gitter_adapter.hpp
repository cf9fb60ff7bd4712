// The Gitter adapter: one room. Its messages arrive over the streaming API (one long GET whose
// body carries one JSON object per line, reopened with a growing pause when it breaks); replies
// are posted into the room through the REST API, whoever they answer.
#pragma once

#include <chrono>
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

inline constexpr std::string_view kGitterPublicApi = "https://api.gitter.im/v1";
inline constexpr std::string_view kGitterPublicStream = "https://stream.gitter.im";
inline constexpr std::size_t kGitterSplitLimit = 4096;

struct GitterSettings {
  // The REST base, with its version path.
  std::string api_base = std::string(kGitterPublicApi);
  // The streaming base (scheme and host); the stream's path follows it.
  std::string stream_base = std::string(kGitterPublicStream);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The unit of the reconnect back-off (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // The longest stream line held; a longer one breaks the connection, which is reopened.
  std::size_t max_line_bytes = std::size_t{1} << 20;
};

// One message line of the stream.
struct GitterLine {
  std::string id;
  std::string text;
  std::string username;
  std::string display_name;
};

// A stream line read: nothing when it is no JSON object with string `id`, non-empty `text` and
// `fromUser.username`; the display name falls back to the user name.
std::optional<GitterLine> parse_gitter_message(std::string_view line);

class GitterAdapter final : public ChannelAdapter {
 public:
  GitterAdapter(extensions::SecretText token, std::string room_id, GitterSettings settings = {});
  ~GitterAdapter() override;

  std::string name() const override { return "gitter"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("gitter"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  ChannelResult<std::string> fetch_room_name() const;

  extensions::SecretText token_;
  std::string room_id_;
  GitterSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
