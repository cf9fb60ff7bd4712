// The Telegram adapter: start, polling loop, update intake and sending.
#include "velmiros/channels/telegram/telegram_adapter.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/bridge/commands.hpp"
#include "velmiros/channels/bridge/dispatch.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {

using nlohmann::json;

// Held by shared pointer by the adapter, the polling thread and each reaction thread, so a thread
// can finish after the adapter is gone. The constructor sets the settings, which are then only
// read and need no lock. What changes later has its own protection: the mutex for bot_username,
// the atomic for the reaction count.
struct TelegramAdapter::State {
  extensions::SecretText token;
  std::vector<std::string> allowed_users;
  std::chrono::milliseconds poll_interval;
  std::string api_base;
  TelegramSettings settings;
  // Guards bot_username, which start() writes while a polling thread may be reading it.
  std::mutex username_mutex;
  std::optional<std::string> bot_username;
  // The polling loop watches this source's token; stop() and the destructor raise it.
  std::stop_source shutdown;
  // Reaction requests under way on threads of their own, which nothing waits for.
  std::atomic<int> reactions_in_flight{0};

  const std::string& base() const { return api_base; }
  // The result contains the bot token, as the Bot API demands. Error texts may quote the address,
  // so they go through masked() before they are logged or returned.
  std::string method_url(std::string_view method) const {
    return api_base + "/bot" + token.view() + "/" + std::string(method);
  }
  std::string masked(std::string_view text) const { return mask_secret(text, token.view()); }
};

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::telegram");
  return log;
}

// A value that is not an object gives null just like a missing key, so callers need one check for
// both. The pointer leads into the given value and is good only as long as that value lives
// unchanged.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Only JSON integers count: 5 is read, while 5.0 and "5" give none. Callers then choose between a
// default and dropping the update.
std::optional<std::int64_t> as_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> as_text(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// Text that is not JSON becomes null, in which member() finds nothing, so callers fall through to
// their defaults.
json parse_or_null(const std::string& body) {
  json parsed = base::parse_json_or_discarded(body);
  return parsed.is_discarded() ? json() : parsed;
}

// Only a real boolean true counts; a missing field, a number or the string "true" reads as
// failure.
bool is_ok(const json& body) {
  const json* ok = member(body, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

// Waits are counted in backoff units and not in clock seconds, so with a unit shortened to 10 ms a
// wait of 40 ms is still reported as "4s". The max keeps a unit of zero from dividing by zero.
std::string seconds_text(std::chrono::milliseconds wait, std::chrono::milliseconds unit) {
  return std::to_string(wait.count() / std::max<std::int64_t>(unit.count(), 1)) + "s";
}

// The UTF-16 positions of a text's characters: byte offset of each code unit's character.
std::optional<std::string> utf16_slice(std::string_view text, std::int64_t offset,
                                       std::int64_t length) {
  // Telegram gives entity positions in UTF-16 units while the text here is UTF-8, so every unit is
  // first mapped to the byte where its character starts. In "a", an emoji, "@bot", the emoji takes
  // units 1 and 2 and bytes 1 to 4; offset 3 with length 4 thus gives bytes 5 to 9, "@bot".
  if (offset < 0 || length < 0) return std::nullopt;
  std::vector<std::size_t> unit_starts;  // byte offset where each UTF-16 unit begins
  std::vector<bool> is_low;              // a second unit of a surrogate pair
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 character tells its length. This relies on the text being valid
    // UTF-8.
    std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    unit_starts.push_back(i);
    is_low.push_back(false);
    // Four-byte characters lie outside the basic plane and take two UTF-16 units. Both map to the
    // same byte, and the second is marked so that a slice cannot start or stop there.
    if (width == 4) {
      unit_starts.push_back(i);
      is_low.push_back(true);
    }
    i += width;
  }
  auto begin = static_cast<std::size_t>(offset);
  auto end = begin + static_cast<std::size_t>(length);
  // The end may equal the number of units, meaning the end of the text; anything beyond is
  // refused.
  if (end > unit_starts.size()) return std::nullopt;
  // A bound inside a surrogate pair has no matching byte position, so it yields no slice rather
  // than a guessed one.
  if (begin < is_low.size() && is_low[begin]) return std::nullopt;
  if (end < is_low.size() && is_low[end]) return std::nullopt;
  std::size_t from = begin < unit_starts.size() ? unit_starts[begin] : text.size();
  std::size_t to = end < unit_starts.size() ? unit_starts[end] : text.size();
  return std::string(text.substr(from, to - from));
}

// These names are compared in lower case and without attributes, so each entry must be lower case.
constexpr std::string_view kAllowedTags[] = {
    "b", "i", "u", "s", "a", "em", "pre", "code", "strong", "tg-emoji", "blockquote", "tg-spoiler"};

}  // namespace

// Keeps tags on the allowed list as they are and escapes other ones so that they show as text. It
// does not check that tags are paired or nested; when Telegram rejects the markup,
// send_text_piece() falls back to plain text.
std::string sanitize_telegram_html(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) {
      // Without any '>' after it this cannot be a tag: "a < b" becomes "a &lt; b". Only the one
      // character is consumed, and the scan goes on right behind it.
      out += "&lt;";
      ++i;
      continue;
    }
    std::string_view inner = text.substr(i + 1, close - i - 1);
    // Leading slashes are skipped so that a closing tag such as "</b>" is judged by the same name
    // as its opening one.
    std::string_view name = inner;
    while (name.starts_with('/')) name.remove_prefix(1);
    std::size_t stop = 0;
    // The name ends at a slash or white space, which leaves attributes out of the comparison: a
    // link tag with an href is looked up as just "a".
    while (stop < name.size() && name[stop] != '/' && name[stop] != '>' &&
           text::trim_white_space(name.substr(stop, 1)).size() == 1) {
      ++stop;
    }
    std::string lowered = text::unicode_lower(name.substr(0, stop));
    if (std::ranges::find(kAllowedTags, lowered) != std::end(kAllowedTags)) {
      // An allowed tag is copied whole, attributes and original letter case included.
      out += text.substr(i, close - i + 1);
    } else {
      // For example "<br/>" has the name "br", which is not listed, and comes out as
      // "&lt;br/&gt;".
      out += "&lt;";
      out += inner;
      out += "&gt;";
    }
    i = close + 1;
  }
  return out;
}

