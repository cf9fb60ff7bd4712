// The records that flow between a chat adapter and the rest of the channel framework, and the
// adapter interface itself. Every chat platform is one `ChannelAdapter`; the bridge reads the
// stream its `start` returns and answers through its send operations.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/base/concurrency/bounded_channel.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

using AgentId = base::Uuid;

// The kind of channel a message came from or an adapter serves. `Custom` carries the adapter's
// own name.
struct ChannelType {
  enum class Kind {
    Telegram,
    WhatsApp,
    Slack,
    Discord,
    Signal,
    Matrix,
    Email,
    Teams,
    Mattermost,
    WebChat,
    CLI,
    Mqtt,
    Custom
  };
  Kind kind = Kind::Telegram;
  std::string custom;  // only for Custom

  static ChannelType of(Kind kind) { return ChannelType{kind, {}}; }
  static ChannelType custom_named(std::string name) {
    return ChannelType{Kind::Custom, std::move(name)};
  }
  friend bool operator==(const ChannelType&, const ChannelType&) = default;
};

// The lower-case channel name ("telegram"; a custom channel's own name). It keys overrides,
// rate limits, authorisation and binding rules.
std::string_view channel_kind_name(const ChannelType& channel);
// The variant name ("Telegram"), or Custom("name") for a custom channel. It keys the router's
// per-channel defaults.
std::string channel_key(const ChannelType& channel);

struct ChannelUser {
  std::string platform_id;
  std::string display_name;
  std::optional<std::string> alt_id;
};

struct ChannelContent {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string url;
    std::optional<std::string> caption;
  };
  struct File {
    std::string url;
    std::string filename;
  };
  struct FileData {
    std::string data;  // the file's bytes
    std::string filename;
    std::string mime_type;
  };
  struct Voice {
    std::string url;
    std::uint32_t duration_seconds = 0;
  };
  struct Location {
    double lat = 0;
    double lon = 0;
  };
  struct Command {
    std::string name;
    std::vector<std::string> args;
  };
  std::variant<Text, Image, File, FileData, Voice, Location, Command> value;

  static ChannelContent text(std::string text) { return {Text{std::move(text)}}; }
};

// A chat text that begins with "/" read as a command: split once at the first blank, the name
// with every leading "/" removed, the rest split at runs of white space.
ChannelContent::Command parse_slash_command(std::string_view text);

// A short diagnostic form of a content, for debug lines.
std::string content_debug_text(const ChannelContent& content);

// The debug form of a content as a log line shows it: the variant name and its fields, every
// text quoted by `text::debug_quoted`, so a text holding a comma, a bracket or a line break
// cannot pass for a further field or a further log line.
std::string content_debug_form(const ChannelContent& content);

// A metadata value: the JSON scalars an adapter hands the bridge.
using MetadataValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

// Metadata keys the bridge reads.
inline constexpr std::string_view kMetaWasMentioned = "was_mentioned";
inline constexpr std::string_view kMetaSenderUserId = "sender_user_id";
inline constexpr std::string_view kMetaSenderEmail = "sender_email";
// Where a nick is free for any client to take (IRC): the sender's full nick!user@host, and the
// account its server vouches for. `accounts_vouched` (a bool) says the server tells accounts,
// so that a sender without `sender_account` is logged in to none.
inline constexpr std::string_view kMetaSenderMask = "sender_mask";
inline constexpr std::string_view kMetaSenderAccount = "sender_account";
inline constexpr std::string_view kMetaAccountsVouched = "accounts_vouched";
// The caption of a picture the adapter downloaded itself (a FileData with an image type).
inline constexpr std::string_view kMetaCaption = "caption";

struct ChannelMessage {
  ChannelType channel;
  std::string platform_message_id;
  ChannelUser sender;
  ChannelContent content;
  std::optional<AgentId> target_agent;
  base::TimePoint timestamp{};
  bool is_group = false;
  std::optional<std::string> thread_id;
  std::map<std::string, MetadataValue, std::less<>> metadata;
};

// The phase of handling that an emoji reaction on the inbound message shows.
enum class ReplyPhase { Queued, Thinking, ToolUse, Writing, Done, Error };
std::string_view reply_phase_emoji(ReplyPhase phase);

struct LifecycleReaction {
  std::string emoji;
  ReplyPhase phase = ReplyPhase::Queued;
  std::string tool;  // only for ToolUse
};

struct AdapterStatus {
  bool connected = false;
  std::optional<base::TimePoint> started_at;
  std::optional<base::TimePoint> last_message_at;
  std::uint64_t messages_received = 0;
  std::uint64_t messages_sent = 0;
  std::optional<std::string> last_error;
};

// Adapter operations fail with a kind and one line of text.
using AdapterResult = ChannelResult<void>;

// The stream of incoming messages: the adapter's receive machinery sends into it and closes it
// when it stops; the bridge's receive task is its one reader.
using MessageStream = base::BoundedChannel<ChannelMessage>;
using SharedMessageStream = std::shared_ptr<MessageStream>;

// The capacity of every adapter's message stream.
inline constexpr std::size_t kMessageStreamCapacity = 256;

// One chat platform. Shared by its receive task, the bridge's message tasks and the kernel, so
// every operation is safe to call from several threads at once.
class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  virtual std::string name() const = 0;
  virtual ChannelType channel_type() const = 0;
  // Connects and starts receiving; the stream ends when the adapter stops receiving.
  virtual ChannelResult<SharedMessageStream> start() = 0;
  virtual AdapterResult send(const ChannelUser& user, ChannelContent content) = 0;
  virtual AdapterResult send_typing(const ChannelUser& user);
  virtual AdapterResult send_reaction(const ChannelUser& user, std::string_view message_id,
                                      const LifecycleReaction& reaction);
  virtual AdapterResult stop() = 0;
  virtual AdapterStatus status() const { return {}; }
  // Default: `send`, outside any thread.
  virtual AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                                       std::string_view thread_id);
  virtual bool suppress_error_replies() const { return false; }
};

using SharedChannelAdapter = std::shared_ptr<ChannelAdapter>;

// Cuts a text into pieces of at most `max_len` bytes (at least 4), preferring the last line
// feed within the window and never splitting a character. The pieces view `text`.
std::vector<std::string_view> split_message(std::string_view text, std::size_t max_len);

}  // namespace velmiros::channels
