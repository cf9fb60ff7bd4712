// The providers of the model catalog: the list with probes of the local servers, storing and
// removing a provider's key, a provider's base URL; and the model catalog's read routes.
#include "velmiros/api/routes/providers/provider_routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/providers/provider_helpers.hpp"
#include "velmiros/api/routes/providers/provider_probes.hpp"
#include "velmiros/api/routes/providers/provider_settings.hpp"
#include "velmiros/api/routes/providers/provider_test.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/network_routes.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/llm/provider_probe.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"
#include "velmiros/runtime/loop/turn_llm_call.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {

std::optional<std::string> default_model_for_provider(const runtime::ModelCatalog& catalog,
                                                      const std::string& id) {
  if (auto alias = catalog.aliases.find(id); alias != catalog.aliases.end()) return alias->second;
  // Three providers stand for one fixed model each and never fall back to another of theirs.
  auto fixed = [&](const std::string& model, auto matches) -> std::optional<std::string> {
    if (runtime::find_catalog_model(catalog, model)) return model;
    for (const auto& m : catalog.models) {
      if (m.provider == id && matches(m.id)) return m.id;
    }
    return std::nullopt;
  };
  if (id == "openrouter") {
    return fixed("openrouter/nvidia/nemotron-3-super-120b-a12b:free", [](std::string_view m) {
      return m.ends_with("nvidia/nemotron-3-super-120b-a12b:free");
    });
  }
  if (id == "veskcode") {
    return fixed("veskcode/veskcode", [](std::string_view m) { return m == "veskcode/veskcode"; });
  }
  if (id == "standardcompute") {
    return fixed("StandardCompute", [](std::string_view m) { return m == "StandardCompute"; });
  }
  for (const auto& m : catalog.models) {
    if (m.provider == id) return m.id;
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kKeyPath = "/api/providers/:name/key";
constexpr std::string_view kUrlPath = "/api/providers/:name/url";
constexpr std::string_view kModelPath = "/api/models/:id";
constexpr std::string_view kCustomPath = "/api/models/custom";
constexpr std::string_view kCustomIdPath = "/api/models/custom/:id";

std::optional<std::string> body_text(const Json& body, const char* member) {
  if (!body.is_object() || !body.contains(member) || !body[member].is_string()) return std::nullopt;
  std::string value(text::trim_white_space(body[member].get<std::string>()));
  if (value.empty()) return std::nullopt;
  return value;
}

Json model_json(const runtime::ModelCatalogEntry& m, const runtime::ModelCatalog& catalog,
                bool with_aliases) {
  bool available = m.tier == runtime::ModelTier::Custom;
  if (const auto* p = find_catalog_provider(catalog, m.provider)) {
    available = p->auth_status != runtime::AuthStatus::Missing;
  }
  Json out = {{"id", m.id},
              {"display_name", m.display_name},
              {"provider", m.provider},
              {"tier", std::string(model_tier_name(m.tier))},
              {"context_window", m.context_window},
              {"max_output_tokens", m.max_output_tokens},
              {"input_cost_per_m", finite_or_null(m.input_cost_per_m)},
              {"output_cost_per_m", finite_or_null(m.output_cost_per_m)},
              {"supports_tools", m.supports_tools},
              {"supports_vision", m.supports_vision},
              {"supports_streaming", m.supports_streaming},
              {"available", available}};
  if (with_aliases) out["aliases"] = m.aliases;
  return out;
}

Json probe_members(const runtime::ProviderProbeResult& probe) {
  Json out = {{"reachable", probe.reachable}, {"latency_ms", probe.latency_ms}};
  if (!probe.models.empty()) out["discovered_models"] = probe.models;
  if (probe.error) out["error"] = *probe.error;
  return out;
}

std::shared_ptr<kernel::Kernel> core_or_null(const AppState& state) {
  return state.kernel->core.lock();
}

Response gone(const Request& request, std::string_view path) {
  return api_error(503, request, std::string(path), "Kernel unavailable", "Shutdown in progress");
}

// A custom model from a request body; members of another type take their defaults.
runtime::ModelCatalogEntry custom_model_from(const Json& body, std::string id) {
  runtime::ModelCatalogEntry m;
  m.id = std::move(id);
  m.tier = runtime::ModelTier::Custom;
  const bool object = body.is_object();
  auto text = [&](const char* name, std::string fallback) {
    return object && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                   : fallback;
  };
  auto flag = [&](const char* name, bool fallback) {
    return object && body.contains(name) && body[name].is_boolean() ? body[name].get<bool>()
                                                                    : fallback;
  };
  auto cost = [&](const char* name) {
    return object && body.contains(name) && body[name].is_number() ? body[name].get<double>() : 0.0;
  };
  m.display_name = text("display_name", m.id);
  m.provider = text("provider", "openrouter");
  m.context_window = object ? json_u64_member(body, "context_window").value_or(128000) : 128000;
  m.max_output_tokens = object ? json_u64_member(body, "max_output_tokens").value_or(8192) : 8192;
  m.input_cost_per_m = cost("input_cost_per_m");
  m.output_cost_per_m = cost("output_cost_per_m");
  m.supports_tools = flag("supports_tools", true);
  m.supports_vision = flag("supports_vision", false);
  m.supports_streaming = flag("supports_streaming", true);
  return m;
}

// A failed save of custom_models.json (the catalog was put back as it was).
Response custom_models_not_saved(const Request& request, std::string_view path,
                                 const ProviderChangeError& error) {
  return api_error(500, request, std::string(path), "Failed to save custom models", error.detail,
                   "Check permissions on the VelmirOS home directory.");
}

}  // namespace

namespace {

// One provider of the list with what its probe found.
Json provider_entry(const ProbedProviders& probed, std::size_t i) {
  const runtime::ProviderInfo& p = probed.providers[i];
  const auto& plan = probed.plan;
  const auto& outcomes = probed.outcomes;
  const auto& by_position = probed.by_position;
  Json entry = {{"id", p.id},
                {"display_name", p.display_name},
                {"auth_status", std::string(runtime::auth_status_name(p.auth_status))},
                {"model_count", p.model_count},
                {"key_required", p.key_required},
                {"api_key_env", p.api_key_env},
                {"base_url", redact_url_credentials(p.base_url)},
                {"is_custom", !is_builtin_provider(p.id)}};
  auto outcome = by_position.find(i);
  if (outcome == by_position.end()) {
    if (!p.key_required && is_local_provider_name(p.id)) entry["is_local"] = true;
  } else {
    if (is_local_provider_name(p.id) && !runtime::is_ollama_cloud(p.base_url)) {
      entry["is_local"] = true;
    } else if (is_hosted_ollama(p)) {
      entry["ollama_cloud_catalog"] = true;
    }
    entry.update(probe_members(outcome->second));
  }
  if (plan.nim && plan.nim->first == i && outcomes.nim) {
    entry["nim_catalog"] = true;
    entry.update(probe_members(*outcomes.nim));
  }
  if (plan.opencode && plan.opencode->first == i && outcomes.opencode) {
    entry["opencode_go_catalog"] = true;
    entry.update(probe_members(*outcomes.opencode));
  }
  return entry;
}

}  // namespace

Response get_api_providers(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = core_or_null(*state);
  if (!core) return gone(request, "/api/providers");
  const ProbedProviders probed = probe_providers(*core, *state->provider_probes);
  // The default model's own endpoint is where its provider's calls go: the catalogue's
  // address would name a server that the daemon does not call.
  const auto default_model = core->agents().current_default_model();
  Json entries = Json::array();
  for (std::size_t i = 0; i < probed.providers.size(); ++i) {
    Json entry = provider_entry(probed, i);
    if (probed.model_counts[i]) entry["model_count"] = *probed.model_counts[i];
    if (default_model.provider == probed.providers[i].id && default_model.base_url &&
        !text::trim_white_space(*default_model.base_url).empty()) {
      entry["base_url"] = redact_url_credentials(*default_model.base_url);
      entry["base_url_from"] = "default_model";
    }
    entries.push_back(std::move(entry));
  }
  return json_reply(200, Json{{"providers", entries}, {"total", entries.size()}});
}

namespace {

constexpr std::string_view kTestPath = "/api/providers/:name/test";

}  // namespace

Response post_api_providers_name_test(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string name = request.path_params["name"];
  auto core = core_or_null(*state);
  if (!core) return gone(request, kTestPath);
  auto tested = test_provider(*core, *state->provider_probes, name);
  if (!tested) {
    const std::string missing_detail =
        "Set " + tested.error().variable + " via POST /api/providers/:name/key.";
    switch (tested.error().kind) {
      case ProviderTestRefusal::Kind::UnknownProvider:
        return api_error(404, request, std::string(kTestPath), "Unknown provider",
                         "No provider '" + name + "' in the catalog.",
                         "Use GET /api/providers for valid ids.");
      case ProviderTestRefusal::Kind::KeyMissing:
        return api_error(400, request, std::string(kTestPath), "Provider API key not configured",
                         missing_detail, "Or export the variable before starting the daemon.");
      case ProviderTestRefusal::Kind::ModelsKeyMissing:
        return api_error(400, request, std::string(kTestPath), "Provider API key not configured",
                         missing_detail);
    }
  }
  Json reply = {{"status", tested->ok ? "ok" : "error"},
                {"provider", name},
                {"network_hints", network_hints(interface_names())}};
  if (!tested->ok) reply["error"] = tested->error;
  if (tested->latency_ms) reply["latency_ms"] = *tested->latency_ms;
  if (tested->probe == ProviderTestResult::Probe::ModelsList) {
    reply["probe"] = "models_list";
    if (tested->ok) {
      Json sample = Json::array();
      for (std::size_t i = 0; i < tested->models.size() && i < 8; ++i) {
        sample.push_back(tested->models[i]);
      }
      reply["model_count"] = tested->models.size();
      reply["models_sample"] = std::move(sample);
    }
  }
  return json_reply(200, reply);
}

namespace {

Response no_key_variable(const std::string& request_id) {
  return api_error(400, request_id, std::string(kKeyPath), "No API key for provider",
                   "This provider does not use a configurable API key.",
                   "Local providers may not need keys.");
}

}  // namespace

Response post_api_providers_name_key(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const std::string name = request.path_params["name"];
  const std::string request_id = secrets::request_id_or_unknown(request);
  auto key = body_text(*body, "key");
  if (!key) {
    return api_error(400, request_id, std::string(kKeyPath), "Missing API key",
                     "JSON body must include non-empty 'key'.",
                     "Keys are written to secrets.env and the process environment.");
  }
  if (name == "ollama-cloud" && *key == "ollama-local") {
    return api_error(400, request_id, std::string(kKeyPath), "Invalid API key for Ollama Cloud",
                     "Ollama Cloud requires a real API key from https://ollama.com/settings/keys.",
                     "Use provider 'ollama' with the ollama-local marker for LAN hosts only.");
  }
  auto core = core_or_null(*state);
  if (!core) return gone(request, kKeyPath);
  auto saved = save_provider_key(*core, name, *key, request_id);
  if (!saved) {
    switch (saved.error().kind) {
      case ProviderChangeError::Kind::NoKeyVariable:
        return no_key_variable(request_id);
      case ProviderChangeError::Kind::OllamaLocalHost:
        return api_error(400, request_id, std::string(kKeyPath),
                         "ollama-local marker not allowed for this host",
                         "The ollama-local placeholder is only valid for local or LAN Ollama base "
                         "URLs.",
                         "Use a real OLLAMA_API_KEY for https://ollama.com or pick provider "
                         "ollama-cloud.");
      case ProviderChangeError::Kind::SecretsFile:
        return api_error(500, request_id, std::string(kKeyPath), "Failed to write secrets.env",
                         saved.error().detail, "Check permissions on ~/.marlquin/secrets.env.");
      default:
        return api_error(400, request_id, std::string(kKeyPath), "Invalid provider name",
                         "Provider names are letters, digits, '.', '-' and '_', and may not take "
                         "the key variable of a built-in provider or of the system.",
                         "Pick another name for the custom provider.");
    }
  }
  Json reply = {{"status", "saved"}, {"provider", name}};
  if (saved->switched_default) {
    reply["switched_default"] = true;
    reply["message"] = "API key saved and default provider switched to '" + name + "'.";
  }
  return json_reply(200, reply);
}

Response delete_api_providers_name_key(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string name = request.path_params["name"];
  const std::string request_id = secrets::request_id_or_unknown(request);
  auto core = core_or_null(*state);
  if (!core) return gone(request, kKeyPath);
  auto removed = remove_provider_key(*core, name, request_id);
  if (!removed) {
    switch (removed.error().kind) {
      case ProviderChangeError::Kind::NoKeyVariable:
        return no_key_variable(request_id);
      case ProviderChangeError::Kind::SecretsFile:
        return api_error(500, request_id, std::string(kKeyPath), "Failed to update secrets.env",
                         removed.error().detail, "Check file permissions.");
      default: {
        // A well-formed name can still lead to a variable the process depends on: say which.
        const std::string& variable = removed.error().detail;
        const bool well_formed = std::ranges::all_of(variable, [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        return api_error(400, request_id, std::string(kKeyPath), "Invalid provider name",
                         well_formed ? "The name's key variable " + variable +
                                           " is one the system itself uses; it is never removed."
                                     : std::string("Provider names are letters, digits, '.', '-' "
                                                   "and '_'."),
                         "Use the provider id from GET /api/providers.");
      }
    }
  }
  return json_reply(200, Json{{"provider", name}, {"status", "removed"}});
}

Response put_api_providers_name_url(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const std::string name = request.path_params["name"];
  auto url = body_text(*body, "base_url");
  if (!url) {
    return api_error(400, request, std::string(kUrlPath), "Missing base_url",
                     "JSON body must include non-empty 'base_url'.");
  }
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    return api_error(400, request, std::string(kUrlPath), "Invalid base_url",
                     "base_url must start with http:// or https://.");
  }
  if (!is_valid_provider_id(name)) {
    return api_error(400, request, std::string(kUrlPath), "Invalid provider name",
                     "Provider names are letters, digits, '.', '-' and '_', at most 64.");
  }
  auto core = core_or_null(*state);
  if (!core) return gone(request, kUrlPath);
  auto probe = save_provider_url(*core, name, *url);
  if (!probe) {
    if (probe.error().kind == ProviderChangeError::Kind::ConfigFile) {
      return api_error(500, request, std::string(kUrlPath), "Failed to save config",
                       probe.error().detail, "Check config.toml permissions.");
    }
    return api_error(400, request, std::string(kUrlPath), "Invalid provider name",
                     "A custom provider may not share the key variable " +
                         derived_key_variable(name) + " of a built-in provider.",
                     "Pick another name for the custom provider.");
  }
  Json reply = {{"base_url", *url},
                {"latency_ms", probe->latency_ms},
                {"provider", name},
                {"reachable", probe->reachable},
                {"status", "saved"}};
  if (!probe->models.empty()) reply["discovered_models"] = probe->models;
  return json_reply(200, reply);
}

Response delete_api_providers_name_url(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string name = request.path_params["name"];
  auto core = core_or_null(*state);
  if (!core) return gone(request, kUrlPath);
  auto removed = remove_provider_url(*core, name);
  if (!removed) {
    if (removed.error().kind == ProviderChangeError::Kind::ConfigFile) {
      return api_error(500, request, std::string(kUrlPath), "Failed to save config",
                       removed.error().detail, "Check config.toml permissions.");
    }
    return api_error(404, request, std::string(kUrlPath), "Provider URL override not found",
                     "No URL override found for provider '" + name + "'.",
                     "Use PUT /api/providers/:name/url to create one.");
  }
  const auto& base_url = removed->base_url;
  return json_reply(
      200, Json{{"base_url", base_url ? Json(redact_url_credentials(*base_url)) : Json(nullptr)},
                {"config_override_removed", removed->config_override_removed},
                {"provider", name},
                {"provider_removed", removed->catalog_changed && !base_url},
                {"reachable", removed->reachable},
                {"status", "removed"}});
}

Response delete_api_providers_name(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/providers/:name";
  const std::string name = request.path_params["name"];
  if (is_builtin_provider(name)) {
    return api_error(403, request, std::string(kPath), "Cannot delete built-in provider",
                     "'" + name + "' is a built-in provider.",
                     "Remove URL override or API key from Settings instead.");
  }
  auto core = core_or_null(*state);
  if (!core) return gone(request, kPath);
  auto models_removed = remove_custom_provider(*core, name);
  if (!models_removed) {
    const std::string& detail = models_removed.error().detail;
    switch (models_removed.error().kind) {
      case ProviderChangeError::Kind::ConfigFile:
        return api_error(500, request, std::string(kPath), "Failed to update config", detail,
                         "Check config.toml permissions.");
      case ProviderChangeError::Kind::CustomModelsFile:
        return api_error(500, request, std::string(kPath), "Failed to save custom models", detail);
      case ProviderChangeError::Kind::SecretsFile:
        return api_error(500, request, std::string(kPath), "Failed to update secrets.env", detail,
                         "Check file permissions.");
      default:
        return api_error(404, request, std::string(kPath), "Provider not found",
                         "No provider '" + name + "' in the catalog.");
    }
  }
  return json_reply(
      200, Json{{"models_removed", *models_removed}, {"provider", name}, {"status", "removed"}});
}

Response get_api_models(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = core_or_null(*state);
  if (!core) return gone(request, "/api/models");
  std::optional<std::string> provider, tier;
  if (auto v = query_param(request, "provider")) provider = text::unicode_lower(*v);
  if (auto v = query_param(request, "tier")) tier = text::unicode_lower(*v);
  auto available_flag = query_param(request, "available");
  const bool available_only =
      available_flag && (*available_flag == "1" || *available_flag == "true");
  Json body = core->agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    Json models = Json::array();
    if (!catalog) return Json{{"available", 0}, {"models", models}, {"total", 0}};
    for (const auto& m : catalog->models) {
      if (model_matches_filter(m, provider, tier, available_only, *catalog)) {
        models.push_back(model_json(m, *catalog, false));
      }
    }
    return Json{{"available", runtime::available_models(*catalog).size()},
                {"models", models},
                {"total", catalog->models.size()}};
  });
  return json_reply(200, body);
}

