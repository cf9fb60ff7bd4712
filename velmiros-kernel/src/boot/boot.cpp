// The kernel boot: environment overrides, the mode banner, configuration warnings, the data
// directory, the memory substrate, the credential chain, the LLM driver chain and the kernel's
// services, in that order; then the kernel object, the restored agents and a default assistant.
#include <string.h>

#include <fstream>
#include <future>
#include <system_error>

#include "boot_extensions.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/config/config_validation.hpp"
#include "velmiros/kernel/config/kernel_reload.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/curated_catalog/curated_catalog.hpp"
#include "velmiros/kernel/dunmarro_workspace/learnings_export.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/turns/turn_prompt_accounting.hpp"
#include "velmiros/kernel/vesk_library/library_files.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"
#include "velmiros/runtime/llm/fallback_driver.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// White space as Unicode counts it: the ASCII spaces, NEL, NBSP and the spaces of the
// General Punctuation block, the ideographic space and a few more.
bool unicode_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    length = 1;
    return true;
  }
  static constexpr std::string_view kSpaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto space : kSpaces) {
    if (text.substr(at).starts_with(space)) {
      length = space.size();
      return true;
    }
  }
  return false;
}

std::string trim_unicode(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty() && unicode_space_at(text, 0, n)) text.remove_prefix(n);
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      const std::size_t at = text.size() - len;
      if (unicode_space_at(text, at, n) && n == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return std::string(text);
}

void wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  ::explicit_bzero(secret->data(), secret->size());
  secret.reset();
}

void apply_environment_overrides(types::KernelConfig& config) {
  auto& env = base::process_env();
  if (auto listen = env.get("MARLQUIN_LISTEN"); listen && text::is_valid_utf8(*listen)) {
    config.api_listen = *listen;
  }
  if (trim_unicode(config.api_key).empty()) {
    if (auto key = env.get("MARLQUIN_API_KEY"); key && text::is_valid_utf8(*key)) {
      std::string trimmed = trim_unicode(*key);
      if (!trimmed.empty()) {
        config.api_key = std::move(trimmed);
        logger().info("Using API key from MARLQUIN_API_KEY environment variable");
      }
      ::explicit_bzero(key->data(), key->size());
    }
  }
}

// Tool children are fenced off the home's secrets by the kernel (Landlock); without it only
// the path guards stand between an agent's commands and those files.
void warn_without_child_fence() {
  if (base::child_fence_abi() > 0) return;
  logger().warn(
      "This kernel offers no Landlock: tool processes run without the fence around the home "
      "directory's secrets; only the path guards of the file and shell tools keep them out");
}

void log_mode_banner(types::KernelMode mode) {
  switch (mode) {
    case types::KernelMode::Stable:
      logger().info("Booting Marlquin kernel in STABLE mode — conservative defaults enforced");
      break;
    case types::KernelMode::Default:
      logger().info("Booting Marlquin kernel...");
      break;
    case types::KernelMode::Dev:
      logger().warn("Booting Marlquin kernel in DEV mode — experimental features enabled");
      break;
  }
}

std::optional<std::string> env_value(const runtime::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// One driver of the chain, through the factory; the secret is wiped once copied.
std::expected<runtime::SharedLlmDriver, std::string> build_one(
    runtime::LlmDriverFactory& factory, const CredentialResolver& credentials,
    const std::string& provider, const std::string& key_env, std::optional<std::string> base_url) {
  runtime::DriverConfig request;
  request.provider = provider;
  auto key = credentials.lookup(key_env);
  request.api_key = key;
  wipe(key);
  request.base_url = std::move(base_url);
  // The boot's drivers come from config.toml, which the operator wrote.
  request.base_url_trusted = true;
  request.skip_permissions = true;
  auto built = factory.get_or_create_driver(request);
  wipe(request.api_key);
  if (!built) return std::unexpected(built.error().text());
  return *built;
}

std::optional<std::string> provider_url(const types::KernelConfig& config,
                                        const std::string& provider) {
  if (auto it = config.provider_urls.find(provider); it != config.provider_urls.end()) {
    return it->second;
  }
  return std::nullopt;
}

// A configured provider entry (the default model or a fallback): its own key variable and
// endpoint when given, else the provider's.
std::expected<runtime::SharedLlmDriver, std::string> build_configured(
    runtime::LlmDriverFactory& factory, const CredentialResolver& credentials,
    const types::KernelConfig& config, const std::string& provider, const std::string& key_env,
    const std::optional<std::string>& base_url) {
  const std::string env = key_env.empty() ? api_key_env_for_provider(config, provider) : key_env;
  return build_one(factory, credentials, provider, env,
                   base_url ? base_url : provider_url(config, provider));
}

}  // namespace

