// The channel list, configure, remove and reload routes, and the pairing routes.
#include "velmiros/api/channels/channel_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/system/config_tree.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/api/channels/channel_field_descriptor.hpp"
#include "velmiros/api/channels/channel_setup.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/env/env_u64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/api/channel_views.hpp"
#include "velmiros/types/config/agent_binding.hpp"
#include "velmiros/types/config/channels.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;
using document::Value;

// Serves the HTTP routes for chat channels, agent bindings and device pairing. A channel handler
// finds the catalog entry, leaves the work on secrets, config.toml and the bridge reload to the
// functions of channel_setup, and turns their result into a status and a JSON reply. A binding
// handler changes the bridge's list first and then reloads the channels through one shared reply
// builder. The pairing handlers need the config flag to be on and the kernel core to be alive
// before they touch the pairing manager. State shared between requests is reached through
// AppState, whose channel bridge may be null.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}
constexpr std::string_view kConfigurePath = "/api/channels/:name/configure";

// The strings in the body must be valid UTF-8, since dump() with its default error handler throws
// on anything else.
Response json_reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump());
}

// The test is the one channel_field_descriptor applies to a field with an env_var, so a channel's
// has_token and the has_value of its fields agree. Change both together.
bool env_has_value(std::string_view name) {
  auto value = base::process_env().get(name);
  return value && !value->empty() && text::is_valid_utf8(*value);
}

// Shared by the configure and the remove handler, which sit on the same path pattern.
Response unknown_channel(const Request& request, const std::string& name) {
  return api_error(404, request, std::string(kConfigurePath), "Unknown channel",
                   "No channel definition named '" + name + "'.",
                   "Use GET /api/channels to list supported channels.");
}

// Whether the reload left the channel running, and the reason when not.
std::pair<bool, std::string> activation(const ChannelBridgeStart& start, std::string_view name) {
  // Started channels are searched first, so a name found there counts as running whatever the
  // failed list holds. Names compare without regard to ASCII case, as the name comes from the
  // request path.
  for (const auto& running : start.started) {
    if (text::iequals_ascii(running, name)) return {true, {}};
  }
  for (const auto& [channel, error] : start.failed) {
    if (text::iequals_ascii(channel, name)) return {false, error};
  }
  // Reached when the reload names the channel in neither list; the caller still needs some text to
  // put after "could not activate: ".
  return {false, "check credentials and restart if the issue persists"};
}

// Starts from an explicit array so that an empty list is sent as [] and not as null, which a
// default Json would give.
Json names_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

bool pairing_enabled(const AppState& state) {
  return state.kernel->config->pairing.enabled;
}

// The handlers also answer with this when the kernel core is already gone, so a client cannot tell
// that case from pairing being switched off.
Response pairing_disabled(const Request& request, std::string_view path) {
  return api_error(404, request, std::string(path), "Pairing not enabled",
                   "Enable pairing in config and restart.");
}

// The push token is left out of the JSON on purpose of this one place: both the pairing reply and
// the device list are built here, so a field added here shows up in both.
Json device_json(const kernel::PairedDevice& device, bool with_last_seen) {
  Json out = {{"device_id", device.device_id},
              {"display_name", device.display_name},
              {"paired_at", api_timestamp(device.paired_at)},
              {"platform", device.platform}};
  if (with_last_seen) out["last_seen"] = api_timestamp(device.last_seen);
  return out;
}

}  // namespace

