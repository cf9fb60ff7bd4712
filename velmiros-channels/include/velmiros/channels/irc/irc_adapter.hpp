// The IRC adapter: one client connection to one server (plain TCP or TLS), registered under a
// nick, joined to the configured channels; channel and private PRIVMSGs become messages and
// replies go back as PRIVMSG lines, paced so that the server's flood control never drops them.
// The connection is made in the receive task, which reconnects with a growing wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/channels/irc/reply_lines.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct IrcSettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long `send` waits for room in the outgoing queue.
  std::chrono::milliseconds queue_timeout{std::chrono::seconds(30)};
  // Reply lines go out in a burst of `line_burst`, then one per `line_interval`.
  std::size_t line_burst = 5;
  std::chrono::milliseconds line_interval{std::chrono::milliseconds(500)};
  // The longest the task goes without looking at its outgoing queue and a stop request.
  std::chrono::milliseconds poll_slice{std::chrono::milliseconds(20)};
  // An authority trusted beside the system's for TLS (a test's own server); empty: none.
  std::string tls_ca_file;
};

// Reply lines waiting for one recipient at most, and for all of them together.
inline constexpr std::size_t kIrcOutgoingCapacity = 64;
inline constexpr std::size_t kIrcOutgoingTotal = 1024;
inline constexpr std::size_t kIrcSplitLimit = 400;
inline constexpr std::size_t kIrcMaxLineBytes = 512;

class IrcAdapter final : public ChannelAdapter {
 public:
  IrcAdapter(std::string server, std::uint16_t port, std::string nick,
             std::optional<extensions::SecretText> password, std::vector<std::string> channels,
             bool use_tls, IrcSettings settings = {});
  ~IrcAdapter() override;

  std::string name() const override { return "irc"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("irc"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

 private:
  std::string server_;
  std::uint16_t port_;
  std::string nick_;
  std::optional<extensions::SecretText> password_;
  std::vector<std::string> channels_;
  bool use_tls_;
  IrcSettings settings_;
  std::stop_source shutdown_;
  std::shared_mutex write_lock_;
  std::shared_ptr<ReplyLines> write_tx_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

// The PRIVMSG lines of one reply to `target`, each ending in CR LF and at most `max_line`
// bytes; the text is cut at `split_limit` bytes and at every line break, so no CR or LF
// stands inside a line.
std::vector<std::string> irc_reply_lines(std::string_view target, std::string_view text,
                                         std::size_t split_limit = kIrcSplitLimit,
                                         std::size_t max_line = kIrcMaxLineBytes);
// Whether `target` holds a byte that would end a protocol line early (CR, LF, NUL).
bool breaks_irc_line(std::string_view target);

}  // namespace velmiros::channels
