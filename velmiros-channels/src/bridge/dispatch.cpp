// Inbound message dispatch with its policies, rate limit, signals, pictures and broadcast.
#include "velmiros/channels/bridge/dispatch.hpp"

#include <charconv>
#include <condition_variable>
#include <future>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/bridge/commands.hpp"
#include "velmiros/channels/formatter/formatter.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

// Takes one inbound message from its channel to a reply. dispatch_message reads the channel's
// overrides, works out the sender's standing, applies policies and the rate limit, then picks one
// path: command, picture, broadcast or plain text. Delivery carries the references these paths
// share and does the asking, replying, reacting and recording. Agents are reached through the
// bridge handle and chosen by the router, which also remembers a fallback choice. Message tasks
// may run this at the same time for different messages; the state kept here between messages is
// the rate limit table, under its own mutex.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::bridge");
  return log;
}

// The refusal text speaks of messages per minute, so the two must change together.
constexpr auto kRateWindow = std::chrono::seconds(60);
// Goes into the delivery record when the agent answered but the adapter could not send the answer;
// the chat does not see it.
constexpr std::string_view kReplyLostText = "The reply could not be delivered to the chat.";

// Merges lambdas into one visitor for std::visit. A content kind without a matching lambda stops
// the build, so a new kind cannot be forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string shortest_number(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc{}) return "0";
  return std::string(buffer.data(), end);
}

// Goes by the declared type alone; the bytes are not looked at.
bool is_image_file_data(const ChannelContent& content) {
  const auto* data = std::get_if<ChannelContent::FileData>(&content.value);
  return data && data->mime_type.starts_with("image/");
}

// The agent choice: the router, then an agent named "assistant", then the first listed agent.
std::optional<AgentId> choose_agent(const ChannelMessage& message, const DispatchContext& ctx) {
  if (auto routed = ctx.router->resolve_agent(message.channel, message.sender.platform_id,
                                              message.sender.alt_id)) {
    return routed;
  }
  std::optional<AgentId> fallback;
  // A failed lookup counts as no match, so the choice goes on to the list of agents.
  if (auto found = ctx.handle->find_agent_by_name("assistant"); found && *found) {
    fallback = **found;
  } else if (auto agents = ctx.handle->list_agents(); agents && !agents->empty()) {
    fallback = agents->front().first;
  }
  // Stores the fallback as the sender's own selection, the same entry that /agent writes, so the
  // sender stays with this agent even if the order of the list changes.
  if (fallback) ctx.router->set_user_selection(message.sender.platform_id, *fallback);
  return fallback;
}

// Whether the operator allowed the message's sender on the channel, and what the channel gives
// senders it did not. `user_id` names the sender (sessions, rate limits); `binding_id` is what
// a user binding must name to give the sender that user's rights.
struct SenderStanding {
  std::string user_id;
  std::string binding_id;
  // sender_standing overwrites this default with the handle's answer.
  bool allowed = true;
  // Read only for a sender who is not allowed, when the turn goes out as a stranger's.
  bool host_tools = false;
};