// Walks the whole catalog, not just the configured channels, and joins each entry with its section
// of the live config. A channel without a section is still listed, with configured false and no
// stored values.
Response get_api_channels(const std::shared_ptr<AppState>& state, Request&) {
  // The sections the bridge last started from: a configure or reload shows at once.
  auto reloaded = state->channels ? state->channels->live_channels() : nullptr;
  // The reference may point into what reloaded holds, so reloaded has to stay in scope for as long
  // as live is used. Without a bridge, or before it has sections to give, the kernel's own config
  // is read.
  const types::ChannelsConfig& live = reloaded ? *reloaded : state->kernel->config->channels;
  Json channels = Json::array();
  std::size_t configured_count = 0;
  for (const auto& entry : channel_catalog()) {
    auto view = types::channel_view(live, entry.name);
    bool configured = view.has_value();
    if (configured) ++configured_count;
    // Starts true and is cleared by the first required variable without a usable value. A channel
    // that requires no variable therefore reports has_token true even when it is not configured.
    bool has_token = true;
    for (const auto& field : entry.fields) {
      if (field.required && field.env_var && !env_has_value(*field.env_var)) {
        has_token = false;
        break;
      }
    }
    // Null for a channel without a section; channel_field_descriptor then leaves out "value" and,
    // for a field with no env_var, reports has_value false.
    const Json* settings = view ? &*view : nullptr;
    Json fields = Json::array();
    for (const auto& field : entry.fields) {
      fields.push_back(channel_field_descriptor(field, settings));
    }
    // Who may talk to the bot and with which tools: the section's overrides.
    const Json* overrides = nullptr;
    if (settings && settings->is_object()) {
      if (auto it = settings->find("overrides"); it != settings->end()) overrides = &*it;
    }
    // Access fields carry the full form key "overrides.<key>", while the section stores them as
    // <key> inside its overrides table. The prefix is cut off for the lookup and the full key put
    // back afterwards, because configure_channel looks for the full key when the form is sent
    // back.
    for (const auto& field : channel_access_fields()) {
      ChannelSetupField inner = field;
      inner.key = field.key.substr(kOverridesFieldPrefix.size());
      Json shown = channel_field_descriptor(inner, overrides);
      shown["key"] = field.key;
      fields.push_back(std::move(shown));
    }
    Json steps = Json::array();
    for (auto step : entry.setup_steps) steps.push_back(step);
    channels.push_back({{"name", entry.name},
                        {"display_name", entry.display_name},
                        {"icon", entry.icon},
                        {"description", entry.description},
                        {"category", entry.category},
                        {"difficulty", entry.difficulty},
                        {"setup_time", entry.setup_time},
                        {"quick_setup", entry.quick_setup},
                        {"setup_type", entry.setup_type},
                        {"configured", configured},
                        {"has_token", has_token},
                        {"fields", std::move(fields)},
                        {"setup_steps", std::move(steps)},
                        {"config_template", entry.config_template}});
  }
  // The total counts the catalog, configured_count only the channels that have a section, so with
  // 40 entries and 2 sections the reply says 40 and 2.
  Json reply = {{"channels", std::move(channels)},
                {"configured_count", configured_count},
                {"total", channel_catalog().size()}};
  return json_reply(200, reply);
}

