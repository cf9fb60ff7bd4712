// What the bridge does with one inbound chat message: reply settings, channel policies and the
// per-user rate limit, chat commands, pictures, broadcast routes, the agent choice, the
// sender's authorisation, auto-replies, typing and reaction signals, the agent turn and the
// reply.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/channels/bridge/bridge_handle.hpp"
#include "velmiros/channels/router/agent_router.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/types/config/channel_overrides.hpp"

namespace velmiros::channels {

// The reply settings of one inbound message.
struct ReplySettings {
  types::OutputFormat output_format = types::OutputFormat::Markdown;
  bool lifecycle_reactions = true;
  std::optional<std::string> reply_thread;
};

ReplySettings reply_settings_for(const ChannelMessage& message, std::string_view channel_name,
                                 const std::optional<types::ChannelOverrides>& overrides);

// Per-user instants of the last minute, keyed "channel:user"; shared by every adapter.
class RateLimitTable {
 public:
  // Success, or "Rate limit exceeded ({} messages/minute). Please wait.".
  ChannelResult<void> check_rate_limit(
      std::string_view channel, std::string_view user_id, std::uint32_t limit,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> entries_;
};
using SharedRateLimits = std::shared_ptr<RateLimitTable>;

enum class PolicyVerdict { Pass, Drop };
PolicyVerdict apply_channel_policies(const ChannelMessage& message, std::string_view channel_name,
                                     const types::ChannelOverrides& overrides);
std::string metadata_sender_user_id(const ChannelMessage& message);
bool metadata_was_mentioned(const ChannelMessage& message);

// Formats the reply for the adapter's platform and sends it, in the thread when one is given.
// A failed send is logged at ERROR; false tells the caller that the reply was lost.
bool send_reply(ChannelAdapter& adapter, const ChannelUser& user, std::string text,
                const std::optional<std::string>& thread_id, types::OutputFormat format);

void send_lifecycle_reaction(ReplyPhase phase, ChannelAdapter& adapter, const ChannelUser& user,
                             std::string_view message_id);

// Sends a typing indicator every `interval` until destroyed.
class TypingRefresher {
 public:
  TypingRefresher(SharedChannelAdapter adapter, ChannelUser user,
                  std::chrono::milliseconds interval = std::chrono::seconds(4));
  ~TypingRefresher();
  TypingRefresher(const TypingRefresher&) = delete;
  TypingRefresher& operator=(const TypingRefresher&) = delete;

 private:
  std::jthread thread_;
};

// Image download into content blocks. The settings bound the wait and the size while reading.
struct ImageDownloadSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t max_bytes = 5'242'880;
};
std::vector<types::ContentBlock> download_image_blocks(const std::string& url,
                                                       const std::optional<std::string>& caption,
                                                       const ImageDownloadSettings& settings = {});
// The blocks of picture bytes an adapter fetched itself.
std::vector<types::ContentBlock> image_blocks_from_bytes(std::string_view bytes,
                                                         std::string_view media_type,
                                                         const std::optional<std::string>& caption);
std::optional<std::string> detect_image_media_type(std::string_view bytes);
std::string media_type_from_url(std::string_view url);

// The text an agent is given for a content without a usable picture; none for a command.
std::optional<std::string> message_text_for(const ChannelContent& content);
std::string with_sender_prefix(const ChannelMessage& message, const std::string& text);

// "No agents available. Start the dashboard at http://127.0.0.1:4200 to create one."
extern const std::string_view kNoAgentText;

// Everything a message task shares with the bridge.
struct DispatchContext {
  SharedBridgeHandle handle;
  std::shared_ptr<AgentRouter> router;
  SharedChannelAdapter adapter;
  SharedRateLimits rate_limits;
  std::chrono::milliseconds typing_interval{std::chrono::seconds(4)};
  // The user-facing explanation of an agent error; the bridge installs the driver layer's.
  std::function<std::string(std::string_view)> describe_error;
};

void dispatch_message(ChannelMessage message, const DispatchContext& context);

// A new agent for the channel's default name when the turn's agent no longer exists.
std::optional<AgentId> reresolve_agent(const ChannelError& error, std::string_view channel_key,
                                       ChannelBridgeHandle& handle, AgentRouter& router);

void dispatch_broadcast(const ChannelMessage& message, const std::string& text,
                        const ReplySettings& settings, std::string_view channel_name,
                        const DispatchContext& context);

}  // namespace velmiros::channels
