// Changing a live agent's attributes: the light patch (name, description, model, system prompt),
// the configuration patch (those, identity, fallback models, limits and switches) and the
// identity patch. Fields apply one after another; only a request that gets through all of them
// is saved to the database and to agent.toml.
#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {
namespace {

// The logger is built on the first call and then shared by reference, so callers must not expect
// one of their own.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using routes::kConfigPath;
using routes::kPatchPath;
constexpr std::string_view kIdentityPath = "/api/agents/:id/identity";
constexpr std::string_view kListAgentsHint = "Use GET /api/agents to list agents.";

// Saves the entry's row and rewrites its agent.toml; what the save reports goes to `saved`.
void persist(kernel::Kernel& core, const kernel::AgentEntry& entry,
             const std::function<void(const std::string&)>& save_failed = {}) {
  // A failed save does not stop the work here: the error goes to the callback if one was given,
  // and agent.toml is rewritten either way. The caller gets no result, so its reply cannot depend
  // on the save.
  auto saved = core.memory()->agents().save_agent(kernel::stored_form(entry));
  if (!saved && save_failed) save_failed(kernel::from_memory_error(saved.error()).text());
  sync_agent_toml(core, entry);
}

// A member of the wrong type counts as absent, so `{"name": 5}` leaves the name alone instead of
// failing the request. The text is returned as a copy, which callers may move from.
std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The identity checks shared by the configuration and identity patches.
std::optional<Response> refuse_identity(const Request& request, std::string_view path,
                                        const std::optional<std::string>& color,
                                        const std::optional<std::string>& avatar_url) {
  // An empty colour has to pass, because merged_identity gives it a meaning of its own. The
  // emptiness test must also stay ahead of front(), which is undefined on an empty string.
  if (color && !color->empty() && color->front() != '#') {
    return api_error(400, request, std::string(path), "Invalid color",
                     "Color must be a hex code starting with '#'.");
  }
  if (avatar_url && !avatar_url->empty() && !avatar_url->starts_with("http://") &&
      !avatar_url->starts_with("https://") && !avatar_url->starts_with("data:")) {
    return api_error(400, request, std::string(path), "Invalid avatar URL",
                     "Avatar URL must be http(s) or a data URI.");
  }
  return std::nullopt;
}

// Absent keeps the current value, empty clears it (an empty colour keeps it), text replaces it.
types::AgentIdentity merged_identity(types::AgentIdentity current,
                                     const routes::UpdateIdentityRequest& change) {
  // Three outcomes for each field: no value leaves it untouched, text overwrites it, and empty
  // text resets it only where empty_clears is set. With emoji "" and color "" sent against a
  // stored "#fff", the emoji ends up unset and the colour is still "#fff".
  const auto apply = [](std::optional<std::string>& field, const std::optional<std::string>& value,
                        bool empty_clears) {
    if (!value) return;
    if (!value->empty()) {
      field = *value;
    } else if (empty_clears) {
      field.reset();
    }
  };
  apply(current.emoji, change.emoji, true);
  apply(current.avatar_url, change.avatar_url, true);
  apply(current.color, change.color, false);
  apply(current.archetype, change.archetype, true);
  apply(current.vibe, change.vibe, true);
  apply(current.greeting_style, change.greeting_style, true);
  return current;
}

// Callers pass the same number they compared against, so the reply names the limit in force, as in
// "Name exceeds max length (256 chars).".
Response too_long(const Request& request, std::string error, std::string_view what,
                  std::size_t limit) {
  return api_error(
      413, request, std::string(kConfigPath), std::move(error),
      std::string(what) + " exceeds max length (" + std::to_string(limit) + " chars).");
}

// The members the configuration patch applies; any other member, `api_key_env` and `base_url`
// included, is refused rather than answered 200 and ignored. (A client-chosen endpoint would
// receive the agent's provider key, so those two are not applied either.)
std::optional<Response> refuse_unapplied_fields(const Request& request) {
  // Order does not matter here, as the list is only searched. A field newly handled by the route
  // must be added, or else any request giving it a non-null value is answered 400.
  static constexpr std::string_view kApplied[] = {"name",
                                                  "description",
                                                  "system_prompt",
                                                  "emoji",
                                                  "avatar_url",
                                                  "color",
                                                  "archetype",
                                                  "vibe",
                                                  "greeting_style",
                                                  "model",
                                                  "provider",
                                                  "fallback_models",
                                                  "max_iterations",
                                                  "vesk_runtime_engine",
                                                  "native_planner_enabled"};
  // The raw body is parsed again because the check needs the member names as the client wrote
  // them. A body that is neither an object nor an array leaves `unapplied` empty and passes.
  auto body = base::parse_json_or_discarded(request.body);
  std::optional<std::string> unapplied;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      // Null asks for no change, so even `{"base_url": null}` is let through. The search ends at
      // the first offending member, and the reply names only that one.
      if (value.is_null()) continue;
      if (std::ranges::find(kApplied, key) == std::end(kApplied)) {
        unapplied = key;
        break;
      }
    }
  } else if (body.is_array()) {
    // Positions 12 and 13 are `api_key_env` and `base_url`.
    for (std::size_t at : {11u, 12u}) {
      // The indexes count from zero, so 11 and 12 are the twelfth and thirteenth elements. The
      // size test has to come before the indexing, which must not reach past the end of the array.
      if (at < body.size() && !body[at].is_null()) {
        unapplied = at == 11 ? "api_key_env" : "base_url";
        break;
      }
    }
  }
  if (!unapplied) return std::nullopt;
  return api_error(400, request, std::string(kConfigPath), "Unsupported field",
                   "This route cannot apply `" + *unapplied + "`; remove it from the request.");
}