// Undoes the markup for a plain resend: "<b>1 &lt; 2</b>" becomes "1 < 2". Tags go first and
// entities are decoded after, so a decoded '<' is not mistaken for the start of a tag.
std::string telegram_plain_fallback(std::string_view html) {
  std::string stripped;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      // A '>' with no open tag before it is ordinary text and is kept by the last branch.
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      stripped.push_back(c);
    }
  }
  // The ampersand must stay last. "&amp;lt;" stands for the literal text "&lt;"; decoding "&amp;"
  // first would produce a new "&lt;" that a later round would wrongly turn into "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    // The search resumes behind the replaced character, so a result is not decoded a second time:
    // "&amp;amp;" ends as "&amp;".
    for (std::size_t at = stripped.find(entity); at != std::string::npos;
         at = stripped.find(entity, at + plain.size())) {
      stripped.replace(at, entity.size(), plain);
    }
  }
  return stripped;
}

// Relies on the platform's entity and not on a leading slash. A command further into the text has
// another offset and does not make the message a command.
bool has_bot_command_at_start(const json& entities) {
  if (!entities.is_array()) return false;
  for (const auto& entity : entities) {
    const json* type = member(entity, "type");
    const json* offset = member(entity, "offset");
    if (type && *type == "bot_command" && offset && offset->is_number_integer() &&
        offset->get<std::int64_t>() == 0) {
      return true;
    }
  }
  return false;
}

// Compares whole mention entities, not substrings, so "@mybot2" does not count as "@mybot". Both
// sides are lowered first because Telegram usernames ignore letter case.
bool is_bot_mentioned(const json& message, std::string_view bot_username) {
  std::string target = "@" + text::unicode_lower(bot_username);
  // Text messages and captioned media carry their entities under different keys, and each list's
  // offsets refer to its own text, so the pairs must stay together.
  for (auto [list_key, text_key] :
       {std::pair{"entities", "text"}, std::pair{"caption_entities", "caption"}}) {
    const json* entities = member(message, list_key);
    if (!entities || !entities->is_array()) continue;
    std::string text = as_text(member(message, text_key)).value_or("");
    for (const auto& entity : *entities) {
      const json* type = member(entity, "type");
      if (!type || *type != "mention") continue;
      // Missing numbers become an empty slice, which cannot equal a target that starts with "@".
      auto piece = utf16_slice(text, as_integer(member(entity, "offset")).value_or(0),
                               as_integer(member(entity, "length")).value_or(0));
      if (piece && text::unicode_lower(*piece) == target) return true;
    }
  }
  return false;
}

