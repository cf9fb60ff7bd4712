// Changes to a provider's key and base URL and the removal of a custom provider, each under one
// lock with the catalog, secrets.env and config.toml changed together; the user's own models.
#include "velmiros/api/routes/providers/provider_settings.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "velmiros/api/routes/providers/provider_helpers.hpp"
#include "velmiros/api/routes/providers/provider_routes.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::providers");
  return instance;
}

// The events the provider routes share with every other route handler, under one target.
const base::Logger& route_logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

namespace fs = std::filesystem;
using Kind = ProviderChangeError::Kind;

// Key and URL changes are one at a time: the catalog, secrets.env and config.toml change
// together.
std::mutex& provider_change_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct KeyTarget {
  std::string variable;
  bool in_catalog = false;
};

KeyTarget key_variable(kernel::Kernel& core, const std::string& name) {
  return core.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (catalog) {
      if (const auto* p = find_catalog_provider(*catalog, name))
        return KeyTarget{p->api_key_env, true};
    }
    return KeyTarget{derived_key_variable(name), false};
  });
}

// Whether a provider of the freshly built catalog other than `name` uses the variable.
bool variable_of_builtin_other_than(std::string_view variable, std::string_view name) {
  static const runtime::ModelCatalog builtin = runtime::build_model_catalog();
  return std::ranges::any_of(builtin.providers, [&](const runtime::ProviderInfo& p) {
    return p.id != name && !p.api_key_env.empty() && p.api_key_env == variable;
  });
}

void refresh_auth(kernel::Kernel& core) {
  core.agents().write_model_catalog([](runtime::ModelCatalog* catalog) {
    if (catalog) runtime::refresh_provider_auth_status(*catalog);
  });
}

void audit_credential(kernel::Kernel& core, const std::string& detail) {
  // The trail logs an entry it cannot store; the entry's hash is not needed here.
  (void)core.audit_log()->append("system", types::AuditAction::CredentialChange, detail, "ok");
}

bool env_has_value(std::string_view name) {
  if (name.empty()) return false;
  auto value = base::process_env().get(name);
  return value && text::is_valid_utf8(*value) && !value->empty();
}

// Moves the `[default_model]` section to the end of config.toml (the previous file kept as
// config.toml.bak), as text, so the file's comments and the order of its other lines stay. The
// values are written as TOML strings: a provider name from the path cannot add lines of its own.
void write_default_model(const fs::path& home, const types::DefaultModelConfig& model) {
  const fs::path file = home / "config.toml";
  std::lock_guard lock(kernel::config_file_mutex());
  const std::string block =
      "\n[default_model]\nprovider = " + document::toml_string(model.provider) +
      "\nmodel = " + document::toml_string(model.model) +
      "\napi_key_env = " + document::toml_string(model.api_key_env) + "\n";
  std::string merged = block;
  auto previous = base::read_whole_file(file);
  std::error_code missing;
  if (!previous && fs::symlink_status(file, missing).type() != fs::file_type::not_found) {
    // A file that is there but cannot be read is never replaced by the section alone.
    logger().warn("Could not save the default_model switch: config.toml could not be read",
                  {{"path", file.string()}});
    return;
  }
  if (previous) {
    // The copy holds the API key as the file does: the owner's alone, and renamed into place so
    // that a link planted under its name is replaced, never followed. Failing, the switch goes
    // on without a backup.
    (void)base::write_file_atomic(home / "config.toml.bak", *previous,
                                  fs::perms::owner_read | fs::perms::owner_write);
    const std::string rest =
        strip_toml_table(kernel::repair_config_toml(*previous), "default_model");
    merged = std::string(text::trim_white_space(rest)) + "\n" + block;
  }
  if (!document::parse_toml(merged)) {
    route_logger().warn(
        "Refusing to write default_model switch: merged config.toml would not parse as TOML",
        {{"path", file.string()}});
    return;
  }
  if (auto written = kernel::write_config_atomically(file, merged); !written) {
    logger().warn("Could not save the default_model switch: " + written.error().message,
                  {{"path", file.string()}});
  }
}