// Body errors are answered before the channel is looked up, so a malformed body sent to an unknown
// channel gets the body error and not the 404.
Response post_api_channels_name_configure(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  const std::string name = request.path_params["name"];
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const ChannelCatalogEntry* entry = find_channel_entry(name);
  if (!entry) return unknown_channel(request, name);
  // The order of the three tests matters: contains() keeps operator[] from being used on a key
  // that is absent, and is_object() keeps it from being used on an array or a plain value, where a
  // string key throws.
  if (!body->is_object() || !body->contains("fields") || !(*body)["fields"].is_object()) {
    return api_error(400, request, std::string(kConfigurePath), "Missing fields",
                     "JSON body must include a 'fields' object.",
                     "Map field keys to string values (tokens, webhooks, etc.).");
  }
  auto configured = configure_channel(*state, *entry, (*body)["fields"]);
  // A misfit value is the caller's to correct and gets 400; a failed write of either file is a
  // server fault and gets 500. Each case must return: the code after the switch reads *configured,
  // which is undefined when it holds an error, so a new error kind needs its own case here.
  if (!configured) {
    switch (configured.error().kind) {
      case ChannelSetupError::Kind::InvalidField:
        return api_error(
            400, request, std::string(kConfigurePath), "Invalid field value",
            std::move(configured.error().detail),
            "Give each field a value of its kind: a whole number for a port or a count.");
      case ChannelSetupError::Kind::SecretWrite:
        return api_error(500, request, std::string(kConfigurePath), "Failed to write secret",
                         std::move(configured.error().detail),
                         "Check filesystem permissions on secrets.env and disk space.");
      case ChannelSetupError::Kind::ConfigWrite:
        return api_error(500, request, std::string(kConfigurePath), "Failed to write config",
                         std::move(configured.error().detail),
                         "Check config.toml permissions and TOML syntax.");
    }
  }
  // The result has two layers. The outer one told whether secrets and config were stored; this
  // inner one tells whether the bridge reload that followed worked.
  auto& reloaded = *configured;
  // By now the settings are on disk, so a failed reload still answers 200 with status
  // "configured"; activated false and the note tell the client that a restart is needed.
  if (!reloaded) {
    logger().warn("Channel hot-reload failed after configure",
                  {{"error", reloaded.error().text()}});
    return json_reply(200, {{"activated", false},
                            {"channel", name},
                            {"note", "Configured, but hot-reload failed: " +
                                         reloaded.error().text() + ". Restart daemon to activate."},
                            {"status", "configured"}});
  }
  // A reload that works as a whole may still have failed for this one channel, so its own outcome
  // is looked up in the lists.
  auto [running, reason] = activation(*reloaded, name);
  return json_reply(200,
                    {{"activated", running},
                     {"channel", name},
                     {"note", running ? name + " activated successfully."
                                      : "Channel configured but could not activate: " + reason},
                     {"started_channels", names_json(reloaded->started)},
                     {"status", "configured"}});
}

Response delete_api_channels_name_configure(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const std::string name = request.path_params["name"];
  const ChannelCatalogEntry* entry = find_channel_entry(name);
  if (!entry) return unknown_channel(request, name);
  auto removed = remove_channel(*state, *entry);
  if (!removed) {
    return api_error(500, request, std::string(kConfigurePath), "Failed to remove config",
                     std::move(removed.error().detail), "Check config.toml permissions.");
  }
  // Same two layers as in the configure handler: the section is already removed here, and only the
  // reload may have failed, which is reported in the note of a 200 reply.
  auto& reloaded = *removed;
  if (!reloaded) {
    logger().warn("Channel hot-reload failed after remove", {{"error", reloaded.error().text()}});
    return json_reply(200, {{"channel", name},
                            {"note", "Removed, but hot-reload failed: " + reloaded.error().text() +
                                         ". Restart daemon to fully deactivate."},
                            {"status", "removed"}});
  }
  // The remaining channels are those the reload started, not all that have a section in the
  // config; one that failed to start is missing from this list.
  return json_reply(200, {{"channel", name},
                          {"note", name + " deactivated."},
                          {"remaining_channels", names_json(reloaded->started)},
                          {"status", "removed"}});
}

// Only a reload that fails as a whole gives 500. Channels that fail one by one are listed under
// "errors" in a 200 reply, so a client has to read that list even when status is "ok".
Response post_api_channels_reload(const std::shared_ptr<AppState>& state, Request&) {
  auto reloaded = reload_channels(*state);
  if (!reloaded) return json_reply(500, {{"error", reloaded.error().text()}, {"status", "error"}});
  Json errors = Json::array();
  for (const auto& [channel, error] : reloaded->failed) {
    errors.push_back({{"channel", channel}, {"error", error}});
  }
  return json_reply(200, {{"errors", std::move(errors)},
                          {"started", names_json(reloaded->started)},
                          {"status", "ok"}});
}

Response get_api_bindings(const std::shared_ptr<AppState>& state, Request&) {
  Json list = Json::array();
  // Without a bridge the list is empty and the status still 200, whereas adding a binding in that
  // state is refused with 503.
  if (state->channels) {
    for (const auto& binding : state->channels->list_bindings()) {
      list.push_back(types::write_agent_binding_json(binding));
    }
  }
  return json_reply(200, {{"bindings", std::move(list)}});
}