namespace {

using Metadata = std::map<std::string, MetadataValue, std::less<>>;

struct TelegramSender {
  std::int64_t id = 0;
  std::string name;
};

// The sender of a message: a user ("from") or a channel posting as itself ("sender_chat");
// the reason to drop the update when neither carries an id.
std::expected<TelegramSender, std::string_view> read_sender(const json& message) {
  // The reasons returned here are string literals, which is what lets the result hold a mere view
  // of them.
  TelegramSender sender;
  if (const json* from = member(message, "from")) {
    auto id = as_integer(member(*from, "id"));
    // A "from" without a usable id ends the reading; "sender_chat" is consulted only when "from"
    // is absent.
    if (!id) return std::unexpected("from.id is not an integer");
    sender.id = *id;
    sender.name = as_text(member(*from, "first_name")).value_or("Unknown");
    // A first name "Ann" and last name "Lee" give "Ann Lee"; a missing or empty last name leaves
    // no trailing space.
    auto last = as_text(member(*from, "last_name"));
    if (last && !last->empty()) sender.name += " " + *last;
  } else if (const json* chat = member(message, "sender_chat")) {
    auto id = as_integer(member(*chat, "id"));
    if (!id) return std::unexpected("sender_chat.id is not an integer");
    sender.id = *id;
    sender.name = as_text(member(*chat, "title")).value_or("Unknown Channel");
  } else {
    return std::unexpected("no from or sender_chat field");
  }
  return sender;
}

// A text, or a command when the text opens with a bot command entity.
ChannelContent text_content(const json& message, const std::string& text) {
  ChannelContent content;
  const json* entities = member(message, "entities");
  if (entities && has_bot_command_at_start(*entities)) {
    ChannelContent::Command command = parse_slash_command(text);
    // In groups a command may be addressed to one bot: "help@mybot" is cut to "help". When there
    // is no '@', find gives npos and substr keeps the whole name.
    command.name = command.name.substr(0, command.name.find('@'));
    content.value = std::move(command);
  } else {
    content = ChannelContent::text(text);
  }
  return content;
}

// The largest size of the photo, fetched; a note of it when it cannot be fetched.
ChannelContent photo_content(const json& message, const json& photo, const TelegramFileFetch& fetch,
                             const TelegramSettings& settings, Metadata& metadata) {
  ChannelContent content;
  std::optional<std::string> caption = as_text(member(message, "caption"));
  std::string file_id;
  // Telegram lists the sizes in ascending order, so the last entry is the one wanted. The check is
  // needed because back() on an empty array is undefined.
  if (!photo.empty()) file_id = as_text(member(photo.back(), "file_id")).value_or("");
  // With no fetch function given, the photo is treated as one that could not be fetched.
  auto bytes = fetch ? fetch(file_id, settings.max_photo_bytes) : std::nullopt;
  if (bytes) {
    // The type comes from the bytes themselves, as a photo object states none; JPEG is assumed
    // when they are not recognised.
    std::string media_type = detect_image_media_type(*bytes).value_or("image/jpeg");
    content.value = ChannelContent::FileData{std::move(*bytes), "photo", media_type};
    // A fetched photo passes its caption on in the metadata, while a failed one has it in the
    // note: the caption "cat" gives "[Photo received: cat]".
    if (caption) metadata.emplace(std::string(kMetaCaption), *caption);
  } else {
    content = ChannelContent::text("[Photo received" + (caption ? ": " + *caption : "") + "]");
  }
  return content;
}

// The document, fetched; a note of its name when it cannot be fetched.
ChannelContent document_content(const json& document, const TelegramFileFetch& fetch,
                                const TelegramSettings& settings) {
  ChannelContent content;
  std::string file_id = as_text(member(document, "file_id")).value_or("");
  std::string file_name = as_text(member(document, "file_name")).value_or("document");
  // Documents have a size limit of their own, separate from the one for photos.
  auto bytes = fetch ? fetch(file_id, settings.max_document_bytes) : std::nullopt;
  if (bytes) {
    std::string mime = as_text(member(document, "mime_type")).value_or("application/octet-stream");
    content.value = ChannelContent::FileData{std::move(*bytes), file_name, mime};
  } else {
    content = ChannelContent::text("[Document received: " + file_name + "]");
  }
  return content;
}

// What the message carries; none for a kind this adapter does not take.
std::optional<ChannelContent> read_content(const json& message, const TelegramFileFetch& fetch,
                                           const TelegramSettings& settings, Metadata& metadata) {
  // The order decides what a message counts as: the first kind found wins and later fields are
  // ignored. Fetching a photo or document makes network calls, so this can take a while.
  if (auto text = as_text(member(message, "text"))) return text_content(message, *text);
  if (const json* photo = member(message, "photo"); photo && photo->is_array()) {
    return photo_content(message, *photo, fetch, settings, metadata);
  }
  if (const json* document = member(message, "document")) {
    return document_content(*document, fetch, settings);
  }
  if (const json* voice = member(message, "voice")) {
    // The voice note's address carries the token and no transcription runs on this path: the
    // agent learns that a note came and how long it was.
    auto duration = as_integer(member(*voice, "duration"));
    // A missing or negative duration is told as 0 s. The value is capped before the cast, which
    // would otherwise drop its upper bits.
    std::uint32_t seconds =
        duration && *duration >= 0
            ? static_cast<std::uint32_t>(std::min<std::int64_t>(*duration, UINT32_MAX))
            : 0;
    return ChannelContent::text("[Voice message, " + std::to_string(seconds) + "s]");
  }
  if (const json* location = member(message, "location")) {
    auto number = [&](std::string_view key) {
      const json* v = member(*location, key);
      // A coordinate that is missing or not a number is read as 0.
      return v && v->is_number() ? v->get<double>() : 0.0;
    };
    ChannelContent content;
    content.value = ChannelContent::Location{number("latitude"), number("longitude")};
    return content;
  }
  return std::nullopt;
}

// A reply quotes the message it answers ahead of the text (or a command's arguments) and
// names its id.
void add_reply_context(const json& replied, ChannelContent& content, Metadata& metadata) {
  auto quoted = as_text(member(replied, "text"));
  // A quoted photo or document has no text, so its caption is used instead. With neither, nothing
  // is quoted and only the id is recorded.
  if (!quoted) quoted = as_text(member(replied, "caption"));
  if (quoted) {
    const json* from = member(replied, "from");
    std::string who = from ? as_text(member(*from, "first_name")).value_or("Unknown") : "Unknown";
    // Answering Ann's "Lunch?" with "yes" gives the text "[Replying to Ann: Lunch?]", an empty
    // line, then "yes". Media and location content has no text to prefix and stays as it is.
    std::string context = "[Replying to " + who + ": " + *quoted + "]\n\n";
    if (auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
      text->text = context + text->text;
    } else if (auto* command = std::get_if<ChannelContent::Command>(&content.value)) {
      std::string joined;
      for (std::size_t i = 0; i < command->args.size(); ++i) {
        joined += (i ? " " : "") + command->args[i];
      }
      // The arguments are joined again and become one single argument behind the quote, so a
      // command that answers a message no longer has its words apart.
      command->args = {context + joined};
    }
  }
  if (auto replied_id = as_integer(member(replied, "message_id"))) {
    metadata.emplace("reply_to_message_id", *replied_id);
  }
}

}  // namespace

