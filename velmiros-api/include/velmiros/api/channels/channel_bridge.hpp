// The channel bridge: builds the chat adapters configured in config.toml, the agent router and
// the bridge manager, and implements the channel framework's handle over the kernel. The
// running bridge is held by `ChannelBridgeService`, which a channel reload replaces whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/channel_bridge_control.hpp"
#include "velmiros/channels/bridge/bridge_handle.hpp"
#include "velmiros/channels/bridge/bridge_manager.hpp"
#include "velmiros/types/config/channels.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

// The secret a channel setting names: the value itself when it plainly is a token (with a
// warning), otherwise the credential of that name (vault, `.env`, environment).
std::optional<std::string> read_channel_token(const kernel::Kernel& kernel, std::string_view value,
                                              std::string_view label);

// Reads the home's secrets.env into the daemon's own credential map, replacing values there (the
// process environment is never written after start).
void load_secrets_env(const std::filesystem::path& home);

// The REST bases of Discord and Slack: the endpoint given, else the daemon's setting
// (VELMIROS_DISCORD_API_URL, VELMIROS_SLACK_API_URL), else the platform's public API.
std::string discord_api_base(const ChannelEndpoints& endpoints);
std::string slack_api_base(const ChannelEndpoints& endpoints);
// The WhatsApp Cloud API base: the endpoint given, else VELMIROS_WHATSAPP_API_URL, else the
// public one.
std::string whatsapp_api_base(const ChannelEndpoints& endpoints);

ChannelBridgeSettings bridge_settings_of(const types::KernelConfig& config);

ChannelBridgeStart start_channel_bridge(const std::shared_ptr<kernel::Kernel>& kernel,
                                        const ChannelBridgeSettings& settings,
                                        const ChannelEndpoints& endpoints = {});

// The kernel's implementation of the channel framework's handle.
class KernelBridgeAdapter final : public channels::ChannelBridgeHandle {
 public:
  // `channels`: the sections whose overrides the dispatch reads (the kernel's own when none).
  explicit KernelBridgeAdapter(std::shared_ptr<kernel::Kernel> kernel,
                               std::shared_ptr<const types::ChannelsConfig> channels = nullptr);

  channels::TextOrError send_message(const channels::AgentId& agent,
                                     std::string_view message) override;
  channels::TextOrError send_message_with_blocks(const channels::AgentId& agent,
                                                 std::vector<types::ContentBlock> blocks) override;
  channels::TextOrError send_message_with_phases(
      const channels::AgentId& agent, std::string_view message,
      std::optional<std::vector<types::ContentBlock>> blocks,
      channels::ReplyPhaseSink on_phase) override;
  bool sender_allowed(std::string_view channel, std::string_view user_id) override;
  channels::TextOrError send_stranger_message(const channels::AgentId& agent,
                                              std::string_view message,
                                              channels::StrangerTurn sender) override;
  channels::ChannelResult<std::optional<channels::AgentId>> find_agent_by_name(
      std::string_view name) override;
  channels::ChannelResult<std::vector<std::pair<channels::AgentId, std::string>>> list_agents()
      override;
  channels::ChannelResult<channels::AgentId> spawn_agent_by_name(std::string_view name) override;
  std::string system_status() override;
  std::string list_models() override;
  std::string list_providers() override;
  channels::TextOrError reset_session(const channels::AgentId& agent) override;
  channels::TextOrError compact_session(const channels::AgentId& agent) override;
  channels::TextOrError set_model(const channels::AgentId& agent, std::string_view model) override;
  channels::TextOrError stop_run(const channels::AgentId& agent) override;
  channels::TextOrError session_usage(const channels::AgentId& agent) override;
  channels::TextOrError set_thinking(const channels::AgentId& agent, bool on) override;
  std::string list_skills() override;
  std::string list_hands() override;
  channels::ChannelResult<void> authorize_channel_user(std::string_view channel,
                                                       std::string_view user_id,
                                                       std::string_view action) override;
  std::optional<types::ChannelOverrides> channel_overrides(std::string_view channel) override;
  void record_delivery(const channels::AgentId& agent, std::string_view channel,
                       std::string_view recipient, bool success, std::optional<std::string> error,
                       std::optional<std::string> thread_id) override;
  std::optional<std::string> check_auto_reply(const channels::AgentId& agent,
                                              std::string_view message) override;
  std::string list_workflows() override;
  std::string run_workflow(std::string_view name, std::string_view input) override;
  std::string list_triggers() override;
  std::string create_trigger(std::string_view agent_name, std::string_view pattern,
                             std::string_view prompt) override;
  std::string delete_trigger(std::string_view id_prefix) override;
  std::string list_schedules() override;
  std::string manage_schedule(std::string_view action,
                              const std::vector<std::string>& args) override;
  std::string list_approvals() override;
  std::string resolve_approval(std::string_view id_prefix, bool approve, std::string_view channel,
                               std::string_view user_id) override;
  std::string budget_status() override;
  std::string peer_status() override;
  std::string list_a2a_agents() override;

 private:
  std::shared_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<const types::ChannelsConfig> channels_;
  std::chrono::steady_clock::time_point started_at_;
};

// The running bridge of the daemon: started at boot, replaced by a channel reload, stopped at
// shutdown. Safe to call from any thread.
class ChannelBridgeService final : public ChannelBridgeControl {
 public:
  // The live binding list starts as the kernel configuration's `bindings`.
  ChannelBridgeService(const std::shared_ptr<kernel::Kernel>& kernel,
                       ChannelEndpoints endpoints = {});
  ~ChannelBridgeService();
  // Stops the running bridge (if any) and starts one over these settings.
  ChannelBridgeStart restart(const ChannelBridgeSettings& settings) override;
  // The same on a thread of its own, so that slow platforms do not hold up the caller (the
  // boot). The service's stop waits for it.
  void restart_in_background(ChannelBridgeSettings settings) override;
  // The channel reload: secrets.env and config.toml read again, then a restart over them. The
  // error text when the configuration cannot be read (nothing is stopped then).
  ApiOpResult<ChannelBridgeStart> reload() override;
  void stop() override;
  // The names of the adapters that run now.
  std::vector<std::string> running() const override;
  const ChannelEndpoints& endpoints() const override { return endpoints_; }
  // Tells the running bridge's router about an agent made after the bridge started (a new or
  // cloned agent), replacing an agent of the same name; nothing happens while no bridge runs.
  void announce_agent(std::string name, const base::Uuid& id) override;
  // The chat sections of the last start or reload; none before the first.
  std::shared_ptr<const types::ChannelsConfig> live_channels() const override;

  // The agent bindings every start hands the router, in router order (most specific first,
  // equal ones in the order added). They live in memory until the daemon stops.
  std::vector<types::AgentBinding> list_bindings() const override;
  void add_binding(types::AgentBinding binding) override;
  // False when no binding stands at that position.
  bool remove_binding(std::size_t index) override;

 private:
  void stop_running();
  std::weak_ptr<kernel::Kernel> kernel_;
  ChannelEndpoints endpoints_;
  mutable std::mutex mutex_;
  std::shared_ptr<channels::BridgeManager> bridge_;
  std::vector<std::string> started_;
  std::shared_ptr<const types::ChannelsConfig> live_;
  mutable std::mutex bindings_mutex_;
  std::vector<types::AgentBinding> bindings_;
  std::mutex restart_mutex_;
  std::mutex starter_mutex_;
  std::jthread starter_;
};

}  // namespace velmiros::api
