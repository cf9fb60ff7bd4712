// The Mumble adapter: one text-only participant on one Mumble server. `start` connects over
// TLS and logs in; the receive task pings every 20 s, turns the texts the server delivers into
// messages, writes the replies (into the root channel) and, when the connection drops,
// reconnects with a growing wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct MumbleSettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_period{std::chrono::seconds(20)};
  // How long `send` waits for its frames to be written.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // The longest the task goes without looking at its outgoing frames and a stop request.
  std::chrono::milliseconds poll_slice{std::chrono::milliseconds(20)};
  // An authority trusted beside the system's (a server's own certificate); empty: none.
  std::string tls_ca_file;
};

inline constexpr std::uint16_t kMumbleDefaultPort = 64738;
inline constexpr std::size_t kMumbleSplitLimit = 5000;
inline constexpr std::size_t kMumbleOutgoingCapacity = 64;

// The frames of one reply, written back to back, and where the outcome goes.
struct MumbleOutgoing {
  std::string bytes;
  std::shared_ptr<std::promise<AdapterResult>> done;
};
using MumbleOutgoingQueue = base::BoundedChannel<MumbleOutgoing>;

class MumbleAdapter final : public ChannelAdapter {
 public:
  // A port of 0 stands for the standard port.
  MumbleAdapter(std::string host, std::uint16_t port, extensions::SecretText password,
                std::string username, std::string channel, MumbleSettings settings = {});
  ~MumbleAdapter() override;

  std::string name() const override { return "mumble"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("mumble"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  std::string host_;
  std::uint16_t port_;
  extensions::SecretText password_;
  std::string username_;
  std::string channel_;
  MumbleSettings settings_;
  std::stop_source shutdown_;
  std::shared_mutex writer_lock_;
  std::shared_ptr<MumbleOutgoingQueue> writer_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

// The TextMessage frames of one reply, back to back: the text cut at `split_limit` bytes, one
// frame per piece (one frame with an empty text for an empty reply).
std::string mumble_reply_frames(std::string_view text, std::size_t split_limit = kMumbleSplitLimit);

}  // namespace velmiros::channels