namespace {

// One element of the alias list: the alias as the catalog holds it and the model it names.
Json model_alias_item(const std::string& alias, const std::string& model_id) {
  return {{"alias", alias}, {"model_id", model_id}};
}

}  // namespace

Response get_api_models_aliases(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = core_or_null(*state);
  if (!core) return gone(request, "/api/models/aliases");
  Json aliases = Json::array();
  core->agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    for (const auto& [alias, id] : catalog->aliases) {
      aliases.push_back(model_alias_item(alias, id));
    }
  });
  return json_reply(200, Json{{"aliases", aliases}, {"total", aliases.size()}});
}

Response get_api_models_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto core = core_or_null(*state);
  if (!core) return gone(request, kModelPath);
  auto found = core->agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) -> std::optional<Json> {
        if (!catalog) return std::nullopt;
        const auto* entry = runtime::find_catalog_model(*catalog, id);
        if (!entry) return std::nullopt;
        return model_json(*entry, *catalog, true);
      });
  if (!found) {
    return api_error(404, request, std::string(kModelPath), "Model not found",
                     "No model or alias matching '" + id + "'.",
                     "Use GET /api/models to list catalog entries.");
  }
  return json_reply(200, *found);
}

Response post_api_models_custom(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  std::string id;
  if (body->is_object() && body->contains("id") && (*body)["id"].is_string()) {
    id = (*body)["id"].get<std::string>();
  }
  if (id.empty()) {
    return api_error(400, request, std::string(kCustomPath), "Missing model id",
                     "JSON body must include non-empty 'id'.",
                     "Optional: display_name, provider, context_window, pricing fields.");
  }
  auto core = core_or_null(*state);
  if (!core) return gone(request, kCustomPath);
  runtime::ModelCatalogEntry entry = custom_model_from(*body, id);
  if (auto added = add_custom_model(*core, entry); !added) {
    if (added.error().kind == ProviderChangeError::Kind::ModelExists) {
      return api_error(409, request, std::string(kCustomPath), "Model already exists",
                       "Model '" + id + "' already exists for provider '" + entry.provider + "'.",
                       "Remove the existing entry or choose a different id.");
    }
    return custom_models_not_saved(request, kCustomPath, added.error());
  }
  return json_reply(201, Json{{"id", id}, {"provider", entry.provider}, {"status", "added"}});
}

