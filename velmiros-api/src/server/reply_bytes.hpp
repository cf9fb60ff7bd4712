// A reply's head and body as the connection writes them.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// The reply as an HTTP message: the status, the reply's fields, the connection's keep-alive and
// the body's length (a reply to HEAD announces the length of the body it leaves out).
boost::beast::http::response<boost::beast::http::string_body> reply_message(
    const Response& response, unsigned version, bool keep_alive, bool head);

// The bytes the HTTP writer sends for reply_message, made in one text, for the replies whose
// head needs none of the message's own rules: HTTP/1.1, a status of 200 to 599 other than 204
// and 304, and fields that are neither managed by the message (connection, content-length,
// transfer-encoding), nor given twice, nor padded with blanks. nullopt for any other reply.
std::optional<std::string> plain_reply_bytes(const Response& response, unsigned version,
                                             bool keep_alive, bool head);
// The same bytes written over `out` (a connection's buffer, kept from one reply to the next);
// false, with `out` left empty, for a reply that is not plain.
bool plain_reply_bytes_into(std::string& out, const Response& response, unsigned version,
                            bool keep_alive, bool head);
// The head of those bytes (the status line and the fields, up to the blank line), written over
// `out`: the plain bytes are that head followed by the body, unless the reply answers HEAD.
// false, with `out` left empty, for a reply that is not plain.
bool plain_reply_head_into(std::string& out, const Response& response, unsigned version,
                           bool keep_alive);

}  // namespace velmiros::api