std::string kernel_failure_debug(const KernelFailure& failure) {
  if (failure.boot_failed) return "BootFailed(\"" + failure.boot_failure + "\")";
  return "Marlquin(" + failure.error.text() + ")";
}

void Kernel::store_credential(std::string_view key, std::string_view value) {
  if (!credentials_) return;
  auto stored = credentials_->with([&](extensions::CredentialResolver& resolver) {
    return resolver.store_in_vault(key, extensions::SecretText(std::string(value)));
  });
  if (!stored) {
    logger().debug("Vault store skipped for " + std::string(key) + ": " + stored.error().display());
  }
}

void Kernel::delete_credential(std::string_view key) {
  if (!credentials_) return;
  credentials_->with([&](extensions::CredentialResolver& resolver) {
    auto removed = resolver.remove_from_vault(key);
    if (!removed) {
      logger().debug("Vault remove skipped for " + std::string(key) + ": " +
                     removed.error().display());
    }
    resolver.forget_dotenv(key);
  });
}

std::optional<std::string> Kernel::resolve_credential(std::string_view key) const {
  if (!credentials_) return std::nullopt;
  return credentials_->lookup(key);
}

void Kernel::reconnect_mcp_after_credential_change(std::string key) {
  if (!mcp_) return;
  start_service([mcp = mcp_, key = std::move(key)](std::stop_token) {
    // The reconnect logs its own failures; nobody waits on this service.
    (void)mcp->reconnect_mcp_for_env_var(key);
  });
}

std::optional<std::string> Kernel::credential_source_label(std::string_view key) const {
  if (!credentials_) return std::nullopt;
  return credentials_->source_label(key);
}

std::optional<DetectedProvider> detect_provider_from_env(const runtime::EnvLookup& env) {
  static constexpr std::array<std::array<std::string_view, 3>, 13> kTable{{
      {"OPENAI_API_KEY", "openai", "gpt-4o"},
      {"ANTHROPIC_API_KEY", "anthropic", "claude-sonnet-4-20250514"},
      {"GEMINI_API_KEY", "gemini", "gemini-2.5-flash"},
      {"GROQ_API_KEY", "groq", "llama-3.3-70b-versatile"},
      {"DEEPSEEK_API_KEY", "deepseek", "deepseek-chat"},
      {"OPENROUTER_API_KEY", "openrouter", "nvidia/nemotron-3-super-120b-a12b:free"},
      {"MISTRAL_API_KEY", "mistral", "mistral-large-latest"},
      {"TOGETHER_API_KEY", "together", "meta-llama/Llama-3-70b-chat-hf"},
      {"FIREWORKS_API_KEY", "fireworks", "accounts/fireworks/models/llama-v3p1-70b-instruct"},
      {"XAI_API_KEY", "xai", "grok-2"},
      {"PERPLEXITY_API_KEY", "perplexity", "llama-3.1-sonar-large-128k-online"},
      {"COHERE_API_KEY", "cohere", "command-r-plus"},
      {"GOOGLE_API_KEY", "gemini", "gemini-2.5-flash"},
  }};
  for (const auto& [var, provider, model] : kTable) {
    if (auto value = env_value(env, var)) {
      ::explicit_bzero(value->data(), value->size());
      return DetectedProvider{std::string(provider), std::string(model), std::string(var)};
    }
  }
  return std::nullopt;
}