// Turns one update into a channel message or gives none with a logged reason. Sender and chat are
// settled before the content is read, so an update that will be dropped for them starts no
// download.
std::optional<ChannelMessage> parse_telegram_update(const json& update,
                                                    const std::vector<std::string>& allowed_users,
                                                    const std::optional<std::string>& bot_username,
                                                    const TelegramFileFetch& fetch,
                                                    const TelegramSettings& settings) {
  // The update id serves only the log lines here; the polling offset is handled in
  // deliver_updates().
  const std::int64_t update_id = as_integer(member(update, "update_id")).value_or(0);
  auto drop = [&](std::string_view why) -> std::optional<ChannelMessage> {
    logger().debug("Telegram: dropping update " + std::to_string(update_id) + " \u2014 " +
                   std::string(why));
    return std::nullopt;
  };
  // An edited message is taken like a new one.
  const json* message = member(update, "message");
  if (!message) message = member(update, "edited_message");
  if (!message) return drop("no message or edited_message field");
  auto sender = read_sender(*message);
  if (!sender) return drop(sender.error());
  const std::int64_t sender_id = sender->id;
  // The list holds numeric ids as decimal text and is matched against the person or channel that
  // wrote, not the chat. An empty list lets everyone in.
  if (!allowed_users.empty() &&
      std::ranges::find(allowed_users, std::to_string(sender_id)) == allowed_users.end()) {
    logger().info(
        "Telegram: ignoring inbound message \u2014 sender not in allowed_users; add this numeric "
        "id or clear the list",
        {{"update_id", update_id}, {"sender_id", sender_id}});
    return std::nullopt;
  }
  const json* chat = member(*message, "chat");
  auto chat_id = chat ? as_integer(member(*chat, "id")) : std::nullopt;
  if (!chat_id) return drop("chat.id is not an integer");
  // A chat without a type is taken as private, hence not as a group.
  std::string chat_type = as_text(member(*chat, "type")).value_or("private");
  bool is_group = chat_type == "group" || chat_type == "supergroup";
  std::int64_t message_id = as_integer(member(*message, "message_id")).value_or(0);
  // The time of receipt stands in when the message has no date or one that cannot be converted.
  base::TimePoint timestamp = std::chrono::system_clock::now();
  if (auto date = as_integer(member(*message, "date"))) {
    if (auto at = base::from_unix_seconds(*date)) timestamp = *at;
  }

  Metadata metadata;
  auto read = read_content(*message, fetch, settings, metadata);
  if (!read) return drop("unsupported message type (no text/photo/document/voice/location)");
  ChannelContent content = std::move(*read);

  if (const json* replied = member(*message, "reply_to_message")) {
    add_reply_context(*replied, content, metadata);
  }
  // Mentions are looked for only in groups, and only once the bot's own name is known.
  if (is_group && bot_username && is_bot_mentioned(*message, *bot_username)) {
    metadata.emplace(std::string(kMetaWasMentioned), true);
  }

  ChannelMessage out;
  out.channel = ChannelType::of(ChannelType::Kind::Telegram);
  out.platform_message_id = std::to_string(message_id);
  // The id is the chat's, so that an answer to this user goes back into the same chat; the name is
  // the person's. In a group the two belong to different things, and sender_id must not be used
  // for replies.
  out.sender = ChannelUser{std::to_string(*chat_id), sender->name, std::nullopt};
  out.content = std::move(content);
  out.timestamp = timestamp;
  out.is_group = is_group;
  // A forum topic's id is kept as text, the form send_in_thread() takes back.
  if (auto thread = as_integer(member(*message, "message_thread_id"))) {
    out.thread_id = std::to_string(*thread);
  }
  out.metadata = std::move(metadata);
  return out;
}

