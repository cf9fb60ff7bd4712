// The JSON form of peer messages.
#include "velmiros/wire/wire_message.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"

namespace velmiros::wire {
namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// Keys are written in the order they are assigned, because `ordered_json` keeps insertion order.
// All six are written even when empty, an empty tag list becoming `[]`. `read_agent` treats each
// of them as required, so a key dropped here would make the reader refuse the message.
Ordered agent_json(const RemoteAgentInfo& a) {
  Ordered out = Ordered::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["description"] = a.description;
  out["tags"] = a.tags;
  out["tools"] = a.tools;
  out["state"] = a.state;
  return out;
}

// Starting from an explicit array matters for an empty list: a default JSON value would be written
// as `null`, which `agents_field` refuses, while this gives `[]`.
Ordered agents_json(const std::vector<RemoteAgentInfo>& agents) {
  Ordered list = Ordered::array();
  for (const auto& a : agents) list.push_back(agent_json(a));
  return list;
}

// Serves both `Handshake` and `HandshakeAck`, which carry the same fields. `nonce` and `auth_hmac`
// are written even when empty, although `read_handshake` would accept their absence.
template <class H>
void handshake_fields(Ordered& out, const H& h) {
  out["node_id"] = h.node_id;
  out["node_name"] = h.node_name;
  out["protocol_version"] = h.protocol_version;
  out["agents"] = agents_json(h.agents);
  out["nonce"] = h.nonce;
  out["auth_hmac"] = h.auth_hmac;
}

// Adds the request's fields flat into the object that already holds `id` and `type`. The last
// branch takes whatever alternative is left, so a type added to `WireRequest` without a branch of
// its own would compile and go out as a ping.
void request_fields(Ordered& out, const WireRequest& request) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Handshake>) {
          out["method"] = "handshake";
          handshake_fields(out, r);
        } else if constexpr (std::is_same_v<T, Discover>) {
          out["method"] = "discover";
          out["query"] = r.query;
        } else if constexpr (std::is_same_v<T, AgentMessage>) {
          out["method"] = "agent_message";
          out["agent"] = r.agent;
          out["message"] = r.message;
          // Both arms must have one type, hence the explicit `Ordered`. An absent sender is
          // written as `null` rather than left out, and `read_request` reads both forms as no
          // sender.
          out["sender"] = r.sender ? Ordered(*r.sender) : Ordered(nullptr);
        } else {
          out["method"] = "ping";
        }
      },
      request);
}

// Unlike in `request_fields`, the last branch reads `code` and `message`, so a new alternative
// that lacks those members stops the build instead of being written under the wrong tag.
void response_fields(Ordered& out, const WireResponse& response) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HandshakeAck>) {
          out["method"] = "handshake_ack";
          handshake_fields(out, r);
        } else if constexpr (std::is_same_v<T, DiscoverResult>) {
          out["method"] = "discover_result";
          out["agents"] = agents_json(r.agents);
        } else if constexpr (std::is_same_v<T, AgentResponse>) {
          out["method"] = "agent_response";
          out["text"] = r.text;
        } else if constexpr (std::is_same_v<T, Pong>) {
          out["method"] = "pong";
          out["uptime_secs"] = r.uptime_secs;
        } else {
          out["method"] = "error";
          out["code"] = r.code;
          out["message"] = r.message;
        }
      },
      response);
}

// Notifications are tagged with `event` where requests and responses use `method`. The spawned
// agent is nested under `agent`, which keeps its own `id` from overwriting the `id` of the
// message.
void notification_fields(Ordered& out, const WireNotification& notification) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AgentSpawned>) {
          out["event"] = "agent_spawned";
          out["agent"] = agent_json(n.agent);
        } else if constexpr (std::is_same_v<T, AgentTerminated>) {
          out["event"] = "agent_terminated";
          out["agent_id"] = n.agent_id;
        } else {
          out["event"] = "shutting_down";
        }
      },
      notification);
}

// --- reading ---

using Read = std::expected<void, std::string>;