DriverChain build_driver_chain(types::KernelConfig& config, runtime::LlmDriverFactory& factory,
                               const CredentialResolver& credentials,
                               const runtime::EnvLookup& env) {
  std::vector<runtime::SharedLlmDriver> drivers;
  std::vector<runtime::FallbackEntry> chain;
  DriverChainReport report;

  auto& primary = config.default_model;
  auto built = build_configured(factory, credentials, config, primary.provider, primary.api_key_env,
                                primary.base_url);
  if (built) {
    drivers.push_back(*built);
    report.providers.push_back(primary.provider);
  } else {
    logger().warn("Primary LLM driver init failed — trying auto-detect",
                  {{"provider", primary.provider}, {"error", built.error()}});
    if (auto detected = detect_provider_from_env(env)) {
      auto found = build_one(factory, credentials, detected->provider, detected->api_key_env,
                             provider_url(config, detected->provider));
      if (found) {
        logger().info(
            "Auto-detected provider from " + detected->api_key_env + " — using as default",
            {{"provider", detected->provider}, {"model", detected->model}});
        drivers.push_back(*found);
        report.providers.push_back(detected->provider);
        primary.provider = detected->provider;
        primary.model = detected->model;
        primary.api_key_env = detected->api_key_env;
      } else {
        logger().warn("Auto-detected provider also failed",
                      {{"provider", detected->provider}, {"error", found.error()}});
      }
    }
  }
  for (const auto& driver : drivers) chain.push_back({driver, ""});

  for (const auto& fallback : config.fallback_providers) {
    auto one = build_configured(factory, credentials, config, fallback.provider,
                                fallback.api_key_env, fallback.base_url);
    if (!one) {
      logger().warn("Fallback provider init failed — skipped",
                    {{"provider", fallback.provider}, {"error", one.error()}});
      continue;
    }
    logger().info("Fallback provider configured",
                  {{"provider", fallback.provider}, {"model", fallback.model}});
    drivers.push_back(*one);
    report.providers.push_back(fallback.provider);
    chain.push_back({*one, strip_provider_prefix(fallback.model, fallback.provider)});
  }

  DriverChain out;
  out.report = std::move(report);
  if (drivers.size() >= 2) {
    out.driver = std::make_shared<runtime::FallbackDriver>(std::move(chain));
  } else if (drivers.size() == 1) {
    out.driver = drivers.front();
  } else {
    logger().warn(
        "No LLM drivers available — agents will return errors until a provider is configured");
    out.driver = std::make_shared<runtime::NoProviderDriver>();
  }
  return out;
}

namespace {

// Repairs of stored usage rows, one after another: compression events re-priced from the
// catalog, their billed input tokens taken from the nearest usage row, and free models'
// rows written at a price zeroed.
void repair_stored_usage(memory::UsageStore& usage, const runtime::ModelCatalog& known_models) {
  auto lookup = [&known_models](std::string_view model) {
    return runtime::find_catalog_model(known_models, model);
  };
  if (auto priced = usage.backfill_compression_pricing(lookup); !priced) {
    logger().warn("Compression pricing backfill failed: " + priced.error().text());
  } else if (*priced > 0) {
    logger().info("Backfilled compression pricing on " + std::to_string(*priced) +
                  " historical eco_compression_events row(s)");
  }
  if (auto billed = usage.backfill_billed_input_tokens(); !billed) {
    logger().warn("Compression billed-tokens backfill failed: " + billed.error().text());
  } else if (*billed > 0) {
    logger().info("Backfilled billed_input_tokens on " + std::to_string(*billed) +
                  " historical eco_compression_events row(s) from usage_events");
  }
  if (auto repaired = usage.zero_free_model_costs(); !repaired) {
    logger().warn("Marginal-free tier cost backfill failed: " + repaired.error().text());
  } else {
    if (repaired->usage_rows > 0) {
      logger().info("Backfilled marginal-free: zeroed cost_usd on " +
                    std::to_string(repaired->usage_rows) + " usage_events row(s)");
    }
    if (repaired->compression_rows > 0) {
      logger().info("Backfilled marginal-free: zeroed pricing USD on " +
                    std::to_string(repaired->compression_rows) + " eco_compression_events row(s)");
    }
  }
}

// The graph writes of turns whose replies went out but whose writes a killed daemon did not
// finish, done before any agent's first turn; entries whose writes the graph holds already are
// only removed. An entry whose writes could not be done now (its graph would not open, the write
// did not commit) stays for the next start.
void redo_journalled_graph_turns(Kernel& kernel) {
  const auto& pool = kernel.memory()->pool();
  if (!pool) return;
  auto entries = memory::graph_turn_journal(*pool);
  if (!entries) {
    logger().warn("Failed to read the graph memory journal: " + entries.error().text());
    return;
  }
  if (entries->empty()) return;
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    if (runtime::redo_graph_turn(kernel.config().home_dir, entry.agent_id, entry.id,
                                 entry.payload) != runtime::GraphTurnRedo::not_done) {
      ids.push_back(entry.id);
    }
  }
  if (ids.empty()) return;
  if (auto removed = memory::remove_graph_turns(*pool, ids); !removed) {
    logger().warn("Failed to clear the graph memory journal: " + removed.error().text());
  }
}