// Makes `name` the default provider when the current default cannot run for want of its key.
bool settle_default_provider(kernel::Kernel& core, const std::string& name,
                             const std::string& variable) {
  types::DefaultModelConfig current = core.agents().current_default_model();
  if (current.provider == name) {
    if (current.api_key_env != variable) {
      current.api_key_env = variable;
      core.agents().set_default_model_override(current);
    }
    return false;
  }
  if (env_has_value(current.api_key_env)) return false;
  auto model = default_model_for_provider(core, name);
  if (!model) return false;
  types::DefaultModelConfig next;
  next.provider = name;
  next.model = *model;
  next.api_key_env = variable;
  write_default_model(core.config().home_dir, next);
  core.agents().set_default_model_override(next);
  return true;
}

// The ollama-local marker stands in for a key only where Ollama runs on this machine or the LAN.
bool ollama_local_marker_allowed(kernel::Kernel& core) {
  std::string url;
  if (auto it = core.config().provider_urls.find("ollama");
      it != core.config().provider_urls.end()) {
    url = it->second;
  } else {
    url = core.agents().read_model_catalog([](const runtime::ModelCatalog* catalog) {
      const auto* p = catalog ? find_catalog_provider(*catalog, "ollama") : nullptr;
      return p ? p->base_url : std::string();
    });
  }
  return url.empty() || runtime::is_local_provider_url(url);
}

ProviderChangeError change_error(Kind kind, std::string detail = {}) {
  return {kind, std::move(detail)};
}

bool same_ascii(std::string_view a, std::string_view b) {
  return text::to_ascii_lower(a) == text::to_ascii_lower(b);
}

// Writes custom_models.json from the catalog. A failed write leaves the change in the running
// catalog (it is lost at the next start) and is logged; it does not fail the request.
std::optional<ProviderChangeError> save_or_warn(const runtime::ModelCatalog& catalog,
                                                const fs::path& file) {
  if (auto saved = runtime::save_custom_models(catalog, file); !saved) {
    route_logger().warn("Failed to persist custom models: " + saved.error().text());
  }
  return std::nullopt;
}

// Runs `change` on the catalog under its lock; a refusal it returns is the answer.
ProviderChange<void> change_catalog(
    kernel::Kernel& core,
    const std::function<std::optional<ProviderChangeError>(runtime::ModelCatalog&)>& change) {
  std::optional<ProviderChangeError> refusal;
  core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
    if (catalog) refusal = change(*catalog);
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  return {};
}

}  // namespace

// A provider id as it may enter config.toml and the catalog: ASCII letters, digits, ".", "-"
// and "_", at most 64 of them.
bool is_valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string derived_key_variable(std::string_view id) {
  std::string upper = text::unicode_upper(id);
  std::ranges::replace(upper, '-', '_');
  return upper + "_API_KEY";
}

bool is_builtin_provider(std::string_view id) {
  static const runtime::ModelCatalog builtin = runtime::build_model_catalog();
  return std::ranges::any_of(builtin.providers,
                             [&](const runtime::ProviderInfo& p) { return p.id == id; });
}

// The model the key's provider should run when it becomes the default: the provider's first
// catalog model, preferring the balanced tier.
std::optional<std::string> default_model_for_provider(kernel::Kernel& core, const std::string& id) {
  return core.agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) -> std::optional<std::string> {
        if (!catalog) return std::nullopt;
        return api::default_model_for_provider(*catalog, id);
      });
}

