// The integration routes: list, available templates, health, install and validate (from a
// template or as a custom server), remove, reload, reconnect, the presets and the Google
// Workspace OAuth application. A handler that needs both takes the credential resolver's lock
// before the registry's, and no lock is held while a server is connected.
#include "velmiros/api/routes/integrations/integration_routes.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/api/routes/request_checks.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/extensions/custom_mcp.hpp"
#include "velmiros/extensions/installer.hpp"
#include "velmiros/extensions/registry.hpp"
#include "velmiros/extensions/vault.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

// The logger is built on first use and then shared, with the language guarding the first
// construction against concurrent callers.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using extensions::ExtensionError;
using extensions::IntegrationCategory;
using extensions::IntegrationTemplate;
using kernel::IntegrationHealth;
using FieldMap = std::map<std::string, std::string>;

constexpr std::string_view kAddPath = "/api/integrations/add";
constexpr std::string_view kValidatePath = "/api/integrations/validate";
constexpr std::string_view kRemovePath = "/api/integrations/:id";
constexpr std::string_view kReloadPath = "/api/integrations/reload";
constexpr std::string_view kReconnectPath = "/api/integrations/:id/reconnect";
constexpr std::string_view kCustomAddPath = "/api/integrations/custom/add";
constexpr std::string_view kGooglePath = "/api/integrations/google-workspace/oauth";
constexpr std::string_view kTemplatesHint =
    "Use GET /api/integrations/available to list templates.";

// The switch has no default, so a compiler with switch warnings can point at a newly added
// category. The return after it only serves a value outside the enumerators.
std::string_view integ_category_display(IntegrationCategory category) {
  switch (category) {
    case IntegrationCategory::DevTools:
      return "Dev Tools";
    case IntegrationCategory::Productivity:
      return "Productivity";
    case IntegrationCategory::Communication:
      return "Communication";
    case IntegrationCategory::Data:
      return "Data";
    case IntegrationCategory::Cloud:
      return "Cloud";
    case IntegrationCategory::Ai:
      return "AI & Search";
  }
  return "Dev Tools";
}

// The list route's word for an installed integration.
std::string_view integ_status_word(bool enabled, const std::optional<IntegrationHealth>& health) {
  // Disabled wins over whatever health says, and an enabled integration with no health entry reads
  // as "installed". A health status other than Ready or Error also falls back to "installed".
  if (!enabled) return "disabled";
  if (!health) return "installed";
  switch (health->status) {
    case IntegrationHealth::Status::Ready:
      return "ready";
    case IntegrationHealth::Status::Error:
      return "error";
    default:
      return "installed";
  }
}

// An unset time becomes an explicit JSON null, so the key stays present in the health reply.
nlohmann::json integ_optional_time(const std::optional<base::TimePoint>& time) {
  return time ? nlohmann::json(api_timestamp(*time)) : nlohmann::json(nullptr);
}

nlohmann::json required_env_json(const extensions::RequiredEnvVar& var) {
  return {{"name", var.name},
          {"label", var.label},
          {"help", var.help},
          {"is_secret", var.is_secret},
          {"get_url", var.get_url ? nlohmann::json(*var.get_url) : nlohmann::json(nullptr)}};
}

