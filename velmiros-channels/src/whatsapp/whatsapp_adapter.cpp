// The WhatsApp adapter's sending in Cloud API and Web mode.
#include "velmiros/channels/whatsapp/whatsapp_adapter.hpp"

#include <cmath>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/webhook_task.hpp"
#include "whatsapp/whatsapp_webhook.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Sends channel messages to WhatsApp, either through the Cloud API or, once a gateway URL is set,
// through a Web gateway, and starts the webhook receiver for inbound ones. send picks the mode,
// builds the JSON and hands it to post_json, which does the HTTP work and a single retry. start
// launches a background task and returns the stream that the webhook route feeds, or one already
// closed when nothing will be received here. One stop source, shutdown_, ends the tasks, the
// running requests and the retry waits.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::whatsapp");
  return log;
}

// The piece limit given to split_message in both modes; a longer text goes out as several posts.
constexpr std::size_t kPieceBytes = 4096;

// JSON has no notation for NaN or infinity, so such a coordinate is written as null.
json number_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

// Invalid UTF-8 in a text is replaced by a substitute character; with the library's default
// handler dump would throw instead. The -1 selects compact output without line breaks.
std::string dump(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

WhatsAppAdapter::WhatsAppAdapter(std::string phone_number_id, extensions::SecretText access_token,
                                 extensions::SecretText verify_token, std::uint16_t webhook_port,
                                 std::vector<std::string> allowed_users, WhatsAppSettings settings)
    : phone_number_id_(std::move(phone_number_id)),
      access_token_(std::move(access_token)),
      verify_token_(std::move(verify_token)),
      webhook_port_(webhook_port),
      allowed_users_(std::move(allowed_users)),
      settings_(std::move(settings)) {}

// The stop is requested before joining because the tasks wait on the token of shutdown_, not on
// the one their jthread would signal. Joining here also keeps the members alive until the webhook
// task, which uses bound_port_ through this, has ended.
WhatsAppAdapter::~WhatsAppAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

// An empty URL counts as none and leaves the adapter in Cloud API mode. Set it before start and
// send, which read it without a lock to choose their mode.
WhatsAppAdapter& WhatsAppAdapter::with_gateway_url(std::optional<std::string> gateway_url) {
  if (gateway_url && gateway_url->empty()) gateway_url.reset();
  gateway_url_ = std::move(gateway_url);
  return *this;
}

// The id is encoded as one path segment, so a slash or question mark in it cannot change the
// route.
std::string WhatsAppAdapter::messages_url() const {
  return settings_.api_base + "/v21.0/" + encode_path_segment(phone_number_id_) + "/messages";
}

ChannelResult<SharedMessageStream> WhatsAppAdapter::start() {
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  const std::string port = std::to_string(webhook_port_);
  logger().info("Starting WhatsApp webhook listener on port " + port);
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  // Notifications are taken only as the platform signs them; without the secret none could be
  // checked, so no receiver runs, but replies and sends still go out. The Web gateway delivers
  // its messages itself and needs none.
  const bool unsigned_cloud = !gateway_url_ && settings_.app_secret.view().empty();
  if (unsigned_cloud) {
    logger().warn(
        "WhatsApp app secret missing: webhook notifications cannot be verified; inbound messages "
        "are refused until WHATSAPP_APP_SECRET is set, sending works");
  }
  if (gateway_url_ || unsigned_cloud) {
    // With no receiver to run, this task only logs and stays parked until shutdown. It ignores the
    // jthread's own token and waits on the adapter's, so stop() wakes it.
    tasks_.emplace_back([port, stop = shutdown_.get_token()](std::stop_token) {
      logger().info("WhatsApp webhook ready on port " + port + " (verify_token configured)");
      logger().info("Configure your webhook URL: https://your-domain:" + port + "/webhook");
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock wait_lock(mutex);
      // The predicate is always false, so spurious wakeups are slept through and only the stop
      // request ends the wait.
      wake.wait(wait_lock, stop, [] { return false; });
      logger().info("WhatsApp adapter stopped");
    });
    // Nothing feeds this stream: it ends at once.
    stream->close();
    return stream;
  }
  // Shared ownership lets the task and its request handler keep the route, and through it the
  // stream, beyond the return of start.
  auto route =
      std::make_shared<WhatsAppWebhookRoute>(verify_token_, settings_.app_secret, phone_number_id_,
                                             allowed_users_, settings_.replay_window, stream);
  WebhookTaskSpec spec{"velmiros_channels::whatsapp",
                       "WhatsApp",
                       settings_.listen_host,
                       webhook_port_,
                       "/webhook",
                       {"GET", "POST"},
                       {}};
  // Caps an inbound notification body at 1 MiB.
  spec.limits.max_body_bytes = 1024 * 1024;
  tasks_.emplace_back([this, port, spec, route, stream, stop = shutdown_.get_token()] {
    logger().info("WhatsApp webhook ready on port " + port + " (verify_token configured)");
    logger().info("Configure your webhook URL: https://your-domain:" + port + "/webhook");
    // Set before run_webhook_task, so the token is in place when the first request reaches the
    // handler.
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_whatsapp_webhook(*route, request); },
        stream, stop, bound_port_);
    logger().info("WhatsApp adapter stopped");
  });
  return stream;
}