// The two patch bodies give every field a place in their positional form: an array shorter
// than the record is refused as the reader refuses one that lacks a required field.
template <class T>
std::expected<T, Response> read_patch_body(const Request& request, std::string_view record,
                                           std::size_t fields) {
  // The typed reader goes first, so its own refusals take precedence and the length check below
  // sees only bodies it accepted.
  auto body = routes::read_body<T>(request);
  if (!body) return body;
  const std::string_view trimmed = text::trim_white_space(request.body);
  // Only a body opening with a bracket can be positional, so the usual object body skips the
  // second parse.
  if (!trimmed.starts_with('[')) return body;
  auto doc = document::parse_json(request.body);
  // Arrays of at least `fields` elements keep the typed reader's result; only shorter ones are
  // turned into an error.
  if (!doc || !doc->is_array() || doc->as_array().size() >= fields) return body;
  // An identity array of four elements, for example, is reported as length 4 against "struct
  // UpdateIdentityRequest with 6 elements".
  document::ReadError error = document::read_errors::invalid_length(
      doc->as_array().size(),
      "struct " + std::string(record) + " with " + std::to_string(fields) + " elements");
  // Both positions are set to the end of the parsed document, so the error points to where the
  // array stopped short.
  error.position = doc->end;
  error.end_position = doc->end;
  auto refusal = types::json_data_rejection(std::move(error));
  return std::unexpected(Response::text(refusal.status, refusal.text));
}

}  // namespace

Response patch_api_agents_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto parsed = json_body_value(request);
  if (!parsed) return std::move(parsed.error());
  const nlohmann::json& body = *parsed;
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kPatchPath);
  auto core = routes::kernel_of(state);
  // The null test must come first, since the lookup goes through `core`. A missing kernel and an
  // unknown agent get the same reply.
  if (!core || !core->agents().registry().agent_entry_snapshot(*id)) {
    return routes::agent_not_registered(
        request, kPatchPath,
        std::string("Spawn an agent or pick a valid id from GET /api/agents."));
  }
  auto& registry = core->agents().registry();
  // Only presence is tested, so an empty name is passed on to rename_agent, whereas the
  // configuration patch skips empty texts.
  if (auto name = string_member(body, "name")) {
    if (auto r = registry.rename_agent(*id, *name, core->config().home_dir); !r) {
      return routes::kernel_error_response(request, kPatchPath, r.error(), routes::kRenameStep);
    }
  }
  if (auto description = string_member(body, "description")) {
    if (auto r = registry.set_agent_description(*id, std::move(*description)); !r) {
      return routes::kernel_error_response(request, kPatchPath, r.error(),
                                           routes::kDescriptionStep);
    }
  }
  if (auto model = string_member(body, "model")) {
    // The provider is read only along with a model, and goes in as no value when the body has
    // none.
    if (auto r = core->agents().set_agent_model(*id, *model, string_member(body, "provider")); !r) {
      return routes::kernel_error_response(request, kPatchPath, r.error(), routes::kModelStep);
    }
  }
  if (auto prompt = string_member(body, "system_prompt")) {
    if (auto r = registry.set_agent_system_prompt(*id, std::move(*prompt)); !r) {
      return routes::kernel_error_response(request, kPatchPath, r.error(),
                                           routes::kSystemPromptStep);
    }
  }
  // The entry is read again after the setters, so that what is saved and the name in the reply
  // carry the new values. The agent can have left the registry since the first lookup, hence the
  // check.
  auto entry = registry.agent_entry_snapshot(*id);
  if (!entry) {
    return api_error(500, request, std::string(kPatchPath), "Agent vanished during update",
                     "Registry lost the agent while updating — inconsistent state.",
                     "Retry the request or restart the daemon if this persists.");
  }
  persist(*core, *entry);
  nlohmann::json reply = {
      {"status", "ok"}, {"agent_id", base::to_string(entry->id)}, {"name", entry->name}};
  return Response::json(200, reply.dump());
}

