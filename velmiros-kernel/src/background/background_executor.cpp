// Schedule loops of periodic and continuous agents, the shared permit pool and the reading of
// periodic schedule texts.
#include "velmiros/kernel/background/background_executor.hpp"

#include <algorithm>
#include <charconv>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/supervisor.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::background");
  return instance;
}

// Schedule texts are trimmed of any Unicode white space and lower-cased whole, so that a text
// pasted with a no-break space or written in capitals still reads.
std::string_view trim(std::string_view text) {
  return text::trim_white_space(text);
}

std::string lower(std::string_view text) {
  return text::unicode_lower(text);
}

}  // namespace

CronInterval read_cron_interval(std::string_view cron) {
  const std::string normalised = lower(trim(cron));
  CronInterval fallback;
  fallback.warning = std::string(kUnparseableCronMessage);
  std::string_view text = normalised;
  if (!text.starts_with("every ")) return fallback;
  std::string_view rest = trim(text.substr(6));
  if (rest.empty()) return fallback;
  std::uint64_t factor = 0;
  switch (rest.back()) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3600;
      break;
    case 'd':
      factor = 86400;
      break;
    default:
      return fallback;
  }
  std::string_view count = trim(rest.substr(0, rest.size() - 1));
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty() || !std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size()) return fallback;
  if (factor != 1 && n > UINT64_MAX / factor) return fallback;
  return CronInterval{n * factor, std::nullopt};
}

std::uint64_t cron_interval_secs(std::string_view cron) {
  auto interval = read_cron_interval(cron);
  if (interval.warning) logger().warn(*interval.warning, {{"cron", lower(trim(cron))}});
  return interval.seconds;
}

struct BackgroundExecutor::Loop {
  base::Uuid id;
  std::string name;
  bool continuous = false;
  std::uint64_t interval_secs = 0;
  std::string cron;
  TickSender sender;
  std::atomic<bool> busy{false};
  std::jthread thread;
  // Ticks whose turn has not ended yet: the permit goes back when it does.
  std::mutex pending_mutex;
  std::vector<std::shared_future<void>> pending;
};

BackgroundExecutor::BackgroundExecutor(std::shared_ptr<Supervisor> supervisor)
    : supervisor_(std::move(supervisor)), boot_version_(supervisor_->signal_version()) {}

BackgroundExecutor::~BackgroundExecutor() {
  stop_all();
}

void BackgroundExecutor::start_agent_schedule_loop(const base::Uuid& agent, const std::string& name,
                                                   const types::ScheduleMode& schedule,
                                                   TickSender sender) {
  auto loop = std::make_shared<Loop>();
  loop->id = agent;
  loop->name = name;
  loop->sender = std::move(sender);
  if (std::holds_alternative<types::ScheduleMode::Proactive>(schedule.value)) {
    logger().debug("Proactive agent — triggers handle activation", {{"agent", name}});
    return;
  }
  if (const auto* c = std::get_if<types::ScheduleMode::Continuous>(&schedule.value)) {
    loop->continuous = true;
    loop->interval_secs = c->check_interval_secs;
    logger().info(
        "Starting continuous background loop",
        {{"agent", name}, {"id", base::to_string(agent)}, {"interval_secs", loop->interval_secs}});
  } else if (const auto* p = std::get_if<types::ScheduleMode::Periodic>(&schedule.value)) {
    loop->cron = p->cron;
    const auto interval = read_cron_interval(p->cron);
    {
      std::lock_guard lock(mutex_);
      if (interval.warning) {
        warnings_[agent] = *interval.warning;
      } else {
        warnings_.erase(agent);
      }
    }
    if (interval.warning) {
      logger().warn(*interval.warning, {{"cron", lower(trim(p->cron))}});
    }
    loop->interval_secs = interval.seconds;
    logger().info("Starting periodic background loop", {{"agent", name},
                                                        {"id", base::to_string(agent)},
                                                        {"cron", p->cron},
                                                        {"interval_secs", loop->interval_secs}});
  } else {
    return;
  }
  stop_agent_schedule_loop(agent);
  loop->thread = std::jthread([this, loop](std::stop_token stop) { run_loop(stop, loop); });
  std::lock_guard lock(mutex_);
  loops_[agent] = std::move(loop);
}