namespace {

// The bytes of a Telegram file: getFile for its path, then the download, both bounded.
std::optional<std::string> fetch_telegram_file(const TelegramAdapter::State& state,
                                               const std::string& file_id, std::size_t max_bytes) {
  // Content readers pass an empty id when the field is missing; no request is made for it.
  if (file_id.empty()) return std::nullopt;
  auto response = http_json("POST", state.method_url("getFile"), json{{"file_id", file_id}}.dump(),
                            state.settings.download_timeout);
  if (!response) return std::nullopt;
  json body = parse_or_null(response->body);
  if (!is_ok(body)) return std::nullopt;
  auto path =
      as_text(member(*member(body, "result") ? *member(body, "result") : json(), "file_path"));
  if (!path) return std::nullopt;
  // File downloads use another path than the methods do. The address also contains the bot token,
  // so it must not be logged unmasked.
  return download_bounded(state.api_base + "/file/bot" + state.token.view() + "/" + *path,
                          state.settings.download_timeout, max_bytes);
}

// The wait a 429 answer of getUpdates asks for; 5 s when it names none.
std::int64_t retry_after_secs(const std::string& answer) {
  // An answer with retry_after 12 under "parameters" gives 12. A negative or unreadable value
  // keeps the default.
  json body = parse_or_null(answer);
  std::int64_t wait = 5;
  if (const json* parameters = member(body, "parameters")) {
    auto retry = as_integer(member(*parameters, "retry_after"));
    if (retry && *retry >= 0) wait = *retry;
  }
  return wait;
}

// The stream being closed and a stop during the wait both end the delivery, but the polling loop
// treats them differently.
enum class Delivery { done, stream_closed, interrupted };

// Each update moves the offset past it; the messages among them go to the stream in order.
Delivery deliver_updates(TelegramAdapter::State& state, const json& updates,
                         std::optional<std::int64_t>& offset, const TelegramFileFetch& fetch,
                         MessageStream& stream, std::stop_token stop) {
  for (const auto& update : updates) {
    // Moved before the update is read, so a dropped one is passed as well; otherwise the same
    // unwanted update would be served again on each poll. After update 100 the next request asks
    // from 101.
    if (auto id = as_integer(member(update, "update_id"))) offset = *id + 1;
    std::optional<std::string> username;
    {
      // The name is copied so that the lock is not held while parsing, which may download files.
      std::lock_guard lock(state.username_mutex);
      username = state.bot_username;
    }
    auto message =
        parse_telegram_update(update, state.allowed_users, username, fetch, state.settings);
    if (!message) continue;
    // Message text can contain the bot token, for example when someone pastes it, so it is masked
    // before logging.
    logger().debug("Telegram message from " + message->sender.display_name + ": " +
                   state.masked(content_debug_text(message->content)));
    // Waits without a time limit while the stream is full. This holds back polling until the
    // receiver catches up; meanwhile Telegram keeps the later updates.
    auto sent = stream.send(std::move(*message), base::kWaitForever, stop);
    if (!sent) {
      return sent.error() == base::WaitError::closed ? Delivery::stream_closed
                                                     : Delivery::interrupted;
    }
  }
  return Delivery::done;
}

// What one answer of getUpdates asks of the polling loop.
struct PollAnswer {
  enum class Kind { Failed, RateLimited, NotOk, Updates };
  // The default matters: read_poll_answer() returns an empty PollAnswer for each failure that
  // should back off.
  Kind kind = Kind::Failed;
  std::int64_t retry_after = 0;  // seconds, for RateLimited
  json body;                     // the parsed answer, for NotOk and Updates
};

// Reads an answer of getUpdates, logging each failure with the wait before the next try.
PollAnswer read_poll_answer(const TelegramAdapter::State& state,
                            const std::expected<base::HttpResponse, base::HttpError>& response,
                            std::chrono::milliseconds backoff, std::chrono::milliseconds unit) {
  using Kind = PollAnswer::Kind;
  // Sorts an answer by how the loop should wait: Failed backs off in growing steps, RateLimited
  // waits as told, NotOk pauses for the normal interval. Only Updates has a result to deliver.
  if (!response) {
    logger().warn("Telegram getUpdates network error: " + state.masked(response.error().message) +
                  ", retrying in " + seconds_text(backoff, unit));
    return {};
  }
  long status = response->status;
  // Telegram answers 409 when another getUpdates call or a webhook is active for the same bot. It
  // is retried like a network error, as the other session may end by itself.
  if (status == 409) {
    logger().warn("Telegram 409 Conflict \u2014 stale polling session, retrying in " +
                  seconds_text(backoff, unit));
    return {};
  }
  if (status == 429) {
    const std::int64_t wait = retry_after_secs(response->body);
    logger().warn("Telegram rate limited, retry after " + std::to_string(wait) + "s");
    return {Kind::RateLimited, wait, {}};
  }
  if (status < 200 || status > 299) {
    logger().warn("Telegram getUpdates failed (" + status_with_reason(status) + "): " +
                  state.masked(response->body) + ", retrying in " + seconds_text(backoff, unit));
    return {};
  }
  // Reached only with a 2xx status. An answer that is not JSON counts as Failed and so takes the
  // growing backoff too.
  json body = base::parse_json_or_discarded(response->body);
  if (body.is_discarded()) {
    logger().warn("Telegram getUpdates parse error: the answer is not JSON");
    return {};
  }
  if (!is_ok(body)) {
    logger().warn("Telegram getUpdates returned ok=false");
    return {Kind::NotOk, 0, std::move(body)};
  }
  return {Kind::Updates, 0, std::move(body)};
}

// Asks for updates until stopped or until the receiver closes the stream. It runs on one thread,
// so offset and backoff need no lock, and it closes the stream on both ways out so that the
// receiver learns that nothing more will come.
void polling_loop(std::shared_ptr<TelegramAdapter::State> state, SharedMessageStream stream,
                  std::stop_token stop) {
  const auto unit = state->settings.backoff_unit;
  // Empty at first, which leaves the starting point to Telegram. Sending an offset confirms all
  // earlier updates, and Telegram then forgets them.
  std::optional<std::int64_t> offset;
  std::chrono::milliseconds backoff = unit;
  // The waits grow as 1, 2, 4, 8, 16, 32 and then 60 units, where they stay. The result is false
  // when a stop came during the wait.
  auto fail_wait = [&] {
    bool running = pause_unless_stopped(backoff, stop);
    backoff = std::min(backoff * 2, unit * 60);
    return running;
  };
  TelegramFileFetch fetch = [&](const std::string& id, std::size_t max) {
    return fetch_telegram_file(*state, id, max);
  };
  while (true) {
    if (stop.stop_requested()) break;
    // Telegram holds the request open up to this long when there is nothing new. The request's own
    // poll_timeout has to be longer, or each quiet period would end as a network error.
    json params = {{"timeout", state->settings.long_poll_secs},
                   {"allowed_updates", {"message", "edited_message"}}};
    if (offset) params["offset"] = *offset;
    auto response = http_json("GET", state->method_url("getUpdates"), params.dump(),
                              state->settings.poll_timeout, {}, stop);
    // A request cut short by the stop comes back as an error; checking here keeps it from being
    // logged as a network failure.
    if (stop.stop_requested()) break;
    PollAnswer answer = read_poll_answer(*state, response, backoff, unit);
    if (answer.kind == PollAnswer::Kind::Failed) {
      if (!fail_wait()) break;
      continue;
    }
    if (answer.kind == PollAnswer::Kind::RateLimited) {
      // The wait is the platform's, so the backoff is neither used nor raised.
      if (!pause_unless_stopped(unit * answer.retry_after, stop)) break;
      continue;
    }
    // Any answer that got this far shows the connection works, so the next failure starts again at
    // one unit.
    backoff = unit;
    if (answer.kind == PollAnswer::Kind::NotOk) {
      if (!pause_unless_stopped(state->poll_interval, stop)) break;
      continue;
    }
    const json& body = answer.body;
    const json* result = member(body, "result");
    if (result && result->is_array()) {
      // An interrupted delivery needs no case of its own: the pause below sees the same stop and
      // leaves the loop.
      if (deliver_updates(*state, *result, offset, fetch, *stream, stop) ==
          Delivery::stream_closed) {
        stream->close();
        return;
      }
    }
    if (!pause_unless_stopped(state->poll_interval, stop)) break;
  }
  logger().info("Telegram polling loop stopped");
  stream->close();
}

// One JSON request of the sending path; the platform's refusals are read by the caller.
ChannelResult<base::HttpResponse> post_json(const TelegramAdapter::State& state,
                                            std::string_view method, const json& body) {
  // Only a request that got no answer becomes an error here. A refusal such as 400 or 429 is
  // returned as a normal response, so callers must look at the status.
  auto response =
      http_json("POST", state.method_url(method), body.dump(), state.settings.send_timeout);
  if (!response)
    return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
  return std::move(*response);
}

// The wait a 429 answer asks for, bounded.
std::chrono::milliseconds retry_wait(const TelegramAdapter::State& state,
                                     const base::HttpResponse& response) {
  json body = parse_or_null(response.body);
  std::int64_t seconds = 5;
  if (const json* parameters = member(body, "parameters")) {
    auto retry = as_integer(member(*parameters, "retry_after"));
    if (retry && *retry >= 0) seconds = *retry;
  }
  // The cap matters because the sender sleeps for this time on the calling thread. With a
  // one-second unit and a cap of 60 s, a request to wait 300 s is cut to 60 s.
  return std::min(state.settings.backoff_unit * seconds, state.settings.max_retry_wait);
}

// Sends one piece already within the length limit. A refusal returns a Peer error and an
// unreachable platform another kind; send_content() uses that difference to decide whether to go
// on with the next piece.
AdapterResult send_text_piece(const TelegramAdapter::State& state, std::int64_t chat_id,
                              std::string_view piece, std::optional<std::int64_t> thread) {
  json body = {{"chat_id", chat_id}, {"text", piece}, {"parse_mode", "HTML"}};
  if (thread) body["message_thread_id"] = *thread;
  bool plain = false;
  // Three tries in all, shared by both causes: a 400 followed by a 429 leaves one more try,
  // already in plain text.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto response = post_json(state, "sendMessage", body);
    if (!response) return std::unexpected(response.error());
    long status = response->status;
    if (status >= 200 && status <= 299) return {};
    logger().warn("Telegram sendMessage failed (" + status_with_reason(status) +
                  "): " + state.masked(response->body));
    if (status == 429) {
      std::this_thread::sleep_for(retry_wait(state, *response));
      continue;
    }
    // The plain flag allows this switch once. A second 400 is not about the markup and ends the
    // loop.
    if (status == 400 && !plain) {
      // Markup the platform would not parse: the same words once more as plain text.
      plain = true;
      // Without parse_mode Telegram shows the text literally, so tags and entities must be taken
      // out in the same step.
      body.erase("parse_mode");
      body["text"] = telegram_plain_fallback(piece);
      continue;
    }
    break;
  }
  return std::unexpected(ChannelError::peer("Telegram refused the message"));
}