namespace {

// The fields the route cannot apply, texts over their length, and an identity the dashboard
// could not show are refused before anything changes.
std::optional<Response> refuse_config_body(const Request& request,
                                           const PatchAgentConfigRequest& b) {
  // This runs ahead of the length checks, so a request with both an unsupported field and an
  // overlong name is answered 400, not 413.
  if (auto refused = refuse_unapplied_fields(request)) return refused;
  // The limit itself is allowed: a length of 256 passes and 257 is refused. The two checks below
  // work the same way.
  if (b.name && text::utf8_length(*b.name) > 256) {
    return too_long(request, "Name too long", "Name", 256);
  }
  if (b.description && text::utf8_length(*b.description) > 4096) {
    return too_long(request, "Description too long", "Description", 4096);
  }
  if (b.system_prompt && text::utf8_length(*b.system_prompt) > 65536) {
    return too_long(request, "System prompt too long", "System prompt", 65536);
  }
  return refuse_identity(request, kConfigPath, b.color, b.avatar_url);
}

// Fallback models, the iteration limit, the runtime switch and the planner mode.
std::optional<Response> apply_run_settings(kernel::AgentRegistry& registry,
                                           const kernel::AgentId& id,
                                           const PatchAgentConfigRequest& b,
                                           const Request& request) {
  // A setter that fails is taken to mean that the agent is no longer registered; the reply is
  // built only when that happens.
  const auto missing = [&] {
    return routes::agent_not_registered(request, kConfigPath, std::string(kListAgentsHint));
  };
  // Presence alone decides, so a list that is given but empty is still handed to the setter.
  if (b.fallback_models) {
    if (!registry.set_agent_fallback_models(id, *b.fallback_models)) return missing();
  }
  if (b.max_iterations) {
    // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused.
    if (*b.max_iterations < 1 || *b.max_iterations > 10000) {
      return api_error(400, request, std::string(kConfigPath), "Invalid max_iterations",
                       "max_iterations must be between 1 and 10000.");
    }
    if (!registry.set_agent_max_iterations(id, *b.max_iterations)) return missing();
  }
  // This asks whether the switch was sent, not whether it is on; the value is read by the
  // dereference, so an explicit false is applied as well. The planner switch below follows the
  // same rule.
  if (b.vesk_runtime_engine) {
    if (!registry.set_agent_vesk_runtime_engine(id, *b.vesk_runtime_engine)) return missing();
  }
  if (b.native_planner_enabled) {
    if (!registry.set_agent_planner_mode(id, *b.native_planner_enabled)) return missing();
  }
  return std::nullopt;
}

}  // namespace