ProviderChange<ProviderKeySaved> save_provider_key(kernel::Kernel& core, const std::string& name,
                                                   const std::string& key,
                                                   std::string_view request_id) {
  std::lock_guard serial(provider_change_mutex());
  const KeyTarget target = key_variable(core, name);
  if (target.variable.empty()) return std::unexpected(change_error(Kind::NoKeyVariable));
  // A name outside the catalog derives its variable; it may not land on a variable the process
  // needs or on a built-in provider's key, which would then be sent to this provider's host.
  if (!target.in_catalog &&
      (!is_valid_provider_id(name) || !secrets::is_safe_secret_name(target.variable) ||
       variable_of_builtin_other_than(target.variable, name))) {
    return std::unexpected(change_error(Kind::UnsafeName));
  }
  if (name == "ollama" && key == "ollama-local" && !ollama_local_marker_allowed(core)) {
    return std::unexpected(change_error(Kind::OllamaLocalHost));
  }
  core.store_credential(target.variable, key);
  if (auto written =
          secrets::write_secret_env(core.config().home_dir / "secrets.env", target.variable, key);
      !written) {
    return std::unexpected(change_error(Kind::SecretsFile, std::move(written.error().message)));
  }
  base::process_env().set(target.variable, key);
  // MCP servers whose children receive this variable start again with the new value.
  core.reconnect_mcp_after_credential_change(target.variable);
  refresh_auth(core);
  const bool switched = settle_default_provider(core, name, target.variable);
  audit_credential(core, "provider:key:set provider=" + name + " env_var=" + target.variable +
                             " request_id=" + std::string(request_id));
  return ProviderKeySaved{target.variable, switched};
}

ProviderChange<std::string> remove_provider_key(kernel::Kernel& core, const std::string& name,
                                                std::string_view request_id) {
  std::lock_guard serial(provider_change_mutex());
  const KeyTarget target = key_variable(core, name);
  if (target.variable.empty()) return std::unexpected(change_error(Kind::NoKeyVariable));
  // A derived name never reaches a variable the process itself depends on.
  if (!target.in_catalog && !secrets::is_safe_secret_name(target.variable)) {
    return std::unexpected(change_error(Kind::UnsafeName, target.variable));
  }
  core.delete_credential(target.variable);
  if (auto removed =
          secrets::remove_secret_env(core.config().home_dir / "secrets.env", target.variable);
      !removed) {
    return std::unexpected(change_error(Kind::SecretsFile, std::move(removed.error().message)));
  }
  base::process_env().remove(target.variable);
  refresh_auth(core);
  audit_credential(core, "provider:key:remove provider=" + name + " env_var=" + target.variable +
                             " request_id=" + std::string(request_id));
  return target.variable;
}

ProviderChange<runtime::ProviderProbeResult> save_provider_url(kernel::Kernel& core,
                                                               const std::string& name,
                                                               const std::string& url) {
  std::lock_guard serial(provider_change_mutex());
  const bool known = core.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    return catalog && find_catalog_provider(*catalog, name);
  });
  // A new custom provider gets the variable derived from its name; it may not be one that a
  // built-in provider's key is kept under, or that key would go to this host.
  if (!known && (!secrets::is_safe_secret_name(derived_key_variable(name)) ||
                 variable_of_builtin_other_than(derived_key_variable(name), name))) {
    return std::unexpected(change_error(Kind::UnsafeName));
  }
  core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
    if (catalog) runtime::set_provider_url(*catalog, name, url);
  });
  if (auto saved = set_provider_url_config(core.config().home_dir / "config.toml", name, url);
      !saved) {
    return std::unexpected(change_error(Kind::ConfigFile, std::move(saved.error().message)));
  }
  auto probe = runtime::probe_provider_without_key(name, url);
  if (!probe.models.empty()) {
    core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) {
        runtime::merge_discovered_models(*catalog, name, probe.models, runtime::ModelTier::Local);
      }
    });
  }
  return probe;
}

ProviderChange<ProviderUrlRemoved> remove_provider_url(kernel::Kernel& core,
                                                       const std::string& name) {
  std::lock_guard serial(provider_change_mutex());
  auto removed = remove_provider_url_config(core.config().home_dir / "config.toml", name);
  if (!removed) {
    return std::unexpected(change_error(Kind::ConfigFile, std::move(removed.error().message)));
  }
  ProviderUrlRemoved out{.config_override_removed = *removed};
  core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    out.catalog_changed = runtime::reset_provider_url(*catalog, name);
    if (const auto* p = find_catalog_provider(*catalog, name)) out.base_url = p->base_url;
  });
  if (!out.config_override_removed && !out.catalog_changed) {
    return std::unexpected(change_error(Kind::NotFound));
  }
  if (out.base_url && !out.base_url->empty()) {
    out.reachable = runtime::probe_provider_without_key(name, *out.base_url).reachable;
  }
  return out;
}