namespace {

// Called after the binding list has changed, so a failed reload does not alter the status: an
// added binding still gives 201, with channels_reloaded false, channels_started [] and the reason
// in reload_error. On success reload_error is null.
Response binding_change_reply(const AppState& state, unsigned status, std::string_view what) {
  auto reloaded = reload_channels(state);
  Json reply = {{"channels_reloaded", reloaded.has_value()},
                {"channels_started", reloaded ? names_json(reloaded->started) : Json::array()},
                {"reload_error", reloaded ? Json(nullptr) : Json(reloaded.error().text())},
                {"status", what}};
  return json_reply(status, reply);
}

}  // namespace

Response post_api_bindings(const std::shared_ptr<AppState>& state, Request& request) {
  // This first parse is only for its error reply; the binding itself is read from the raw body
  // below, where a well-formed body of the wrong shape gets a plain text rejection.
  if (auto body = json_body_value(request); !body) return std::move(body.error());
  auto binding = types::read_agent_binding_json(request.body);
  if (!binding) {
    auto rejection = types::json_data_rejection(binding.error());
    return Response::text(rejection.status, rejection.text);
  }
  // An agent is named by its name, or by an id that may belong to one not spawned yet.
  auto core = state->kernel->core.lock();
  // The core may be gone, in which case the name lookup is skipped and only the id form can make
  // the agent known.
  bool known = core && core->agents().registry().find_agent_entry_by_name(binding->agent);
  if (!known) known = base::parse_uuid_any_form(binding->agent).has_value();
  if (!known) {
    // An unknown agent is logged and not refused: the binding is added all the same.
    logger().warn("Binding references unknown agent", {{"agent", binding->agent}});
  }
  if (!state->channels) return json_reply(503, {{"error", "The channel bridge is not running"}});
  // The binding is moved away here, so the check and the warning that read its agent have to come
  // before.
  state->channels->add_binding(std::move(*binding));
  return binding_change_reply(*state, 201, "created");
}

Response delete_api_bindings_index(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string text = request.path_params["index"];
  auto index = base::parse_decimal_u64(text);
  // A bad index is rejected before the bridge is asked; "abc" gives a plain text 400 that repeats
  // the text.
  if (!index) {
    return Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `u64`");
  }
  // A missing bridge and an index the bridge does not remove give the same 404. The null test must
  // stay first, as the second operand dereferences the bridge.
  if (!state->channels || !state->channels->remove_binding(static_cast<std::size_t>(*index))) {
    return api_error(404, request, "/api/bindings/:index", "Binding not found",
                     "No binding at index " + std::to_string(*index) + ".",
                     "Use GET /api/bindings to list bindings.");
  }
  return binding_change_reply(*state, 200, "removed");
}

Response post_api_pairing_request(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/pairing/request";
  if (!pairing_enabled(*state)) return pairing_disabled(request, kPath);
  // The kernel holds the core weakly; the locked pointer keeps it alive until the handler returns.
  // The other pairing handlers do the same.
  auto core = state->kernel->core.lock();
  if (!core) return pairing_disabled(request, kPath);
  auto created = core->pairing().create_pairing_request();
  if (!created) {
    return api_error(400, request, std::string(kPath), "Pairing request failed",
                     created.error().text());
  }
  // The token is sent twice, inside the URI for scanning and on its own, and must be the same in
  // both, since the complete route takes it back in its body.
  return json_reply(200, {{"expires_at", api_timestamp(created->expires_at)},
                          {"qr_uri", "marlquin://pair?token=" + created->token},
                          {"token", created->token}});
}

