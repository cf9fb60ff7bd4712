// The older positional message arrays of canonical-session blobs, read only to be converted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct LegacyMessage {
  // [role, content, dropped value, host_meta]
  struct Quad {
    Role role;
    MessageContent content;
    std::optional<nlohmann::json> dropped;
    std::optional<nlohmann::json> host_meta;
  };
  // [role, content, host_meta]
  struct Tri {
    Role role;
    MessageContent content;
    std::optional<nlohmann::json> host_meta;
  };
  // [role, content]
  struct Pair {
    Role role;
    MessageContent content;
  };

  std::variant<Quad, Tri, Pair> value;
};

// Reads one element: tries Quad, Tri and Pair in turn on the captured value.
MsgpackResult<LegacyMessage> read_legacy_message(MsgpackReader& reader);

// Reads a whole legacy blob (one array of legacy messages); the first failing element fails it.
MsgpackResult<std::vector<LegacyMessage>> read_legacy_messages_blob(
    std::span<const std::uint8_t> blob);

// The current message a legacy one stands for: no orchestration context, visibility `both`.
Message legacy_message_to_message(LegacyMessage legacy);

// Each legacy message of a list as the current one it stands for, in the same order.
std::vector<Message> convert_legacy_messages(std::vector<LegacyMessage> legacy);

}  // namespace velmiros::types
