// The hand service: activation and deactivation with the hand's agent, the settings applied to a
// running agent, the state file and its restore, and the kernel handle's hand operations.
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/hands/hand_settings.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/handle_errors.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/triggers/trigger_engine.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// A name-based UUID (version 5) in the DNS namespace, so a hand's agent keeps its id.
base::Uuid hand_agent_id(std::string_view hand_id) {
  static constexpr std::array<std::uint8_t, 16> kDns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad,
                                                     0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                     0x4f, 0xd4, 0x30, 0xc8};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, kDns.data(), kDns.size());
  EVP_DigestUpdate(ctx, hand_id.data(), hand_id.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  base::Uuid id;
  std::copy_n(digest.begin(), 16, id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<std::string> setting_value_text(const nlohmann::json& v) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

// A text that is wholly a decimal number: an optional sign, digits with at most one point (at
// least one digit), and an optional exponent. Read apart from the locale, and without the
// padding, hexadecimal and infinity forms a C library reader would also take.
std::optional<float> decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t body = i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == exponent) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no leading '+'.
  const std::size_t start = text[0] == '+' ? body : 0;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value,
                                         std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<float>(value);
}

types::ModelConfig resolve_hand_model(const types::DefaultModelConfig& defaults,
                                      const hands::HandAgentConfig& agent,
                                      const nlohmann::json& config) {
  types::ModelConfig model;
  model.provider = agent.provider == "default" ? defaults.provider : agent.provider;
  model.model = agent.model == "default" ? defaults.model : agent.model;
  model.api_key_env = agent.api_key_env;
  model.base_url = agent.base_url;
  model.max_tokens = agent.max_tokens;
  model.temperature = agent.temperature;
  model.system_prompt = agent.system_prompt;
  if (!config.is_object() || config.empty()) return model;
  if (auto it = config.find("provider"); it != config.end()) {
    if (auto t = setting_value_text(*it)) model.provider = *t == "default" ? defaults.provider : *t;
  }
  if (auto it = config.find("model"); it != config.end()) {
    if (auto t = setting_value_text(*it)) model.model = *t == "default" ? defaults.model : *t;
  }
  for (auto [key, field] :
       {std::pair{"api_key_env", &model.api_key_env}, std::pair{"base_url", &model.base_url}}) {
    auto it = config.find(key);
    if (it == config.end()) continue;
    if (it->is_null()) {
      field->reset();
    } else if (auto t = setting_value_text(*it)) {
      *field = *t;
    }
  }
  if (auto it = config.find("max_tokens"); it != config.end() && it->is_number()) {
    const double d = it->get<double>();
    model.max_tokens = it->is_number_unsigned()
                           ? static_cast<std::uint32_t>(it->get<std::uint64_t>())
                           : static_cast<std::uint32_t>(std::clamp(d, 0.0, 4294967295.0));
  }
  if (auto it = config.find("temperature"); it != config.end()) {
    if (it->is_number()) {
      model.temperature = static_cast<float>(it->get<double>());
    } else if (it->is_string()) {
      if (auto d = decimal_number(it->get<std::string>())) model.temperature = *d;
    }
  }
  return model;
}

KernelError internal(const hands::HandError& e) {
  return KernelError::internal(e.text());
}

// The category as a listing shows it: the word with its initial capital ("Content").
std::string hand_category_display(hands::HandCategory category) {
  return text::upper_first(hands::hand_category_name(category));
}

nlohmann::json hand_summary_json(const hands::HandDefinition& d) {
  return {{"category", std::string(hands::hand_category_name(d.category))},
          {"description", d.description},
          {"icon", d.icon},
          {"id", d.id},
          {"name", d.name}};
}

// The environment variables the hand's agent may read: those of its settings, then each
// requirement's variable (a binary requirement names a program, not a variable).
std::vector<std::string> hand_allowed_env(const hands::HandDefinition& definition,
                                          const hands::HandSettingsSummary& settings) {
  std::vector<std::string> allowed_env = settings.env_vars;
  for (const auto& requirement : definition.requires_list) {
    if (requirement.requirement_type == hands::RequirementType::Binary) continue;
    if (requirement.check_value.empty()) continue;
    if (std::ranges::find(allowed_env, requirement.check_value) == allowed_env.end()) {
      allowed_env.push_back(requirement.check_value);
    }
  }
  return allowed_env;
}

