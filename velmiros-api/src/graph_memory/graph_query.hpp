// The query-string reading the graph memory routes share: one map of decoded parameters (a
// key of the route's record given twice is refused), typed fields, and the extractor's plain-text
// 400 refusal. Private to the graph memory routes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api::graph_query {

using Params = std::map<std::string, std::string, std::less<>>;

// A JSON reply; invalid UTF-8 in texts is replaced.
Response reply(unsigned status, const nlohmann::json& body);
// 400 "Failed to deserialize query string: <detail>".
Response query_rejection(std::string_view detail);
// The decoded parameters. With `record_keys` given (the keys of the route's query record), a key
// outside them is skipped with its value, also when it repeats; a key of the record given twice
// is refused. Without them every key is kept and none may repeat.
std::expected<Params, Response> query_of(const Request& request,
                                         std::initializer_list<std::string_view> record_keys = {});
std::expected<std::string, Response> required(const Params& params, std::string_view key);
// A decimal field; `fallback` when absent.
std::expected<std::uint64_t, Response> unsigned_param(const Params& params, std::string_view key,
                                                      std::uint64_t fallback);

}  // namespace velmiros::api::graph_query