void BackgroundExecutor::stop_agent_schedule_loop(const base::Uuid& agent) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(agent);
    if (it == loops_.end()) return;
    loop = std::move(it->second);
    loops_.erase(it);
  }
  loop->thread.request_stop();
  if (loop->thread.joinable()) loop->thread.join();
  logger().info("Background loop stopped", {{"id", base::to_string(agent)}});
}

void BackgroundExecutor::stop_all() {
  std::map<base::Uuid, std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lock(mutex_);
    loops.swap(loops_);
  }
  for (auto& [id, loop] : loops) loop->thread.request_stop();
  for (auto& [id, loop] : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

std::size_t BackgroundExecutor::loop_count() const {
  std::lock_guard lock(mutex_);
  return loops_.size();
}

std::map<base::Uuid, std::string> BackgroundExecutor::schedule_warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

// False when the loop should end (shutdown signal or stop request).
bool BackgroundExecutor::wait_interval(std::stop_token stop, std::uint64_t& seen_version,
                                       std::uint64_t secs) {
  const auto period = std::chrono::milliseconds(
      secs > UINT64_MAX / 1000 ? INT64_MAX : static_cast<std::int64_t>(secs * 1000));
  if (supervisor_->wait_for_change(seen_version, period, stop)) return false;
  return !stop.stop_requested();
}

void BackgroundExecutor::run_loop(std::stop_token stop, std::shared_ptr<Loop> loop) {
  const char* kind = loop->continuous ? "Continuous" : "Periodic";
  std::uint64_t seen = boot_version_;
  const auto release_finished = [&] {
    std::lock_guard lock(loop->pending_mutex);
    std::erase_if(loop->pending, [&](const std::shared_future<void>& f) {
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      permits_.release();
      loop->busy.store(false);
      return true;
    });
  };
  const auto tick = [&]() -> bool {
    release_finished();
    bool expected = false;
    if (!loop->busy.compare_exchange_strong(expected, true)) {
      logger().debug(std::string(kind) + " loop: skipping tick (busy)", {{"agent", loop->name}});
      return true;
    }
    // A permit is waited for in short steps so that a stop is seen promptly.
    while (!permits_.try_acquire_for(std::chrono::milliseconds(200))) {
      if (stop.stop_requested() || supervisor_->is_shutting_down()) {
        loop->busy.store(false);
        return false;
      }
      release_finished();
    }
    std::string prompt =
        loop->continuous
            ? "[AUTONOMOUS TICK] You are running in continuous mode. Check your goals, review "
              "shared memory for pending tasks, and take any necessary actions. Agent: " +
                  loop->name
            : "[SCHEDULED TICK] You are running on a periodic schedule (" + loop->cron +
                  "). Perform your routine duties. Agent: " + loop->name;
    logger().debug(loop->continuous ? "Continuous loop: sending self-prompt"
                                    : "Periodic loop: sending scheduled prompt",
                   {{"agent", loop->name}});
    std::lock_guard lock(loop->pending_mutex);
    loop->pending.push_back(loop->sender(loop->id, std::move(prompt)));
    return true;
  };
  if (loop->continuous && !tick()) return;
  while (true) {
    // While a tick's turn runs, wake up every second to hand its permit back on time. An
    // interval of 0 waits one second, so a loop never spins.
    bool keep_going = true;
    std::uint64_t remaining = std::max<std::uint64_t>(loop->interval_secs, 1);
    while (remaining > 0) {
      const bool pending = [&] {
        std::lock_guard lock(loop->pending_mutex);
        return !loop->pending.empty();
      }();
      const std::uint64_t step = pending ? 1 : remaining;
      if (!wait_interval(stop, seen, step)) {
        keep_going = false;
        break;
      }
      release_finished();
      remaining -= step;
    }
    if (!keep_going) {
      if (supervisor_->is_shutting_down()) {
        logger().info(std::string(kind) + " loop: shutdown signal received",
                      {{"agent", loop->name}});
      }
      break;
    }
    if (!tick()) break;
  }
  // Turns already dispatched run to their end; their permits are handed back here.
  std::lock_guard lock(loop->pending_mutex);
  for (std::size_t i = 0; i < loop->pending.size(); ++i) permits_.release();
  loop->pending.clear();
  loop->busy.store(false);
}

}  // namespace velmiros::kernel