// For media given by address: Telegram fetches the file itself. There is no retry here, not even
// for a 429.
AdapterResult send_media(const TelegramAdapter::State& state, std::string_view method,
                         const json& body) {
  auto response = post_json(state, method, body);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  logger().warn("Telegram " + std::string(method) + " failed: " + state.masked(response->body));
  return std::unexpected(ChannelError::peer("Telegram " + std::string(method) + " failed (" +
                                            status_with_reason(response->status) + ")"));
}

// The type is written as it is into a part header of the upload, so line breaks and quotes must
// not pass. "text/plain; charset=utf-8" is accepted, while "png", "/png" and "image/" are not.
bool valid_mime_type(std::string_view mime) {
  std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  return std::ranges::all_of(mime, [](char c) {
    // The cast to unsigned char is required, since isalnum is undefined for negative values.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/+-.;=_ ").find(c) != std::string_view::npos;
  });
}

AdapterResult send_document_upload(const TelegramAdapter::State& state, std::int64_t chat_id,
                                   const ChannelContent::FileData& file,
                                   std::optional<std::int64_t> thread) {
  if (!valid_mime_type(file.mime_type))
    return std::unexpected(ChannelError::invalid_input("invalid MIME type: " + file.mime_type));
  // A fresh random boundary for each upload makes it practically impossible for the file's bytes
  // to contain it, which would end the part early.
  std::string boundary = "velmiros-" + base::to_string(base::new_uuid_v4());
  auto text_part = [&](std::string_view name, std::string_view value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"\r\n\r\n" + std::string(value) + "\r\n";
  };
  std::string safe_name;
  // The name stands between quotes in a header line, so a quote or line break in it would end the
  // value. For example a"b.pdf is sent as a_b.pdf.
  for (char c : file.filename) safe_name.push_back(c == '"' || c == '\r' || c == '\n' ? '_' : c);
  std::string body = text_part("chat_id", std::to_string(chat_id));
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" +
          safe_name + "\"\r\nContent-Type: " + file.mime_type + "\r\n\r\n" + file.data + "\r\n";
  if (thread) body += text_part("message_thread_id", std::to_string(*thread));
  // The closing boundary has two more dashes at its end; without them the form is incomplete.
  body += "--" + boundary + "--\r\n";
  base::HttpRequest request;
  request.method = "POST";
  request.url = state.method_url("sendDocument");
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = std::move(body);
  request.timeout = state.settings.send_timeout;
  auto response = base::http_request(std::move(request));
  if (!response)
    return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
  if (response->status >= 200 && response->status <= 299) return {};
  logger().warn("Telegram sendDocument upload failed: " + state.masked(response->body));
  return std::unexpected(ChannelError::peer("Telegram sendDocument upload failed (" +
                                            status_with_reason(response->status) + ")"));
}

// Outgoing users carry the chat id as text, as parse_telegram_update() stored it. Anything that is
// not a number is refused before a request is made.
ChannelResult<std::int64_t> parse_chat_id(const ChannelUser& user) {
  auto id = parse_i64(user.platform_id);
  if (!id)
    return std::unexpected(
        ChannelError::invalid_input("Invalid Telegram chat_id: " + user.platform_id));
  return *id;
}