ProviderChange<std::size_t> remove_custom_provider(kernel::Kernel& core, const std::string& name) {
  std::lock_guard serial(provider_change_mutex());
  std::optional<std::string> variable;
  core.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    const auto* p = catalog ? find_catalog_provider(*catalog, name) : nullptr;
    if (p) variable = p->api_key_env.empty() ? derived_key_variable(name) : p->api_key_env;
  });
  if (!variable) return std::unexpected(change_error(Kind::NotFound));
  const fs::path home = core.config().home_dir;
  if (auto removed = remove_provider_url_config(home / "config.toml", name); !removed) {
    return std::unexpected(change_error(Kind::ConfigFile, std::move(removed.error().message)));
  }
  std::size_t models_removed = 0;
  std::optional<std::string> save_failure;
  core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    models_removed = remove_provider_models(*catalog, name);
    if (auto saved = runtime::save_custom_models(*catalog, home / "custom_models.json"); !saved) {
      save_failure = saved.error().text();
      return;
    }
    runtime::reset_provider_url(*catalog, name);
  });
  if (save_failure) {
    return std::unexpected(change_error(Kind::CustomModelsFile, std::move(*save_failure)));
  }
  // A variable the process depends on is never removed, whatever a provider entry named.
  if (secrets::is_safe_secret_name(*variable)) {
    core.delete_credential(*variable);
    if (auto removed = secrets::remove_secret_env(home / "secrets.env", *variable); !removed) {
      return std::unexpected(change_error(Kind::SecretsFile, std::move(removed.error().message)));
    }
    base::process_env().remove(*variable);
  }
  refresh_auth(core);
  return models_removed;
}

ProviderChange<void> add_custom_model(kernel::Kernel& core,
                                      const runtime::ModelCatalogEntry& entry) {
  const fs::path file = core.config().home_dir / "custom_models.json";
  return change_catalog(core, [&](runtime::ModelCatalog& catalog) {
    if (!runtime::upsert_custom_model(catalog, entry)) {
      return std::optional(change_error(Kind::ModelExists));
    }
    return save_or_warn(catalog, file);
  });
}

ProviderChange<void> update_custom_model(kernel::Kernel& core, const std::string& id,
                                         const runtime::ModelCatalogEntry& entry) {
  const fs::path file = core.config().home_dir / "custom_models.json";
  return change_catalog(
      core, [&](runtime::ModelCatalog& catalog) -> std::optional<ProviderChangeError> {
        auto custom = [](const runtime::ModelCatalogEntry& m) {
          return m.tier == runtime::ModelTier::Custom;
        };
        const bool found = std::ranges::any_of(
            catalog.models, [&](const auto& m) { return custom(m) && same_ascii(m.id, id); });
        if (!found) return change_error(Kind::NotFound);
        const bool clash = std::ranges::any_of(catalog.models, [&](const auto& m) {
          return custom(m) && same_ascii(m.id, entry.id) &&
                 same_ascii(m.provider, entry.provider) && !same_ascii(m.id, id);
        });
        if (clash) return change_error(Kind::ModelExists);
        const runtime::ModelCatalog before = catalog;
        runtime::remove_custom_model(catalog, id);
        if (!runtime::upsert_custom_model(catalog, entry)) {
          catalog = before;
          return change_error(Kind::ModelConflict);
        }
        return save_or_warn(catalog, file);
      });
}

ProviderChange<void> remove_custom_model(kernel::Kernel& core, const std::string& id) {
  const fs::path file = core.config().home_dir / "custom_models.json";
  return change_catalog(core,
                        [&](runtime::ModelCatalog& catalog) -> std::optional<ProviderChangeError> {
                          if (!runtime::remove_custom_model(catalog, id))
                            return change_error(Kind::NotFound);
                          return save_or_warn(catalog, file);
                        });
}

}  // namespace velmiros::api
