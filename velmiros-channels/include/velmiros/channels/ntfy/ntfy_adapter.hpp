// The ntfy adapter: one topic of an ntfy server. Its server-sent-event stream is read for
// messages, which go to the bridge; replies are published to the same topic. The adapter's own
// publishes come back on the stream and are recognised by the ids the server gave them.
#pragma once

#include <chrono>
#include <cstddef>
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
#include "velmiros/channels/types/recent_ids.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kNtfyPublicServer = "https://ntfy.sh";
inline constexpr std::size_t kNtfySplitLimit = 4096;

struct NtfySettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds publish_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

struct NtfyEvent {
  std::string id;
  std::string message;
  std::optional<std::string> title;
};

// One event's payload; nothing unless it is a "message" event with a string id and a non-empty
// message.
std::optional<NtfyEvent> parse_ntfy_event(std::string_view payload);

// The message the bridge receives. The sender is the same for everyone: whoever publishes may
// write any title, so the title is kept as metadata and never names the sender.
ChannelMessage ntfy_to_channel_message(const NtfyEvent& event, std::string_view topic);

// The framing of the event stream: chunks in, the payload of each finished event out.
class NtfyEventReader {
 public:
  // Appends one chunk (decoded on its own, invalid bytes replaced) and returns the payloads of
  // the events it finished.
  std::vector<std::string> feed(std::string_view chunk);

 private:
  std::string line_buffer_;
  std::string pending_;
};

// The largest line the event reader keeps; a longer one is dropped.
inline constexpr std::size_t kNtfyMaxLineBytes = 256 * 1024;

class NtfyAdapter final : public ChannelAdapter {
 public:
  NtfyAdapter(std::string server_url, std::string topic, extensions::SecretText token,
              NtfySettings settings = {});
  ~NtfyAdapter() override;

  std::string name() const override { return "ntfy"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("ntfy"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  const std::string& server_url() const { return server_url_; }

  // The adapter's own publishes, shared with its receive tasks: the ids the server gave them,
  // and the texts of those whose answer may not have come back yet (the stream can bring a
  // publish back before the server answers it).
  class OwnPublishes {
   public:
    void publishing(std::string text);
    void published(const std::string& id);
    // Whether an event is one of the adapter's own; each own text is recognised once.
    bool is_own(const NtfyEvent& event);

   private:
    std::mutex mutex_;
    RecentIds ids_{256};
    std::deque<std::string> texts_;
  };

 private:
  std::string server_url_;
  std::string topic_;
  extensions::SecretText token_;
  NtfySettings settings_;
  std::stop_source shutdown_;
  std::shared_ptr<OwnPublishes> own_ = std::make_shared<OwnPublishes>();
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
