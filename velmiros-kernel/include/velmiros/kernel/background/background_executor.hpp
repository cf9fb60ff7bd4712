// The schedule loops of background agents: a continuous agent prompts itself every
// `check_interval_secs`, a periodic one at the interval of its "every <n><unit>" schedule. All
// loops share one pool of five permits, so at most five background turns run at once. Every loop
// is a stoppable thread: it ends on the supervisor's shutdown signal, on `stop_agent_schedule_loop`
// and on `stop_all`, each within one wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/types/agents/agent_schedule.hpp"

namespace velmiros::kernel {

class Supervisor;

// Starts one turn of the agent on the prompt, away from the caller; the future is ready when the
// turn has ended, whatever its outcome.
using TickSender =
    std::function<std::shared_future<void>(const base::Uuid& agent, std::string prompt)>;

// What a periodic schedule's text means as an interval, and why it fell back when it did.
struct CronInterval {
  std::uint64_t seconds = 300;
  // Set when the text could not be read and 300 seconds stand in for it.
  std::optional<std::string> warning;
};
// "every <n><s|m|h|d>", case-insensitive and trimmed. Anything else, a five-field cron
// expression included, is 300 seconds with a warning.
CronInterval read_cron_interval(std::string_view cron);
// The interval alone; logs the warning (WARN) when it falls back.
std::uint64_t cron_interval_secs(std::string_view cron);

inline constexpr std::string_view kUnparseableCronMessage =
    "Unparseable cron expression, defaulting to 300s";

class BackgroundExecutor {
 public:
  static constexpr std::ptrdiff_t kPermits = 5;

  explicit BackgroundExecutor(std::shared_ptr<Supervisor> supervisor);
  ~BackgroundExecutor();
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  // Starts the loop the schedule asks for (reactive and proactive agents get none). A loop
  // already running for the agent is stopped first.
  void start_agent_schedule_loop(const base::Uuid& agent, const std::string& name,
                                 const types::ScheduleMode& schedule, TickSender sender);
  void stop_agent_schedule_loop(const base::Uuid& agent);
  // Stops every loop and waits for their threads; turns already dispatched run on.
  void stop_all();

  std::size_t loop_count() const;
  // The schedule warning of each agent whose periodic text fell back to 300 seconds.
  std::map<base::Uuid, std::string> schedule_warnings() const;

 private:
  struct Loop;
  void run_loop(std::stop_token stop, std::shared_ptr<Loop> loop);
  bool wait_interval(std::stop_token stop, std::uint64_t& seen_version, std::uint64_t secs);

  std::shared_ptr<Supervisor> supervisor_;
  std::uint64_t boot_version_ = 0;
  std::counting_semaphore<kPermits> permits_{kPermits};
  mutable std::mutex mutex_;
  std::map<base::Uuid, std::shared_ptr<Loop>> loops_;
  std::map<base::Uuid, std::string> warnings_;
};

}  // namespace velmiros::kernel