// A missing key and a value of another type both give no text, so callers need not tell them
// apart.
std::optional<std::string> metadata_text(const ChannelMessage& message, std::string_view key) {
  auto it = message.metadata.find(key);
  if (it == message.metadata.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Where any client may take a free nick, the nick alone proves nothing: a binding of the full
// nick!user@host the server saw holds; a binding of the bare nick holds when the server vouches
// that the sender is logged in to the account of that name, and, on a server that vouches for
// no accounts, as the nick alone (the bridge warns at start that any client can take it). A
// sender that none of them names gets its full address, which no binding of a nick names.
std::string binding_id(const ChannelMessage& message, std::string_view channel_name,
                       const std::string& user_id, const DispatchContext& ctx) {
  auto mask = metadata_text(message, kMetaSenderMask);
  // No mask means that the adapter does not mark its names as free to take, and the user id is
  // enough.
  if (!mask) return user_id;
  if (ctx.handle->sender_allowed(channel_name, *mask)) return *mask;
  // Only the presence of the key counts. Without it the server vouches for no accounts, and the
  // nick is used as it is.
  auto vouched = message.metadata.find(kMetaAccountsVouched);
  if (vouched == message.metadata.end()) return user_id;
  auto account = metadata_text(message, kMetaSenderAccount);
  // ASCII case is ignored: nick "Kit" logged in to account "kit" keeps its nick as the id. With
  // account "other", or none, the full mask is returned below.
  if (account && text::iequals_ascii(*account, user_id)) return user_id;
  return *mask;
}

// The steps build on each other: the user id feeds the binding id, and the handle is asked about
// the binding id, not the user id.
SenderStanding sender_standing(const ChannelMessage& message, std::string_view channel_name,
                               const std::optional<types::ChannelOverrides>& overrides,
                               const DispatchContext& ctx) {
  SenderStanding standing;
  standing.user_id = metadata_sender_user_id(message);
  standing.binding_id = binding_id(message, channel_name, standing.user_id, ctx);
  standing.allowed = ctx.handle->sender_allowed(channel_name, standing.binding_id);
  standing.host_tools = overrides && overrides->stranger_host_tools;
  return standing;
}

// Bundles what every path of one message needs. It holds references and a view, so the message,
// context, settings and channel name must outlive it. Its methods are const, which lets the
// parallel broadcast share one object between threads.
struct Delivery {
  const ChannelMessage& message;
  const DispatchContext& ctx;
  const ReplySettings& settings;
  std::string_view channel_name;
  SenderStanding standing;

  // The sender's turn: in the agent's own session for a sender the operator allowed, in one of
  // the sender's own otherwise. A turn that answers the message itself (`show_phases`) shows
  // the phases its agent reports on the message, where reactions are on.
  TextOrError ask(const AgentId& agent, const std::string& text,
                  std::optional<std::vector<types::ContentBlock>> blocks = std::nullopt,
                  bool show_phases = false) const {
    ReplyPhaseSink on_phase;
    if (show_phases && settings.lifecycle_reactions) {
      // The sink captures this object, so it may be called only while the Delivery is alive.
      on_phase = [this](ReplyPhase phase) { reaction(phase); };
    }
    // An allowed sender has three calls: with phases, with blocks, or plain text. Phases come
    // first because that call takes the blocks as well.
    if (standing.allowed) {
      if (on_phase) {
        return ctx.handle->send_message_with_phases(agent, text, std::move(blocks),
                                                    std::move(on_phase));
      }
      // The text is not passed along with blocks, so they have to carry the caption themselves.
      return blocks ? ctx.handle->send_message_with_blocks(agent, std::move(*blocks))
                    : ctx.handle->send_message(agent, text);
    }
    // Text, blocks and sink travel in one request here. The turn is filed under the user id, not
    // the binding id.
    return ctx.handle->send_stranger_message(
        agent, text,
        StrangerTurn{std::string(channel_name), standing.user_id, standing.host_tools,
                     std::move(blocks), std::move(on_phase)});
  }

  // Returns false when the adapter refused the send; send_reply has logged the reason by then.
  bool reply(std::string text) const {
    return send_reply(*ctx.adapter, message.sender, std::move(text), settings.reply_thread,
                      settings.output_format);
  }
  // Does nothing when reactions are off, so callers need not check the setting.
  void reaction(ReplyPhase phase) const {
    if (settings.lifecycle_reactions) {
      send_lifecycle_reaction(phase, *ctx.adapter, message.sender, message.platform_message_id);
    }
  }
  // Deliveries are recorded under the platform id, the address the reply went to, together with
  // the thread if there is one.
  void record(const AgentId& agent, bool success, std::optional<std::string> error) const {
    ctx.handle->record_delivery(agent, channel_name, message.sender.platform_id, success,
                                std::move(error), settings.reply_thread);
  }
  // Asks for the chat right and answers the sender itself on a refusal, so a caller only has to
  // return. Calling it twice for one message would send the refusal twice.
  bool authorised() const {
    auto allowed = ctx.handle->authorize_channel_user(channel_name, standing.binding_id, "chat");
    if (allowed) return true;
    // The reply logs a send it cannot make; the message is refused either way.
    (void)reply("Access denied: " + allowed.error().text());
    return false;
  }
  void succeed(const AgentId& agent, const std::string& answer) const {
    reaction(ReplyPhase::Done);
    // A reply the platform finally refused is recorded as a failed delivery, never as sent.
    bool sent = answer.empty() || reply(answer);
    record(agent, sent, sent ? std::nullopt : std::optional<std::string>(kReplyLostText));
  }
  // The format must hold "{}" twice, first for the agent and then for the error. With fewer, find
  // gives npos and replace throws.
  void fail(const AgentId& agent, const std::string& error, std::string_view log_format) const {
    reaction(ReplyPhase::Error);
    std::string text(log_format);
    text.replace(text.find("{}"), 2, base::to_string(agent));
    text.replace(text.find("{}"), 2, error);
    logger().warn(text);
    // The log keeps the raw error, while the chat and the delivery record get the described one
    // when a describer is set.
    std::string described = ctx.describe_error ? ctx.describe_error(error) : error;
    // The error was logged above; its reply is best effort.
    if (!ctx.adapter->suppress_error_replies()) (void)reply(described);
    record(agent, false, described);
  }

  // Runs a whole turn: typing, reactions, the question, then success or failure. `ask` is called
  // with the agent and whether this is the first try, and a second time only when the first failed
  // because the agent was gone and its name now leads to another id.
  template <class Ask>
  void deliver(const AgentId& agent, Ask ask) const {
    // Typing is a courtesy; a failure changes nothing.
    (void)ctx.adapter->send_typing(message.sender);
    reaction(ReplyPhase::Queued);
    reaction(ReplyPhase::Thinking);
    TextOrError answer;
    {
      // The inner block ends the refresher before the answer goes out, so no late typing signal
      // follows the reply.
      TypingRefresher refresher(ctx.adapter, message.sender, ctx.typing_interval);
      answer = ask(agent, true);
    }
    if (answer) return succeed(agent, *answer);
    // Gives an agent only for a NotFound error on a channel whose default agent has a name; any
    // other failure is reported at once.
    auto renewed =
        reresolve_agent(answer.error(), channel_key(message.channel), *ctx.handle, *ctx.router);
    if (!renewed) return fail(agent, answer.error().text(), "Agent error for {}: {}");
    TextOrError retried;
    {
      TypingRefresher refresher(ctx.adapter, message.sender, ctx.typing_interval);
      // The false marks the second try, for which deliver_text leaves out the sender's name.
      retried = ask(*renewed, false);
    }
    // The outcome is recorded for the renewed agent, not for the one that was gone.
    if (retried) return succeed(*renewed, *retried);
    fail(*renewed, retried.error().text(), "Agent error after re-resolution for {}: {}");
  }
};

// Splits "/name rest" at the first blank into the name and the words of the rest.
std::pair<std::string, std::vector<std::string>> split_text_command(std::string_view text) {
  // The text must begin with a slash. In "/agent writer" the blank is at 6, so the name is the 5
  // characters from index 1, "agent". Without a blank, as in "/new", the rest is the name and
  // there are no words.
  std::size_t blank = text.find(' ');
  std::string name(
      text.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1));
  std::vector<std::string> args;
  if (blank != std::string_view::npos) {
    // Splitting at white space drops empty words, so extra blanks between arguments do no harm.
    for (auto word : text::split_white_space(text.substr(blank + 1))) args.emplace_back(word);
  }
  return {std::move(name), std::move(args)};
}

}  // namespace

