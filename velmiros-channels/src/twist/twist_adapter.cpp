// The Twist adapter's start, replies and stop, and its saved thread marks.
#include "velmiros/channels/twist/twist_adapter.hpp"

#include <nlohmann/json.hpp>

#include "twist/twist_poll.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

// Signs in to Twist, runs the polling in a background task, posts replies and remembers how far
// each thread has been read. start() checks the token by asking for the session user, then hands
// the task its own copies of the settings and a shared TwistCursors. The poll loop reads a
// thread's mark and raises it after queuing a comment, so marks outlive one polling run and, when
// a file is set, the process. stop() only asks the task to end; the destructor also waits for it.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::twist");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

}  // namespace

// An empty path keeps the marks in memory only. A file that does not hold a JSON object is ignored
// with a warning and stays as it is until the next raise() overwrites it.
TwistCursors::TwistCursors(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = base::read_whole_file(file_);
  if (!text) return;  // no file yet: every mark starts at 0
  nlohmann::json saved = base::parse_json_or_discarded(*text);
  if (!saved.is_object()) {
    logger().warn("Twist: ignoring unreadable thread marks in " + file_.string());
    return;
  }
  for (const auto& [key, value] : saved.items()) {
    // An entry of another type is skipped alone, so its thread reads as 0 while the other marks
    // still load.
    if (value.is_number_integer()) marks_[key] = value.get<std::int64_t>();
  }
}

// Takes a shared lock, so readers do not block each other, and looks up with find so that asking
// about an unknown thread adds no entry.
std::int64_t TwistCursors::mark(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = marks_.find(key);
  return it == marks_.end() ? 0 : it->second;
}

// Marks only go up: with 40 stored, raising to 38 changes nothing and writes no file. The
// exclusive lock is held through the file write, so an older copy of the map cannot land on top of
// a newer one.
void TwistCursors::raise(const std::string& key, std::int64_t value) {
  std::unique_lock lock(mutex_);
  auto& stored = marks_[key];
  if (value <= stored) return;
  stored = value;
  if (file_.empty()) return;
  // An error from creating the directory is dropped here, because the write that follows then
  // fails and is logged.
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  nlohmann::json saved(marks_);
  // On failure the new mark still counts in memory, and the next successful raise saves it too,
  // since the whole map is written each time.
  if (auto written = base::write_file_atomic(file_, saved.dump()); !written) {
    logger().warn("Twist: could not save thread marks to " + file_.string() + ": " +
                  written.error().text());
  }
}

TwistAdapter::TwistAdapter(extensions::SecretText token, std::string workspace_id,
                           std::vector<std::string> allowed_channels, TwistSettings settings)
    : token_(std::move(token)),
      workspace_id_(std::move(workspace_id)),
      allowed_channels_(std::move(allowed_channels)),
      settings_(std::move(settings)) {}

TwistAdapter::~TwistAdapter() {
  // The stop must be requested before the join, or the join would wait on a loop that has no
  // reason to end.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> TwistAdapter::start() {
  auto response =
      http_json("GET", settings_.api_base + "/users/get_session_user", "",
                settings_.request_timeout, {{"Authorization", "Bearer " + token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Twist authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  // Kept as text because the poll loop compares it with each comment's creator to skip the
  // adapter's own comments. The range test refuses unsigned ids above INT64_MAX, which would turn
  // negative in the conversion.
  std::string id = "unknown";
  if (const nlohmann::json* value = json_member(me, "id");
      value && (value->is_number_integer() &&
                (value->is_number_unsigned() ? value->get<std::uint64_t>() <= INT64_MAX : true))) {
    id = std::to_string(value->get<std::int64_t>());
  }
  std::string name = json_text(json_member(me, "name")).value_or("unknown");
  logger().info("Twist adapter authenticated as " + name + " (id: " + id + ")");
  // Guards cursors_ and tasks_. It is taken after the sign-in request, so a slow server does not
  // hold up the others who need the lock.
  std::lock_guard lock(tasks_mutex_);
  // The marks belong to the adapter: a later start goes on from them.
  if (!cursors_) cursors_ = std::make_shared<TwistCursors>(settings_.cursor_file);
  TwistPollTask task{allowed_channels_,
                     workspace_id_,
                     token_,
                     id,
                     settings_,
                     shutdown_.get_token(),
                     cursors_,
                     std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Taken before the task is moved into the lambda, which leaves task.messages empty.
  auto messages = task.messages;
  tasks_.emplace_back([task = std::move(task)]() mutable { run_twist_poll(std::move(task)); });
  return messages;
}

AdapterResult TwistAdapter::api_send_comment(std::string_view thread_id, std::string_view text) {
  std::int64_t thread = parse_i64(thread_id).value_or(0);
  // Pieces are posted in order and the first failure ends the call, so earlier pieces may already
  // be visible when an error is returned.
  for (auto chunk : split_message(text, kTwistSplitLimit)) {
    auto response =
        http_json("POST", settings_.api_base + "/comments/add",
                  nlohmann::json{{"thread_id", thread}, {"content", chunk}}.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Twist API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, token_.view())));
    }
  }
  return {};
}

AdapterResult TwistAdapter::send(const ChannelUser& user, ChannelContent content) {
  // The poll loop stores the thread id as the sender's platform_id, so a plain reply lands in the
  // thread the comment came from.
  return send_in_thread(user, std::move(content), user.platform_id);
}

AdapterResult TwistAdapter::send_in_thread(const ChannelUser& /*user*/, ChannelContent content,
                                           std::string_view thread_id) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  // Content other than text is posted as the fixed placeholder, so the thread still gets an
  // answer.
  return api_send_comment(thread_id, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult TwistAdapter::stop() {
  // Returns without waiting; the polling may still be finishing a request.
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
