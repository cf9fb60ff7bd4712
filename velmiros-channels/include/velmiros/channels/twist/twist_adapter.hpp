// The Twist adapter: one workspace. The receive task polls the threads of the watched channels
// every 5 s and delivers each comment above the thread's mark (the highest id delivered so far,
// kept in a file so that a restart replays nothing); replies are posted as comments into the
// thread they answer.
#pragma once

#include <chrono>
#include <cstdint>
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

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kTwistPublicApi = "https://api.twist.com/api/v3";
inline constexpr std::size_t kTwistSplitLimit = 10'000;

struct TwistSettings {
  // The REST base, with its version path.
  std::string api_base = std::string(kTwistPublicApi);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  // The unit of the back-off after a failed thread listing (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the threads' marks are kept; empty: in memory only.
  std::filesystem::path cursor_file;
};

// The highest delivered comment id per thread key ("channel:thread"), shared by the adapter and
// its receive task, and written to its file (when it has one) whenever a mark moves.
class TwistCursors {
 public:
  explicit TwistCursors(std::filesystem::path file = {});
  std::int64_t mark(const std::string& key) const;
  // Raises the mark and saves; a failed save is logged and the mark stays in memory.
  void raise(const std::string& key, std::int64_t value);

 private:
  std::filesystem::path file_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::int64_t> marks_;
};

class TwistAdapter final : public ChannelAdapter {
 public:
  TwistAdapter(extensions::SecretText token, std::string workspace_id,
               std::vector<std::string> allowed_channels, TwistSettings settings = {});
  ~TwistAdapter() override;

  std::string name() const override { return "twist"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("twist"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;

 private:
  AdapterResult api_send_comment(std::string_view thread_id, std::string_view text);

  extensions::SecretText token_;
  std::string workspace_id_;
  std::vector<std::string> allowed_channels_;
  TwistSettings settings_;
  std::shared_ptr<TwistCursors> cursors_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