Response post_api_pairing_complete(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/pairing/complete";
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  // The flag is tested after the body is parsed, so a malformed body gets its own error even while
  // pairing is off.
  if (!pairing_enabled(*state)) return pairing_disabled(request, kPath);
  auto core = state->kernel->core.lock();
  if (!core) return pairing_disabled(request, kPath);
  // A body that is no object, a missing key and a value that is no string all count as absent: a
  // display_name of 5 ends up as "unknown" and not as an error.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!body->is_object()) return std::nullopt;
    auto it = body->find(std::string(key));
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  kernel::PairedDevice device;
  // The id is made here and never taken from the body, so a client cannot choose the id of an
  // existing device.
  device.device_id = base::to_string(base::new_uuid_v4());
  device.display_name = text_of("display_name").value_or("unknown");
  device.platform = text_of("platform").value_or("unknown");
  // Stays empty when absent, unlike the name and platform, so that having no push token remains
  // distinguishable.
  device.push_token = text_of("push_token");
  device.paired_at = std::chrono::system_clock::now();
  device.last_seen = std::chrono::system_clock::now();
  // A missing token is passed on as an empty string, and complete_pairing decides on it; a refusal
  // comes back as the 400 below.
  auto paired = core->pairing().complete_pairing(text_of("token").value_or(""), std::move(device));
  if (!paired)
    return api_error(400, request, std::string(kPath), "Pairing failed", paired.error().text());
  return json_reply(200, device_json(*paired, false));
}

Response get_api_pairing_devices(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/pairing/devices";
  if (!pairing_enabled(*state)) return pairing_disabled(request, kPath);
  auto core = state->kernel->core.lock();
  if (!core) return pairing_disabled(request, kPath);
  Json devices = Json::array();
  for (const auto& device : core->pairing().paired_devices())
    devices.push_back(device_json(device, true));
  return json_reply(200, {{"devices", std::move(devices)}});
}

Response delete_api_pairing_devices_id(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/pairing/devices/:id";
  if (!pairing_enabled(*state)) return pairing_disabled(request, kPath);
  auto core = state->kernel->core.lock();
  if (!core) return pairing_disabled(request, kPath);
  const std::string id = request.path_params["id"];
  // Any error from the removal is answered as 404, with the manager's own text as the detail.
  if (auto removed = core->pairing().remove_device(id); !removed) {
    return api_error(404, request, std::string(kPath), "Device not found", removed.error().text());
  }
  return json_reply(200, {{"ok", true}});
}

}  // namespace velmiros::api

namespace velmiros::api {

Response post_api_pairing_notify(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/pairing/notify";
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  if (!pairing_enabled(*state)) return pairing_disabled(request, kPath);
  auto core = state->kernel->core.lock();
  if (!core) return pairing_disabled(request, kPath);
  std::string title = "VelmirOS";
  std::optional<std::string> message;
  if (body->is_object()) {
    // The default title stands unless the body has a string title; an empty string counts as given
    // and replaces it.
    if (auto it = body->find("title"); it != body->end() && it->is_string()) {
      title = it->get<std::string>();
    }
    if (auto it = body->find("message"); it != body->end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  // A body that is no object, a missing message, one that is no string and an empty one all end
  // here, before anything is sent.
  if (!message || message->empty()) {
    return api_error(400, request, std::string(kPath), "Invalid body",
                     "Field `message` is required and must be non-empty.");
  }
  auto outcomes = core->pairing().notify_devices(title, *message);
  // A notification the provider never took is a failure, not a success with a device count.
  for (const auto& [key, outcome] : outcomes) {
    // The first failed outcome decides the reply. Sending is over by then, so a 502 does not mean
    // that no notification went out.
    if (!outcome) {
      logger().warn("Push notification failed: " + outcome.error().text());
      return api_error(502, request, std::string(kPath), "Push notification failed",
                       outcome.error().text(), "Check the push settings of the pairing section.");
    }
  }
  const std::size_t notified = core->pairing().paired_devices().size();
  return json_reply(200, {{"notified", notified}, {"ok", true}});
}

}  // namespace velmiros::api