// Only asks for the stop and returns at once; the destructor does the joining. Requests and retry
// waits in post_json watch the same token, so sends under way are told to end too.
AdapterResult WhatsAppAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// Returns success for any 2xx status and otherwise an error starting with error_prefix. The loop
// runs at most twice, because only attempt 0 can reach the continue. The request is built anew
// each round, since it is moved into the call.
AdapterResult WhatsAppAdapter::post_json(const std::string& url, const std::string& body,
                                         bool with_token, std::string_view error_prefix) {
  for (int attempt = 0;; ++attempt) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    // Left out for gateway posts, so the Cloud API token goes only to the API.
    if (with_token) request.headers.push_back({"Authorization", "Bearer " + access_token_.view()});
    request.body = body;
    request.timeout = settings_.request_timeout;
    request.max_body_bytes = 256 * 1024;
    request.stop = shutdown_.get_token();
    auto response = base::http_request(std::move(request));
    if (!response) {
      return std::unexpected(http_channel_error(response.error(), access_token_.view()));
    }
    if (response->status >= 200 && response->status <= 299) return {};
    // A rate-limited reply is sent again once, after the wait the platform asks for.
    if (response->status == 429 && attempt == 0) {
      auto after = response->header("Retry-After");
      // Without the header the wait is 1 second. A value that is no plain number, such as an HTTP
      // date, gives nothing, and the 429 is then returned as an error.
      auto seconds = after ? parse_i64(*after) : std::optional<std::int64_t>(1);
      // The pause stands last, so it begins only for a wait from 0 up to max_retry_wait. If a stop
      // interrupts it, the result is the 429 error and not another request.
      if (seconds && *seconds >= 0 && std::chrono::seconds(*seconds) <= settings_.max_retry_wait &&
          pause_unless_stopped(std::chrono::seconds(*seconds), shutdown_.get_token())) {
        continue;
      }
    }
    // The peer's body becomes part of an error that callers log, so the access token is masked in
    // case the reply repeats it.
    return std::unexpected(ChannelError::peer(std::string(error_prefix) +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, access_token_.view())));
  }
}

// Posts the pieces in order and stops at the first failure. Pieces sent before that stay
// delivered, so sending the whole text again would repeat them.
AdapterResult WhatsAppAdapter::api_send_message(const std::string& to, std::string_view text) {
  const std::string url = messages_url();
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = {{"messaging_product", "whatsapp"},
                 {"to", to},
                 {"type", "text"},
                 {"text", {{"body", std::string(piece)}}}};
    auto sent = post_json(url, dump(body), true, "WhatsApp API error ");
    if (!sent) {
      logger().error(sent.error().text());
      return sent;
    }
  }
  return {};
}

AdapterResult WhatsAppAdapter::send(const ChannelUser& user, ChannelContent content) {
  const std::string& to = user.platform_id;
  // The gateway is given text only, so other content is reduced to a line of text: an image to its
  // caption if it has one, a file "a.pdf" to a note with its name.
  if (gateway_url_) {
    std::string text;
    if (const auto* t = std::get_if<ChannelContent::Text>(&content.value)) {
      text = t->text;
    } else if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
      text = image->caption ? *image->caption
                            : std::string("(Image \u2014 not supported in Web mode)");
    } else if (const auto* file = std::get_if<ChannelContent::File>(&content.value)) {
      text = "(File: " + file->filename + " \u2014 not supported in Web mode)";
    } else {
      text = "(Unsupported content type in Web mode)";
    }
    // Trailing slashes are dropped so that a base ending in "/" does not produce "//message/send".
    std::string base = *gateway_url_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/message/send";
    for (std::string_view piece : split_message(text, kPieceBytes)) {
      json body = {{"to", to}, {"text", std::string(piece)}};
      auto sent = post_json(url, dump(body), false, "WhatsApp gateway error ");
      if (!sent) {
        logger().error(sent.error().text());
        return sent;
      }
    }
    return {};
  }
  const std::string url = messages_url();
  if (const auto* t = std::get_if<ChannelContent::Text>(&content.value)) {
    return api_send_message(to, t->text);
  }
  // The image goes out as a link, not as uploaded data, so the URL must be reachable for the
  // platform. A missing caption is sent as an empty string.
  if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
    json body = {{"messaging_product", "whatsapp"},
                 {"to", to},
                 {"type", "image"},
                 {"image", {{"link", image->url}, {"caption", image->caption.value_or("")}}}};
    return post_json(url, dump(body), true, "WhatsApp API error ");
  }
  if (const auto* file = std::get_if<ChannelContent::File>(&content.value)) {
    json body = {{"messaging_product", "whatsapp"},
                 {"to", to},
                 {"type", "document"},
                 {"document", {{"link", file->url}, {"filename", file->filename}}}};
    return post_json(url, dump(body), true, "WhatsApp API error ");
  }
  if (const auto* place = std::get_if<ChannelContent::Location>(&content.value)) {
    json body = {
        {"messaging_product", "whatsapp"},
        {"to", to},
        {"type", "location"},
        {"location",
         {{"latitude", number_or_null(place->lat)}, {"longitude", number_or_null(place->lon)}}}};
    return post_json(url, dump(body), true, "WhatsApp API error ");
  }
  // Content of any other kind is replaced by a short notice, so the recipient sees that something
  // was sent and the call does not fail.
  return api_send_message(to, "(Unsupported content type)");
}

}  // namespace velmiros::channels
