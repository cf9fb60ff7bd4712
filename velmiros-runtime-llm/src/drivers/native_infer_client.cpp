// The native inference server's calls and the reader of its event stream.
#include "velmiros/runtime/drivers/native_infer_client.hpp"

#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::string_view kInferPath = "/velmir/v1/infer";
constexpr std::string_view kSessionPath = "/velmir/v1/infer/session";

// Trailing slashes are dropped from the base because the paths begin with one, which avoids a
// double slash at the joint.
std::string url_of(const NativeInferClient& client, std::string_view path) {
  std::string base = client.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// `tail` must bring its own leading slash, as "/turn" does; left empty, it gives the address of
// the session itself.
std::string session_url(const NativeInferClient& client, const base::Uuid& id,
                        std::string_view tail = {}) {
  return url_of(client, std::string(kSessionPath) + "/" + base::to_string(id) + std::string(tail));
}

std::vector<base::HttpHeader> headers_of(const NativeInferClient& client, bool json_body) {
  std::vector<base::HttpHeader> headers;
  if (json_body) headers.push_back({"Content-Type", "application/json"});
  // An empty key counts as no key, so no bare "Bearer " header is sent.
  if (client.api_key && !client.api_key->empty()) {
    headers.push_back({"Authorization", "Bearer " + *client.api_key});
  }
  return headers;
}

// Uses the same test as the Authorization header, so a key that is sent is also on the list of
// texts to scrub from errors.
std::vector<std::string> secrets_of(const NativeInferClient& client) {
  if (client.api_key && !client.api_key->empty()) return {*client.api_key};
  return {};
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

// The server's body may hold bytes that are not UTF-8; they are converted before the text enters
// the error.
LlmError api_error(const base::HttpResponse& response) {
  return LlmError::api(static_cast<std::uint16_t>(response.status),
                       text::to_valid_utf8(response.body));
}

// An answer to another request (a server that mixes up its replies) must not become this
// turn's answer.
std::expected<InferResponse, LlmError> matching(std::expected<InferResponse, LlmError> reply,
                                                const std::optional<base::Uuid>& request_id) {
  // A failed reply passes through unchanged, and without an id in the request there is nothing to
  // compare.
  if (reply && request_id && reply->request_id != *request_id) {
    return std::unexpected(
        LlmError::parse("infer response request_id " + base::to_string(reply->request_id) +
                        " does not match the request's " + base::to_string(*request_id)));
  }
  return reply;
}

std::expected<InferResponse, LlmError> read_reply(const std::string& body) {
  auto reply = read_infer_response(body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));
  return std::move(*reply);
}

// POSTs a JSON body and reads a JSON InferResponse, or the event stream when `events` is given.
std::expected<InferResponse, LlmError> post_for_response(const NativeInferClient& client,
                                                         const std::string& url, std::string body,
                                                         const std::optional<base::Uuid>& id,
                                                         std::optional<StreamEventSender> events) {
  // The headers and the list of secrets come from the same client, for both the plain and the
  // streamed path.
  DriverCall call(client.http, secrets_of(client));
  if (!events) {
    auto response = call.post(url, headers_of(client, true), std::move(body));
    if (!response) return std::unexpected(std::move(response.error()));
    // The status is checked before the body is read as a reply, so an error page is reported with
    // its status and not as a parse failure.
    if (!success(response->status)) return std::unexpected(api_error(*response));
    return matching(read_reply(response->body), id);
  }
  InferStreamReader reader(std::move(*events));
  auto response = call.post(url, headers_of(client, true), std::move(body),
                            [&](std::string_view chunk) { return reader.feed(chunk); });
  // A reader that has its result stops the transfer, which the transport reports as an error.
  if (reader.done()) return matching(reader.finish(), id);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!success(response->status)) return std::unexpected(api_error(*response));
  // Reached when the body ended well but held no final reply, so this returns the reader's error
  // for an ended stream.
  return reader.finish();
}

// Shared by the create and patch calls. The checks go from transport to status to body, each
// turned into its own kind of error.
std::expected<InferSessionCreateResponse, LlmError> session_reply(
    std::expected<base::HttpResponse, LlmError> response) {
  if (!response) return std::unexpected(std::move(response.error()));
  if (!success(response->status)) return std::unexpected(api_error(*response));
  auto reply = read_infer_session_create_response(response->body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));
  return std::move(*reply);
}

