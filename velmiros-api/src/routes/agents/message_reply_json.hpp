// The JSON body of a finished message turn's reply (POST /api/agents/{id}/message): as a value,
// and as its text written straight from the turn's records.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/kernel/turns/chat_message.hpp"

namespace velmiros::api {

// The reply as a JSON value, members in key order. The turn's kept receipt value is moved out
// of the report.
nlohmann::json message_reply_value(kernel::ChatReply& chat);

// `message_reply_value(chat).dump()` byte for byte, written without building the value (the
// receipt's value is read in place). nullopt when a text of the reply is not UTF-8 or a value
// is one the library writes in a way of its own (binary): the caller then dumps the value,
// which refuses such text as it always did.
std::optional<std::string> message_reply_text(const kernel::ChatReply& chat);

}  // namespace velmiros::api
