// The Mumble adapter's start, stop and sending of replies.
#include "velmiros/channels/mumble/mumble_adapter.hpp"

#include "mumble/mumble_session.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mumble/mumble_codec.hpp"

namespace velmiros::channels {
namespace {

// Logs in to a Mumble server, runs the session on a background task and passes replies to it
// through a queue. start() logs in on the caller's thread, then publishes the queue as writer_ and
// hands the link to the task. send() encodes a reply, queues it under a shared lock and waits for
// the result through a promise. stop() requests the stop and drops writer_, while joining is left
// to the destructor.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mumble");
  return log;
}

constexpr std::string_view kNotConnected = "Mumble: not connected \u2014 call start() first";
constexpr std::string_view kUnsupported = "(Unsupported content type)";

}  // namespace

std::string mumble_reply_frames(std::string_view text, std::size_t split_limit) {
  std::string frames;
  // Each piece becomes a complete frame, but all of them travel as one string, so a long reply
  // takes one queue entry and has one result.
  for (auto piece : split_message(text, split_limit)) {
    frames += mumble_encode_frame(MumbleType::TextMessage, mumble_encode_text_message(piece));
  }
  return frames;
}

MumbleAdapter::MumbleAdapter(std::string host, std::uint16_t port, extensions::SecretText password,
                             std::string username, std::string channel, MumbleSettings settings)
    : host_(std::move(host)),
      port_(port == 0 ? kMumbleDefaultPort : port),
      password_(std::move(password)),
      username_(std::move(username)),
      channel_(std::move(channel)),
      settings_(std::move(settings)) {}

MumbleAdapter::~MumbleAdapter() {
  // The stop must be requested before the join, or the destructor would wait on a session that was
  // never told to end.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> MumbleAdapter::start() {
  std::string address = host_ + ":" + std::to_string(port_);
  logger().info("Mumble adapter connecting to " + address);
  MumbleTask task{host_,
                  port_,
                  password_,
                  username_,
                  channel_,
                  settings_,
                  shutdown_.get_token(),
                  std::make_shared<MessageStream>(kMessageStreamCapacity),
                  std::make_shared<MumbleOutgoingQueue>(kMumbleOutgoingCapacity)};
  auto link = std::make_unique<MumbleLink>();
  // A failed login returns before writer_ is set, so it leaves no queue from this call for send()
  // to use.
  if (auto logged_in = mumble_login(*link, task); !logged_in) {
    return std::unexpected(logged_in.error());
  }
  logger().info("Mumble adapter authenticated as " + username_);
  {
    std::unique_lock lock(writer_lock_);
    writer_ = task.outgoing;
  }
  // The stream pointer is copied here because the task is moved into the lambda below.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task), link = std::move(link)]() mutable {
    run_mumble_session(std::move(task), std::move(link));
  });
  return messages;
}

AdapterResult MumbleAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  MumbleOutgoing outgoing{mumble_reply_frames(text ? std::string_view(text->text) : kUnsupported),
                          std::make_shared<std::promise<AdapterResult>>()};
  // The future is taken before outgoing, which owns the promise, is moved into the queue.
  auto outcome = outgoing.done->get_future();
  {
    std::shared_lock lock(writer_lock_);
    if (!writer_) return std::unexpected(ChannelError::connect(std::string(kNotConnected)));
    if (auto queued = writer_->send(std::move(outgoing), settings_.send_timeout); !queued) {
      return std::unexpected(ChannelError::connect(std::string(kNotConnected)));
    }
  }
  // The lock is already released, so stop() need not wait for this. With the queueing wait above,
  // a call can take about twice send_timeout. A timeout does not take the reply back out of the
  // queue.
  if (outcome.wait_for(settings_.send_timeout) != std::future_status::ready) {
    return std::unexpected(
        ChannelError::timeout("Mumble: timed out waiting for the reply to be written"));
  }
  return outcome.get();
}

AdapterResult MumbleAdapter::stop() {
  shutdown_.request_stop();
  std::unique_lock lock(writer_lock_);
  writer_.reset();
  return {};
}

}  // namespace velmiros::channels