// Picks the Bot API method by the kind of content. The chat id is checked first, and the thread,
// when there is one, is added to each kind's request.
AdapterResult send_content(const TelegramAdapter::State& state, const ChannelUser& user,
                           ChannelContent content, std::optional<std::int64_t> thread) {
  auto chat = parse_chat_id(user);
  if (!chat) return std::unexpected(chat.error());
  auto with_thread = [&](json body) {
    if (thread) body["message_thread_id"] = *thread;
    return body;
  };
  auto send_text = [&](const std::string& text) -> AdapterResult {
    // Cleaned before it is split, because escaping lengthens the text: each "<" turned into "&lt;"
    // adds three characters that must count towards the limit.
    std::string cleaned = sanitize_telegram_html(text);
    // A piece the platform refuses is lost alone: the pieces after it still go out, and the
    // send reports the loss. A piece that cannot reach the platform ends the send.
    AdapterResult outcome;
    for (std::string_view piece : split_message(cleaned, 4096)) {
      auto sent = send_text_piece(state, *chat, piece, thread);
      if (sent) continue;
      if (sent.error().kind != ChannelErrorKind::Peer) return sent;
      // An outcome that still holds success takes the error, so the first refusal is the one
      // reported when several pieces are lost.
      if (outcome) outcome = std::move(sent);
    }
    return outcome;
  };
  // JSON has no way to write NaN or infinity, so such a coordinate goes out as null.
  auto finite_or_null = [](double v) { return std::isfinite(v) ? json(v) : json(); };
  // A local struct cannot capture the surrounding variables, so the helpers are passed in as
  // references. They stay valid because the visit ends before this function returns.
  struct Visitor {
    decltype(send_text)& text_path;
    decltype(with_thread)& thread_body;
    decltype(finite_or_null)& number;
    const TelegramAdapter::State& state;
    std::int64_t chat;
    std::optional<std::int64_t> thread;
    AdapterResult operator()(const ChannelContent::Text& c) { return text_path(c.text); }
    AdapterResult operator()(const ChannelContent::Command& c) {
      std::string joined;
      for (std::size_t i = 0; i < c.args.size(); ++i) joined += (i ? " " : "") + c.args[i];
      // A command goes out as the text a person would type. "help" without arguments is first
      // built as "/help " and the trim removes the space left over.
      return text_path(std::string(text::trim_white_space("/" + c.name + " " + joined)));
    }
    AdapterResult operator()(const ChannelContent::Image& c) {
      json body = {{"chat_id", chat}, {"photo", c.url}};
      if (c.caption) {
        body["caption"] = *c.caption;
        body["parse_mode"] = "HTML";
      }
      return send_media(state, "sendPhoto", thread_body(body));
    }
    AdapterResult operator()(const ChannelContent::File& c) {
      return send_media(
          state, "sendDocument",
          thread_body({{"chat_id", chat}, {"document", c.url}, {"caption", c.filename}}));
    }
    AdapterResult operator()(const ChannelContent::FileData& c) {
      // This is the only kind that carries its bytes, so it needs a form upload instead of a JSON
      // request.
      return send_document_upload(state, chat, c, thread);
    }
    AdapterResult operator()(const ChannelContent::Voice& c) {
      return send_media(state, "sendVoice", thread_body({{"chat_id", chat}, {"voice", c.url}}));
    }
    AdapterResult operator()(const ChannelContent::Location& c) {
      return send_media(
          state, "sendLocation",
          thread_body(
              {{"chat_id", chat}, {"latitude", number(c.lat)}, {"longitude", number(c.lon)}}));
    }
  };
  return std::visit(Visitor{send_text, with_thread, finite_or_null, state, *chat, thread},
                    content.value);
}

}  // namespace

// Only stores the settings. No request is made and no thread runs until start().
TelegramAdapter::TelegramAdapter(extensions::SecretText token,
                                 std::vector<std::string> allowed_users,
                                 std::chrono::milliseconds poll_interval,
                                 std::optional<std::string> api_url, TelegramSettings settings)
    : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  state_->allowed_users = std::move(allowed_users);
  state_->poll_interval = poll_interval;
  // Trailing slashes are removed because the addresses are built by appending "/bot" and
  // "/file/bot".
  std::string base = api_url.value_or(std::string(kTelegramPublicApi));
  while (base.ends_with('/')) base.pop_back();
  state_->api_base = std::move(base);
  state_->settings = settings;
}

TelegramAdapter::~TelegramAdapter() {
  // The stop must come before the join: the loop ends on this signal, and joining first would wait
  // for it without end.
  state_->shutdown.request_stop();
  if (poller_.joinable()) poller_.join();
}

