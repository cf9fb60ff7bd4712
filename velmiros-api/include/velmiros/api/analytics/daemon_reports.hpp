// The daemon's three daily analytics reports and the threads that run them beside the server.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/api/analytics/daily_report.hpp"

namespace velmiros::api {

// The seven-day compression savings (event velmiros_daemon_eco_compression_daily).
DailyReport eco_daily_report();
// The seven-day graph-memory prompt share (velmiros_daemon_graph_memory_prompt_daily).
DailyReport graph_memory_daily_report();
// The installation's state and use (velmiros_daemon_product_daily) and five follow-up events.
DailyReport product_daily_report();

// The number of registered agents and the messages of their current sessions together
// (saturating); a session that is missing or cannot be read adds nothing.
std::pair<std::uint64_t, std::uint64_t> registered_agents_and_messages(kernel::Kernel& kernel);

// Each report's loop: ticks every 12 hours for as long as the state lives or until stopped.
void eco_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                      std::stop_token stop);
void graph_memory_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                               std::stop_token stop);
void product_daily_daemon(std::weak_ptr<const AppState> state, const AnalyticsClock& clock,
                          std::stop_token stop);

// The three reports' loops, in the order eco, graph memory, product, each on its own thread
// holding the state weakly. Destroying this stops and joins them.
class AnalyticsDaemons {
 public:
  AnalyticsDaemons(std::weak_ptr<const AppState> state, const AnalyticsClock& clock);
  ~AnalyticsDaemons();
  AnalyticsDaemons(const AnalyticsDaemons&) = delete;
  AnalyticsDaemons& operator=(const AnalyticsDaemons&) = delete;

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace velmiros::api