// The reply of both the text path and the picture path when choose_agent finds nobody.
const std::string_view kNoAgentText =
    "No agents available. Start the dashboard at http://127.0.0.1:4200 to create one.";

// Works out how replies look for one message. A format set by the operator wins over the channel's
// own, and a channel not named here keeps the default of ReplySettings.
ReplySettings reply_settings_for(const ChannelMessage& message, std::string_view channel_name,
                                 const std::optional<types::ChannelOverrides>& overrides) {
  ReplySettings settings;
  if (overrides && overrides->output_format) {
    settings.output_format = *overrides->output_format;
  } else if (channel_name == "telegram") {
    settings.output_format = types::OutputFormat::TelegramHtml;
  } else if (channel_name == "slack") {
    settings.output_format = types::OutputFormat::SlackMrkdwn;
  } else if (channel_name == "wecom") {
    settings.output_format = types::OutputFormat::PlainText;
  }
  // Reactions are on for a channel without overrides.
  settings.lifecycle_reactions = overrides ? overrides->lifecycle_reactions : true;
  // Threads must be asked for. A message outside a thread has no id, and its reply then goes out
  // as a plain send.
  if (overrides && overrides->threading) settings.reply_thread = message.thread_id;
  return settings;
}

// Keeps the times of accepted messages per channel and user and counts those in the last 60
// seconds. With a limit of 2 and messages at 0 s and 10 s, one at 30 s is refused; at 60 s the
// first has aged out and a message passes again.
ChannelResult<void> RateLimitTable::check_rate_limit(std::string_view channel,
                                                     std::string_view user_id, std::uint32_t limit,
                                                     std::chrono::steady_clock::time_point now) {
  // Zero means no limit and leaves the table untouched.
  if (limit == 0) return {};
  std::string key = std::string(channel) + ":" + std::string(user_id);
  std::lock_guard lock(mutex_);
  auto& instants = entries_[key];
  std::erase_if(instants, [&](auto instant) {
    // Callers take the time before they get the lock, so a stored instant can be later than `now`;
    // its age then counts as zero.
    auto age = now > instant ? now - instant : std::chrono::steady_clock::duration::zero();
    return age >= kRateWindow;
  });
  if (instants.size() < limit) {
    instants.push_back(now);
    return {};
  }
  // A refused message is not stored, so trying again does not make the wait longer.
  return std::unexpected(ChannelError::refused("Rate limit exceeded (" + std::to_string(limit) +
                                               " messages/minute). Please wait."));
}

