// The LinkedIn poll loop: every 10 s the organisation's latest 50 messages, each one created
// after the watermark and not sent by the organisation itself handed to the bridge; a failed
// poll waits a back-off of 1, 2, 4, ... 300 s.
#include "linkedin/linkedin_poll.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::linkedin");
  return log;
}

// Counted in units of backoff_unit, so a shorter unit scales the whole back-off down.
constexpr std::int64_t kBackoffMaxUnits = 300;
// 8 * 1048576 = 8388608 bytes, the largest list answer accepted.
constexpr std::size_t kListMaxBytes = 8 << 20;

// Done also covers a pass cut short by a stop; StreamGone means the reader closed the stream, so
// polling has no purpose left.
enum class PassEnd { Done, StreamGone };

class LinkedInPoll {
 public:
  explicit LinkedInPoll(LinkedInPollTask& task)
      : task_(task), backoff_(task.settings.backoff_unit, kBackoffMaxUnits) {}

  // Waits before it polls, so the first poll comes one interval after the start. The wait is also
  // the one place where a stop ends the loop; the other branches lead back to it. A closed stream
  // returns directly.
  void run() {
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("LinkedIn adapter shutting down");
        break;
      }
      // Read once per pass, so the whole list is judged against the same bound.
      const std::int64_t lower_bound = task_.watermark->load();
      auto elements = poll();
      if (!elements) {
        if (task_.shutdown.stop_requested()) continue;  // a cancelled poll: seen at the wait
        logger().warn("LinkedIn: poll error: " + elements.error().text() + ", backing off " +
                      backoff_.text());
        (void)backoff_.wait(task_.shutdown);  // a stop during the wait is seen at the next one
        continue;
      }
      // Any successful poll, even an empty one, starts the back-off again from its first step.
      backoff_.reset();
      if (deliver(*elements, lower_bound) == PassEnd::StreamGone) return;
    }
    logger().info("LinkedIn polling loop stopped");
  }

 private:
  // Fetches one list and gives back its elements. A transport failure, a status outside 200 to 299
  // and broken JSON come back as errors, which the loop answers with a back-off.
  ChannelResult<nlohmann::json> poll() {
    std::string url = task_.settings.api_base +
                      "/organizationMessages?q=organization&organization=" +
                      form_component(task_.organization_urn) + "&count=50";
    base::HttpRequest request;
    request.url = std::move(url);
    request.headers = linkedin_headers(task_.access_token.view());
    request.timeout = task_.settings.request_timeout;
    // Lets a stop cut the request short; run() then skips the warning and the back-off.
    request.stop = task_.shutdown;
    request.max_body_bytes = kListMaxBytes;
    auto response = base::http_request(std::move(request));
    if (!response) {
      return std::unexpected(http_channel_error(response.error(), task_.access_token.view()));
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(
          ChannelError::peer("LinkedIn: HTTP " + status_with_reason(response->status)));
    }
    try {
      nlohmann::json answer = base::parse_json_or_throw(response->body);
      const nlohmann::json* elements = json_member(answer, "elements");
      // Returned as a copy, because the pointer leads into the local answer. A missing or
      // non-array list counts as empty, not as an error.
      return elements && elements->is_array() ? *elements : nlohmann::json::array();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(ChannelError::peer(error.what()));
    }
  }

  // Compares with the fixed lower bound rather than the running maximum, so the order of the list
  // does not matter. With a bound of 100 and messages created at 130 and then 110, both are
  // delivered and the watermark becomes 130.
  PassEnd deliver(const nlohmann::json& elements, std::int64_t lower_bound) {
    std::int64_t newest = lower_bound;
    for (const auto& element : elements) {
      auto message = parse_linkedin_message(element);
      if (!message || message->created_at <= lower_bound) continue;
      // The organisation's own messages come back with every poll and are dropped each time.
      if (message->from.find(task_.organization_urn) != std::string::npos) continue;
      const std::int64_t created_at = message->created_at;
      // Blocks while the stream is full. This back pressure holds up the next poll instead of
      // losing messages.
      if (!task_.messages->send(to_message(element, *message), base::kWaitForever,
                                task_.shutdown)) {
        // Stopped: what was handed over moves the watermark; a closed stream ends the task.
        if (task_.shutdown.stop_requested()) break;
        return PassEnd::StreamGone;
      }
      // Moved only after a successful hand-over, so a message left behind by a stop does not
      // advance the watermark.
      newest = std::max(newest, created_at);
    }
    if (newest > lower_bound) task_.watermark->store(newest);
    return PassEnd::Done;
  }

  // Takes `read` by non-const reference because plain text is moved out of it; the text must not
  // be used afterwards.
  ChannelMessage to_message(const nlohmann::json& element, LinkedInMessage& read) {
    ChannelMessage message;
    message.channel = ChannelType::custom_named("linkedin");
    message.platform_message_id = read.id;
    message.sender = ChannelUser{read.from, read.sender_name, std::nullopt};
    message.content = read.text.starts_with('/') ? ChannelContent{parse_slash_command(read.text)}
                                                 : ChannelContent::text(std::move(read.text));
    // The time of receipt; the message's own creation time serves only the watermark.
    message.timestamp = std::chrono::system_clock::now();
    message.is_group = false;
    message.thread_id = json_text(json_member(element, "conversationId"));
    // threadId is consulted only when there is no conversationId, and the field stays empty
    // without both.
    if (!message.thread_id) message.thread_id = json_text(json_member(element, "threadId"));
    message.metadata["sender_urn"] = read.from;
    message.metadata["organization_id"] = task_.organization_urn;
    return message;
  }

  // A reference: the task must outlive this object, which run_linkedin_poll ensures by owning it
  // as a parameter.
  LinkedInPollTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

void run_linkedin_poll(LinkedInPollTask task) {
  LinkedInPoll(task).run();
  // Reached after a stop as well as after a closed stream, so a reader is not left waiting.
  task.messages->close();
}

}  // namespace velmiros::channels
