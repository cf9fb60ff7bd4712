// The hook registry: handlers per event, fired by the turn loops, with a veto over tool calls.
#include "velmiros/runtime/loop/agent_hooks.hpp"

#include <mutex>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log{std::string(kHooksLogTarget)};
  return log;
}

}  // namespace

std::string_view hook_event_name(HookEvent event) {
  switch (event) {
    case HookEvent::BeforeToolCall:
      return "BeforeToolCall";
    case HookEvent::AfterToolCall:
      return "AfterToolCall";
    case HookEvent::BeforePromptBuild:
      return "BeforePromptBuild";
    case HookEvent::AgentLoopEnd:
      return "AgentLoopEnd";
  }
  return "";
}

// `handler` must not be null, because fire_hook calls it unchecked. Handlers of one event run in
// the order they were registered.
void HookRegistry::register_handler(HookEvent event, std::shared_ptr<HookHandler> handler) {
  std::unique_lock lock(mutex_);
  handlers_[event].push_back(std::move(handler));
}

// Returns a copy of the list, so fire_hook runs the handlers with no lock held: a handler may
// register another without deadlock, and the new one joins from the next firing.
std::vector<std::shared_ptr<HookHandler>> HookRegistry::handlers(HookEvent event) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(event);
  return it == handlers_.end() ? std::vector<std::shared_ptr<HookHandler>>{} : it->second;
}

std::expected<void, HookError> fire_hook(const HookRegistry& registry, const HookContext& context) {
  for (const auto& handler : registry.handlers(context.event)) {
    auto outcome = handler->on_event(context);
    if (outcome) continue;
    // An error before a tool call is the veto: it goes back to the caller and the remaining
    // handlers do not run. For other events it is logged and the next handler still runs.
    if (context.event == HookEvent::BeforeToolCall) return outcome;
    logger().warn("Hook handler returned error (non-blocking)",
                  {{"event", hook_event_name(context.event)},
                   {"agent", context.agent_name},
                   {"error", outcome.error().text()}});
  }
  return {};
}

}  // namespace velmiros::runtime