// Checks the token with getMe, prepares polling, then starts the loop and returns its stream. Only
// a failed getMe ends the start; trouble with the webhook or the command list is logged and passed
// over.
ChannelResult<SharedMessageStream> TelegramAdapter::start() {
  State& state = *state_;
  auto me = http_json("GET", state.method_url("getMe"), {}, state.settings.send_timeout);
  if (!me) return std::unexpected(ChannelError::connect(state.masked(me.error().message)));
  json body = base::parse_json_or_discarded(me->body);
  if (body.is_discarded())
    return std::unexpected(ChannelError::malformed("Telegram getMe answer is not JSON"));
  // The HTTP status is not looked at, because Telegram explains a refusal in the JSON body with ok
  // set to false and a description.
  if (!is_ok(body)) {
    std::string description = as_text(member(body, "description")).value_or("unknown error");
    // Lowered so that the hints are found whatever letter case the description uses.
    std::string lower = text::unicode_lower(description);
    std::string hint;
    if (lower.find("unauthorized") != std::string::npos) {
      hint = " (Check that the bot token is correct. Get it from @BotFather on Telegram.)";
    } else if (lower.find("not found") != std::string::npos) {
      hint = " (The bot token format may be invalid. Expected format: 975318642:KLMpqrSTU...)";
    }
    return std::unexpected(
        ChannelError::peer("Telegram getMe failed: " + state.masked(description) + hint));
  }
  const json* result = member(body, "result");
  std::string username =
      result ? as_text(member(*result, "username")).value_or("unknown") : "unknown";
  {
    std::lock_guard lock(state.username_mutex);
    state.bot_username = username;
  }
  logger().info("Telegram bot @" + username + " connected");

  // Telegram refuses getUpdates while a webhook is set, so this comes before the loop starts.
  // drop_pending_updates also discards what was sent while the bot was away, so old messages are
  // not answered on a restart.
  auto cleared = http_json("POST", state.method_url("deleteWebhook"),
                           json{{"drop_pending_updates", true}}.dump(), std::chrono::seconds(10));
  if (!cleared) {
    logger().warn("Telegram: deleteWebhook failed (non-fatal): " +
                  state.masked(cleared.error().message));
  } else {
    logger().info("Telegram: cleared webhook, polling mode active");
  }

  // Fills the command menu that Telegram shows to people from the same table the bridge provides.
  json commands = json::array();
  for (const auto& command : kBotCommands) {
    commands.push_back({{"command", command.name}, {"description", command.description}});
  }
  auto registered = http_json("POST", state.method_url("setMyCommands"),
                              json{{"commands", commands}}.dump(), std::chrono::seconds(10));
  // Stays empty on success; the check below relies on that.
  std::string failure;
  if (!registered) {
    failure = state.masked(registered.error().message);
  } else {
    json answer = base::parse_json_or_discarded(registered->body);
    if (answer.is_discarded()) {
      failure = "the answer is not JSON";
    } else if (!is_ok(answer)) {
      failure = "Telegram setMyCommands failed: " +
                as_text(member(answer, "description")).value_or("unknown error");
    }
  }
  if (!failure.empty()) {
    logger().warn("Telegram: setMyCommands failed (non-fatal): " + failure);
  } else {
    logger().info("Telegram: registered " + std::to_string(kBotCommands.size()) + " bot commands");
  }

  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
  // The thread holds the state and the stream by shared pointer and does not touch the adapter
  // object.
  poller_ = std::jthread([state = state_, stream, stop = state_->shutdown.get_token()](
                             std::stop_token) { polling_loop(state, stream, stop); });
  return stream;
}

AdapterResult TelegramAdapter::send(const ChannelUser& user, ChannelContent content) {
  return send_content(*state_, user, std::move(content), std::nullopt);
}

AdapterResult TelegramAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                              std::string_view thread_id) {
  // A thread id that is not a number becomes none, and the content then goes to the chat without a
  // topic.
  return send_content(*state_, user, std::move(content), parse_i64(thread_id));
}

AdapterResult TelegramAdapter::send_typing(const ChannelUser& user) {
  auto chat = parse_chat_id(user);
  if (!chat) return std::unexpected(chat.error());
  auto response = post_json(*state_, "sendChatAction", {{"chat_id", *chat}, {"action", "typing"}});
  // Only an unreachable platform is reported. A refusal is ignored, since the typing mark has no
  // effect on the reply itself.
  if (!response) return std::unexpected(response.error());
  return {};
}

AdapterResult TelegramAdapter::send_reaction(const ChannelUser& user, std::string_view message_id,
                                             const LifecycleReaction& reaction) {
  auto chat = parse_chat_id(user);
  if (!chat) return std::unexpected(chat.error());
  auto message = parse_i64(message_id);
  if (!message)
    return std::unexpected(
        ChannelError::invalid_input("Invalid Telegram message_id: " + std::string(message_id)));
  // The reaction field is a list with one emoji object. Telegram replaces the bot's earlier
  // reaction with it, so progress marks do not pile up.
  json body = {{"chat_id", *chat},
               {"message_id", *message},
               {"reaction", json::array({{{"type", "emoji"}, {"emoji", reaction.emoji}}})}};
  // The reply does not wait for its progress marks: the request runs on its own, holding the
  // adapter's state, so a stop meanwhile does not cut it short. A reaction is decoration; past
  // a few under way at once the next is left out rather than a thread started for each.
  constexpr int kReactionsInFlight = 8;
  // fetch_add returns the count before the addition, so checking and reserving are one step. With
  // eight under way the ninth reads 8, takes its addition back and returns success without
  // sending.
  if (state_->reactions_in_flight.fetch_add(1) >= kReactionsInFlight) {
    state_->reactions_in_flight.fetch_sub(1);
    logger().debug("Telegram setMessageReaction skipped: too many under way");
    return {};
  }
  std::thread([state = state_, body = std::move(body)] {
    auto response = post_json(*state, "setMessageReaction", body);
    if (!response) {
      logger().debug("Telegram setMessageReaction error: " + response.error().text());
    } else if (response->status < 200 || response->status > 299) {
      logger().debug("Telegram setMessageReaction failed: " + state->masked(response->body));
    }
    // Gives the place back after success and failure alike; a path that skipped this would lower
    // the limit for good.
    state->reactions_in_flight.fetch_sub(1);
  }).detach();
  return {};
}

AdapterResult TelegramAdapter::stop() {
  // Only signals and does not wait. The loop notices it at its next check, closes the stream and
  // ends; the join is left to the destructor.
  state_->shutdown.request_stop();
  return {};
}

}  // namespace velmiros::channels

namespace velmiros::channels {
// The address has no trailing slash. The reference leads into the shared state, so it must not be
// kept longer than the adapter.
const std::string& TelegramAdapter::api_base() const {
  return state_->api_base;
}
}  // namespace velmiros::channels
