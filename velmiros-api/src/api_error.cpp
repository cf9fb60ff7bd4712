// Error bodies of the API.
#include "velmiros/api/api_error.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {

// Builds the API's JSON error replies and reads JSON request bodies. Both api_error overloads end
// in the same body text and differ in where the request id comes from. json_body_value returns
// either the parsed value or a finished Response that the caller can send as it is; that reply is
// plain text, not the JSON error body.
std::string to_json_text(const ApiErrorBody& body) {
  nlohmann::json j = {{"error", body.error},
                      {"detail", body.detail},
                      {"path", body.path},
                      {"request_id", body.request_id}};
  // Without a hint the member is left out and not written as null.
  if (body.hint) j["hint"] = *body.hint;
  return j.dump();
}

Response api_error(unsigned status, std::string request_id, std::string path, std::string error,
                   std::string detail, std::optional<std::string> hint) {
  ApiErrorBody body{.error = std::move(error),
                    .detail = std::move(detail),
                    .path = std::move(path),
                    .request_id = std::move(request_id),
                    .hint = std::move(hint)};
  return Response::json(status, to_json_text(body));
}

Response api_error(unsigned status, const Request& request, std::string path, std::string error,
                   std::string detail, std::optional<std::string> hint) {
  // A request without an id is reported as "unknown"; no id is made up here.
  return api_error(status, request.request_id.value_or("unknown"), std::move(path),
                   std::move(error), std::move(detail), std::move(hint));
}

// Without an id on the request, each call makes a different one, so a caller that needs the same
// id twice must keep the result.
std::string request_id_or_new(const Request& request) {
  if (request.request_id) return *request.request_id;
  return base::to_string(base::new_uuid_v4());
}

std::expected<nlohmann::json, Response> json_body_value(const Request& request) {
  auto content_type = request.headers.first("content-type");
  // The header is judged before the body, so a wrong content type is the error reported even when
  // the JSON is broken too.
  if (!content_type || !types::is_json_content_type(*content_type)) {
    auto rejection = types::json_content_type_rejection();
    return std::unexpected(Response::text(rejection.status, rejection.text));
  }
  auto doc = document::parse_json(request.body);
  if (!doc) {
    auto rejection = types::json_syntax_rejection(doc.error());
    return std::unexpected(Response::text(rejection.status, rejection.text));
  }
  return document::to_json(*doc);
}

std::size_t json_max_nesting_depth(std::string_view text) {
  return base::json_nesting_depth(text);
}

}  // namespace velmiros::api