Response put_api_models_custom_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const std::string path_id = request.path_params["id"];
  std::string id = path_id;
  if (body->is_object() && body->contains("id") && (*body)["id"].is_string()) {
    id = (*body)["id"].get<std::string>();
  }
  if (text::trim_white_space(id).empty()) {
    return api_error(400, request, std::string(kCustomIdPath), "Missing model id",
                     "JSON body must include non-empty 'id'.",
                     "Provide a valid model id in the request body.");
  }
  auto core = core_or_null(*state);
  if (!core) return gone(request, kCustomIdPath);
  runtime::ModelCatalogEntry entry = custom_model_from(*body, id);
  if (auto updated = update_custom_model(*core, path_id, entry); !updated) {
    switch (updated.error().kind) {
      case ProviderChangeError::Kind::NotFound:
        return api_error(404, request, std::string(kCustomIdPath), "Custom model not found",
                         "No custom model '" + path_id + "' in the catalog.",
                         "List models with GET /api/models?available=false.");
      case ProviderChangeError::Kind::ModelExists:
        return api_error(409, request, std::string(kCustomIdPath), "Model already exists",
                         "Model '" + id + "' already exists for provider '" + entry.provider + "'.",
                         "Choose a different id/provider pair.");
      case ProviderChangeError::Kind::ModelConflict:
        return api_error(409, request, std::string(kCustomIdPath), "Model update conflict",
                         "Could not update '" + path_id + "' to '" + id + "' for provider '" +
                             entry.provider + "'.",
                         "Try a different id/provider pair.");
      default:
        return custom_models_not_saved(request, kCustomIdPath, updated.error());
    }
  }
  return json_reply(200, Json{{"id", id},
                              {"previous_id", path_id},
                              {"provider", entry.provider},
                              {"status", "updated"}});
}

Response delete_api_models_custom_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto core = core_or_null(*state);
  if (!core) return gone(request, kCustomIdPath);
  if (auto removed = remove_custom_model(*core, id); !removed) {
    if (removed.error().kind == ProviderChangeError::Kind::NotFound) {
      return api_error(404, request, std::string(kCustomIdPath), "Custom model not found",
                       "No custom model '" + id + "' in the catalog.",
                       "List models with GET /api/models?available=false.");
    }
    return custom_models_not_saved(request, kCustomIdPath, removed.error());
  }
  return json_reply(200, Json{{"status", "removed"}});
}

}  // namespace velmiros::api
