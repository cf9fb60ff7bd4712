// The key-value memory the agents share and the stored sessions of all agents, read and changed
// straight in the memory substrate's stores.
#include "velmiros/api/routes/store/store_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

constexpr std::size_t kMaxLabelBytes = 128;

Response json_reply(const Json& body) {
  return Response::json(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The store's failure, logged at WARN with `what` in front of its text, and answered from the
// route's row of the kernel error table.
Response store_failure(const Request& request, std::string_view path, std::string_view what,
                       const memory::MemoryError& error) {
  const kernel::KernelError failure = kernel::from_memory_error(error);
  logger().warn(std::string(what) + failure.text());
  return routes::kernel_error_response(request, path, failure);
}

std::string key_log_prefix(std::string_view operation, const std::string& key) {
  return "Memory " + std::string(operation) + " failed for key '" + key + "': ";
}

Response invalid_session_id(const Request& request, std::string_view path) {
  return api_error(400, request, std::string(path), "Invalid session ID",
                   "Session id must be a valid UUID.",
                   "Use GET /api/sessions to list session ids.");
}

}  // namespace

Response get_api_memory_agents_id_kv(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kKvListPath);
  auto entries = core->memory()->kv().kv_list(memory::shared_memory_agent_id());
  if (!entries) {
    return store_failure(request, routes::kKvListPath, "Memory list_kv failed: ", entries.error());
  }
  Json pairs = Json::array();
  for (auto& [key, value] : *entries) pairs.push_back({{"key", key}, {"value", std::move(value)}});
  return json_reply({{"kv_pairs", std::move(pairs)}});
}

Response get_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& key = request.path_params["key"];
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kKvKeyPath);
  auto value = core->memory()->kv().kv_get(memory::shared_memory_agent_id(), key);
  if (!value) {
    return store_failure(request, routes::kKvKeyPath, key_log_prefix("get", key), value.error());
  }
  if (!*value) {
    return api_error(404, request, std::string(routes::kKvKeyPath), "Key not found",
                     "No value stored for key '" + key + "'.",
                     "Use PUT to create the key or list keys with GET /api/memory/agents/:id/kv.");
  }
  return json_reply({{"key", key}, {"value", std::move(**value)}});
}

Response put_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const std::string& key = request.path_params["key"];
  // An object with a "value" member stores that member; any other document is stored whole.
  Json value = std::move(*body);
  if (value.is_object()) {
    if (auto it = value.find("value"); it != value.end()) value = Json(*it);
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kKvKeyPath);
  if (auto stored = core->memory()->kv().kv_set(memory::shared_memory_agent_id(), key, value);
      !stored) {
    return store_failure(request, routes::kKvKeyPath, key_log_prefix("set", key), stored.error());
  }
  return json_reply({{"key", key}, {"status", "stored"}});
}

Response delete_api_memory_agents_id_kv_key(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const std::string& key = request.path_params["key"];
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kKvKeyPath);
  if (auto removed = core->memory()->kv().kv_delete(memory::shared_memory_agent_id(), key);
      !removed) {
    return store_failure(request, routes::kKvKeyPath, key_log_prefix("delete", key),
                         removed.error());
  }
  return json_reply({{"key", key}, {"status", "deleted"}});
}

kernel::KernelResult<std::string> validate_session_label(std::string_view label) {
  const std::string_view trimmed = text::trim_white_space(label);
  auto refuse = [](std::string text) {
    return std::unexpected(kernel::KernelError::of(kernel::KernelErrorKind::InvalidInput, text));
  };
  if (trimmed.empty() || trimmed.size() > kMaxLabelBytes) {
    return refuse("Session label must be 1-128 chars");
  }
  for (std::size_t at = 0; at < trimmed.size();) {
    const text::Utf8Char c = text::decode_utf8(trimmed, at);
    const bool allowed = c.valid && (c.code_point == ' ' || text::is_word_character(c.code_point));
    if (!allowed) return refuse("Session label contains invalid chars");
    at += c.length;
  }
  return std::string(trimmed);
}

Response get_api_sessions(const std::shared_ptr<AppState>& state, Request&) {
  Json sessions = Json::array();
  if (auto core = routes::kernel_of(state)) {
    // A store that cannot be read lists nothing.
    if (auto listed = core->memory()->sessions().list_all_sessions()) {
      for (auto& s : *listed) sessions.push_back(std::move(s));
    }
  }
  return json_reply({{"sessions", std::move(sessions)}});
}

Response delete_api_sessions_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return invalid_session_id(request, routes::kSessionPath);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kSessionPath);
  auto remove = [session = *id, id_text,
                 request_id = request.request_id.value_or("unknown")](kernel::Kernel& k) {
    if (auto removed = k.delete_session(session); !removed) {
      return routes::kernel_error_response(request_id, routes::kSessionPath, removed.error());
    }
    return json_reply({{"session_id", id_text}, {"status", "deleted"}});
  };
  // A session of an agent goes on the agent's lane, after the turn that may still save it.
  auto stored = core->memory()->sessions().get_session(*id);
  if (stored && *stored) {
    return routes::on_agent_lane(core, (*stored)->agent_id, request, routes::kSessionPath,
                                 std::move(remove));
  }
  return remove(*core);
}

Response put_api_sessions_id_label(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  const std::string& id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return invalid_session_id(request, routes::kSessionLabelPath);
  std::optional<std::string> label;
  if (body->is_object()) {
    if (auto it = body->find("label"); it != body->end() && it->is_string()) {
      label = it->get<std::string>();
    }
  }
  // The label is checked in its trimmed form and stored as sent.
  if (label) {
    if (auto valid = validate_session_label(*label); !valid) {
      return api_error(400, request, std::string(routes::kSessionLabelPath),
                       "Invalid session label", valid.error().text(),
                       "Labels must meet length and character rules.");
    }
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, routes::kSessionLabelPath);
  if (auto set = core->memory()->sessions().set_session_label(*id, label); !set) {
    return routes::kernel_error_response(request, routes::kSessionLabelPath,
                                         kernel::from_memory_error(set.error()));
  }
  return json_reply({{"label", label ? Json(*label) : Json(nullptr)},
                     {"session_id", id_text},
                     {"status", "updated"}});
}

}  // namespace velmiros::api