std::string missing(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

// The fallback stands in for an absent key and nothing else. With a fallback given,
// `{"nonce":null}` still fails with "invalid type: null, expected a string for `nonce`". An empty
// string is a valid value, so callers that need text must check for it themselves.
std::expected<std::string, std::string> text_field(const Json& object, std::string_view name,
                                                   std::optional<std::string> fallback = {}) {
  auto it = object.find(name);
  if (it == object.end()) {
    if (fallback) return *fallback;
    return std::unexpected(missing(name));
  }
  if (!it->is_string()) {
    return std::unexpected("invalid type: " + std::string(it->type_name()) +
                           ", expected a string for `" + std::string(name) + "`");
  }
  return it->get<std::string>();
}

// Reads an integer without ever narrowing it silently: a value outside the range of `T` is an
// error, not a wrapped number. A number written as `1.0` is stored as floating point and is
// refused too.
template <class T>
std::expected<T, std::string> integer_field(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(missing(name));
  // The type name is picked from signedness and size, which is right for the three types used
  // here: int32, uint32 and uint64. Another width would need an arm of its own, since int64 would
  // be reported as `i32` and uint16 as `u64`.
  const std::string bad = "invalid value for `" + std::string(name) + "`: expected " +
                          (std::is_signed_v<T> ? "i32"
                           : sizeof(T) == 4    ? "u32"
                                               : "u64");
  if (!it->is_number_integer()) return std::unexpected(bad);
  // `is_number_integer` is also true for unsigned values, so they are split off first: read as
  // int64, a value above 9223372036854775807 would turn negative. For `T` = int32, 2147483648 is
  // compared with 2147483647 and refused.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(bad);
    }
    return static_cast<T>(v);
  }
  // Numbers written with a minus sign arrive here. For int32, -5 lies within both limits and
  // passes; for the unsigned types the minimum is 0, so -5 fails the first comparison.
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::unexpected(bad);
  }
  return static_cast<T>(v);
}

// One element that is not a string refuses the whole list. Order and duplicates are kept, an empty
// array gives an empty vector, and an absent key is an error because there is no fallback.
std::expected<std::vector<std::string>, std::string> texts_field(const Json& object,
                                                                 std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(missing(name));
  if (!it->is_array()) return std::unexpected("invalid type for `" + std::string(name) + "`");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected("invalid type in `" + std::string(name) + "`");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// All six fields are read before the first check, and keys beyond those six are ignored.
std::expected<RemoteAgentInfo, std::string> read_agent(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected struct RemoteAgentInfo");
  }
  RemoteAgentInfo a;
  auto id = text_field(value, "id");
  auto name = text_field(value, "name");
  auto description = text_field(value, "description");
  auto tags = texts_field(value, "tags");
  auto tools = texts_field(value, "tools");
  auto state = text_field(value, "state");
  // Picks the first failure in the listed order, so an agent lacking both `name` and `state` is
  // reported for `name`. The dereferences after the loop rely on it having returned for any field
  // that failed.
  for (const std::string* error :
       {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
        description ? nullptr : &description.error(), tags ? nullptr : &tags.error(),
        tools ? nullptr : &tools.error(), state ? nullptr : &state.error()}) {
    if (error) return std::unexpected(*error);
  }
  // The values are matched to members by position. Four of them are plain strings, so reordering
  // the struct's members would still compile and mix them up.
  return RemoteAgentInfo{*id, *name, *description, *tags, *tools, *state};
}

// The first agent that cannot be read fails the whole message; no partial list is returned.
// Handshakes and discover results share this reader.
std::expected<std::vector<RemoteAgentInfo>, std::string> agents_field(const Json& object) {
  auto it = object.find("agents");
  if (it == object.end()) return std::unexpected(missing("agents"));
  if (!it->is_array()) return std::unexpected(std::string("invalid type for `agents`"));
  std::vector<RemoteAgentInfo> out;
  for (const auto& item : *it) {
    auto agent = read_agent(item);
    if (!agent) return std::unexpected(agent.error());
    out.push_back(std::move(*agent));
  }
  return out;
}