// Writes compact JSON. Bytes that are not valid UTF-8, for example in an error text from an MCP
// server, are replaced; the default handler would throw instead.
Response integ_json_reply(unsigned status, const nlohmann::json& body) {
  return Response::json(status,
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Null when the state, its kernel holder or the kernel itself is gone. The returned shared pointer
// keeps the kernel alive for the caller, so references taken from it hold as long as that pointer
// does.
std::shared_ptr<kernel::Kernel> integ_any_kernel_of(const std::shared_ptr<AppState>& state) {
  return state && state->kernel ? state->kernel->core.lock() : nullptr;
}

// The kernel, when it runs and manages MCP servers.
std::shared_ptr<kernel::Kernel> integ_kernel_of(const std::shared_ptr<AppState>& state) {
  // Handlers that touch MCP use this one, so a kernel without an MCP manager looks the same to
  // them as no kernel. The integration store can still be null and is checked apart.
  auto core = integ_any_kernel_of(state);
  return core && core->mcp() ? core : nullptr;
}

Response integ_no_kernel(const Request& request, std::string_view path) {
  return api_error(503, request, std::string(path), "Kernel unavailable",
                   "The daemon's kernel is not running.");
}

// Copies the settings into a map sorted by key, the form the validation and split functions take.
FieldMap integ_ordered(const SettingsMap& map) {
  return FieldMap(map.begin(), map.end());
}

// The body's `id` when the body is an object with at least one entry and `id` is a string.
std::optional<std::string> integ_body_id(const nlohmann::json& body) {
  // A body such as `{"id": 5}` gives nullopt, which the callers report as a missing id. An empty
  // string is still a string and is passed on. A returned id also proves the body is an object,
  // which later key lookups rely on.
  if (!body.is_object() || body.empty()) return std::nullopt;
  auto it = body.find("id");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Null means the key is absent; a key sent as JSON null gives a pointer to that null value. The
// pointer borrows from `body`, so it must not outlive or survive changes to it.
const nlohmann::json* integ_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Reads `env` and `config` into maps; the refusal reply when one is unreadable.
std::expected<std::pair<FieldMap, FieldMap>, Response> integ_read_field_maps(
    const Request& request, const nlohmann::json& body, std::string_view path) {
  // `env` is read first, so when both maps are unreadable the reply names only `env`.
  auto env = expect_json_object(integ_member(body, "env"));
  if (!env)
    return std::unexpected(
        api_error(400, request, std::string(path), "Invalid env map", env.error().message));
  auto config = expect_json_object(integ_member(body, "config"));
  if (!config) {
    return std::unexpected(
        api_error(400, request, std::string(path), "Invalid config map", config.error().message));
  }
  return std::pair{integ_ordered(*env), integ_ordered(*config)};
}

// A copy of the template, taken under the registry's read lock.
std::optional<IntegrationTemplate> integ_template_copy(const kernel::IntegrationStore& store,
                                                       const std::string& id) {
  // The pointer from find_template refers into the registry and may be used only under the lock.
  // The copy lets callers check fields with no lock held, though the registry may have changed by
  // the time they install.
  std::shared_lock lock(store.mutex);
  const auto* found = store.registry.find_template(id);
  if (!found) return std::nullopt;
  return *found;
}

// The reload that follows a change: true when it connected a new server; a failure is dropped.
bool integ_reload_connected_any(kernel::KernelMcp& mcp) {
  // For example, 2 new connections give true, while 0 and a failed reload both give false. The
  // install handlers therefore still answer 201 and report `connected: false`.
  auto reloaded = mcp.reload_extension_mcp_servers();
  return reloaded && *reloaded > 0;
}

// The path is fixed to the custom add route, so this is not for other handlers. It adds the
// per-field errors and `ok: false` that the custom form's client reads beside the error text.
Response integ_custom_refusal(const std::string& request_id, std::string error,
                              const extensions::FieldErrors& errors) {
  nlohmann::json body = {{"error", std::move(error)},
                         {"field_errors", errors},
                         {"ok", false},
                         {"path", std::string(kCustomAddPath)},
                         {"request_id", request_id}};
  return integ_json_reply(400, body);
}

void integ_audit_credential_change(kernel::Kernel& core, const std::string& detail,
                                   std::string_view outcome) {
  // The entry is written under "system". A failed append is only logged, because the credentials
  // have already changed by then and the request still succeeds.
  auto appended =
      core.audit_log()->append("system", types::AuditAction::CredentialChange, detail, outcome);
  if (!appended) {
    logger().warn("credential change audit entry could not be stored: " + appended.error().text());
  }
}

}  // namespace

// Sorts the sent fields into secrets for the vault and plain settings. `config` goes first and
// `env` second, so `env` wins when both hold a key in the same group. With API_KEY declared
// secret, config {API_KEY: a, region: eu} and env {API_KEY: b, OTHER: c} give secrets {API_KEY: b}
// and settings {region: eu}; OTHER is dropped.
std::pair<FieldMap, FieldMap> split_integration_env(const IntegrationTemplate& tmpl,
                                                    const FieldMap& env, const FieldMap& config) {
  // Returns a pointer into the template's own list, or null for an undeclared name. Names are
  // compared exactly, case included.
  auto declared = [&](const std::string& name) -> const extensions::RequiredEnvVar* {
    for (const auto& var : tmpl.required_env) {
      if (var.name == name) return &var;
    }
    return nullptr;
  };
  FieldMap secrets, settings;
  // A declared secret goes to the vault even when it was sent among the settings: the
  // settings are written to a plain file.
  for (const auto& [key, value] : config) {
    // An undeclared config key is kept as a setting, unlike an undeclared env key below, which is
    // skipped.
    const auto* var = declared(key);
    (var && var->is_secret ? secrets : settings).insert_or_assign(key, value);
  }
  for (const auto& [key, value] : env) {
    // allowed_paths is accepted from `env` without being declared; without this branch an
    // undeclared one would be dropped by the check that follows.
    if (key == "allowed_paths") {
      settings.insert_or_assign(key, value);
      continue;
    }
    const auto* var = declared(key);
    if (!var) continue;
    (var->is_secret ? secrets : settings).insert_or_assign(key, value);
  }
  return {std::move(secrets), std::move(settings)};
}

// ---- lists ----

Response get_api_integrations(const std::shared_ptr<AppState>& state, Request&) {
  // With no kernel, MCP manager or store the list stays empty and the reply is still 200, so a
  // client sees no integrations rather than an error.
  nlohmann::json installed = nlohmann::json::array();
  if (auto core = integ_kernel_of(state)) {
    const auto& mcp = core->mcp();
    const auto& store = mcp->integrations();
    if (store) {
      // The read lock must cover the whole loop, because both `tmpl` and `record` point into the
      // registry.
      std::shared_lock lock(store->mutex);
      // The walk goes over templates and looks up each one's install record, so a record whose
      // template is not in the registry does not appear.
      for (const auto* tmpl : store->registry.list_integration_templates()) {
        const auto* record = store->registry.find_installed(tmpl->id);
        if (!record) continue;
        // The health entry may be absent even for an installed integration; the tool count is then
        // 0 and the status word comes from the record alone.
        const auto health = mcp->health().get(tmpl->id);
        installed.push_back({{"id", tmpl->id},
                             {"name", tmpl->name},
                             {"icon", tmpl->icon},
                             {"category", integ_category_display(tmpl->category)},
                             {"status", integ_status_word(record->enabled, health)},
                             {"tool_count", health ? health->tool_count : 0},
                             {"installed_at", api_timestamp(record->installed_at.time)}});
      }
    }
  }
  // The size is read before the array is moved into the reply; after the move it would be 0.
  const std::size_t count = installed.size();
  return integ_json_reply(200, {{"installed", std::move(installed)}, {"count", count}});
}

Response get_api_integrations_available(const std::shared_ptr<AppState>& state, Request&) {
  nlohmann::json list = nlohmann::json::array();
  // The store is tested along with the kernel here, and a missing one gives an empty list with
  // status 200, as in the list of installed ones.
  if (auto core = integ_kernel_of(state); core && core->mcp()->integrations()) {
    const auto& store = core->mcp()->integrations();
    std::shared_lock lock(store->mutex);
    for (const auto* tmpl : store->registry.list_integration_templates()) {
      // The array is made anew for each template because it is moved into that template's entry
      // below.
      nlohmann::json required = nlohmann::json::array();
      for (const auto& var : tmpl->required_env) required.push_back(required_env_json(var));
      list.push_back({{"id", tmpl->id},
                      {"name", tmpl->name},
                      {"description", tmpl->description},
                      {"icon", tmpl->icon},
                      {"category", integ_category_display(tmpl->category)},
                      {"installed", store->registry.is_integration_installed(tmpl->id)},
                      {"tags", tmpl->tags},
                      {"required_env", std::move(required)},
                      {"has_oauth", tmpl->oauth.has_value()},
                      {"setup_instructions", tmpl->setup_instructions}});
    }
  }
  const std::size_t count = list.size();
  return integ_json_reply(200, {{"integrations", std::move(list)}, {"count", count}});
}

Response get_api_integrations_health(const std::shared_ptr<AppState>& state, Request&) {
  nlohmann::json list = nlohmann::json::array();
  if (auto core = integ_kernel_of(state)) {
    // The loop runs over the snapshot from the health table and takes no registry lock. Its
    // entries come from that table alone, without a check that each integration is still
    // installed.
    for (const auto& h : core->mcp()->health().snapshot()) {
      list.push_back(
          {{"id", h.id},
           {"status", h.status_text()},
           {"tool_count", h.tool_count},
           {"last_ok", integ_optional_time(h.last_ok)},
           {"last_error", h.last_error ? nlohmann::json(*h.last_error) : nlohmann::json(nullptr)},
           {"consecutive_failures", h.consecutive_failures},
           {"reconnecting", h.reconnecting},
           {"reconnect_attempts", h.reconnect_attempts},
           {"connected_since", integ_optional_time(h.connected_since)}});
    }
  }
  const std::size_t count = list.size();
  return integ_json_reply(200, {{"health", std::move(list)}, {"count", count}});
}

// ---- install and validate ----

namespace {

// An install without fields: the record alone, for a template that needs none.
Response install_without_fields(kernel::KernelMcp& mcp, const Request& request,
                                const std::string& id) {
  auto& store = *mcp.integrations();
  // Refusals are stored here and returned after the block, so all paths leave the lock first. A
  // success must leave it too, since the reload below can connect servers.
  std::optional<Response> failure;
  {
    std::unique_lock lock(store.mutex);
    // The duplicate check, the template check and the insert share one exclusive lock. If it were
    // released between them, two requests for the same id could both pass the check.
    if (store.registry.is_integration_installed(id)) {
      failure = api_error(409, request, std::string(kAddPath), "Integration install failed",
                          "Integration '" + id + "' already installed");
    } else if (store.registry.find_template(id)) {
      extensions::InstalledIntegration record;
      record.id = id;
      record.installed_at = extensions::InstalledAt{std::chrono::system_clock::now()};
      record.enabled = true;
      if (auto inserted = store.registry.insert_installed_integration(std::move(record));
          !inserted) {
        failure = api_error(500, request, std::string(kAddPath), "Integration install failed",
                            inserted.error().display());
      }
    } else {
      failure = api_error(404, request, std::string(kAddPath), "Integration install failed",
                          "Unknown integration: '" + id + "'");
    }
  }
  if (failure) return std::move(*failure);
  // Health is registered only once the record is in, and before the reload that may connect the
  // server, so a refused install leaves no health entry.
  mcp.health().register_integration_health(id);
  const bool connected = integ_reload_connected_any(mcp);
  // The mode tells the client which path ran: "legacy" for this one, "configured" when fields were
  // sent and "custom" for a custom server.
  return integ_json_reply(201, {{"id", id},
                                {"status", "installed"},
                                {"mode", "legacy"},
                                {"connected", connected},
                                {"message", "Integration '" + id + "' installed"}});
}

// An install with the body's env and config fields: checked against the template, the secrets
// to the vault and the rest to the settings.
Response install_with_fields(kernel::Kernel& core, kernel::KernelMcp& mcp, Request& request,
                             const nlohmann::json& body, const std::string& id) {
  auto& store = *mcp.integrations();
  auto maps = integ_read_field_maps(request, body, kAddPath);
  if (!maps) return std::move(maps.error());
  // These names refer into `maps`, which must stay in place for as long as they are used.
  const auto& [env, config] = *maps;
  auto tmpl = integ_template_copy(store, id);
  if (!tmpl) {
    return api_error(404, request, std::string(kAddPath), "Unknown integration",
                     "Unknown integration: '" + id + "'", std::string(kTemplatesHint));
  }
  // The keys are checked before the split because the split silently drops an undeclared env name;
  // checked afterwards, a misspelled variable could no longer be reported.
  if (auto keys = extensions::validate_integration_keys(*tmpl, id, env, config); !keys) {
    return api_error(400, request, std::string(kAddPath), "Invalid integration fields",
                     keys.error().display());
  }
  auto [secrets, settings] = split_integration_env(*tmpl, env, config);
  // The credential store can be missing even when MCP is running, and without it there is nowhere
  // to put the secrets, so the install stops before the registry is touched.
  if (!core.credentials()) return integ_no_kernel(request, kAddPath);
  // The resolver's lock is held by `with` while the callback runs, and the registry's is taken
  // inside it. Another path taking them the other way round could deadlock. The install works from
  // the id and the live registry, so a template removed or an install made since the copy above is
  // still noticed here.
  auto installed = core.credentials()->with([&](extensions::CredentialResolver& resolver) {
    std::unique_lock lock(store.mutex);
    return extensions::install_integration(store.registry, resolver, id, secrets, settings);
  });
  // The wipe stands before the result is examined, so the values in this map are cleared after a
  // failed install as well as a good one.
  for (auto& [name, value] : secrets) extensions::wipe_text(value);
  if (!installed) {
    const auto& error = installed.error();
    // Not found maps to 404, already installed to 409 and anything else to 400. The detail below
    // is chosen from that status, so a new status here needs its own wording there; otherwise it
    // shows the error's own text.
    const unsigned status = error.kind == ExtensionError::Kind::NotFound           ? 404
                            : error.kind == ExtensionError::Kind::AlreadyInstalled ? 409
                                                                                   : 400;
    std::string detail = status == 404   ? "Unknown integration: '" + id + "'"
                         : status == 409 ? "Integration '" + id + "' already installed"
                                         : error.display();
    return api_error(status, request, std::string(kAddPath), "Integration install failed",
                     std::move(detail), "Check field names and required values.");
  }
  // The locks are released by now, which the reload needs because connecting a server can take
  // long and must not block other registry users.
  mcp.health().register_integration_health(id);
  const bool connected = integ_reload_connected_any(mcp);
  return integ_json_reply(
      201, {{"id", id},
            {"status", "installed"},
            {"mode", "configured"},
            {"integration_status", extensions::integration_status_name(installed->status)},
            {"connected", connected},
            {"message", installed->message}});
}

}  // namespace

Response post_api_integrations_add(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  // This check also guarantees that the body is an object, which the `contains` calls further down
  // depend on.
  auto id_text = integ_body_id(*body);
  if (!id_text) {
    return api_error(400, request, std::string(kAddPath), "Missing integration id",
                     "JSON body must include string 'id'.", std::string(kTemplatesHint));
  }
  const std::string id = *id_text;
  auto core = integ_kernel_of(state);
  if (!core || !core->mcp()->integrations()) return integ_no_kernel(request, kAddPath);
  auto& mcp = *core->mcp();
  // The presence of the key decides, not its content: `{"id":"github","env":{}}` takes the path
  // with fields, while `{"id":"github"}` takes the one without.
  const bool configured = body->contains("env") || body->contains("config");
  if (!configured) return install_without_fields(mcp, request, id);
  return install_with_fields(*core, mcp, request, *body, id);
}

// A dry run of the install with fields: the same key check and split, then the field check, with
// nothing stored. Unknown ids and refused keys give 404 and 400, but field problems come back as
// 200 with `ok: false`, so a form can show them beside its inputs.
Response post_api_integrations_validate(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto id_text = integ_body_id(*body);
  if (!id_text) {
    return api_error(400, request, std::string(kValidatePath), "Missing integration id",
                     "JSON body must include string 'id'.",
                     "Use GET /api/integrations/mcp-presets for recommended IDs.");
  }
  const std::string id = *id_text;
  auto maps = integ_read_field_maps(request, *body, kValidatePath);
  if (!maps) return std::move(maps.error());
  const auto& [env, config] = *maps;
  auto core = integ_kernel_of(state);
  if (!core || !core->mcp()->integrations()) return integ_no_kernel(request, kValidatePath);
  // The template is copied, so the checks below run without the registry lock.
  auto tmpl = integ_template_copy(*core->mcp()->integrations(), id);
  if (!tmpl) {
    return api_error(404, request, std::string(kValidatePath), "Unknown integration",
                     "Unknown integration: '" + id + "'", std::string(kTemplatesHint));
  }
  if (auto keys = extensions::validate_integration_keys(*tmpl, id, env, config); !keys) {
    return api_error(400, request, std::string(kValidatePath), "Invalid integration fields",
                     keys.error().display());
  }
  // The same split as in the install is used, so each value is checked in the group where the
  // install would put it.
  auto [secrets, settings] = split_integration_env(*tmpl, env, config);
  const auto errors = extensions::check_install_fields(*tmpl, id, secrets, settings);
  // The wipe comes after the field check, which still has to read the values. `errors` is a
  // separate result and is used in the reply.
  for (auto& [name, value] : secrets) extensions::wipe_text(value);
  return integ_json_reply(200, {{"id", id}, {"ok", errors.empty()}, {"field_errors", errors}});
}

// ---- remove, reload, reconnect ----

Response delete_api_integrations_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto core = integ_kernel_of(state);
  if (!core || !core->mcp()->integrations()) return integ_no_kernel(request, kRemovePath);
  auto& mcp = *core->mcp();
  // Declared outside the block so that the outcome outlives the lock. The lock covers only the
  // registry change, because the reload below may connect servers.
  std::expected<void, ExtensionError> removed;
  {
    std::unique_lock lock(mcp.integrations()->mutex);
    removed = mcp.integrations()->registry.remove_installed_integration(id);
  }
  if (!removed) {
    return api_error(404, request, std::string(kRemovePath), "Integration remove failed",
                     removed.error().display(), "The integration may not be installed.");
  }
  // The health entry goes only after the registry has dropped the record, so a refused removal
  // leaves the health data as it was.
  mcp.health().remove_integration_health(id);
  // The reload logs a server that fails to start; the removal itself is done.
  (void)mcp.reload_extension_mcp_servers();
  return integ_json_reply(200, {{"id", id}, {"status", "removed"}});
}

Response post_api_integrations_reload(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = integ_kernel_of(state);
  if (!core) return integ_no_kernel(request, kReloadPath);
  // Here the reload is what the client asked for, so its failure is reported as a 500, where the
  // install and remove handlers let it pass. It needs the MCP manager but does not check for the
  // integration store.
  auto reloaded = core->mcp()->reload_extension_mcp_servers();
  if (!reloaded) {
    return api_error(500, request, std::string(kReloadPath), "Integration reload failed",
                     reloaded.error().text(), "Check extension configs and MCP connectivity.");
  }
  return integ_json_reply(200, {{"status", "reloaded"}, {"new_connections", *reloaded}});
}

Response post_api_integrations_id_reconnect(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const std::string id = request.path_params["id"];
  auto core = integ_kernel_of(state);
  if (!core || !core->mcp()->integrations()) return integ_no_kernel(request, kReconnectPath);
  auto& mcp = *core->mcp();
  bool installed = false;
  {
    // The shared lock covers only the lookup and is released before the reconnect. The integration
    // may be removed in between, so the reconnect's own result is still checked.
    std::shared_lock lock(mcp.integrations()->mutex);
    installed = mcp.integrations()->registry.is_integration_installed(id);
  }
  if (!installed) {
    return api_error(404, request, std::string(kReconnectPath), "Integration not installed",
                     "Integration '" + id + "' is not installed.",
                     "POST /api/integrations/add first.");
  }
  // On success the value is the tool count, which goes straight into the reply.
  auto reconnected = mcp.reconnect_extension_mcp(id);
  if (!reconnected) {
    return api_error(500, request, std::string(kReconnectPath), "Integration reconnect failed",
                     reconnected.error().text(),
                     "Check MCP server logs and required environment variables.");
  }
  return integ_json_reply(200, {{"id", id}, {"status", "connected"}, {"tool_count", *reconnected}});
}

// ---- presets and custom servers ----

Response get_api_integrations_mcp_presets(const std::shared_ptr<AppState>&, Request&) {
  // The two ids can differ: preset "postgres" stands for integration "postgresql". The
  // integration_id is the one to send as `id` to the validate and add routes.
  struct Preset {
    const char* preset_id;
    const char* integration_id;
    const char* title;
    const char* subtitle;
    int order;
  };
  // The table is compiled in and needs neither kernel nor registry, so a preset can be listed even
  // when no template with its id is loaded. Entries are sent in the order written here without
  // sorting; the `order` numbers leave gaps, as with 45 between 40 and 50, so a new entry can go
  // between two others.
  static constexpr Preset kPresets[] = {
      {"filesystem", "filesystem", "Filesystem", "Local files (allowed directories)", 10},
      {"github", "github", "GitHub", "Repos, issues, and pull requests", 20},
      {"postgres", "postgresql", "PostgreSQL", "Query Postgres via MCP", 30},
      {"google-calendar", "google-calendar", "Google Calendar",
       "OAuth \u2014 use Connect flow when available", 40},
      {"google-workspace-mcp", "google-workspace-mcp", "Google Workspace (unified)",
       "Gmail, Drive, Calendar, Docs, Sheets\u2026 via workspace-mcp (uvx)", 45},
      {"apple-caldav", "apple-caldav", "Apple / CalDAV", "iCloud calendars via CalDAV", 50},
  };
  nlohmann::json presets = nlohmann::json::array();
  for (const auto& p : kPresets) {
    presets.push_back({{"preset_id", p.preset_id},
                       {"integration_id", p.integration_id},
                       {"title", p.title},
                       {"subtitle", p.subtitle},
                       {"order", p.order}});
  }
  return integ_json_reply(200, {{"presets", std::move(presets)}});
}

Response post_api_integrations_custom_validate(const std::shared_ptr<AppState>&, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  // The result holds either the field errors or a built template with its values. Errors at this
  // stage mean there is no template to check further, so the reply carries no id.
  auto validated = extensions::validate_custom_mcp(*body);
  if (auto* errors = std::get_if<extensions::FieldErrors>(&validated)) {
    return integ_json_reply(200, {{"ok", false}, {"field_errors", *errors}});
  }
  // A reference, not a copy, so that the wipe below clears the values held in `validated` itself.
  auto& custom = std::get<extensions::ValidatedCustomMcp>(validated);
  // This second stage checks the values against the template just built from the same body. No
  // kernel or registry is consulted, so a duplicate id shows up only when the server is added.
  const auto errors = extensions::check_install_fields(custom.tmpl, custom.tmpl.id,
                                                       custom.env_values, custom.config_values);
  for (auto& [name, value] : custom.env_values) extensions::wipe_text(value);
  return integ_json_reply(
      200, {{"id", custom.tmpl.id}, {"ok", errors.empty()}, {"field_errors", errors}});
}

Response post_api_integrations_custom_add(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  const std::string request_id = request.request_id.value_or("unknown");
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto validated = extensions::validate_custom_mcp(*body);
  if (auto* errors = std::get_if<extensions::FieldErrors>(&validated)) {
    return integ_custom_refusal(request_id, "Invalid custom MCP payload", *errors);
  }
  auto& custom = std::get<extensions::ValidatedCustomMcp>(validated);
  // The id is copied for the messages and the reply, which are built after the template has been
  // handed to the install.
  const std::string id = custom.tmpl.id;
  // Clears the env values in place. Each return after this point must call it first, as the field
  // refusal, the missing kernel and the install do; a new early return needs the same call.
  auto wipe = [&] {
    for (auto& [name, value] : custom.env_values) extensions::wipe_text(value);
  };
  // The same check as in the validate route, but here a failure is a 400 in the custom refusal's
  // shape and stops the install before the kernel is needed.
  if (auto errors = extensions::check_install_fields(custom.tmpl, id, custom.env_values,
                                                     custom.config_values);
      !errors.empty()) {
    wipe();
    return integ_custom_refusal(request_id, "Invalid custom MCP fields", errors);
  }
  auto core = integ_kernel_of(state);
  // All three parts are needed: the manager to connect the server, the store to record it and the
  // credentials to hold its env values.
  if (!core || !core->mcp()->integrations() || !core->credentials()) {
    wipe();
    return integ_no_kernel(request, kCustomAddPath);
  }
  auto& mcp = *core->mcp();
  auto& store = *mcp.integrations();
  // The resolver's lock is outermost and the registry's is taken inside the callback, matching
  // install_with_fields; both handlers must keep that order. The template comes from the request
  // and not from the registry, so it is passed along whole.
  auto installed = core->credentials()->with([&](extensions::CredentialResolver& resolver) {
    std::unique_lock lock(store.mutex);
    return extensions::install_custom_integration(store.registry, resolver, custom.tmpl,
                                                  custom.env_values, custom.config_values);
  });
  // Called as soon as the install has used the values and before the result is read, so one call
  // serves both the failure and the success path.
  wipe();
  if (!installed) {
    const auto& error = installed.error();
    // Only a duplicate gets its own status, 409; there is no 404 because the template was supplied
    // by the caller.
    const bool duplicate = error.kind == ExtensionError::Kind::AlreadyInstalled;
    return api_error(duplicate ? 409 : 400, request_id, std::string(kCustomAddPath),
                     "Custom MCP install failed",
                     duplicate ? "Integration '" + id + "' already installed" : error.display());
  }
  // The same closing steps as the other installs, with both locks released: register health first,
  // then reload and report whether a server was connected.
  mcp.health().register_integration_health(id);
  const bool connected = integ_reload_connected_any(mcp);
  return integ_json_reply(
      201, {{"id", id},
            {"status", "installed"},
            {"mode", "custom"},
            {"integration_status", extensions::integration_status_name(installed->status)},
            {"connected", connected},
            {"message", installed->message},
            {"ok", true}});
}

// ---- Google Workspace OAuth application ----

Response post_api_integrations_google_workspace_oauth(const std::shared_ptr<AppState>& state,
                                                      Request& request) {
  const std::string request_id = request.request_id.value_or("unknown");
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  // The long key wins whenever it is present, even when its value is unusable. With
  // `{"GOOGLE_OAUTH_CLIENT_ID": null, "client_id": "abc"}` the null is picked, "abc" is not tried
  // and the reply is 400.
  auto pick = [&](const char* long_key, const char* short_key) -> const nlohmann::json* {
    if (!body->is_object()) return nullptr;
    if (auto it = body->find(long_key); it != body->end()) return &*it;
    if (auto it = body->find(short_key); it != body->end()) return &*it;
    return nullptr;
  };
  const nlohmann::json* id_value =
      body->is_object() && !body->empty() ? pick("GOOGLE_OAUTH_CLIENT_ID", "client_id") : nullptr;
  std::string client_id;
  if (id_value && id_value->is_string()) {
    // The id is trimmed before the empty check, so one made only of spaces counts as missing. The
    // secret further down is stored exactly as sent.
    client_id = std::string(text::trim_white_space(id_value->get_ref<const std::string&>()));
  }
  if (client_id.empty()) {
    return api_error(400, request_id, std::string(kGooglePath), "Missing client id",
                     "Include non-empty GOOGLE_OAUTH_CLIENT_ID (or client_id) in the JSON object.");
  }
  // Stays empty when the secret is absent, not a string or sent empty. All three cases lead to the
  // branch that clears a stored secret, so a client that wants to keep the secret must send it
  // again with the id.
  std::string secret;
  if (const auto* value = pick("GOOGLE_OAUTH_CLIENT_SECRET", "client_secret");
      value && value->is_string()) {
    secret = value->get<std::string>();
  }
  // The plain kernel lookup is enough here: the values can be saved even when no MCP manager is
  // running.
  auto core = integ_any_kernel_of(state);
  if (!core) return integ_no_kernel(request, kGooglePath);
  const auto file = core->config().home_dir / "secrets.env";
  constexpr const char* kIdVar = "GOOGLE_OAUTH_CLIENT_ID";
  constexpr const char* kSecretVar = "GOOGLE_OAUTH_CLIENT_SECRET";
  // The file is written first and the credential store and process environment follow only on
  // success, so a failed write leaves the running process with its old client id.
  if (auto written = secrets::write_secret_env(file, kIdVar, client_id); !written) {
    extensions::wipe_text(secret);
    return api_error(500, request_id, std::string(kGooglePath),
                     "Failed to write GOOGLE_OAUTH_CLIENT_ID", written.error().message);
  }
  core->store_credential(kIdVar, client_id);
  base::process_env().set(kIdVar, client_id);
  const bool secret_set = !secret.empty();
  // The secret follows the same order as the id: file, credential store, process environment. The
  // local copy is wiped on both ways out of this branch, and last on success because each step
  // before it still reads the value.
  if (secret_set) {
    if (auto written = secrets::write_secret_env(file, kSecretVar, secret); !written) {
      extensions::wipe_text(secret);
      return api_error(500, request_id, std::string(kGooglePath),
                       "Failed to write GOOGLE_OAUTH_CLIENT_SECRET", written.error().message);
    }
    core->store_credential(kSecretVar, secret);
    base::process_env().set(kSecretVar, secret);
    extensions::wipe_text(secret);
  } else {
    // Best effort: a variable that is not in the file needs no removal.
    (void)secrets::remove_secret_env(file, kSecretVar);
    // The secret is dropped from the store and the environment as well as from the file; left in
    // either, it would be paired with the new client id.
    core->delete_credential(kSecretVar);
    base::process_env().remove(kSecretVar);
  }
  // Reconnecting waits until both variables are settled, so a restarted server does not meet a new
  // id with an old secret. It is asked for under both names, since a cleared secret is a change
  // too.
  core->reconnect_mcp_after_credential_change(kIdVar);
  core->reconnect_mcp_after_credential_change(kSecretVar);
  // The audit detail records whether the secret was set or cleared, not its value. With a secret
  // and no request id it reads "integration:google_workspace_oauth:save client_secret_set
  // request_id=unknown".
  integ_audit_credential_change(*core,
                                std::string("integration:google_workspace_oauth:save ") +
                                    (secret_set ? "client_secret_set" : "client_secret_cleared") +
                                    " request_id=" + request_id,
                                "ok");
  return integ_json_reply(200, {{"message",
                                 "Google OAuth application credentials saved. Reconnecting MCP "
                                 "services that use these variables."},
                                {"ok", true},
                                {"request_id", request_id}});
}

}  // namespace velmiros::api
