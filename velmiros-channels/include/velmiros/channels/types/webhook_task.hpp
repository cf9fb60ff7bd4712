// The webhook server task of the adapters whose platform posts events to one route of ours: it
// logs where it listens, binds, serves that one route (other paths 404, other methods 405) until
// the adapter stops, and then ends the adapter's message stream. `WebhookTasks` holds an
// adapter's running tasks and its stop signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/inbound_http.hpp"

namespace velmiros::channels {

struct WebhookTaskSpec {
  std::string logger_target;  // "velmiros_channels::pumble"
  std::string platform;       // "Pumble", the first word of every log line
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::vector<std::string> methods;
  InboundLimits limits;
};

// Runs on the calling thread until `stop`; `bound_port` receives the port the listener got.
// The handler sees only requests on the route with one of its methods.
void run_webhook_task(const WebhookTaskSpec& spec, const InboundHandler& handler,
                      const SharedMessageStream& stream, std::stop_token stop,
                      std::atomic<std::uint16_t>& bound_port);

// The receive tasks of one adapter. A stop reaches every task, also one spawned after it, which
// then ends at once; destruction stops and joins them.
class WebhookTasks {
 public:
  WebhookTasks() = default;
  ~WebhookTasks();
  WebhookTasks(const WebhookTasks&) = delete;
  WebhookTasks& operator=(const WebhookTasks&) = delete;

  std::stop_token token() const { return shutdown_.get_token(); }
  void stop() { shutdown_.request_stop(); }
  void spawn(std::function<void(std::stop_token)> task);
  // The port the latest listener bound; 0 before one did.
  std::uint16_t bound_port() const { return bound_port_.load(); }
  std::atomic<std::uint16_t>& port_slot() { return bound_port_; }

 private:
  std::stop_source shutdown_;
  std::mutex mutex_;
  std::vector<std::jthread> tasks_;
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace velmiros::channels
