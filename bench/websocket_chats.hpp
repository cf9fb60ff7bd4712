// Many chat WebSockets at once against the daemon, for `make bench`: every chat connects from
// a loopback address shared by at most four chats (the daemon admits five per address), then
// sends its messages a fixed time apart, each timed from its send to the reply's "response"
// frame. The chats start their messages spread over one gap, as users do who did not all
// press enter at the same moment. A few client threads serve every chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmiros::bench {

struct ChatLoad {
  int connected = 0;             // chats whose upgrade was answered with "connected"
  std::vector<double> reply_ms;  // one per answered message
  int failures = 0;              // messages without their "response" (or chats that broke)
};

// Opens `chats` chats to `agents` in turn, calls `all_open` once every chat is connected (or
// the connecting time is over), sends `messages` messages per chat `gap` apart, and returns
// once every chat has its replies or the time for them has passed.
ChatLoad run_chats(std::uint16_t port, const std::vector<std::string>& agents, int chats,
                   int messages, std::chrono::milliseconds gap,
                   const std::function<void()>& all_open);

}  // namespace velmiros::bench
