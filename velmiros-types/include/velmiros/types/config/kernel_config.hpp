// The root record of config.toml: one field per top-level key, 59 in all, three of which also
// answer to a second name (`listen_addr`, `approval_policy`, `skills_workspace`).
//
// No key is required. A key the file leaves out takes its absent value: ten keys (home_dir,
// data_dir, log_level, api_listen, network_enabled, default_model, memory, network, channels,
// api_key) take theirs from the whole default configuration, which resolves the home
// directory; every other key has the default written here. `config_schema_version` is the one
// key whose two sources differ: absent from a file it is 0, in the whole default it is 1.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/a2a.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"
#include "velmiros/types/config/agent_binding.hpp"
#include "velmiros/types/config/agent_pool.hpp"
#include "velmiros/types/config/approval_policy.hpp"
#include "velmiros/types/config/auth.hpp"
#include "velmiros/types/config/auth_profiles.hpp"
#include "velmiros/types/config/auto_reply.hpp"
#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/browser.hpp"
#include "velmiros/types/config/budget.hpp"
#include "velmiros/types/config/canvas.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/channels.hpp"
#include "velmiros/types/config/conversation_telemetry.hpp"
#include "velmiros/types/config/dashboard.hpp"
#include "velmiros/types/config/default_model.hpp"
#include "velmiros/types/config/docker_sandbox.hpp"
#include "velmiros/types/config/dunmarro_workspace.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/config/extensions.hpp"
#include "velmiros/types/config/fallback_provider.hpp"
#include "velmiros/types/config/heartbeat.hpp"
#include "velmiros/types/config/home_dir.hpp"
#include "velmiros/types/config/links.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/mcp_server.hpp"
#include "velmiros/types/config/media.hpp"
#include "velmiros/types/config/memory.hpp"
#include "velmiros/types/config/network.hpp"
#include "velmiros/types/config/oauth.hpp"
#include "velmiros/types/config/pairing.hpp"
#include "velmiros/types/config/reload.hpp"
#include "velmiros/types/config/runtime_limits.hpp"
#include "velmiros/types/config/security_shell_guards.hpp"
#include "velmiros/types/config/terminal.hpp"
#include "velmiros/types/config/thinking.hpp"
#include "velmiros/types/config/tts.hpp"
#include "velmiros/types/config/turn_watchdog.hpp"
#include "velmiros/types/config/users.hpp"
#include "velmiros/types/config/vault.hpp"
#include "velmiros/types/config/web.hpp"
#include "velmiros/types/config/webhook_triggers.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// The kernel's mode.
enum class KernelMode { Stable, Default, Dev };

template <>
struct EnumTraits<KernelMode> {
  static constexpr std::string_view name = "KernelMode";
  static constexpr std::array<EnumEntry<KernelMode>, 3> entries{{
      {KernelMode::Stable, "stable", "Stable"},
      {KernelMode::Default, "default", "Default"},
      {KernelMode::Dev, "dev", "Dev"},
  }};
};

// The first thirty keys. One description holds at most 52 members, so the root record keeps
// these in a base; they are still read and written first, in this order.
struct KernelConfigHead {
  std::filesystem::path home_dir;
  // The layout version of the file, which the loader upgrades when it is older than its own.
  std::uint32_t config_schema_version = 0;
  std::filesystem::path data_dir;
  std::string log_level = "info";
  // The API server's listen address as host and port; also read under `listen_addr`.
  std::string api_listen = "127.0.0.1:50051";
  bool network_enabled = false;
  DefaultModelConfig default_model;
  MemoryConfig memory;
  NetworkConfig network;
  ChannelsConfig channels;
  // The API's bearer key itself (empty: none). Never logged, and left out of reading errors.
  std::string api_key;
  KernelMode mode = KernelMode::Default;
  std::string language = "en";
  std::vector<UserConfig> users;
  std::vector<McpServerConfigEntry> mcp_servers;
  std::optional<A2aConfig> a2a;
  UsageFooterMode usage_footer = UsageFooterMode::Full;
  WebConfig web;
  std::vector<FallbackProviderConfig> fallback_providers;
  BrowserConfig browser;
  TerminalConfig terminal;
  ExtensionsConfig extensions;
  VaultConfig vault;
  // Absent: the folder `workspaces` in the home directory.
  std::optional<std::filesystem::path> workspaces_dir;
  MediaConfig media;
  LinkConfig links;
  ReloadConfig reload;
  std::optional<WebhookTriggerConfig> webhook_triggers;
  // Also read under `approval_policy`.
  ApprovalPolicy approval;
  std::uint64_t max_cron_jobs = 500;

