// The IRC adapter's start, stop and sending of replies.
#include "velmiros/channels/irc/irc_adapter.hpp"

#include "irc_connection.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::irc");
  return log;
}

constexpr std::string_view kNotStarted = "IRC adapter not started \u2014 call start() first";
constexpr std::string_view kUnsupported = "(Unsupported content type)";

std::string_view wait_error_text(base::WaitError error) {
  switch (error) {
    case base::WaitError::timed_out:
      return "timed out waiting for room in the outgoing queue";
    case base::WaitError::stopped:
      return "adapter stopped";
    default:
      return "channel closed";
  }
}

// The pieces of one chunk: the chunk itself when it has no line break, else its non-empty lines.
void add_pieces(std::string_view chunk, std::vector<std::string_view>& pieces) {
  if (chunk.find_first_of("\r\n") == std::string_view::npos) {
    pieces.push_back(chunk);
    return;
  }
  while (!chunk.empty()) {
    std::size_t end = chunk.find_first_of("\r\n");
    std::string_view piece = chunk.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    std::size_t skip = chunk.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    chunk.remove_prefix(end + skip);
  }
}

// Cuts a line to 510 bytes before its CR LF, back to the start of a character.
std::string capped_line(std::string line, std::size_t max_line) {
  if (line.size() + 2 <= max_line) return line + "\r\n";
  logger().warn("IRC message exceeds 512 bytes, truncating");
  std::size_t cut = max_line - 2;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + "\r\n";
}

}  // namespace

bool breaks_irc_line(std::string_view target) {
  return target.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string> irc_reply_lines(std::string_view target, std::string_view text,
                                         std::size_t split_limit, std::size_t max_line) {
  std::vector<std::string_view> pieces;
  for (auto chunk : split_message(text, split_limit)) add_pieces(chunk, pieces);
  if (pieces.empty() && text.empty()) pieces.push_back(text);
  std::vector<std::string> lines;
  for (auto piece : pieces) {
    lines.push_back(
        capped_line("PRIVMSG " + std::string(target) + " :" + std::string(piece), max_line));
  }
  return lines;
}

IrcAdapter::IrcAdapter(std::string server, std::uint16_t port, std::string nick,
                       std::optional<extensions::SecretText> password,
                       std::vector<std::string> channels, bool use_tls, IrcSettings settings)
    : server_(std::move(server)),
      port_(port),
      nick_(std::move(nick)),
      password_(std::move(password)),
      channels_(std::move(channels)),
      use_tls_(use_tls),
      settings_(settings) {}

IrcAdapter::~IrcAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> IrcAdapter::start() {
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  auto lines = std::make_shared<ReplyLines>(kIrcOutgoingCapacity, kIrcOutgoingTotal);
  {
    std::unique_lock lock(write_lock_);
    write_tx_ = lines;
  }
  IrcTask task{server_,
               port_,
               use_tls_ ? LinkSecurity::Tls : LinkSecurity::Plain,
               nick_,
               password_,
               channels_,
               settings_,
               shutdown_.get_token(),
               messages,
               lines};
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_irc_connection(std::move(task)); });
  return messages;
}

AdapterResult IrcAdapter::send(const ChannelUser& user, ChannelContent content) {
  std::shared_lock lock(write_lock_);
  if (!write_tx_) return std::unexpected(ChannelError::connect(std::string(kNotStarted)));
  // A line break or NUL in the target would end the PRIVMSG line early and let the rest of the
  // address stand as a command of its own.
  if (breaks_irc_line(user.platform_id)) {
    return std::unexpected(
        ChannelError::invalid_input("IRC target contains a line break: refused"));
  }
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  std::string_view body = text ? std::string_view(text->text) : kUnsupported;
  for (auto& line : irc_reply_lines(user.platform_id, body)) {
    if (auto queued = write_tx_->send(user.platform_id, std::move(line), settings_.queue_timeout);
        !queued) {
      return std::unexpected(ChannelError::closed("IRC write channel closed: " +
                                                  std::string(wait_error_text(queued.error()))));
    }
  }
  return {};
}

AdapterResult IrcAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