// Whether the curated jobs changed the store.
bool sync_curated_cron(Kernel& kernel) {
  auto synced = sync_curated_vesk_cron(kernel.agents().registry(), kernel.config().home_dir,
                                       kernel.cron().jobs());
  if (!synced) {
    logger().debug("Curated VESK cron registration skipped: " + synced.error().text());
    return false;
  }
  if (synced->added + synced->updated + synced->removed == 0) return false;
  logger().info(
      "Curated VESK cron jobs synced",
      {{"added", synced->added}, {"updated", synced->updated}, {"pruned", synced->removed}});
  return true;
}

// The programs and overlays built into the daemon and the library's pointer files, in that
// order; each failure is logged and the next step still runs.
void write_library_files(const std::filesystem::path& home) {
  if (auto written = materialize_embedded_programs(home); !written) {
    logger().warn("Embedded VESK programs materialization failed: " + written.error().text());
  } else if (*written > 0) {
    logger().info("VESK embedded programs refreshed on disk", {{"written", *written}});
  }
  if (auto pointers = write_library_pointer_files(home); !pointers) {
    logger().warn("VESK library pointer files (README.md / .embedded-revision): " +
                  pointers.error().text());
  }
  if (auto written = materialize_intelligence_overlays(home); !written) {
    logger().warn("VESK intelligence overlays materialization failed: " + written.error().text());
  } else if (*written > 0) {
    logger().info("VESK intelligence overlays refreshed on disk", {{"written", *written}});
  }
}

// Whether scheduled programs can run; the jobs stay registered whatever the answer. A broken
// venv is repaired once from the package index before the answer.
void report_vesk_readiness(const Kernel& kernel) {
  const auto env = vesk_child_environment();
  switch (vesk_venv_readiness(std::nullopt, env, desktop_app_data_from_env(env),
                              kernel.config().home_dir)) {
    case VeskVenvState::Ready:
      logger().info("VESK toolchain ready for scheduled cron");
      break;
    case VeskVenvState::NotInstalled:
      logger().debug(
          "VESK internal venv not installed yet (desktop bootstrap may still be running)");
      break;
    case VeskVenvState::Broken:
      logger().warn("VESK internal venv is present but failed import/CLI smoke test after repair");
      break;
  }
}