// The manifest of a hand's agent: the definition's agent with the chosen model settings, its
// tools, skills and servers, the hand's tags, an autonomous schedule when the definition bounds
// its iterations, full shell rights when it lists `shell_exec`, and the system prompt built from
// the resolved settings.
// The hand's prompt without the lines that name a tool its agent is not offered yet (the
// mission hands' steps while the mission tools await their handlers).
std::string hand_agent_prompt(const hands::HandDefinition& definition,
                              const hands::HandSettingsSummary& settings) {
  return runtime::without_lines_naming_tools_awaiting_handlers(
      hands::build_hand_system_prompt(definition, settings));
}

types::AgentManifest hand_agent_manifest(const types::DefaultModelConfig& defaults,
                                         const hands::HandDefinition& definition,
                                         const std::string& hand_id, const base::Uuid& instance_id,
                                         const nlohmann::json& chosen,
                                         const hands::HandSettingsSummary& settings) {
  types::AgentManifest manifest = types::default_agent_manifest();
  const auto& agent = definition.agent;
  manifest.name = agent.name;
  manifest.description = agent.description;
  manifest.module = agent.module;
  manifest.model = resolve_hand_model(defaults, agent, chosen);
  manifest.capabilities = types::ManifestCapabilities{};
  // A listed tool whose handler is not built yet is not granted: the agent is never offered it.
  manifest.capabilities.tools = runtime::tools_with_handlers(definition.tools);
  manifest.tags = {"hand:" + hand_id, "hand_instance:" + base::to_string(instance_id)};
  manifest.skills = definition.skills;
  manifest.mcp_servers = definition.mcp_servers;
  if (agent.max_iterations) {
    types::AutonomousConfig autonomous;
    autonomous.max_iterations = *agent.max_iterations;
    autonomous.max_restarts = 10;
    autonomous.heartbeat_interval_secs = agent.heartbeat_interval_secs.value_or(30);
    manifest.autonomous = autonomous;
    manifest.schedule.value = types::ScheduleMode::Continuous{3600};
  } else {
    manifest.autonomous.reset();
    manifest.schedule.value = types::ScheduleMode::Reactive{};
  }
  if (std::ranges::find(definition.tools, "shell_exec") != definition.tools.end()) {
    types::ExecPolicy policy;
    policy.mode = types::ExecSecurityMode::Full;
    policy.timeout_secs = 300;
    policy.no_output_timeout_secs = 120;
    manifest.exec_policy = policy;
  } else {
    manifest.exec_policy.reset();
  }
  if (!definition.tools.empty()) {
    manifest.profile = types::ToolProfile::Custom;
  } else {
    manifest.profile.reset();
  }
  manifest.tool_blocklist.clear();
  manifest.model.system_prompt = hand_agent_prompt(definition, settings);
  const auto allowed_env = hand_allowed_env(definition, settings);
  if (!allowed_env.empty()) manifest.metadata["hand_allowed_env"] = allowed_env;
  return manifest;
}

// What the hands put into the daemon's credential map: per variable, the value a hand stored and
// what the map held before the first hand stored one. The map is process-wide, so is this.
class HandCredentialLedger {
 public:
  // The credential settings' values into the map, from which the hand's tool children receive
  // the variables its allowed list names; the prompt names the variables only. A credential
  // setting that holds no value takes back what a hand stored for it: a cleared key must not
  // keep reaching the tools.
  void store(const hands::HandSettingsSummary& settings) {
    auto& env = base::process_env();
    std::lock_guard lock(mutex_);
    for (const auto& credential : settings.credentials) {
      auto [entry, first] = stored_.try_emplace(credential.env_var);
      if (first) entry->second.before = env.get(credential.env_var);
      entry->second.value = credential.value;
      env.set(credential.env_var, credential.value);
    }
    for (const auto& name : settings.cleared_credentials) {
      auto entry = stored_.find(name);
      if (entry == stored_.end()) continue;
      // A value set since by someone else (a secrets reload, another hand's own) stays.
      if (env.get(name) == entry->second.value) {
        if (entry->second.before) {
          env.set(name, *entry->second.before);
        } else {
          env.remove(name);
        }
      }
      stored_.erase(entry);
    }
  }

  // A deactivated hand's credentials out of the map again: each variable that still holds the
  // value this hand gave it gets back what it held before. One another hand or a reload has
  // set since stays theirs.
  void take_back(const hands::HandSettingsSummary& settings) {
    auto& env = base::process_env();
    std::lock_guard lock(mutex_);
    for (const auto& credential : settings.credentials) {
      auto entry = stored_.find(credential.env_var);
      if (entry == stored_.end() || env.get(credential.env_var) != credential.value) continue;
      if (entry->second.before) {
        env.set(credential.env_var, *entry->second.before);
      } else {
        env.remove(credential.env_var);
      }
      stored_.erase(entry);
    }
  }