// Stops at the first bad field, so the order of the reads decides which error the caller sees. `H`
// is filled in only after all six reads have succeeded.
template <class H>
std::expected<H, std::string> read_handshake(const Json& o) {
  H h;
  auto id = text_field(o, "node_id");
  if (!id) return std::unexpected(id.error());
  auto name = text_field(o, "node_name");
  if (!name) return std::unexpected(name.error());
  auto version = integer_field<std::uint32_t>(o, "protocol_version");
  if (!version) return std::unexpected(version.error());
  auto agents = agents_field(o);
  if (!agents) return std::unexpected(agents.error());
  // `nonce` and `auth_hmac` may be absent and then read as empty strings. A decoded handshake is
  // therefore no sign that a proof was sent; that has to be checked by whoever uses the message.
  auto nonce = text_field(o, "nonce", std::string());
  if (!nonce) return std::unexpected(nonce.error());
  auto proof = text_field(o, "auth_hmac", std::string());
  if (!proof) return std::unexpected(proof.error());
  h.node_id = std::move(*id);
  h.node_name = std::move(*name);
  h.protocol_version = *version;
  h.agents = std::move(*agents);
  h.nonce = std::move(*nonce);
  h.auth_hmac = std::move(*proof);
  return h;
}

// Quotes the refused value as it came, without escaping it. The first name gets a backtick alone
// and later ones a comma before it, giving "expected one of `request`, `response`".
std::string not_allowed(std::string_view value, std::initializer_list<std::string_view> allowed) {
  std::string text = "unknown variant `" + std::string(value) + "`, expected one of ";
  bool first = true;
  for (auto a : allowed) {
    text += (first ? "`" : ", `") + std::string(a) + "`";
    first = false;
  }
  return text;
}

// The tag is compared exactly, letter case included. The names in the final error are a separate
// list, so a new method has to be added both there and to the comparisons.
std::expected<WireRequest, std::string> read_request(const Json& o) {
  auto method = text_field(o, "method");
  if (!method) return std::unexpected(method.error());
  if (*method == "handshake") {
    auto h = read_handshake<Handshake>(o);
    if (!h) return std::unexpected(h.error());
    return WireRequest(std::move(*h));
  }
  if (*method == "discover") {
    auto q = text_field(o, "query");
    if (!q) return std::unexpected(q.error());
    return WireRequest(Discover{std::move(*q)});
  }
  if (*method == "agent_message") {
    auto agent = text_field(o, "agent");
    if (!agent) return std::unexpected(agent.error());
    auto message = text_field(o, "message");
    if (!message) return std::unexpected(message.error());
    std::optional<std::string> sender;
    // `text_field` would refuse a `null`, so this key is looked up by hand: absent and `null` both
    // leave `sender` empty, and another non-string value is an error.
    if (auto it = o.find("sender"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(std::string("invalid type for `sender`"));
      sender = it->get<std::string>();
    }
    return WireRequest(AgentMessage{std::move(*agent), std::move(*message), std::move(sender)});
  }
  if (*method == "ping") return WireRequest(Ping{});
  return std::unexpected(not_allowed(*method, {"handshake", "discover", "agent_message", "ping"}));
}

// A message of method `error` is a successful read that yields an `ErrorResponse`. The unexpected
// side of the result means that the message itself could not be read.
std::expected<WireResponse, std::string> read_response(const Json& o) {
  auto method = text_field(o, "method");
  if (!method) return std::unexpected(method.error());
  if (*method == "handshake_ack") {
    auto h = read_handshake<HandshakeAck>(o);
    if (!h) return std::unexpected(h.error());
    return WireResponse(std::move(*h));
  }
  if (*method == "discover_result") {
    auto agents = agents_field(o);
    if (!agents) return std::unexpected(agents.error());
    return WireResponse(DiscoverResult{std::move(*agents)});
  }
  if (*method == "agent_response") {
    auto text = text_field(o, "text");
    if (!text) return std::unexpected(text.error());
    return WireResponse(AgentResponse{std::move(*text)});
  }
  if (*method == "pong") {
    auto up = integer_field<std::uint64_t>(o, "uptime_secs");
    if (!up) return std::unexpected(up.error());
    return WireResponse(Pong{*up});
  }
  if (*method == "error") {
    auto code = integer_field<std::int32_t>(o, "code");
    if (!code) return std::unexpected(code.error());
    auto message = text_field(o, "message");
    if (!message) return std::unexpected(message.error());
    return WireResponse(ErrorResponse{*code, std::move(*message)});
  }
  return std::unexpected(not_allowed(
      *method, {"handshake_ack", "discover_result", "agent_response", "pong", "error"}));
}

// The tag is looked up under `event`, so a notification that carries just a `method` fails with
// "missing field `event`".
std::expected<WireNotification, std::string> read_notification(const Json& o) {
  auto event = text_field(o, "event");
  if (!event) return std::unexpected(event.error());
  if (*event == "agent_spawned") {
    auto it = o.find("agent");
    if (it == o.end()) return std::unexpected(missing("agent"));
    auto agent = read_agent(*it);
    if (!agent) return std::unexpected(agent.error());
    return WireNotification(AgentSpawned{std::move(*agent)});
  }
  if (*event == "agent_terminated") {
    auto id = text_field(o, "agent_id");
    if (!id) return std::unexpected(id.error());
    return WireNotification(AgentTerminated{std::move(*id)});
  }
  if (*event == "shutting_down") return WireNotification(ShuttingDown{});
  return std::unexpected(
      not_allowed(*event, {"agent_spawned", "agent_terminated", "shutting_down"}));
}

}  // namespace

