// The running channel bridge as the rest of the API reaches it through the application state
// (`AppState::channels`), with the records a start takes and gives. `ChannelBridgeService`
// (channels/channel_bridge.hpp) is the one implementation: the routes that announce a new agent,
// reload the configuration or count the configured channels need nothing else of the bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/types/config/agent_binding.hpp"
#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/channels.hpp"

namespace velmiros::channels {
class BridgeManager;
}

namespace velmiros::api {

// Where adapters reach their platforms; tests point them at local servers.
struct ChannelEndpoints {
  std::optional<std::string> telegram_api;
  std::optional<std::string> discord_api;
  std::optional<std::string> slack_api;
  std::optional<std::string> signal_api;
  std::optional<std::string> whatsapp_api;
  // The interface the generic webhook's endpoint listens on (when none, the one every receiver
  // binds: VELMIROS_CHANNEL_WEBHOOK_HOST, else loopback).
  std::optional<std::string> webhook_host;
  std::chrono::milliseconds typing_interval{std::chrono::seconds(4)};
};

// What a bridge start reads of the configuration: the chat sections, the agent bindings and the
// broadcast routes.
struct ChannelBridgeSettings {
  types::ChannelsConfig channels;
  std::vector<types::AgentBinding> bindings;
  types::BroadcastConfig broadcast;
};

struct ChannelBridgeStart {
  std::shared_ptr<channels::BridgeManager> bridge;  // none when no adapter started
  std::vector<std::string> started;
  std::vector<std::pair<std::string, std::string>> failed;
};

// The daemon's running bridge: started at boot, replaced by a channel reload, stopped at
// shutdown. Safe to call from any thread.
class ChannelBridgeControl {
 public:
  virtual ~ChannelBridgeControl() = default;
  // Stops the running bridge (if any) and starts one over these settings.
  virtual ChannelBridgeStart restart(const ChannelBridgeSettings& settings) = 0;
  // The same on a thread of its own, so that slow platforms do not hold up the caller.
  virtual void restart_in_background(ChannelBridgeSettings settings) = 0;
  // The channel reload: secrets.env and config.toml read again, then a restart over them.
  virtual ApiOpResult<ChannelBridgeStart> reload() = 0;
  virtual void stop() = 0;
  // The names of the adapters that run now.
  virtual std::vector<std::string> running() const = 0;
  virtual const ChannelEndpoints& endpoints() const = 0;
  // Tells the running bridge's router about an agent made after the bridge started.
  virtual void announce_agent(std::string name, const base::Uuid& id) = 0;
  // The chat sections of the last start or reload; none before the first.
  virtual std::shared_ptr<const types::ChannelsConfig> live_channels() const = 0;
  // The agent bindings every start hands the router, in router order.
  virtual std::vector<types::AgentBinding> list_bindings() const = 0;
  virtual void add_binding(types::AgentBinding binding) = 0;
  // False when no binding stands at that position.
  virtual bool remove_binding(std::size_t index) = 0;
};

}  // namespace velmiros::api
