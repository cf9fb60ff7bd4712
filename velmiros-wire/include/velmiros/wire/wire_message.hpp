// One message between two peer nodes: a request, a response or a notification, each a variant
// with its fields, written as one flat compact JSON object ("id", "type", then "method" or
// "event", then the fields) and read back under strict rules (each key at most once, tags
// case-sensitive, integers within their ranges, nothing after the value).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/wire/wire_error.hpp"

namespace velmiros::wire {

// One agent as a node advertises it to its peers.
struct RemoteAgentInfo {
  std::string id;  // hyphenated lower-case UUID text
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  std::string state;  // "Created", "Running", ...
  friend bool operator==(const RemoteAgentInfo&, const RemoteAgentInfo&) = default;
};

struct Handshake {
  std::string node_id;
  std::string node_name;
  std::uint32_t protocol_version = 1;
  std::vector<RemoteAgentInfo> agents;
  std::string nonce;
  std::string auth_hmac;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};
struct Discover {
  std::string query;
  friend bool operator==(const Discover&, const Discover&) = default;
};
struct AgentMessage {
  std::string agent;
  std::string message;
  std::optional<std::string> sender;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
using WireRequest = std::variant<Handshake, Discover, AgentMessage, Ping>;

struct HandshakeAck {
  std::string node_id;
  std::string node_name;
  std::uint32_t protocol_version = 1;
  std::vector<RemoteAgentInfo> agents;
  std::string nonce;
  std::string auth_hmac;
  friend bool operator==(const HandshakeAck&, const HandshakeAck&) = default;
};
struct DiscoverResult {
  std::vector<RemoteAgentInfo> agents;
  friend bool operator==(const DiscoverResult&, const DiscoverResult&) = default;
};
struct AgentResponse {
  std::string text;
  friend bool operator==(const AgentResponse&, const AgentResponse&) = default;
};
struct Pong {
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct ErrorResponse {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};
using WireResponse = std::variant<HandshakeAck, DiscoverResult, AgentResponse, Pong, ErrorResponse>;

struct AgentSpawned {
  RemoteAgentInfo agent;
  friend bool operator==(const AgentSpawned&, const AgentSpawned&) = default;
};
struct AgentTerminated {
  std::string agent_id;
  friend bool operator==(const AgentTerminated&, const AgentTerminated&) = default;
};
struct ShuttingDown {
  friend bool operator==(const ShuttingDown&, const ShuttingDown&) = default;
};
using WireNotification = std::variant<AgentSpawned, AgentTerminated, ShuttingDown>;

struct WireMessage {
  std::string id;
  std::variant<WireRequest, WireResponse, WireNotification> kind;
  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

// Compact JSON, UTF-8 unescaped; never fails.
std::string encode_wire_message(const WireMessage& message);
// The message, or why the bytes are not one (a WireErrorKind::Json error).
std::expected<WireMessage, WireError> decode_wire_message(std::string_view bytes);

}  // namespace velmiros::wire
