// The desktop's own analytics senders: the first-open event once per installation, and, when
// the kernel runs in this process, the daily eco compression and product reports (the daemon's
// reports stand down here).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/api/analytics/daily_report.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::desktop {

// What the senders read of the desktop: its application data folder (empty when unknown),
// its version, the kernel's home folder and the kernel itself (none with a sidecar daemon).
struct DesktopAnalyticsHost {
  std::filesystem::path app_data_dir;
  std::string app_version;
  std::filesystem::path home;
  std::shared_ptr<kernel::Kernel> kernel;
  api::AnalyticsClock clock = api::system_analytics_clock();
};

inline constexpr std::chrono::seconds kFirstOpenTick{2};
inline constexpr std::chrono::seconds kConsentGrace{120};
inline constexpr std::uint32_t kFirstOpenAttempts = 300;

enum class FirstOpenAttempt { Finished, Failed };

// One attempt at the first-open event.
FirstOpenAttempt try_send_first_open(const DesktopAnalyticsHost& host);
// Ticks every 2 seconds until the event is delivered, sending is off or declined, or 300
// attempts failed; waits out the 120-second grace unless the user consented in the wizard.
void send_first_open_event(const DesktopAnalyticsHost& host, std::stop_token stop);

// One tick of each daily report; nothing is sent in the first 120 seconds after the task's
// start unless the user consented in the wizard.
void desktop_eco_daily_tick(const DesktopAnalyticsHost& host,
                            std::chrono::steady_clock::time_point task_start);
void desktop_product_daily_tick(const DesktopAnalyticsHost& host,
                                std::chrono::steady_clock::time_point task_start);

// The daily senders: a tick at once and then every 12 hours until stopped.
void send_desktop_eco_daily(const DesktopAnalyticsHost& host, std::stop_token stop);
void send_product_routing_daily(const DesktopAnalyticsHost& host, std::stop_token stop);

// The senders' threads, started once the window exists; stopped and joined with this object.
class DesktopAnalyticsTasks {
 public:
  explicit DesktopAnalyticsTasks(const DesktopAnalyticsHost& host);
  ~DesktopAnalyticsTasks();
  DesktopAnalyticsTasks(const DesktopAnalyticsTasks&) = delete;
  DesktopAnalyticsTasks& operator=(const DesktopAnalyticsTasks&) = delete;

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::desktop