std::string encode_wire_message(const WireMessage& message) {
  Ordered out = Ordered::object();
  out["id"] = message.id;
  std::visit(
      [&](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, WireRequest>) {
          out["type"] = "request";
          request_fields(out, kind);
        } else if constexpr (std::is_same_v<T, WireResponse>) {
          out["type"] = "response";
          response_fields(out, kind);
        } else {
          out["type"] = "notification";
          notification_fields(out, kind);
        }
      },
      message.kind);
  // -1 selects compact output, and `false` leaves non-ASCII characters as UTF-8. With `replace`,
  // invalid UTF-8 becomes U+FFFD where the default handler would throw, so a string with such
  // bytes does not come back unchanged.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Checks run from the outside in: JSON syntax, the object itself, `id`, `type`, then the body for
// that type. A message with several faults is reported for the first of these.
std::expected<WireMessage, std::string> decode_fields(std::string_view bytes) {
  // A repeated key is refused at this step, before any field is looked up. The library's own parse
  // would accept it without an error and leave one of the values in place.
  auto parsed = base::parse_json_unique_keys(bytes);
  if (!parsed) return std::unexpected(parsed.error().text());
  const Json& o = *parsed;
  if (!o.is_object()) {
    return std::unexpected("invalid type: " + std::string(o.type_name()) +
                           ", expected struct WireMessage");
  }
  WireMessage message;
  auto id = text_field(o, "id");
  if (!id) return std::unexpected(id.error());
  message.id = std::move(*id);
  auto type = text_field(o, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "request") {
    auto r = read_request(o);
    if (!r) return std::unexpected(r.error());
    message.kind = std::move(*r);
  } else if (*type == "response") {
    auto r = read_response(o);
    if (!r) return std::unexpected(r.error());
    message.kind = std::move(*r);
  } else if (*type == "notification") {
    auto n = read_notification(o);
    if (!n) return std::unexpected(n.error());
    message.kind = std::move(*n);
  } else {
    return std::unexpected(not_allowed(*type, {"request", "response", "notification"}));
  }
  return message;
}

}  // namespace

// Syntax errors, missing fields and unknown tags all become the same kind of `WireError` here, so
// callers can tell them apart by the text alone.
std::expected<WireMessage, WireError> decode_wire_message(std::string_view bytes) {
  auto decoded = decode_fields(bytes);
  if (!decoded) return std::unexpected(WireError::json(std::move(decoded.error())));
  return std::move(*decoded);
}

}  // namespace velmiros::wire
