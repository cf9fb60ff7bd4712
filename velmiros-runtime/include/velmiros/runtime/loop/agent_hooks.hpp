// Hooks: code inside the process that observes the steps of an agent turn and may veto a tool
// call. Handlers are registered per event; the turn loops fire the events at their points.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

enum class HookEvent { BeforeToolCall, AfterToolCall, BeforePromptBuild, AgentLoopEnd };

std::string_view hook_event_name(HookEvent event);

struct HookContext {
  std::string agent_name;
  std::string agent_id;
  HookEvent event = HookEvent::BeforeToolCall;
  nlohmann::json data;  // built by the caller, e.g. the tool name and input
};

// Refused: the handler refuses what the event announces. Failed: the handler itself could not
// do its work.
enum class HookErrorKind { Refused, Failed };

// The error of a hook handler; the message is the reason the veto and the log show.
struct HookError {
  HookErrorKind kind = HookErrorKind::Refused;
  std::string message;

  static HookError refused(std::string message) {
    return {HookErrorKind::Refused, std::move(message)};
  }
  static HookError failed(std::string message) {
    return {HookErrorKind::Failed, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const HookError&) const = default;
};

class HookHandler {
 public:
  virtual ~HookHandler() = default;
  // An error of a BeforeToolCall handler vetoes the tool call, whatever its kind; other errors
  // are only logged.
  virtual std::expected<void, HookError> on_event(const HookContext& context) = 0;
};

// Handlers per event in registration order, shared so that turns can fire events while others
// register.
class HookRegistry {
 public:
  void register_handler(HookEvent event, std::shared_ptr<HookHandler> handler);
  std::vector<std::shared_ptr<HookHandler>> handlers(HookEvent event) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<HookEvent, std::vector<std::shared_ptr<HookHandler>>> handlers_;
};

// Log target of the hook events.
inline constexpr std::string_view kHooksLogTarget = "velmiros_runtime::hooks";

// Calls the event's handlers in order, on the calling thread. For BeforeToolCall the first
// error ends the walk and is returned as the veto; for other events errors are logged as
// warnings and the walk goes on. The handlers run without the registry's lock held, so a
// handler may register another.
std::expected<void, HookError> fire_hook(const HookRegistry& registry, const HookContext& context);

}  // namespace velmiros::runtime