// PATCH and DELETE go through the client directly, with its time-outs and the driver stop.
std::expected<base::HttpResponse, LlmError> send_plain(const NativeInferClient& client,
                                                       std::string method, std::string url,
                                                       std::string body, bool json_body) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = headers_of(client, json_body);
  request.body = std::move(body);
  // Passed by hand because this path does not go through DriverCall; without it the driver stop
  // would not reach the request.
  request.stop = current_driver_stop();
  request.max_body_bytes = kMaxAnswerBytes;
  // Needs a client to be set, which native_infer_client sees to; a NativeInferClient filled in by
  // hand must set `http` itself.
  auto response = client.http->send(std::move(request));
  if (!response) {
    return std::unexpected(
        LlmError::http(scrub_secrets(response.error().message, secrets_of(client))));
  }
  return std::move(*response);
}

}  // namespace

// A caller may pass a shared HTTP client to be used by several drivers; one with the LLM user
// agent is made when none is given.
NativeInferClient native_infer_client(std::string_view base_url, std::optional<std::string> api_key,
                                      SharedHttpClient http) {
  if (!http) {
    HttpClientSettings settings;
    settings.user_agent = std::string(kLlmUserAgent);
    http = std::make_shared<LlmHttpClient>(std::move(settings));
  }
  return {normalize_native_infer_base(base_url), std::move(api_key), std::move(http)};
}

// Takes one piece of the body and returns whether more is wanted. Once a result is set, later
// lines and chunks are ignored, so the first result stands.
bool InferStreamReader::feed(std::string_view chunk) {
  if (result_) return false;
  for (const std::string& line : lines_.feed(chunk)) {
    take_line(line);
    if (result_) return false;
  }
  // Looked at after the complete lines of the chunk, so a final reply among them wins over an
  // overlong line behind it.
  if (lines_.overflowed()) {
    result_ = std::unexpected(LlmError::http(sse_overflow_text(lines_.limit())));
    return false;
  }
  return true;
}

// Handles one data line as one whole event: an error or a final reply sets the result and so ends
// the stream, while phases and deltas go to the sender and reading goes on.
void InferStreamReader::take_line(std::string_view raw) {
  // Trailing white space goes, a carriage return before the line feed with it.
  const std::size_t kept = raw.find_last_not_of(" \t\r\n\f\v");
  // For "data: {}" followed by a carriage return `kept` is 7, and the first 8 bytes remain. A line
  // of nothing but white space becomes empty and is skipped below.
  const std::string_view line =
      kept == std::string_view::npos ? raw.substr(0, 0) : raw.substr(0, kept + 1);
  if (!line.starts_with("data:")) return;
  std::string_view payload = line.substr(5);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) {
    payload.remove_prefix(1);
  }
  // The end mark is not a result: a stream that closes with it and gave no final reply still ends
  // in the error of finish().
  if (payload == "[DONE]") return;
  auto event = parse_event_json(payload);
  // Text that is not a JSON object is passed over, and the stream goes on.
  if (!event || !event->is_object()) return;
  if (auto error = event->find("error"); error != event->end()) {
    // The general text stands unless the error is an object with a string message.
    std::string message(kInferStreamErrorText);
    if (error->is_object()) {
      if (auto text = error->find("message"); text != error->end() && text->is_string()) {
        message = text->get<std::string>();
      }
    }
    // The status is a fixed one, because the error came inside a stream whose HTTP status had
    // already been sent.
    result_ = std::unexpected(LlmError::api(kInferStreamErrorStatus, std::move(message)));
    return;
  }
  // The flag must be the boolean true; a string "true" does not count. A flagged event with
  // neither a phase nor a delta falls through to the test for a final reply.
  if (auto stream = event->find("stream");
      stream != event->end() && stream->is_boolean() && stream->get<bool>()) {
    // Looked at before the delta, so an event with both reports the phase and its delta is not
    // sent.
    if (auto phase = event->find("phase"); phase != event->end() && phase->is_string()) {
      std::optional<std::string> detail;
      if (auto d = event->find("detail"); d != event->end() && d->is_string()) {
        detail = d->get<std::string>();
      }
      events_.send(stream_events::PhaseChange{phase->get<std::string>(), std::move(detail)});
      return;
    }
    if (auto delta = event->find("delta"); delta != event->end() && delta->is_string()) {
      // Sent in order, each waiting at most the sender's bound for room: a slow reader gets
      // its fragments late but never out of order.
      if (!delta->get_ref<const std::string&>().empty()) {
        events_.send(stream_events::TextDelta{delta->get<std::string>()});
      }
      return;
    }
  }
  // A final reply is known by these two keys together, as it has no event name to go by. If it
  // then cannot be read, the call ends with the parse error and does not wait for another.
  if (event->contains("output") && event->contains("validation")) {
    auto reply = read_infer_response_value(*event);
    if (reply) {
      result_ = std::move(*reply);
    } else {
      result_ = std::unexpected(LlmError::parse(reply.error().text()));
    }
  }
}

