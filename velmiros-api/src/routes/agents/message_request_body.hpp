// The JSON body of POST /api/agents/{id}/message read into the kernel's chat message: the full
// reader (a document tree, whose errors the route answers with), and a reader of the usual
// plain bodies that needs no tree.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "velmiros/kernel/turns/chat_message.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {

// The body read through the document tree: the message, or the refusal for a body that is no
// JSON or does not fit the record.
std::expected<kernel::ChatMessage, types::JsonBodyRejection> read_message_json(
    std::string_view body);

// What `read_message_json` gives for a body that is one JSON object of strings, booleans and
// nulls (escapes other than \u, any order of members, members the route does not read), with a
// string `message` and each member the route reads once, of a type it takes. nullopt for
// anything else (arrays, numbers, \u escapes, a repeated member, text that is not UTF-8, any
// error): such a body is left to the full reader, which decides it and words its refusal.
std::optional<kernel::ChatMessage> read_plain_message_json(std::string_view body);

}  // namespace velmiros::api