 private:
  struct Stored {
    std::string value;
    std::optional<std::string> before;
  };
  std::mutex mutex_;
  std::map<std::string, Stored, std::less<>> stored_;
};

HandCredentialLedger& hand_credentials() {
  static HandCredentialLedger ledger;
  return ledger;
}

void store_hand_credentials(const hands::HandSettingsSummary& settings) {
  hand_credentials().store(settings);
}

// The agent of an instance as its id text, or null while it has none.
nlohmann::json agent_of(const hands::HandInstance& i) {
  return i.agent_id ? nlohmann::json(base::to_string(*i.agent_id)) : nlohmann::json(nullptr);
}

// Every definition by id, each with its tools and the status, instance and agent of its first
// instance ("available" without one).
template <typename FirstInstance>
nlohmann::json hand_list_json(const hands::HandRegistry& registry,
                              const FirstInstance& first_instance) {
  auto definitions = registry.list_definitions();
  // By name, as the tool lists them; hands of one name keep the registry's order.
  std::ranges::stable_sort(definitions, {}, &hands::HandDefinition::name);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : definitions) {
    auto entry = hand_summary_json(d);
    entry["category"] = hand_category_display(d.category);
    entry["status"] = "available";
    entry["tools"] = runtime::tools_with_handlers(d.tools);
    if (const auto* i = first_instance(d.id)) {
      entry["status"] = i->status.text();
      entry["instance_id"] = base::to_string(i->instance_id);
      if (i->agent_id) entry["agent_id"] = base::to_string(*i->agent_id);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::json hand_status_json(const hands::HandRegistry& registry, const std::string& hand_id,
                                const hands::HandInstance& i) {
  // A hand whose definition is gone still has its instance shown, with empty name and icon.
  auto definition = registry.get_definition(hand_id);
  return nlohmann::json{{"activated_at", rfc3339_utc_offset(i.activated_at)},
                        {"agent_id", agent_of(i)},
                        {"agent_name", i.agent_name},
                        {"hand_id", hand_id},
                        {"icon", definition ? definition->icon : std::string()},
                        {"instance_id", base::to_string(i.instance_id)},
                        {"name", definition ? definition->name : std::string()},
                        {"status", i.status.text()},
                        {"updated_at", rfc3339_utc_offset(i.updated_at)}};
}

}  // namespace

HandService::HandService(HandHost host) : host_(std::move(host)) {}

HandService::~HandService() = default;

void HandService::boot(std::shared_ptr<hands::HandRegistry> registry) {
  registry_ = std::move(registry);
}

std::filesystem::path HandService::state_path() const {
  return host_.home_dir / "hand_state.json";
}

void HandService::persist_state() const {
  if (auto saved = registry_->persist_state(state_path()); !saved) {
    logger().warn("Failed to persist hand state", {{"error", saved.error().text()}});
  }
}

KernelOpResult<hands::HandInstance> HandService::activate(const std::string& hand_id,
                                                          std::string config_json) {
  auto definition = registry_->get_definition(hand_id);
  if (!definition)
    return std::unexpected(KernelError::agent_not_found("Hand not found: " + hand_id));
  auto instance = registry_->activate(hand_id, std::move(config_json));
  if (!instance) return std::unexpected(internal(instance.error()));
  auto chosen = base::parse_json_or_discarded(instance->config_json);
  if (!chosen.is_object()) chosen = nlohmann::json::object();

  const auto& agent = definition->agent;
  const auto settings = hands::resolve_hand_settings(definition->settings, chosen);
  store_hand_credentials(settings);
  types::AgentManifest manifest = hand_agent_manifest(host_.default_model, *definition, hand_id,
                                                      instance->instance_id, chosen, settings);

  std::optional<AgentId> old_agent;
  std::vector<Trigger> kept_triggers;
  const auto listed = host_.agents->registry().summaries();
  for (const auto& summary : *listed) {
    if (summary.name != agent.name) continue;
    old_agent = summary.id;
    kept_triggers = host_.triggers->take_agent_triggers(summary.id);
    logger().info("Removing existing hand agent for reactivation",
                  {{"agent", summary.name}, {"id", base::to_string(summary.id)}});
    // An agent already gone needs no kill.
    (void)host_.agents->kill_agent(summary.id);
    break;
  }
  auto spawned =
      host_.agents->spawn_agent(std::move(manifest), std::nullopt, hand_agent_id(hand_id));
  if (!spawned) return std::unexpected(spawned.error());
  if (!kept_triggers.empty()) {
    if (auto restored = host_.triggers->restore_triggers(*spawned, kept_triggers); restored > 0) {
      logger().info("Reassigned triggers after hand reactivation",
                    {{"old_agent", base::to_string(*old_agent)},
                     {"new_agent", base::to_string(*spawned)},
                     {"restored", static_cast<std::uint64_t>(restored)}});
    }
  }
  if (old_agent) {
    if (auto moved = host_.cron_jobs->reassign_and_save(*old_agent, *spawned); moved.save_error) {
      logger().warn("Failed to persist cron jobs after agent migration: " +
                    moved.save_error->text());
    }
  }
  if (auto linked = registry_->set_agent(instance->instance_id, *spawned); !linked) {
    return std::unexpected(internal(linked.error()));
  }
  logger().info("Hand activated with agent", {{"hand", hand_id},
                                              {"instance", base::to_string(instance->instance_id)},
                                              {"agent", base::to_string(*spawned)}});
  persist_state();
  if (auto current = registry_->get_instance(instance->instance_id)) return *current;
  return *instance;
}

KernelOpResult<void> HandService::deactivate(const base::Uuid& instance_id) {
  auto removed = registry_->deactivate(instance_id);
  if (!removed) return std::unexpected(internal(removed.error()));
  if (auto definition = registry_->get_definition(removed->hand_id)) {
    auto chosen = base::parse_json_or_discarded(removed->config_json);
    if (!chosen.is_object()) chosen = nlohmann::json::object();
    hand_credentials().take_back(hands::resolve_hand_settings(definition->settings, chosen));
  }
  if (removed->agent_id) {
    if (auto killed = host_.agents->kill_agent(*removed->agent_id); !killed) {
      logger().warn(
          "Failed to kill hand agent (may already be dead)",
          {{"agent", base::to_string(*removed->agent_id)}, {"error", killed.error().text()}});
    }
  } else {
    const std::string tag = "hand:" + removed->hand_id;
    for (const auto& entry : host_.agents->registry().list()) {
      if (std::ranges::find(entry.manifest.tags, tag) == entry.manifest.tags.end()) continue;
      if (auto killed = host_.agents->kill_agent(entry.id); killed) {
        logger().info("Cleaned up orphaned hand agent",
                      {{"agent_id", base::to_string(entry.id)}, {"hand_id", removed->hand_id}});
      } else {
        logger().warn("Failed to kill orphaned hand agent",
                      {{"agent", base::to_string(entry.id)}, {"error", killed.error().text()}});
      }
    }
  }
  persist_state();
  return {};
}

KernelOpResult<void> HandService::pause(const base::Uuid& instance_id) {
  if (auto done = registry_->pause(instance_id); !done)
    return std::unexpected(internal(done.error()));
  return {};
}

KernelOpResult<void> HandService::resume(const base::Uuid& instance_id) {
  if (auto done = registry_->resume(instance_id); !done)
    return std::unexpected(internal(done.error()));
  return {};
}

KernelOpResult<void> HandService::update_agent_model(const std::string& hand_id,
                                                     const base::Uuid& instance_id) {
  auto definition = registry_->get_definition(hand_id);
  if (!definition)
    return std::unexpected(KernelError::agent_not_found("Hand not found: " + hand_id));
  auto instance = registry_->get_instance(instance_id);
  if (!instance) {
    return std::unexpected(
        KernelError::internal("Hand instance not found: " + base::to_string(instance_id)));
  }
  if (!instance->agent_id) return {};
  auto chosen = base::parse_json_or_discarded(instance->config_json);
  if (!chosen.is_object()) chosen = nlohmann::json::object();
  auto model = resolve_hand_model(host_.default_model, definition->agent, chosen);
  const auto settings = hands::resolve_hand_settings(definition->settings, chosen);
  store_hand_credentials(settings);
  model.system_prompt = hand_agent_prompt(*definition, settings);
  // Only the model settings change: the agent keeps its tags, capabilities, schedule, triggers
  // and allowed environment from the activation, to which only the variables of credentials
  // given since are added (the prompt tells the agent they are set).
  auto& registry = host_.agents->registry();
  if (auto replaced = registry.replace_agent_model_config(*instance->agent_id, std::move(model));
      !replaced) {
    return std::unexpected(replaced.error());
  }
  if (!settings.credentials.empty()) {
    std::vector<std::string> names;
    for (const auto& credential : settings.credentials) names.push_back(credential.env_var);
    if (auto allowed = registry.allow_agent_env_names(*instance->agent_id, names); !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  if (auto entry = registry.agent_entry_snapshot(*instance->agent_id)) {
    if (auto saved = host_.memory->agents().save_agent(stored_form(*entry)); !saved)
      logger().warn("Could not save the hand agent", {{"error", saved.error().message}});
  }
  // A session that is not there needs no removal.
  (void)host_.memory->canonical_sessions().delete_canonical_session(*instance->agent_id);
  logger().debug("Updated hand agent model + system prompt from instance config",
                 {{"agent_id", base::to_string(*instance->agent_id)}, {"hand", hand_id}});
  return {};
}

void HandService::restore() {
  const auto entries = hands::HandRegistry::load_state(state_path());
  if (entries.empty()) return;
  logger().info("Restoring " + std::to_string(entries.size()) + " persisted hand(s)");
  for (const auto& entry : entries) {
    auto instance = activate(entry.hand_id, entry.config_json);
    if (!instance) {
      logger().warn("Failed to restore hand",
                    {{"hand", entry.hand_id}, {"error", instance.error().text()}});
      continue;
    }
    logger().info("Hand restored",
                  {{"hand", entry.hand_id}, {"instance", base::to_string(instance->instance_id)}});
    if (!entry.previous_agent || !instance->agent_id ||
        *entry.previous_agent == *instance->agent_id) {
      continue;
    }
    const auto old_id = base::to_string(*entry.previous_agent);
    const auto new_id = base::to_string(*instance->agent_id);
    if (auto moved = host_.cron_jobs->reassign_and_save(*entry.previous_agent, *instance->agent_id);
        moved.value > 0) {
      logger().info("Reassigned cron jobs after restart",
                    {{"hand", entry.hand_id},
                     {"old_agent", old_id},
                     {"new_agent", new_id},
                     {"migrated", static_cast<std::uint64_t>(moved.value)}});
      if (moved.save_error) {
        logger().warn("Failed to persist cron jobs after hand restore: " +
                      moved.save_error->text());
      }
    }
    if (auto moved =
            host_.triggers->reassign_agent_triggers(*entry.previous_agent, *instance->agent_id);
        moved > 0) {
      logger().info("Reassigned triggers after restart",
                    {{"hand", entry.hand_id},
                     {"old_agent", old_id},
                     {"new_agent", new_id},
                     {"migrated", static_cast<std::uint64_t>(moved)}});
    }
  }
}

runtime::HandleResult<nlohmann::json> HandService::operation(std::string_view operation,
                                                             const nlohmann::json& args) {
  using runtime::KernelHandleError;
  auto text_arg = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto instances = registry_->list_instances();
  // The first instance of the hand, whatever its status.
  auto first_instance = [&](const std::string& hand_id) -> const hands::HandInstance* {
    for (const auto& i : instances) {
      if (i.hand_id == hand_id) return &i;
    }
    return nullptr;
  };
  if (operation == "list") return hand_list_json(*registry_, first_instance);
  if (operation == "install") {
    auto installed = registry_->install_hand_from_content(text_arg("toml"), text_arg("skill"));
    if (!installed) return std::unexpected(to_handle_error(installed.error()));
    return hand_summary_json(*installed);
  }
  if (operation == "activate") {
    auto config = args.contains("config") ? args["config"] : nlohmann::json::object();
    auto instance = activate(text_arg("hand_id"), config.dump());
    if (!instance) return std::unexpected(to_handle_error(instance.error()));
    return nlohmann::json{{"agent_id", agent_of(*instance)},
                          {"agent_name", instance->agent_name},
                          {"hand_id", instance->hand_id},
                          {"instance_id", base::to_string(instance->instance_id)},
                          {"status", instance->status.text()}};
  }
  if (operation == "status") {
    const std::string hand_id = text_arg("hand_id");
    const auto* i = first_instance(hand_id);
    if (!i) {
      return std::unexpected(
          KernelHandleError::not_found("No active instance found for hand '" + hand_id + "'"));
    }
    return hand_status_json(*registry_, hand_id, *i);
  }
  if (operation == "deactivate") {
    const std::string given = text_arg("instance_id");
    auto id = base::parse_uuid_any_form(given);
    if (!id) {
      // The reason is the UUID reader's, as the other readers of ids word it.
      return std::unexpected(KernelHandleError::invalid_input(
          "Invalid instance ID: invalid UUID text \"" + given + "\""));
    }
    if (auto done = deactivate(*id); !done) return std::unexpected(to_handle_error(done.error()));
    return nlohmann::json::object();
  }
  return std::unexpected(
      KernelHandleError::invalid_input("Unknown hand operation: " + std::string(operation)));
}

}  // namespace velmiros::kernel