std::expected<InferResponse, LlmError> InferStreamReader::finish() {
  // Moves the result out, so call this once, after the transfer has ended or done() is true.
  if (result_) return std::move(*result_);
  // Text after the last line feed is never read: a final reply must end its line.
  return std::unexpected(LlmError::parse(std::string(kInferStreamEndedText)));
}

std::expected<InferResponse, LlmError> infer_call(const NativeInferClient& client,
                                                  const InferRequest& request) {
  return post_for_response(client, url_of(client, kInferPath), write_infer_request(request),
                           request.request_id, std::nullopt);
}

std::expected<InferResponse, LlmError> infer_stream_call(const NativeInferClient& client,
                                                         const InferRequest& request,
                                                         std::optional<StreamEventSender> events) {
  // Without a sender there is nobody to stream to, so the plain call is used and yields the same
  // type of reply.
  if (!events) return infer_call(client, request);
  return post_for_response(client, url_of(client, std::string(kInferPath) + "/stream"),
                           write_infer_request(request), request.request_id, std::move(events));
}

std::expected<InferSessionCreateResponse, LlmError> create_infer_session(
    const NativeInferClient& client, const InferRequest& request) {
  DriverCall call(client.http, secrets_of(client));
  // Goes through DriverCall like the infer calls do; only the reading of the reply differs, as a
  // session reply has its own record.
  return session_reply(call.post(url_of(client, kSessionPath), headers_of(client, true),
                                 write_infer_session_create_body(request)));
}

std::expected<InferSessionCreateResponse, LlmError> patch_infer_session(
    const NativeInferClient& client, const base::Uuid& session_id, const InferSessionPatch& patch) {
  return session_reply(send_plain(client, "PATCH", session_url(client, session_id),
                                  write_infer_session_patch(patch), true));
}

std::expected<InferResponse, LlmError> infer_session_turn(const NativeInferClient& client,
                                                          const base::Uuid& session_id,
                                                          const InferSessionTurnRequest& turn,
                                                          std::optional<StreamEventSender> events) {
  // The address is chosen while `events` is still intact, since the sender is moved in the call
  // below. The choice must agree with post_for_response, which reads an event stream exactly when
  // a sender is given.
  const std::string url = session_url(client, session_id, events ? "/stream" : "/turn");
  return post_for_response(client, url, write_infer_session_turn(turn), turn.request_id,
                           std::move(events));
}

void delete_infer_session(const NativeInferClient& client, const base::Uuid& session_id,
                          const std::optional<std::string>& tenant_id) {
  std::string url = session_url(client, session_id);
  if (tenant_id) {
    const std::string_view tenant = text::trim_ascii_blanks(*tenant_id);
    // Encoded so that a character such as & in the tenant cannot start another parameter. A tenant
    // of blanks alone adds no query at all.
    if (!tenant.empty()) url += "?tenant_id=" + web::form_urlencode(tenant);
  }
  // A session the server no longer knows, or a server gone away, changes nothing here.
  (void)send_plain(client, "DELETE", std::move(url), {}, false);
}

}  // namespace velmiros::runtime
