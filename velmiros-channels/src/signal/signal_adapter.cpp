// The Signal adapter's receive loop and sending.
#include "velmiros/channels/signal/signal_adapter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::signal");
  return log;
}

}  // namespace

// Checks one received record step by step and gives up with nullopt at the first thing that is not
// a deliverable text: no source, a sender not admitted, no dataMessage object, or an empty text.
// Nothing is thrown for a wrongly typed member, because types are tested before each read.
std::optional<ChannelMessage> parse_signal_envelope(const json& element,
                                                    std::string_view own_number,
                                                    const std::vector<std::string>& allowed_users) {
  // The service wraps each record in an `envelope`; a record without one is its own envelope.
  const json* wrapped = &element;
  if (element.is_object()) {
    if (auto inner = element.find("envelope"); inner != element.end()) wrapped = &*inner;
  }
  if (!wrapped->is_object()) return std::nullopt;
  const json& envelope = *wrapped;
  auto source_it = envelope.find("source");
  if (source_it == envelope.end() || !source_it->is_string()) return std::nullopt;
  std::string source = source_it->get<std::string>();
  // Messages from the adapter's own number are dropped, so that it does not answer itself.
  if (source.empty() || source == own_number) return std::nullopt;
  // An empty list admits every sender; otherwise the source must equal an entry exactly.
  if (!allowed_users.empty() && std::ranges::find(allowed_users, source) == allowed_users.end()) {
    return std::nullopt;
  }
  auto data = envelope.find("dataMessage");
  if (data == envelope.end() || !data->is_object()) return std::nullopt;
  auto text_it = data->find("message");
  if (text_it == data->end() || !text_it->is_string()) return std::nullopt;
  std::string text = text_it->get<std::string>();
  if (text.empty()) return std::nullopt;

  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Signal);
  auto stamp = envelope.find("timestamp");
  // The envelope's timestamp doubles as the message id: 1700000000123 becomes "1700000000123". The
  // signed branch covers JSON values stored as signed integers; a negative, fractional or missing
  // timestamp gives "0".
  message.platform_message_id =
      stamp != envelope.end() && stamp->is_number_unsigned()
          ? std::to_string(stamp->get<std::uint64_t>())
      : stamp != envelope.end() && stamp->is_number_integer() && stamp->get<std::int64_t>() >= 0
          ? std::to_string(stamp->get<std::int64_t>())
          : "0";
  auto name = envelope.find("sourceName");
  // The source becomes the platform_id, which send later uses as the recipient. It also stands in
  // for a missing sourceName.
  message.sender = ChannelUser{
      source, name != envelope.end() && name->is_string() ? name->get<std::string>() : source,
      std::nullopt};
  if (text.starts_with('/')) {
    message.content.value = parse_slash_command(text);
  } else {
    message.content = ChannelContent::text(std::move(text));
  }
  // This is the time of parsing, not the envelope's timestamp.
  message.timestamp = std::chrono::system_clock::now();
  return message;
}

SignalAdapter::SignalAdapter(std::string api_url, std::string phone_number,
                             std::vector<std::string> allowed_users, SignalSettings settings)
    : api_url_(std::move(api_url)),
      phone_number_(std::move(phone_number)),
      allowed_users_(std::move(allowed_users)),
      settings_(settings) {}

SignalAdapter::~SignalAdapter() {
  // The receive loop watches shutdown_ and not its thread's own token, so the stop has to be
  // requested here before the join.
  shutdown_.request_stop();
  if (receiver_.joinable()) receiver_.join();
}

// Returns the stream at once, before a first poll has shown whether the service answers; poll
// failures are only logged.
ChannelResult<SharedMessageStream> SignalAdapter::start() {
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  logger().info("Starting Signal adapter (polling " + api_url_ + " every " +
                std::to_string(settings_.poll_interval.count() / 1000) + "s)");
  if (receiver_.joinable()) {
    receiver_.request_stop();
    receiver_.join();
  }
  // The thread works on copies of the address, number, list and settings and shares the stream, so
  // it does not reach back into the adapter's members.
  receiver_ = std::jthread([url = api_url_ + "/v1/receive/" + phone_number_, own = phone_number_,
                            allowed = allowed_users_, settings = settings_, stream,
                            stop = shutdown_.get_token()](std::stop_token) {
    // The pause comes before the request, so the first poll happens one interval after start, and
    // a stop during the pause ends the loop.
    while (pause_unless_stopped(settings.poll_interval, stop)) {
      auto response = http_json("GET", url, {}, settings.request_timeout, {}, stop);
      if (!response) {
        if (!stop.stop_requested())
          logger().debug("Signal poll error: " + response.error().message);
        continue;
      }
      // An error status or an answer that is not a list carries nothing to deliver; the next
      // poll comes after the usual pause.
      if (response->status < 200 || response->status > 299) continue;
      // Text that does not parse gives a discarded value, which is not an array, so the next check
      // covers both bad JSON and a wrong shape.
      json body = base::parse_json_or_discarded(response->body);
      if (!body.is_array()) continue;
      for (const auto& element : body) {
        auto message = parse_signal_envelope(element, own, allowed);
        if (!message) continue;
        // Waits without limit for room in the stream, which holds back further polling when the
        // reader is slow; a stop ends the wait.
        auto sent = stream->send(std::move(*message), base::kWaitForever, stop);
        if (!sent) break;
      }
    }
    logger().info("Signal adapter shutting down");
    // Closing tells the reader that no more messages will come.
    stream->close();
  });
  return stream;
}

AdapterResult SignalAdapter::send(const ChannelUser& user, ChannelContent content) {
  // Content other than text is not an error: the recipient gets the placeholder sentence instead.
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  json body = {{"message", text ? text->text : std::string("(Unsupported content type)")},
               {"number", phone_number_},
               {"recipients", json::array({user.platform_id})}};
  auto response = http_json("POST", api_url_ + "/v2/send", body.dump(), settings_.request_timeout);
  if (!response) return std::unexpected(http_channel_error(response.error(), {}));
  if (response->status >= 200 && response->status <= 299) return {};
  return std::unexpected(ChannelError::peer(
      "Signal API error " + status_with_reason(response->status) + ": " + response->body));
}

// Requests the stop and returns without waiting; the destructor does the join.
AdapterResult SignalAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