  bool operator==(const KernelConfigHead&) const = default;
};
BOOST_DESCRIBE_STRUCT(KernelConfigHead, (),
                      (home_dir, config_schema_version, data_dir, log_level, api_listen,
                       network_enabled, default_model, memory, network, channels, api_key, mode,
                       language, users, mcp_servers, a2a, usage_footer, web, fallback_providers,
                       browser, terminal, extensions, vault, workspaces_dir, media, links, reload,
                       webhook_triggers, approval, max_cron_jobs))

struct KernelConfig : KernelConfigHead {
  // Further configuration files, read and merged by the loader.
  std::vector<std::string> include;
  ExecPolicy exec_policy;
  SecurityShellGuards security;
  std::vector<AgentBinding> bindings;
  BroadcastConfig broadcast;
  AutoReplyConfig auto_reply;
  CanvasConfig canvas;
  TtsConfig tts;
  DockerSandboxConfig docker;
  PairingConfig pairing;
  // Provider name to its list of profiles, each list in file order.
  std::map<std::string, std::vector<AuthProfile>> auth_profiles;
  std::optional<ThinkingConfig> thinking;
  BudgetConfig budget;
  // Provider name to the base URL used for it.
  std::map<std::string, std::string> provider_urls;
  // Provider name to the name of the environment variable that holds its API key.
  std::map<std::string, std::string> provider_api_keys;
  OAuthConfig oauth;
  AuthConfig auth;
  std::optional<std::filesystem::path> workflows_dir;
  HeartbeatSettings heartbeat;
  TurnWatchdogSettings turn_watchdog;
  // Also read under `skills_workspace`.
  DunmarroWorkspaceConfig dunmarro_workspace;
  DashboardConfig dashboard;
  RuntimeLimitsConfig runtime_limits;
  LlmConfig llm;
  // "off", "balanced" or "aggressive", interpreted where the mode is used; any text is kept.
  std::string efficient_mode = "off";
  AdaptiveEcoConfig adaptive_eco;
  LocalVoiceConfig local_voice;
  std::vector<AgentPoolConfigEntry> agent_pools;
  ConversationTelemetryConfig conversation_telemetry;

  bool operator==(const KernelConfig&) const = default;
};
VELMIROS_RECORD_EXTENDING(KernelConfig, KernelConfigHead, include, exec_policy, security, bindings,
                          broadcast, auto_reply, canvas, tts, docker, pairing, auth_profiles,
                          thinking, budget, provider_urls, provider_api_keys, oauth, auth,
                          workflows_dir, heartbeat, turn_watchdog, dunmarro_workspace, dashboard,
                          runtime_limits, llm, efficient_mode, adaptive_eco, local_voice,
                          agent_pools, conversation_telemetry)
inline RecordRules velmiros_record_rules(const KernelConfig*) {
  return {.aliases = {{"listen_addr", "api_listen"},
                      {"approval_policy", "approval"},
                      {"skills_workspace", "dunmarro_workspace"}},
          .usize_fields = {"max_cron_jobs"},
          .secret_fields = {"api_key"}};
}

// The whole configuration read from one value: the root table of config.toml, or an array
// read by position (59 elements at most). The whole default configuration is built once per
// reading: after the last key of a table (only when the table read well), before the first
// element of an array. The only failure besides those of the keys' readers: the home
// directory cannot be found while `home_dir` or `data_dir` is left out.
std::expected<KernelConfig, ReadError> read_kernel_config(const Value& value);
std::expected<KernelConfig, ReadError> read_kernel_config(const Value& value,
                                                          const HomeEnvironment& home);

// The configuration of a system without config.toml: the home directory as resolved now, its
// folder `data`, `config_schema_version` 1, and every other key at its default.
std::expected<KernelConfig, HomeDirError> default_kernel_config();
std::expected<KernelConfig, HomeDirError> default_kernel_config(const HomeEnvironment& home);

template <>
struct ValueCodec<KernelConfig> {
  static std::expected<KernelConfig, ReadError> read(const Value& value,
                                                     const ReadOptions& options);
  static Value write(const KernelConfig& config, const WriteOptions& options);
};

}  // namespace velmiros::types