// A desktop venv whose program fails is repaired once (its dependencies, then the package).
void check_desktop_cli(const Kernel& kernel) {
  auto repair = [](const std::filesystem::path& venv) {
    (void)repair_vesk_venv(venv, std::nullopt, vesk_child_environment());  // logs
  };
  const auto& home = kernel.config().home_dir;
  auto cache = [&home](const std::filesystem::path& venv) { cache_vesk_bin_path(venv, home); };
  switch (runtime::ensure_desktop_vesk_cli({runtime::process_env(), home}, repair, cache)) {
    case runtime::DesktopCliOutcome::NoVenv:
      break;
    case runtime::DesktopCliOutcome::Ready:
      logger().info("Desktop VESK CLI ready");
      break;
    case runtime::DesktopCliOutcome::Failing:
      logger().warn("Desktop VESK CLI still failing after repair");
      break;
  }
}

std::shared_ptr<hands::HandRegistry> bundled_hand_registry() {
  auto registry = std::make_shared<hands::HandRegistry>();
  const auto loaded = registry->load_bundled_hands();
  if (loaded > 0) logger().info("Loaded " + std::to_string(loaded) + " bundled hand(s)");
  return registry;
}

// A registry built ahead, with the lines its loading logged, held for their place in the boot.
template <class Registry>
struct BuiltAhead {
  std::shared_ptr<Registry> registry;
  std::vector<base::LogRecord> lines;
};

template <class Build>
auto built_ahead(Build build) {
  base::HeldLogEvents held;
  auto registry = build();
  return BuiltAhead<typename decltype(registry)::element_type>{std::move(registry), held.take()};
}

// The registries parsed from texts compiled into the program: the bundled hands, and the skills
// (the user's folder after the built-in ones). Parsing them is most of a boot's work, and none
// of it reads what the other steps of the boot write; so each is built on a thread of its own
// while the database opens and the drivers are made, and the boot waits for each where it
// first needs it, writing the lines the loading logged there, in the boot's order. A thread
// that cannot be started leaves its work to that wait.
struct BootRegistries {
  std::future<BuiltAhead<hands::HandRegistry>> hands;
  std::future<BuiltAhead<skills::SkillRegistry>> skills;
};

BootRegistries start_boot_registries(const std::filesystem::path& home) {
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  return {std::async(kPolicy, [] { return built_ahead(bundled_hand_registry); }),
          std::async(kPolicy, [dir = skills_folder(home)] {
            return built_ahead([&] { return boot_skill_registry(dir); });
          })};
}

// The configured users, each registered with a line of its own, then their count when there are
// any.
std::shared_ptr<const UserRegistry> boot_user_registry(
    const std::vector<types::UserConfig>& users) {
  auto registry = std::make_shared<const UserRegistry>(users);
  if (const auto count = registry->size(); count > 0) {
    logger().info("RBAC enabled with " + std::to_string(count) + " users");
  }
  return registry;
}

// The built-in providers and models, whose keys are detected before the configured endpoints
// go in (an endpoint counts its provider as configured), then the user's own models.
std::shared_ptr<runtime::ModelCatalog> boot_model_catalog(const types::KernelConfig& config) {
  auto catalog = std::make_shared<runtime::ModelCatalog>(runtime::build_model_catalog());
  runtime::refresh_provider_auth_status(*catalog);
  if (!config.provider_urls.empty()) {
    runtime::apply_provider_url_overrides(*catalog, config.provider_urls);
    logger().info("applied " + std::to_string(config.provider_urls.size()) +
                  " provider URL override(s)");
  }
  runtime::load_custom_models(*catalog, config.home_dir / "custom_models.json");
  const auto keyless = std::ranges::count_if(
      catalog->providers, [](const runtime::ProviderInfo& p) { return !p.key_required; });
  logger().info("Model catalog: " + std::to_string(catalog->models.size()) + " models, " +
                std::to_string(runtime::available_models(*catalog).size()) +
                " available from configured providers (" + std::to_string(keyless) + " local)");
  return catalog;
}

}  // namespace

