// The texts the desktop shows outside its window: the kernel events that become desktop
// notifications, and the tray's status lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmiros::kernel {
struct Event;
class EventBus;
}  // namespace velmiros::kernel

namespace velmiros::desktop {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// Jobs of the system's own schedule whose completion is not worth a notification.
bool is_curated_cron_job(std::string_view name);

// The notification of a kernel event, or nullopt for events the user is not told about.
std::optional<Notice> kernel_event_notice(const kernel::Event& event);

// Listens on the bus until it closes or `stop` is requested, handing each notice to `post`.
void forward_kernel_notifications(kernel::EventBus& bus, std::stop_token stop,
                                  const std::function<void(Notice)>& post);

// "59s", "1m 5s", "2h 3m".
std::string format_uptime(std::uint64_t seconds);

}  // namespace velmiros::desktop