// The platform id stands in when the adapter gave no user id or one that is not text.
std::string metadata_sender_user_id(const ChannelMessage& message) {
  auto it = message.metadata.find(kMetaSenderUserId);
  if (it != message.metadata.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  }
  return message.sender.platform_id;
}

// A missing flag counts as not mentioned, so a channel set to mention_only drops the group
// messages of an adapter that does not set it.
bool metadata_was_mentioned(const ChannelMessage& message) {
  auto it = message.metadata.find(kMetaWasMentioned);
  if (it == message.metadata.end()) return false;
  const bool* flag = std::get_if<bool>(&it->second);
  return flag && *flag;
}

// Decides by the group or direct message policy alone. AllowedOnly passes here, because it needs
// the sender's standing, which admit_message checks afterwards.
PolicyVerdict apply_channel_policies(const ChannelMessage& message, std::string_view channel_name,
                                     const types::ChannelOverrides& overrides) {
  const std::string channel(channel_name);
  bool is_command = std::holds_alternative<ChannelContent::Command>(message.content.value);
  // True only for commands the adapter has already parsed; typed ones arrive as text.
  if (message.is_group) {
    switch (overrides.group_policy) {
      case types::GroupPolicy::All:
        return PolicyVerdict::Pass;
      case types::GroupPolicy::MentionOnly:
        // A command passes without a mention, since it is meant for the bot anyway.
        if (metadata_was_mentioned(message) || is_command) return PolicyVerdict::Pass;
        logger().debug("Ignoring group message on " + channel +
                       " (group_policy=mention_only, not mentioned)");
        return PolicyVerdict::Drop;
      case types::GroupPolicy::CommandsOnly: {
        const auto* text = std::get_if<ChannelContent::Text>(&message.content.value);
        // Any text with a leading slash passes, even when its name is in no command table.
        if (is_command || (text && text->text.starts_with('/'))) return PolicyVerdict::Pass;
        logger().debug("Ignoring non-command group message on " + channel +
                       " (group_policy=commands_only)");
        return PolicyVerdict::Drop;
      }
      case types::GroupPolicy::Ignore:
        logger().debug("Ignoring group message on " + channel + " (group_policy=ignore)");
        return PolicyVerdict::Drop;
    }
  }
  // Each group policy above has returned by now, so this rule is for direct messages.
  if (overrides.dm_policy == types::DmPolicy::Ignore) {
    logger().debug("Ignoring DM on " + channel + " (dm_policy=ignore)");
    return PolicyVerdict::Drop;
  }
  return PolicyVerdict::Pass;
}

// Turns the agent's markdown into the channel's format and sends it, in the thread when one is
// given. Callers get only success or failure; the reason goes to the log here.
bool send_reply(ChannelAdapter& adapter, const ChannelUser& user, std::string text,
                const std::optional<std::string>& thread_id, types::OutputFormat format) {
  // "wecom" goes through format_for_channel, the other adapters through markdown_to_channel_format
  // with the same target format.
  std::string formatted = adapter.name() == "wecom" ? format_for_channel(text, format)
                                                    : markdown_to_channel_format(text, format);
  ChannelContent content = ChannelContent::text(std::move(formatted));
  AdapterResult sent = thread_id ? adapter.send_in_thread(user, std::move(content), *thread_id)
                                 : adapter.send(user, std::move(content));
  if (!sent) logger().error("Failed to send response: " + sent.error().text());
  return sent.has_value();
}

// The emoji follows from the phase, so callers give only the phase.
void send_lifecycle_reaction(ReplyPhase phase, ChannelAdapter& adapter, const ChannelUser& user,
                             std::string_view message_id) {
  LifecycleReaction reaction{std::string(reply_phase_emoji(phase)), phase, {}};
  // Reactions are a courtesy; a failure changes nothing.
  (void)adapter.send_reaction(user, message_id, reaction);
}