Response patch_api_agents_id_config(const std::shared_ptr<AppState>& state, Request& request) {
  // 17 is the 15 names in kApplied plus `api_key_env` and `base_url`, which still hold places in
  // the array form. The number must follow the record when fields are added or removed.
  auto body = read_patch_body<PatchAgentConfigRequest>(request, "PatchAgentConfigRequest", 17);
  if (!body) return std::move(body.error());
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kConfigPath, false);
  const auto& b = *body;
  // The body is judged before the kernel is looked up, so a bad field sent for an unknown agent
  // gets the field's refusal, not the agent's.
  if (auto refused = refuse_config_body(request, b)) return std::move(*refused);
  auto core = routes::kernel_of(state);
  if (!core)
    return routes::agent_not_registered(request, kConfigPath, std::string(kListAgentsHint));
  auto& registry = core->agents().registry();
  const auto missing = [&] {
    return routes::agent_not_registered(request, kConfigPath, std::string(kListAgentsHint));
  };
  // In this route an empty name, description, system prompt or model means no change, so a form
  // may send its blank fields.
  if (b.name && !b.name->empty()) {
    if (auto r = registry.rename_agent(*id, *b.name, core->config().home_dir); !r) {
      return routes::kernel_error_response(request, kConfigPath, r.error(), routes::kRenameStep);
    }
  }
  if (b.description && !b.description->empty()) {
    if (!registry.set_agent_description(*id, *b.description)) return missing();
  }
  if (b.system_prompt && !b.system_prompt->empty()) {
    if (!registry.set_agent_system_prompt(*id, *b.system_prompt)) return missing();
  }
  // The setter takes a whole identity, so one sent field has to be merged into the current one or
  // the other five would be lost. If the agent is gone, the merge starts from an empty identity
  // and the setter's failure gives the reply.
  if (b.emoji || b.avatar_url || b.color || b.archetype || b.vibe || b.greeting_style) {
    auto current = registry.agent_entry_snapshot(*id);
    // The values are matched by position. All six are optional texts, so a swapped pair would
    // still compile and put one field's text into another.
    routes::UpdateIdentityRequest change{b.emoji,     b.avatar_url, b.color,
                                         b.archetype, b.vibe,       b.greeting_style};
    auto identity = merged_identity(current ? current->identity : types::AgentIdentity{}, change);
    if (!registry.set_agent_identity(*id, std::move(identity))) return missing();
  }
  if (b.model && !b.model->empty()) {
    std::optional<std::string> provider;
    // An empty provider is turned into no value, so set_agent_model sees it as not given.
    if (b.provider && !b.provider->empty()) provider = b.provider;
    if (auto r = core->agents().set_agent_model(*id, *b.model, provider); !r) {
      return routes::kernel_error_response(request, kConfigPath, r.error(), routes::kModelStep);
    }
  }
  if (auto refused = apply_run_settings(registry, *id, b, request)) return std::move(*refused);
  if (auto entry = registry.agent_entry_snapshot(*id)) {
    // A failed save is only logged; the reply is still 200, as the live agent already has the
    // changes.
    persist(*core, *entry, [](const std::string& error) {
      logger().warn("Failed to persist agent config update: " + error);
    });
  }
  // The id goes back as the client wrote it in the path, while the light patch answers with the
  // form made from the entry.
  nlohmann::json reply = {{"status", "ok"}, {"agent_id", id_text}};
  return Response::json(200, reply.dump());
}

Response patch_api_agents_id_identity(const std::shared_ptr<AppState>& state, Request& request) {
  // 6 is the number of identity fields merged_identity applies; an array with fewer elements is
  // refused.
  auto body = read_patch_body<routes::UpdateIdentityRequest>(request, "UpdateIdentityRequest", 6);
  if (!body) return std::move(body.error());
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kIdentityPath, false);
  if (auto refused = refuse_identity(request, kIdentityPath, body->color, body->avatar_url)) {
    return std::move(*refused);
  }
  auto core = routes::kernel_of(state);
  const auto missing = [&] {
    return routes::agent_not_registered(request, kIdentityPath, std::string(kListAgentsHint));
  };
  // `core` must be tested before the registry reference is taken from it.
  if (!core) return missing();
  auto& registry = core->agents().registry();
  auto current = registry.agent_entry_snapshot(*id);
  // Fields the request leaves out are carried over from the snapshot, because the setter below is
  // given the complete identity.
  auto identity = merged_identity(current ? current->identity : types::AgentIdentity{}, *body);
  if (!registry.set_agent_identity(*id, std::move(identity))) return missing();
  // The entry is fetched anew, since `current` was taken before the change and would save the old
  // identity.
  if (auto entry = registry.agent_entry_snapshot(*id)) persist(*core, *entry);
  nlohmann::json reply = {{"status", "ok"}, {"agent_id", id_text}};
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