std::expected<std::shared_ptr<Kernel>, KernelFailure> boot_with_config(types::KernelConfig config) {
  // Before any store opens: mission-work nodes are read as their records from here on.
  vesk::mission::install_mission_node_readers();
  // The delegation and agent-to-agent tools record their episodes through the graph memory.
  runtime::install_delegation_episode_recorder();
  apply_environment_overrides(config);
  normalize_config(config);
  log_mode_banner(config.mode);
  warn_without_child_fence();
  for (const auto& warning : validate_config(config)) logger().warn("Config: " + warning);

  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return std::unexpected(KernelFailure::boot("Failed to create data dir: " + ec.message()));
  run_startup_learnings_export(config.dunmarro_workspace, config.home_dir, runtime::process_env());
  auto registries = start_boot_registries(config.home_dir);

  const auto db_path = config.memory.sqlite_path.value_or(config.data_dir / "marlquin.db");
  auto opened = memory::open_memory_substrate(db_path, config.memory.decay_rate, config.memory);
  if (!opened) {
    return std::unexpected(KernelFailure::boot("Memory init failed: " + opened.error().text()));
  }

  auto credentials = std::make_shared<CredentialResolver>(open_credentials(config));

  auto factory = std::shared_ptr<runtime::LlmDriverFactory>(
      runtime::new_llm_driver_factory(config.llm, std::make_shared<runtime::LlmMetricsRegistry>()));
  auto chain = build_driver_chain(config, *factory, *credentials, runtime::process_env());

  // The conversation telemetry and the users are set up, and told, before the model catalog.
  auto telemetry =
      ConversationTelemetrySlot::opened_at_boot(config.conversation_telemetry, config.data_dir);
  auto users = boot_user_registry(config.users);
  auto catalog = boot_model_catalog(config);
  {
    // Stored usage rows are repaired right after the catalog that prices them, before anything
    // reads them.
    memory::UsageStore usage((*opened)->pool());
    repair_stored_usage(usage, *catalog);
  }

  // The skills, then the hands, then the integrations.
  auto skill_registry = registries.skills.get();
  base::write_log_records(skill_registry.lines);
  // Stable mode freezes the skills right after their counts, before the hands are told.
  if (config.mode == types::KernelMode::Stable) skill_registry.registry->freeze();
  auto hand_registry = registries.hands.get();
  base::write_log_records(hand_registry.lines);
  auto integrations = load_integrations(config.home_dir);

  Kernel::Parts parts;
  parts.memory = std::move(*opened);
  parts.resolve_credential = [credentials](std::string_view name) {
    return credentials->lookup(name);
  };
  parts.credentials = credentials;
  parts.mcp = build_kernel_mcp(config, credentials, integrations);
  parts.factory = std::move(factory);
  parts.default_driver = std::move(chain.driver);
  parts.driver_chain = std::move(chain.report);
  parts.catalog = std::move(catalog);
  parts.users = std::move(users);
  parts.telemetry = std::move(telemetry);
  parts.config = std::move(config);
  auto kernel = std::make_shared<Kernel>(std::move(parts));
  kernel->skills().boot(std::move(skill_registry.registry));
  kernel->hands().boot(std::move(hand_registry.registry));
  kernel->install_builtin_tool_dispatch();
  kernel->restore_paired_devices();

  redo_journalled_graph_turns(*kernel);
  // Which memory nodes earlier runs already injected into prompts, for the repeat counts of
  // prompt accounting.
  seed_prompt_accounting_counts(*kernel->usage());

  kernel->cron().load_persisted();
  kernel->restore_persisted_agents();
  kernel->spawn_default_assistant();
  kernel->warn_unknown_routing_models();
  write_library_files(kernel->config().home_dir);
  const bool reconciled = kernel->cron().reconcile_persisted();
  const bool curated = sync_curated_cron(*kernel);
  check_desktop_cli(*kernel);
  report_vesk_readiness(*kernel);
  // A refused registration is left for the next boot without an event.
  auto learning = sync_offline_learning_cron(kernel->agents().registry(), kernel->cron().jobs());
  // One write for every change of the boot; a failed one leaves the jobs in memory, and the
  // tick's next save writes them.
  if (reconciled || curated || (learning && *learning)) {
    (void)kernel->cron().jobs().persist_cron_jobs();
  }
  logger().info("Marlquin kernel booted successfully");
  return kernel;
}

}  // namespace velmiros::kernel
