// The hand routes' handlers: catalogue and detail replies with requirements and masked settings,
// installs from posted content, activation and the instance lifecycle.
#include "velmiros/api/routes/hands/hand_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;

std::string platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

Json nullable(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json brief_requirements(const std::vector<hands::RequirementStatus>& statuses) {
  Json out = Json::array();
  for (const auto& s : statuses) {
    out.push_back({{"key", s.requirement.key},
                   {"label", s.requirement.label},
                   {"optional", s.requirement.optional},
                   {"satisfied", s.satisfied}});
  }
  return out;
}

Json full_requirements(const std::vector<hands::RequirementStatus>& statuses) {
  Json out = Json::array();
  for (const auto& s : statuses) {
    const auto& r = s.requirement;
    Json entry = {{"check_value", r.check_value},
                  {"key", r.key},
                  {"label", r.label},
                  {"optional", r.optional},
                  {"satisfied", s.satisfied},
                  {"type", std::string(hands::requirement_type_name(r.requirement_type))}};
    if (r.description) entry["description"] = *r.description;
    if (r.install) entry["install"] = hands::install_info_json(*r.install);
    out.push_back(std::move(entry));
  }
  return out;
}

// A setting that stands for an environment variable holds a key or a token: it is shown as this
// mask, and a save that sends the mask back keeps the stored value.
constexpr std::string_view kSecretSettingMask = "***";

// `values` with each secret setting's non-empty text replaced by the mask.
Json masked_settings(const hands::HandDefinition& d, Json values) {
  if (!values.is_object()) return values;
  for (const auto& s : d.settings) {
    if (!s.env_var) continue;
    auto found = values.find(s.key);
    if (found == values.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty()) {
      continue;
    }
    *found = std::string(kSecretSettingMask);
  }
  return values;
}

// A sent secret setting that still holds the mask takes the stored value back, or is left out
// when nothing is stored.
void restore_masked_settings(const hands::HandDefinition& d, const Json& stored, Json& sent) {
  for (const auto& s : d.settings) {
    if (!s.env_var) continue;
    auto found = sent.find(s.key);
    if (found == sent.end() || *found != kSecretSettingMask) continue;
    auto kept = stored.is_object() ? stored.find(s.key) : stored.end();
    if (stored.is_object() && kept != stored.end()) {
      *found = *kept;
    } else {
      sent.erase(found);
    }
  }
}

Json setting_statuses(const hands::HandDefinition& d) {
  Json out = Json::array();
  for (const auto& s : d.settings) {
    Json options = Json::array();
    for (const auto& o : s.options) {
      options.push_back({{"available", hands::option_available(o.provider_env, o.binary)},
                         {"binary", nullable(o.binary)},
                         {"label", o.label},
                         {"provider_env", nullable(o.provider_env)},
                         {"value", o.value}});
    }
    out.push_back({{"default", s.default_value},
                   {"description", s.description},
                   {"key", s.key},
                   {"label", s.label},
                   {"options", std::move(options)},
                   {"setting_type", std::string(hands::hand_setting_type_name(s.setting_type))}});
  }
  return out;
}

Json metrics_json(const hands::HandDefinition& d) {
  Json out = Json::array();
  for (const auto& m : d.dashboard.metrics) {
    out.push_back({{"format", m.format}, {"label", m.label}, {"memory_key", m.memory_key}});
  }
  return out;
}

Json instance_summary(const hands::HandInstance& i, bool with_updated) {
  auto when = [](base::TimePoint t) {
    std::string text = base::format_rfc3339(t, base::SecondsFraction::micros);
    if (text.ends_with('Z')) text = text.substr(0, text.size() - 1) + "+00:00";
    return text;
  };
  Json out = {{"activated_at", when(i.activated_at)},
              {"agent_id", i.agent_id ? Json(base::to_string(*i.agent_id)) : Json(nullptr)},
              {"agent_name", i.agent_name},
              {"hand_id", i.hand_id},
              {"instance_id", base::to_string(i.instance_id)},
              {"status", i.status.text()}};
  if (with_updated) out["updated_at"] = when(i.updated_at);
  return out;
}

Json schema_warning(const std::optional<std::string>& version) {
  if (!version) return "legacy";
  if (*version == hands::kHandSchemaVersion) return nullptr;
  return "mismatch";
}

std::string category_variant(hands::HandCategory c) {
  std::string name(hands::hand_category_name(c));
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Response from_content(const std::shared_ptr<AppState>& state, Request& request, bool upsert) {
  const std::string path = upsert ? "/api/hands/upsert" : "/api/hands/install";
  auto body = json_body_value(request);
  if (!body) return body.error();
  std::string toml;
  if (body->is_object()) {
    auto it = body->find("toml_content");
    if (it != body->end() && it->is_string()) toml = it->get<std::string>();
  }
  if (toml.empty()) {
    return api_error(400, request, path, "Missing toml_content",
                     "JSON body must include non-empty 'toml_content'.",
                     "Optional 'skill_content' can accompany the hand TOML.");
  }
  std::string skill;
  if (auto it = body->find("skill_content"); it != body->end() && it->is_string()) {
    skill = it->get<std::string>();
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, path);
  auto stored = upsert ? core->hands().registry().upsert_hand_from_content(toml, skill)
                       : core->hands().registry().install_hand_from_content(toml, skill);
  if (!stored) {
    return api_error(400, request, path, upsert ? "Hand upsert failed" : "Hand install failed",
                     stored.error().text(), "Validate hand TOML against the hand schema.");
  }
  return Response::json(200, Json{{"category", category_variant(stored->category)},
                                  {"description", stored->description},
                                  {"id", stored->id},
                                  {"name", stored->name}}
                                 .dump());
}

// Pause, resume and removal share their shape.
Response instance_operation(
    const std::shared_ptr<AppState>& state, Request& request, std::string_view pattern,
    std::string_view word, std::string_view failure,
    const std::function<kernel::KernelOpResult<void>(kernel::Kernel&, const base::Uuid&)>&
        operation) {
  auto id_text = request.path_params.find("id");
  auto id = id_text == request.path_params.end() ? std::nullopt : base::parse_uuid(id_text->second);
  if (!id) {
    return Response::text(400, "Invalid URL: Cannot parse `id` as a UUID");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, pattern);
  if (auto done = operation(*core, *id); !done) {
    return api_error(400, request, std::string(pattern), std::string(failure), done.error().text(),
                     "Verify the instance id from GET /api/hands/instances.");
  }
  return Response::json(200, Json{{"instance_id", base::to_string(*id)}, {"status", word}}.dump());
}

}  // namespace

Response get_api_hands(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/hands");
  auto& registry = core->hands().registry();
  auto definitions = registry.list_definitions();
  std::ranges::sort(definitions, {}, &hands::HandDefinition::name);
  Json list = Json::array();
  for (const auto& d : definitions) {
    auto statuses = registry.check_hand_requirements(d.id);
    auto readiness = registry.hand_readiness(d.id).value_or(hands::HandReadiness{});
    list.push_back({{"active", readiness.active},
                    {"category", std::string(hands::hand_category_name(d.category))},
                    {"dashboard_metrics", d.dashboard.metrics.size()},
                    {"degraded", readiness.degraded},
                    {"description", d.description},
                    {"has_settings", !d.settings.empty()},
                    {"icon", d.icon},
                    {"id", d.id},
                    {"name", d.name},
                    {"requirements", statuses ? brief_requirements(*statuses) : Json::array()},
                    {"requirements_met", readiness.requirements_met},
                    {"schema_version", nullable(d.schema_version)},
                    {"schema_warning", schema_warning(d.schema_version)},
                    {"settings_count", d.settings.size()},
                    {"tools", runtime::tools_with_handlers(d.tools)}});
  }
  const auto total = list.size();
  return Response::json(200, Json{{"hands", std::move(list)}, {"total", total}}.dump());
}

Response get_api_hands_active(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/hands/active");
  Json list = Json::array();
  for (const auto& i : core->hands().registry().list_instances())
    list.push_back(instance_summary(i, true));
  const auto total = list.size();
  return Response::json(200, Json{{"instances", std::move(list)}, {"total", total}}.dump());
}

Response get_api_hands_hand_id(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  const std::string hand_id = request.path_params["hand_id"];
  auto& registry = core->hands().registry();
  auto d = registry.get_definition(hand_id);
  if (!d) {
    return api_error(404, request, std::string(kPattern), "Hand not found",
                     "No hand definition for id '" + hand_id + "'.",
                     "Use GET /api/hands to list available hands.");
  }
  auto statuses = registry.check_hand_requirements(hand_id);
  auto readiness = registry.hand_readiness(hand_id).value_or(hands::HandReadiness{});
  const auto& defaults = core->config().default_model;
  Json agent = {
      {"description", d->agent.description},
      {"model", d->agent.model == "default" ? defaults.model : d->agent.model},
      {"name", d->agent.name},
      {"provider", d->agent.provider == "default" ? defaults.provider : d->agent.provider}};
  return Response::json(
      200, Json{{"active", readiness.active},
                {"agent", std::move(agent)},
                {"category", std::string(hands::hand_category_name(d->category))},
                {"dashboard", metrics_json(*d)},
                {"degraded", readiness.degraded},
                {"description", d->description},
                {"icon", d->icon},
                {"id", d->id},
                {"name", d->name},
                {"requirements", statuses ? full_requirements(*statuses) : Json::array()},
                {"requirements_met", readiness.requirements_met},
                {"server_platform", platform_name()},
                {"settings", setting_statuses(*d)},
                {"tools", runtime::tools_with_handlers(d->tools)}}
               .dump());
}

Response post_api_hands_install(const std::shared_ptr<AppState>& state, Request& request) {
  return from_content(state, request, false);
}

Response post_api_hands_upsert(const std::shared_ptr<AppState>& state, Request& request) {
  return from_content(state, request, true);
}

Response post_api_hands_hand_id_activate(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id/activate";
  Json config = Json::object();
  // Without a content type the request has no body, whatever it carries.
  if (request.headers.first("content-type")) {
    auto body = routes::read_body<ActivateHandRequest>(request);
    if (!body) return std::move(body.error());
    for (auto& [key, value] : body->config) config[key] = std::move(value);
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  auto instance = core->hands().activate(request.path_params["hand_id"], config.dump());
  if (!instance) {
    return api_error(400, request, std::string(kPattern), "Activate hand failed",
                     instance.error().text(), "Check hand requirements and agent spawn limits.");
  }
  if (instance->agent_id) core->start_agent_schedule(*instance->agent_id);
  return Response::json(200, instance_summary(*instance, false).dump());
}

Response post_api_hands_hand_id_check_deps(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id/check-deps";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  const std::string hand_id = request.path_params["hand_id"];
  auto& registry = core->hands().registry();
  if (!registry.get_definition(hand_id)) {
    return api_error(404, request, std::string(kPattern), "Hand not found",
                     "No hand definition for id '" + hand_id + "'.",
                     "Use GET /api/hands to list available hands.");
  }
  // A hand removed since the lookup has no requirements left to show.
  auto statuses =
      registry.check_hand_requirements(hand_id).value_or(std::vector<hands::RequirementStatus>{});
  auto readiness = registry.hand_readiness(hand_id).value_or(hands::HandReadiness{});
  return Response::json(200, Json{{"active", readiness.active},
                                  {"degraded", readiness.degraded},
                                  {"hand_id", hand_id},
                                  {"requirements", full_requirements(statuses)},
                                  {"requirements_met", readiness.requirements_met},
                                  {"server_platform", platform_name()}}
                                 .dump());
}

namespace {

// The platform's install line of a requirement's hints, if any.
std::optional<std::string> install_line(const hands::HandInstallInfo& info) {
  const std::string platform = platform_name();
  if (platform == "macos") return info.macos ? info.macos : info.pip;
  if (platform == "windows") return info.windows ? info.windows : info.pip;
  for (const auto* line : {&info.linux_apt, &info.linux_dnf, &info.linux_pacman, &info.pip}) {
    if (*line) return *line;
  }
  return std::nullopt;
}

// One install line, run without a shell: the shell tool's guards refuse shell constructs and
// download-and-run shapes first, and the child's whole tree ends at the time limit.
Json run_install_line(const std::string& key, const std::string& label, std::string line) {
  Json result = {{"key", key}};
  if (line.starts_with("winget "))
    line += " --accept-source-agreements --accept-package-agreements";
  result["command"] = line;
  if (auto construct = runtime::tools::classify_shell_metacharacters(line)) {
    result["status"] = "error";
    result["message"] =
        "Refused: the install line holds a shell construct (" + std::string(*construct) + ")";
    return result;
  }
  if (auto taint = runtime::tools::check_shell_taint(line)) {
    result["status"] = "error";
    result["message"] = "Refused: " + *taint;
    return result;
  }
  base::ChildOptions options;
  for (auto word : text::split_white_space(line)) options.args.emplace_back(word);
  options.program = options.args.front();
  options.args.erase(options.args.begin());
  options.environment = runtime::tools::subprocess_base_env(base::process_env(), {});
  options.timeout = std::chrono::seconds(300);
  auto run = base::run_child(options);
  if (!run) {
    result["status"] = "error";
    result["message"] = "Failed to execute: " + run.error().text();
    return result;
  }
  if (run->timed_out) {
    result["status"] = "timeout";
    result["message"] = "Installation timed out after 5 minutes";
    return result;
  }
  if (run->success()) {
    result["status"] = "installed";
    result["message"] = label + " installed successfully";
    return result;
  }
  const int code = run->exit_code.value_or(-1);
  result["exit_code"] = code;
  const std::string output = text::to_valid_utf8(run->stdout_text + run->stderr_text);
  for (const char* marker : {"already installed", "No applicable update", "No available upgrade",
                             "already an App at", "is already installed"}) {
    if (output.find(marker) != std::string::npos) {
      result["status"] = "installed";
      result["message"] = label + " is already installed";
      return result;
    }
  }
  const std::string errors = text::to_valid_utf8(run->stderr_text);
  result["status"] = "error";
  result["message"] = "Install failed (exit " + std::to_string(code) +
                      "): " + std::string(text::trim_white_space(text::utf8_prefix(errors, 500)));
  return result;
}

}  // namespace

Response post_api_hands_hand_id_install_deps(const std::shared_ptr<AppState>& state,
                                             Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id/install-deps";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  // Install lines run only for a caller that proved who it is (the authentication layer
  // checked it too): the key or the operator token, never a request for being local.
  if (!state->auth || !presents_credentials(*state->auth, request)) {
    return api_error(403, request, std::string(kPattern), "Install not allowed",
                     "Installing dependencies needs the API key or the operator token.",
                     "Open the dashboard by the address velmiros start prints.");
  }
  const std::string hand_id = request.path_params["hand_id"];
  auto& registry = core->hands().registry();
  if (!registry.get_definition(hand_id)) {
    return api_error(404, request, std::string(kPattern), "Hand not found",
                     "No hand definition for id '" + hand_id + "'.",
                     "Use GET /api/hands to list available hands.");
  }
  Json results = Json::array();
  for (const auto& status : registry.check_hand_requirements(hand_id).value_or(
           std::vector<hands::RequirementStatus>{})) {
    const auto& r = status.requirement;
    if (status.satisfied) {
      results.push_back({{"key", r.key},
                         {"message", r.label + " is already available"},
                         {"status", "already_installed"}});
      continue;
    }
    if (!r.install) {
      results.push_back({{"key", r.key},
                         {"message", "No install instructions available"},
                         {"status", "skipped"}});
      continue;
    }
    auto line = install_line(*r.install);
    if (!line || line->empty()) {
      results.push_back({{"key", r.key},
                         {"message", "No install command for platform: " + platform_name()},
                         {"status", "no_command"}});
      continue;
    }
    logger().info("Auto-installing dependency",
                  {{"hand", hand_id}, {"dep", r.key}, {"cmd", *line}});
    results.push_back(run_install_line(r.key, r.label, *line));
  }
  auto after =
      registry.check_hand_requirements(hand_id).value_or(std::vector<hands::RequirementStatus>{});
  Json summaries = Json::array();
  bool met = true;
  for (const auto& s : after) {
    summaries.push_back(
        {{"key", s.requirement.key}, {"label", s.requirement.label}, {"satisfied", s.satisfied}});
    met = met && s.satisfied;
  }
  return Response::json(200, Json{{"hand_id", hand_id},
                                  {"requirements", std::move(summaries)},
                                  {"requirements_met", met},
                                  {"results", std::move(results)}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response get_api_hands_hand_id_settings(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id/settings";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  const std::string hand_id = request.path_params["hand_id"];
  auto d = core->hands().registry().get_definition(hand_id);
  if (!d) {
    return api_error(404, request, std::string(kPattern), "Hand not found",
                     "No hand definition for id '" + hand_id + "'.",
                     "Use GET /api/hands to list available hands.");
  }
  Json values = Json::object();
  for (const auto& i : core->hands().registry().list_instances()) {
    if (i.hand_id != hand_id) continue;
    values = base::parse_json_or_discarded(i.config_json);
    if (!values.is_object()) values = Json::object();
    break;
  }
  return Response::json(200, Json{{"current_values", masked_settings(*d, std::move(values))},
                                  {"hand_id", hand_id},
                                  {"settings", setting_statuses(*d)}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response put_api_hands_hand_id_settings(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPattern = "/api/hands/:hand_id/settings";
  auto body = json_body_value(request);
  if (!body) return body.error();
  if (!body->is_object()) {
    return Response::text(422,
                          "Failed to deserialize the JSON body into the target type: invalid "
                          "type: expected a map");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPattern);
  const std::string hand_id = request.path_params["hand_id"];
  std::optional<base::Uuid> instance;
  Json stored;
  for (const auto& i : core->hands().registry().list_instances()) {
    if (i.hand_id == hand_id) {
      instance = i.instance_id;
      stored = base::parse_json_or_discarded(i.config_json);
      break;
    }
  }
  const auto definition = core->hands().registry().get_definition(hand_id);
  if (definition) restore_masked_settings(*definition, stored, *body);
  if (!instance) {
    return api_error(404, request, std::string(kPattern), "No active hand instance",
                     "No active instance for hand '" + hand_id + "'. Activate the hand first.",
                     "POST /api/hands/:hand_id/activate to create an instance.");
  }
  if (auto updated = core->hands().registry().update_config(*instance, body->dump()); !updated) {
    return api_error(400, request, std::string(kPattern), "Hand settings update failed",
                     updated.error().text(), "Validate values against the hand settings schema.");
  }
  core->hands().persist_state();
  if (auto applied = core->hands().update_agent_model(hand_id, *instance); !applied) {
    logger().warn(
        "Hand settings persisted; could not apply to running hand agent (restart to pick "
        "up)",
        {{"hand", hand_id},
         {"instance", base::to_string(*instance)},
         {"error", applied.error().text()}});
  }
  return Response::json(200,
                        Json{{"config", definition ? masked_settings(*definition, *body) : *body},
                             {"hand_id", hand_id},
                             {"instance_id", base::to_string(*instance)},
                             {"status", "ok"}}
                            .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_api_hands_instances_id_pause(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  return instance_operation(
      state, request, "/api/hands/instances/:id/pause", "paused", "Pause hand failed",
      [](kernel::Kernel& k, const base::Uuid& id) { return k.hands().pause(id); });
}

Response post_api_hands_instances_id_resume(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  return instance_operation(
      state, request, "/api/hands/instances/:id/resume", "resumed", "Resume hand failed",
      [](kernel::Kernel& k, const base::Uuid& id) { return k.hands().resume(id); });
}

Response delete_api_hands_instances_id(const std::shared_ptr<AppState>& state, Request& request) {
  return instance_operation(
      state, request, "/api/hands/instances/:id", "deactivated", "Deactivate hand failed",
      [](kernel::Kernel& k, const base::Uuid& id) { return k.hands().deactivate(id); });
}

}  // namespace velmiros::api