// Repeats the typing signal from its own thread until the object is destroyed. The first repeat
// comes after one full interval, so callers send the first signal themselves. The thread owns its
// adapter pointer and user, and so does not depend on the caller's copies.
TypingRefresher::TypingRefresher(SharedChannelAdapter adapter, ChannelUser user,
                                 std::chrono::milliseconds interval)
    : thread_([adapter = std::move(adapter), user = std::move(user),
               interval](std::stop_token stop) {
        // The mutex guards no data; the condition variable needs a lock to wait on. Nothing
        // notifies it, so a wait ends by time or by the stop request.
        std::mutex mutex;
        std::condition_variable_any wake;
        while (true) {
          std::unique_lock lock(mutex);
          // The predicate is always false, so the wait returns false both on time and on a stop;
          // the second test tells them apart.
          if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) {
            return;
          }
          lock.unlock();
          // Typing is a courtesy; a failure changes nothing.
          (void)adapter->send_typing(user);
        }
      }) {}

TypingRefresher::~TypingRefresher() {
  // The stop request cuts the current wait short. The join still waits for a send in progress, so
  // no signal comes after the destructor.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Names a picture's type by its first bytes, or gives nothing when they match none of the four
// kinds.
std::optional<std::string> detect_image_media_type(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The JPEG mark takes three bytes; the others need at least four.
  if (bytes.size() == 3) return std::nullopt;
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  // RIFF also holds other media. Its bytes 4 to 7 are a size that varies, so only the tags at 0
  // and 8 are compared, which takes 12 bytes.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

// The last resort when neither header nor bytes tell the type. It searches the whole address, so
// "a.png?size=2" still gives PNG, and an address with no known ending is taken as JPEG.
std::string media_type_from_url(std::string_view url) {
  if (url.find(".png") != std::string_view::npos) return "image/png";
  if (url.find(".gif") != std::string_view::npos) return "image/gif";
  if (url.find(".webp") != std::string_view::npos) return "image/webp";
  return "image/jpeg";
}

// Puts the caption before the picture and leaves an empty caption out, so the result has one or
// two blocks and the picture is always last.
std::vector<types::ContentBlock> image_blocks_from_bytes(
    std::string_view bytes, std::string_view media_type,
    const std::optional<std::string>& caption) {
  std::vector<types::ContentBlock> blocks;
  if (caption && !caption->empty()) {
    blocks.push_back(types::ContentBlock{types::ContentBlock::Text{*caption, std::nullopt}});
  }
  blocks.push_back(types::ContentBlock{
      types::ContentBlock::Image{std::string(media_type), base::base64_encode(bytes)}});
  return blocks;
}

// Fetches a picture for the agent. A failure is no error to the caller: the result then holds at
// most the caption, and picture_blocks recognises that by the missing image block.
std::vector<types::ContentBlock> download_image_blocks(const std::string& url,
                                                       const std::optional<std::string>& caption,
                                                       const ImageDownloadSettings& settings) {
  base::HttpRequest request;
  request.url = url;
  request.timeout = settings.timeout;
  // One byte over the limit ends the read, so that an oversized picture is never held whole.
  request.max_body_bytes = settings.max_bytes + 1;
  auto response = base::http_request(std::move(request));
  // The result for every failure below, with the caption kept when there is one.
  std::vector<types::ContentBlock> none;
  if (caption && !caption->empty()) {
    none.push_back(types::ContentBlock{types::ContentBlock::Text{*caption, std::nullopt}});
  }
  if (!response) {
    if (response.error().kind == base::HttpErrorKind::body_too_large) {
      // A declared length of zero means that the server gave none; the log then shows the smallest
      // size that is surely too large.
      std::uint64_t length = response.error().declared_length;
      logger().warn("Image too large (" + std::to_string(length ? length : settings.max_bytes + 1) +
                    " bytes), skipping vision \u2014 sending as text");
    } else {
      logger().warn("Failed to download image from channel: " +
                    std::string(response.error().kind == base::HttpErrorKind::timeout
                                    ? "request timed out"
                                    : "request failed"));
    }
    return none;
  }
  // The read limit is one byte higher than the picture limit. With a limit of 100, a body of 101
  // bytes fits the read and has to be refused here.
  if (response->body.size() > settings.max_bytes) {
    logger().warn("Image too large (" + std::to_string(response->body.size()) +
                  " bytes), skipping vision \u2014 sending as text");
    return none;
  }
  std::optional<std::string> header_type;
  if (auto value = response->header("content-type")) {
    // A value with control or non-ASCII characters is passed over as if the header were missing.
    bool visible = std::ranges::all_of(*value, [](char c) {
      return c == '\t' ||
             (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    });
    if (visible) {
      // Cuts parameters off: "image/png; q=1" becomes "image/png". Without a semicolon find gives
      // npos, and the whole value is kept.
      std::string_view type =
          text::trim_white_space(std::string_view(*value).substr(0, value->find(';')));
      // A general type such as application/octet-stream is not used, so the bytes decide instead.
      if (type.starts_with("image/")) header_type = std::string(type);
    }
  }
  // The order of trust is the header, then the bytes, then the address.
  std::string media_type =
      header_type ? *header_type
                  : detect_image_media_type(response->body).value_or(media_type_from_url(url));
  return image_blocks_from_bytes(response->body, media_type, caption);
}

// Describes every kind of content in words for agents that read text. Only a command gives
// nothing, because it is carried out and not passed on.
std::optional<std::string> message_text_for(const ChannelContent& content) {
  return std::visit(
      Overloaded{
          [](const ChannelContent::Text& c) -> std::optional<std::string> { return c.text; },
          [](const ChannelContent::Image& c) -> std::optional<std::string> {
            // Reached by dispatch when the picture could not be loaded; the address stays in the
            // text so that the agent still learns of it.
            std::string out = "[User sent a photo: " + c.url + "]";
            if (c.caption) out += "\nCaption: " + *c.caption;
            return out;
          },
          [](const ChannelContent::File& c) -> std::optional<std::string> {
            return "[User sent a file (" + c.filename + "): " + c.url + "]";
          },
          [](const ChannelContent::FileData& c) -> std::optional<std::string> {
            // The adapter already holds these bytes, so only the name is given.
            return "[User sent a local file: " + c.filename + "]";
          },
          [](const ChannelContent::Voice& c) -> std::optional<std::string> {
            return "[User sent a voice message (" + std::to_string(c.duration_seconds) +
                   "s): " + c.url + "]";
          },
          [](const ChannelContent::Location& c) -> std::optional<std::string> {
            // A place at 52.52 and 13.4 reads "[User shared location: 52.52, 13.4]".
            return "[User shared location: " + shortest_number(c.lat) + ", " +
                   shortest_number(c.lon) + "]";
          },
          [](const ChannelContent::Command&) -> std::optional<std::string> { return std::nullopt; },
      },
      content.value);
}

// Tells the agent who is speaking: "hello" from Kit becomes "[From: Kit] hello". With an email in
// the metadata, it follows the name in angle brackets.
std::string with_sender_prefix(const ChannelMessage& message, const std::string& text) {
  const std::string& name = message.sender.display_name;
  // Without a name the text stays as it is, even when an email is known.
  if (name.empty()) return text;
  auto email = message.metadata.find(kMetaSenderEmail);
  if (email != message.metadata.end()) {
    if (const auto* address = std::get_if<std::string>(&email->second)) {
      return "[From: " + name + " <" + *address + ">] " + text;
    }
  }
  return "[From: " + name + "] " + text;
}

// Finds a channel's default agent again by name after its id has stopped working, for example
// because it was created anew. It gives nothing when the error is of another kind, the channel has
// no named default, or the lookup fails.
std::optional<AgentId> reresolve_agent(const ChannelError& error, std::string_view key,
                                       ChannelBridgeHandle& handle, AgentRouter& router) {
  if (error.kind != ChannelErrorKind::NotFound) return std::nullopt;
  auto name = router.channel_default_name(key);
  if (!name) return std::nullopt;
  logger().info("Agent not found \u2014 attempting re-resolution by name",
                {{"channel", key}, {"agent_name", *name}});
  auto found = handle.find_agent_by_name(*name);
  if (found && *found) {
    // The router learns the new id, so the channel's next messages do not fail first.
    router.update_channel_default(std::string(key), **found);
    logger().info("Re-resolved agent successfully",
                  {{"channel", key}, {"agent_name", *name}, {"new_id", base::to_string(**found)}});
    return **found;
  }
  logger().warn("Re-resolution failed \u2014 agent not found by name",
                {{"channel", key}, {"agent_name", *name}});
  return std::nullopt;
}

// Puts one text to several agents and sends their answers as a single reply. These turns show no
// phases and are not recorded as deliveries.
void dispatch_broadcast(const ChannelMessage& message, const std::string& text,
                        const ReplySettings& settings, std::string_view channel_name,
                        const DispatchContext& ctx) {
  Delivery delivery{
      message, ctx, settings, channel_name,
      sender_standing(message, channel_name, ctx.handle->channel_overrides(channel_name), ctx)};
  if (!delivery.authorised()) return;
  auto targets = ctx.router->broadcast_targets(message.sender.platform_id);
  std::vector<std::pair<std::string, TextOrError>> results;
  // Typing is a courtesy; a failure changes nothing.
  (void)ctx.adapter->send_typing(message.sender);
  {
    // Covers both strategies, since the answers are gathered inside this block.
    TypingRefresher refresher(ctx.adapter, message.sender, ctx.typing_interval);
    if (ctx.router->broadcast_strategy() == types::BroadcastStrategy::Parallel) {
      std::vector<std::pair<std::string, std::future<TextOrError>>> running;
      for (const auto& [name, id] : targets) {
        // A target whose name has no agent id is left out without a word in the reply.
        if (!id) continue;
        // The async policy starts each turn now and not at get(). The references to delivery and
        // text stay valid, because every future is finished before this function returns.
        running.emplace_back(name, std::async(std::launch::async, [&delivery, id = *id, &text] {
                               return delivery.ask(id, text);
                             }));
      }
      // Answers are taken in the order of the targets, not in the order they finish, so the reply
      // reads the same each time.
      for (auto& [name, future] : running) {
        try {
          results.emplace_back(name, future.get());
        } catch (...) {
          // A task that ended without a result adds nothing.
        }
      }
    } else {
      // One agent after the other: each waits until the previous one has answered.
      for (const auto& [name, id] : targets) {
        if (id) results.emplace_back(name, delivery.ask(*id, text));
      }
    }
  }
  std::string joined;
  // Errors appear under the agent's name, while empty answers are left out. If all are empty,
  // nothing is sent.
  for (const auto& [name, result] : results) {
    std::string answer;
    if (!result) {
      answer = "[" + name + "]: Error: " + result.error().text();
    } else if (!result->empty()) {
      answer = "[" + name + "]: " + *result;
    } else {
      continue;
    }
    if (!joined.empty()) joined += "\n\n";
    joined += answer;
  }
  // The reply logs a send it cannot make; nothing else waits on it.
  if (!joined.empty()) (void)delivery.reply(std::move(joined));
}

namespace {

// The channel's policies and its per-user rate limit; a message over the limit is answered with
// the limiter's text and goes no further.
PolicyVerdict admit_message(const ChannelMessage& message, const std::string& channel_name,
                            const std::optional<types::ChannelOverrides>& overrides,
                            const DispatchContext& ctx, Delivery& delivery) {
  // Without overrides there are no policies and no rate limit.
  if (!overrides) return PolicyVerdict::Pass;
  if (apply_channel_policies(message, channel_name, *overrides) == PolicyVerdict::Drop) {
    return PolicyVerdict::Drop;
  }
  // The second half of the direct message policy, which apply_channel_policies cannot decide
  // without the sender's standing.
  if (!message.is_group && overrides->dm_policy == types::DmPolicy::AllowedOnly &&
      !delivery.standing.allowed) {
    logger().debug("Ignoring DM on " + channel_name +
                   " from a sender not allowed (dm_policy=allowed_only)");
    return PolicyVerdict::Drop;
  }
  if (overrides->rate_limit_per_user != 0) {
    // The limit comes last, so messages dropped by policy do not use it up. It counts by user id,
    // so people in one group chat have separate counts when the adapter tells them apart.
    auto allowed = ctx.rate_limits->check_rate_limit(channel_name, metadata_sender_user_id(message),
                                                     overrides->rate_limit_per_user);
    // The reply logs a send it cannot make; nothing else waits on it.
    if (!allowed) {
      (void)delivery.reply(allowed.error().text());  // best effort, as said
      return PolicyVerdict::Drop;
    }
  }
  return PolicyVerdict::Pass;
}

// The blocks of a message that carries a picture: one at an address, downloaded here, or one
// the adapter fetched itself; nothing for other messages and for an image that did not load.
std::optional<std::vector<types::ContentBlock>> picture_blocks(const ChannelMessage& message) {
  if (const auto* image = std::get_if<ChannelContent::Image>(&message.content.value)) {
    auto blocks = download_image_blocks(image->url, image->caption);
    // A failed download may still return the caption, so a non-empty list does not prove that
    // there is a picture.
    bool has_image = std::ranges::any_of(blocks, [](const types::ContentBlock& b) {
      return std::holds_alternative<types::ContentBlock::Image>(b.value);
    });
    // Without an image the message falls through and is later delivered as text that names the
    // address.
    if (has_image) return blocks;
  }
  if (is_image_file_data(message.content)) {
    // A picture the adapter fetched itself, because its address carries a credential.
    const auto& data = std::get<ChannelContent::FileData>(message.content.value);
    // The caption is taken from the metadata; a missing one leaves only the picture.
    std::optional<std::string> caption;
    if (auto it = message.metadata.find(kMetaCaption); it != message.metadata.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) caption = *text;
    }
    return image_blocks_from_bytes(data.data, data.mime_type, caption);
  }
  return std::nullopt;
}

// A text for the chosen agent: an automatic reply when one matches, else the turn, the first
// with the sender's name before the text.
void deliver_text(const ChannelMessage& message, const std::string& text,
                  const DispatchContext& ctx, Delivery& delivery) {
  // The choice comes before the permission check, so a sender without rights also hears that there
  // is no agent.
  auto agent = choose_agent(message, ctx);
  // The reply logs a send it cannot make; nothing else waits on it.
  if (!agent) return (void)delivery.reply(std::string(kNoAgentText));
  if (!delivery.authorised()) return;
  // An automatic reply is a turn in the agent's own session: only for senders allowed there.
  if (auto automatic =
          delivery.standing.allowed ? ctx.handle->check_auto_reply(*agent, text) : std::nullopt) {
    // The automatic reply ends the matter without deliver(), so there are no typing signals or
    // reactions. It was matched against the plain text, without the sender's name.
    bool sent = delivery.reply(*automatic);
    delivery.record(*agent, sent, sent ? std::nullopt : std::optional<std::string>(kReplyLostText));
    return;
  }
  const std::string prefixed = with_sender_prefix(message, text);
  // Both texts are captured by reference, which holds because deliver() returns only after the
  // last try.
  delivery.deliver(*agent, [&](const AgentId& id, bool first) {
    return delivery.ask(id, first ? prefixed : text, std::nullopt, true);
  });
}

}  // namespace

// Takes the message by value, so it belongs to this call while Delivery and the lambdas below
// refer to it. The order of the checks matters: policies and limits come before any work, commands
// before pictures, and typed commands before broadcast and the agent.
void dispatch_message(ChannelMessage message, const DispatchContext& ctx) {
  // Kept in a local string because Delivery stores only a view of it.
  const std::string channel_name(channel_kind_name(message.channel));
  auto overrides = ctx.handle->channel_overrides(channel_name);
  ReplySettings settings = reply_settings_for(message, channel_name, overrides);
  Delivery delivery{message, ctx, settings, channel_name,
                    sender_standing(message, channel_name, overrides, ctx)};

  if (admit_message(message, channel_name, overrides, ctx, delivery) == PolicyVerdict::Drop) {
    return;
  }

  // Asks for the chat right first; handle_command adds the admin right for commands that need it.
  // The binding id is passed as the user, so both checks name the same sender.
  auto run_command = [&](const std::string& name, const std::vector<std::string>& args) {
    if (!delivery.authorised()) return;
    // The reply logs a send it cannot make; nothing else waits on it.
    (void)delivery.reply(handle_command(name, args, *ctx.handle, *ctx.router, message.sender,
                                        channel_name, delivery.standing.binding_id));
  };
  // The blocks are kept by reference and copied for each question, so a second try still has the
  // picture.
  auto picture_path = [&](std::vector<types::ContentBlock> blocks) {
    auto agent = choose_agent(message, ctx);
    // The reply logs a send it cannot make; nothing else waits on it.
    if (!agent) return (void)delivery.reply(std::string(kNoAgentText));
    if (!delivery.authorised()) return;
    // The blocks carry the caption: the turn's text is made from them.
    delivery.deliver(*agent,
                     [&](const AgentId& id, bool) { return delivery.ask(id, {}, blocks, true); });
  };

  // Parsed commands are not looked up here, so an unknown one is answered as unknown by
  // handle_command.
  if (const auto* command = std::get_if<ChannelContent::Command>(&message.content.value)) {
    return run_command(command->name, command->args);
  }
  // Comes before the text path, which would only describe the picture in words.
  if (auto blocks = picture_blocks(message)) return picture_path(std::move(*blocks));

  std::string text = message_text_for(message.content).value_or("");
  // A typed command runs only if the table knows it. A text such as "/tmp is full" goes on to the
  // agent like any other.
  if (text.starts_with('/')) {
    auto [name, args] = split_text_command(text);
    if (find_bot_command(name)) return run_command(name, args);
  }
  // A route without targets does not count, so its sender still gets an answer from a single
  // agent.
  if (ctx.router->has_broadcast_route(message.sender.platform_id) &&
      !ctx.router->broadcast_targets(message.sender.platform_id).empty()) {
    return dispatch_broadcast(message, text, settings, channel_name, ctx);
  }
  deliver_text(message, text, ctx, delivery);
}

}  // namespace velmiros::channels
