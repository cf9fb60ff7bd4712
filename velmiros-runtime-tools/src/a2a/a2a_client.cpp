// The agent-to-agent client's two requests: fetching an agent card and sending one task, each
// through the URL safety gate and read back within a size bound.
#include "velmiros/runtime/a2a/a2a_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::a2a {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::a2a");
  return log;
}

// Scheme, host and port of an absolute URL, the port filled in from the scheme; empty when the
// text is no absolute URL.
std::string origin_key(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return {};
  const std::string scheme =
      text::to_ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  const auto host = parsed->encoded_host();
  std::string port;
  if (parsed->has_port() && !parsed->port().empty()) {
    port = std::to_string(parsed->port_number());
  } else if (scheme == "http") {
    port = "80";
  } else if (scheme == "https") {
    port = "443";
  }
  return scheme + "://" + text::to_ascii_lower(std::string_view(host.data(), host.size())) + ":" +
         port;
}

// Why a request brought no answer that can be read: the text that follows the step's prefix,
// and the status of the answer's head when it had come (the failure was then the body's while
// it was read), 0 when no answer came.
struct RequestFailure {
  std::string description;
  long head_status = 0;
};

// The HTTP client's one-line description of a request that got no answer: "builder error" for
// an address it cannot make a request of, else what failed for which address. The address is
// shown as a log line shows it, since the text reaches the log.
std::string request_failure_text(const base::HttpError& error, std::string_view url) {
  switch (error.kind) {
    case base::HttpErrorKind::invalid_request:
      return "builder error";
    case base::HttpErrorKind::too_many_redirects:
      return "error following redirect for url (" + base::url_for_log(url) + ")";
    case base::HttpErrorKind::redirect_refused:
      return error.message;  // the URL gate's refusal of a hop names the address itself
    default:
      return "error sending request for url (" + base::url_for_log(url) + ")";
  }
}

// Admits every hop the URL gate admits, connecting to the address it checked.
base::RedirectHook gated_redirects(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](
             const base::HttpRedirect& redirect,
             base::HttpRequest& next) -> std::expected<void, base::HttpError> {
    auto hop = web::check_url_ssrf(redirect.location, allowed);
    if (!hop) return std::unexpected(base::HttpError::redirect_refusal(hop.error().text()));
    next.resolve = hop->resolve_entries();
    return {};
  };
}

// The request to a gated URL. A refusal of the gate is the gate's own text.
std::expected<base::HttpResponse, RequestFailure> send_gated(base::HttpRequest request,
                                                             const A2aClientOptions& options) {
  request.timeout = options.timeout;
  request.stop = options.stop;
  request.max_body_bytes = kA2aMaxBodyBytes;
  request.max_redirects = 10;
  if (options.operator_chosen) {
    // The operator's address is taken as it is; a redirect that leaves its origin is the
    // peer's choice and passes the gate like any other.
    const std::string origin = origin_key(request.url);
    request.on_redirect = [origin, gate = gated_redirects(options.allowed_hosts)](
                              const base::HttpRedirect& redirect,
                              base::HttpRequest& next) -> std::expected<void, base::HttpError> {
      if (!origin.empty() && origin_key(redirect.location) == origin) return {};
      return gate(redirect, next);
    };
  } else {
    auto checked = web::check_url_ssrf(request.url, options.allowed_hosts);
    if (!checked) return std::unexpected(RequestFailure{checked.error().text()});
    request.resolve = checked->resolve_entries();
    request.on_redirect = gated_redirects(options.allowed_hosts);
  }
  // The head is noted, so that a failure once the answer came is told apart from one before.
  long head_status = 0;
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) { head_status = status; };
  const std::string url = request.url;
  auto response = base::http_request(std::move(request));
  if (!response) {
    if (head_status != 0)
      return std::unexpected(RequestFailure{response.error().message, head_status});
    return std::unexpected(RequestFailure{request_failure_text(response.error(), url)});
  }
  return std::move(*response);
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// The HTTP client's description of a body that is not what the caller reads.
constexpr std::string_view kUndecodableBody = "error decoding response body";

A2aResult<AgentCard> discover_a2a_agent(std::string_view base_url,
                                        const A2aClientOptions& options) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string card_url = base + "/.well-known/agent.json";
  logger().debug("Discovering A2A agent", {{"url", base::url_for_log(card_url)}});
  base::HttpRequest request;
  request.url = card_url;
  request.headers = {{"User-Agent", std::string(kA2aUserAgent)}};
  auto response = send_gated(std::move(request), options);
  // The status decides first: the body of a failure answer is not read, even one that broke off.
  const long status = response ? response->status : response.error().head_status;
  if (status != 0 && !is_success(status)) {
    return std::unexpected(A2aError::peer("A2A discovery returned " + web::status_text(status)));
  }
  if (!response) {
    if (status != 0) {
      return std::unexpected(
          A2aError::invalid("Invalid Agent Card: " + response.error().description));
    }
    return std::unexpected(
        A2aError::transport("A2A discovery failed: " + response.error().description));
  }
  auto card = read_agent_card(response->body);
  if (!card) {
    // The caller hears only that the body did not decode, not which member failed.
    return std::unexpected(
        A2aError::invalid("Invalid Agent Card: " + std::string(kUndecodableBody)));
  }
  logger().info("Discovered A2A agent",
                {{"agent", card->name}, {"skills", std::to_string(card->skills.size())}});
  return card;
}

A2aResult<A2aTask> send_a2a_task(std::string_view endpoint, std::string_view message,
                                 const std::optional<std::string>& session_id,
                                 const A2aClientOptions& options) {
  nlohmann::json body = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tasks/send"},
      {"params",
       {{"message",
         {{"role", "user"},
          {"parts", nlohmann::json::array({{{"type", "text"}, {"text", std::string(message)}}})}}},
        {"sessionId", session_id ? nlohmann::json(*session_id) : nlohmann::json()}}}};
  base::HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = send_gated(std::move(request), options);
  if (!response) {
    if (response.error().head_status != 0) {
      return std::unexpected(
          A2aError::invalid("Invalid A2A response: " + response.error().description));
    }
    return std::unexpected(
        A2aError::transport("A2A send_task failed: " + response.error().description));
  }
  nlohmann::json answer;
  try {
    answer = base::parse_json_or_throw(text::to_valid_utf8(response->body));
  } catch (const std::exception&) {
    // Whatever the status, a body that is no JSON (an HTML error page) is reported as such.
    return std::unexpected(
        A2aError::invalid("Invalid A2A response: " + std::string(kUndecodableBody)));
  }
  const bool object = answer.is_object();
  if (object && answer.contains("error") &&
      (!answer.contains("result") || !is_success(response->status))) {
    return std::unexpected(A2aError::peer(
        "A2A error: " +
        answer["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  if (object && answer.contains("result")) {
    // A failed answer is no task, whatever its result member holds.
    if (!is_success(response->status)) {
      return std::unexpected(A2aError::peer("A2A send_task failed: peer answered " +
                                            web::status_text(response->status)));
    }
    auto task = read_a2a_task(answer["result"]);
    if (!task)
      return std::unexpected(
          A2aError::invalid("Invalid A2A task response: " + task.error().text()));
    return task;
  }
  return std::unexpected(A2aError::invalid("Empty A2A response"));
}

}  // namespace velmiros::runtime::a2a
