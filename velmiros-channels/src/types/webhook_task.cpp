// The one-route webhook server task and the task holder of the webhook adapters.
#include "velmiros/channels/types/webhook_task.hpp"

#include <algorithm>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"

namespace velmiros::channels {

void run_webhook_task(const WebhookTaskSpec& spec, const InboundHandler& handler,
                      const SharedMessageStream& stream, std::stop_token stop,
                      std::atomic<std::uint16_t>& bound_port) {
  const base::Logger log(spec.logger_target);
  const bool v6 = spec.host.find(':') != std::string::npos;
  const std::string address =
      (v6 ? "[" + spec.host + "]" : spec.host) + ":" + std::to_string(spec.port);
  // Told before the bind is tried, with the port as configured (0 asks the system for one), so
  // that a port already taken shows as this line followed by the bind failure.
  log.info(spec.platform + " webhook server listening on " + address);
  auto server = InboundHttpServer::bind(spec.host, spec.port, spec.limits);
  if (!server) {
    log.warn(spec.platform + " webhook bind failed: " + server.error().text());
    stream->close();
    return;
  }
  bound_port.store((*server)->port());
  auto route = [&](InboundRequest& request) -> InboundResponse {
    if (request.path() != spec.path) return plain_answer(404, "Not Found");
    if (std::ranges::find(spec.methods, request.method) == spec.methods.end()) {
      return plain_answer(405, "Method Not Allowed");
    }
    return handler(request);
  };
  (*server)->serve(route, stop);
  log.info(spec.platform + " adapter shutting down");
  stream->close();
}

WebhookTasks::~WebhookTasks() {
  shutdown_.request_stop();
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

void WebhookTasks::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back([task = std::move(task), stop = shutdown_.get_token()] { task(stop); });
}

}  // namespace velmiros::channels
