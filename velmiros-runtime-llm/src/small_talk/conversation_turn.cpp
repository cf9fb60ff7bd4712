// Telling small talk apart from a request for work, and the plain text of a message.
#include "velmiros/runtime/small_talk/conversation_turn.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Decides whether a turn is mere conversation or may need tools, from word lists, recent tool use
// and a cooldown. classify_turn_for_tool_gate wraps up to two user texts as chat items and hands
// them to is_conversational_message, which settles forced modes and tool activity first and reads
// the wording last. looks_like_work_request judges one text, and a short follow-up takes its
// verdict from the message before it. Clock and environment come in from the caller, so the only
// state kept here is a small per-thread memory of verdicts. Other functions read text and tool use
// out of a message history.
constexpr std::array kActionVerbs = {
    "run",     "search",  "find", "read", "write", "create", "analyze", "check", "validate",
    "compile", "execute", "help", "show", "get",   "fetch",  "open",    "list",  "delete",
    "update",  "fix",     "edit", "save", "make",  "build",  "deploy",  "test",  "debug"};
// These are searched for anywhere in the lowered text, not as whole words, so entries must be
// lower case and a short one reaches far: "scrape" is also found inside "skyscraper".
constexpr std::array kProgressPhrases = {"what is next",
                                         "what's next",
                                         "whats next",
                                         "what remains",
                                         "what's left",
                                         "what is left",
                                         "what else",
                                         "what still",
                                         "what's outstanding",
                                         "what is outstanding",
                                         "where are we on",
                                         "where are we with",
                                         "what have we scraped",
                                         "what have we covered",
                                         "what's been done",
                                         "still outstanding",
                                         "still need to",
                                         "scrape",
                                         "scraping",
                                         "scraper"};
// Views, so that the comparisons ignoring case know their lengths.
constexpr auto kAcknowledgements = std::to_array<std::string_view>({"ok",
                                                                    "okay",
                                                                    "k",
                                                                    "thanks",
                                                                    "thank you",
                                                                    "ty",
                                                                    "go ahead",
                                                                    "please respond",
                                                                    "please reply",
                                                                    "yes",
                                                                    "yep",
                                                                    "yeah",
                                                                    "sure",
                                                                    "continue",
                                                                    "sounds good",
                                                                    "do it",
                                                                    "proceed",
                                                                    "pls",
                                                                    "please",
                                                                    "go",
                                                                    "y"});
// "thx" stands only here and not among the acknowledgements; is_short_followup still accepts it
// because of its length.
constexpr auto kThanks = std::to_array<std::string_view>({"ty", "thx", "thanks", "thank you"});

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<const char*, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* needle) {
    return text.find(needle) != std::string_view::npos;
  });
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<const char*, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](const char* word) { return text == word; });
}

// As equals_any of the text in ASCII lower case (the words are), without making that copy.
template <std::size_t N>
bool iequals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text::iequals_ascii(text, word); });
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// std::ispunct is undefined for negative values, hence the unsigned byte. The 0x80 bound keeps
// bytes of multi-byte UTF-8 characters from being classed by the locale.
bool is_ascii_punct(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && std::ispunct(b);
}

// Only the ends are trimmed, so "what's" keeps its apostrophe. A text made of punctuation alone
// becomes empty and then equals no listed word.
std::string_view trim_punct(std::string_view text) {
  while (!text.empty() && is_ascii_punct(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_punct(text.back())) text.remove_suffix(1);
  return text;
}

// The markers are lower case because the text is lowered first. "[tool_use" is the form
// tool_uses_as_text writes, and the quoted marker matches only JSON written without a space after
// the colon.
bool mentions_tool_use(std::string_view text) {
  const auto lower = text::to_ascii_lower(text);
  return contains(lower, "[tool_use") || contains(lower, "tool_use_id") ||
         contains(lower, "tool_result") || contains(lower, "\"type\":\"tool_use\"");
}

bool message_mentions_tools(const types::Message& message) {
  if (const auto* text = std::get_if<std::string>(&message.content))
    return mentions_tool_use(*text);
  // With block content only the block types count; a text block that merely quotes a tool marker
  // does not.
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
    if (std::holds_alternative<types::ContentBlock::ToolUse>(block.value) ||
        std::holds_alternative<types::ContentBlock::ToolResult>(block.value)) {
      return true;
    }
  }
  return false;
}

bool detection_enabled(const EnvLookup& env) {
  auto value = env("VELMIR_DISABLE_CONVERSATION_DETECTION");
  // An unset variable leaves detection on; only a value that reads as switched on turns it off.
  return !value || !base::is_switch_on(*value);
}

std::uint64_t cooldown_secs(const EnvLookup& env) {
  constexpr std::uint64_t kDefault = 900;
  auto value = env("VELMIR_TOOL_CAPABILITY_COOLDOWN_SEC");
  if (!value) return kDefault;
  auto text = text::trim_white_space(*value);
  // from_chars does not accept a leading plus, so one is removed here: "+60" gives 60, while
  // "++60" still fails and falls back to the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be a number that fits. "60s", "-5" and an overflowing value all give 900,
  // while "0" is valid and switches the cooldown off in is_conversational_message.
  if (error != std::errc() || end != text.data() + text.size()) return kDefault;
  return parsed;
}

}  // namespace

ConversationMode conversation_mode(const types::ManifestMetadata& metadata) {
  auto entry = metadata.find("suppress_tools_for_turn");
  // Only a real JSON boolean forces a mode; the string "true" or the number 1 leaves it at Auto.
  if (entry == metadata.end() || !entry->second.is_boolean()) return ConversationMode::Auto;
  return entry->second.get<bool>() ? ConversationMode::Always : ConversationMode::Never;
}

namespace {

// Runs from cheap and general signs to single words, and the first hit decides. Empty text hits
// none of them and is no request.
bool reads_as_work_request(std::string_view text) {
  const auto t = text::trim_white_space(text);
  const auto words = text::split_white_space(t);
  // Length alone decides here: a message of 13 words is taken as work even if it is plain chat,
  // and one of 12 goes on to the word checks.
  if (words.size() > 12) return true;
  const auto lower = text::unicode_lower(t);
  const bool stock_media = contains(lower, "stock photo") || contains(lower, "stock image") ||
                           contains(lower, "stock footage");
  // Words about stock pictures would otherwise trip the market check through "stock". They skip
  // the weather check as well, but not the later ones, so "find a stock photo" is still work
  // because of "find".
  if (!stock_media) {
    const bool market = contains(lower, "stock") || contains(lower, "share price") ||
                        contains(lower, "equity") || contains(lower, "aapl");
    const bool asking =
        contains(lower, "price") || contains(lower, "quote") || contains(lower, "trading") ||
        contains(lower, "worth") || contains(lower, "market cap") || contains(lower, "today") ||
        contains(lower, "right now") || contains(lower, "currently") || contains(lower, "now");
    if (market && asking) return true;
    // Catches questions about a stock that carry none of the asking words, such as "what's that
    // stock".
    if ((contains(lower, "what is") || contains(lower, "what's")) && contains(lower, "stock")) {
      return true;
    }
    if (contains(lower, "weather") &&
        (contains(lower, "?") || contains(lower, "today") || contains(lower, "tomorrow") ||
         contains(lower, "forecast"))) {
      return true;
    }
  }
  if (contains_any(lower, kProgressPhrases)) return true;
  // Links, backticks, home paths and backslashes are looked for in the trimmed text itself, as
  // lower case would not change them.
  if (contains(t, "://") || contains(t, "`") || contains(t, "~/") || contains(t, "\\") ||
      contains(lower, ".vesk") || contains(lower, "mcp_")) {
    return true;
  }
  // Verbs must match a whole word once the characters around it that are not letters are gone:
  // "Run!" counts, "running" does not.
  for (auto word : text::split_white_space(lower)) {
    if (equals_any(text::trim_non_alphabetic(word), kActionVerbs)) return true;
  }
  return false;
}

}  // namespace

bool looks_like_work_request(std::string_view text) {
  // A turn asks about the same one or two messages several times (the tool gate and the planner
  // each classify the latest and the previous user message, the missions block the latest), so
  // each thread keeps its last two answers with their texts.
  constexpr std::size_t kKeptTextBytes = 4096;
  // Long texts are judged afresh each time, so a thread never holds on to more than two texts of
  // at most 4096 bytes as answers.
  if (text.size() > kKeptTextBytes) return reads_as_work_request(text);
  struct Answer {
    std::string text;
    bool work = false;
    bool made = false;
  };
  // Being per thread, the answers need no lock. They can be reused at any later time because the
  // verdict depends on the text alone.
  thread_local std::array<Answer, 2> kept;
  thread_local std::size_t older = 0;
  for (const auto& answer : kept) {
    // A hit does not change which slot is replaced next. After A and B are stored and A is asked
    // again, a new text C still replaces A.
    if (answer.made && answer.text == text) return answer.work;
  }
  Answer& slot = kept[older];
  older = 1 - older;
  // The slot counts as empty while it is rewritten, so an exception from the check or the copy
  // cannot leave an old text paired with a new verdict.
  slot.made = false;
  slot.work = reads_as_work_request(text);
  slot.text.assign(text);
  slot.made = true;
  return slot.work;
}

bool is_thanks_message(std::string_view text) {
  return iequals_any(trim_punct(text::trim_white_space(text)), kThanks);
}

bool is_short_followup(std::string_view text) {
  const auto t = text::trim_white_space(text);
  const auto length = text::utf8_length(t);
  // The length is that of the trimmed text in characters, not bytes, so accented letters do not
  // use up the limit faster. At 57 or with a line break inside, nothing below is tried.
  if (length >= 57 || contains(t, "\n")) return false;
  // Every listed word is shorter than 23 characters, so this matters for padded ones: "thanks"
  // with twenty exclamation marks has 26 characters and is still an acknowledgement.
  if (iequals_any(trim_punct(t), kAcknowledgements)) return true;
  // A shorter text is one whatever it says.
  if (length < 23) return true;
  const auto lower = text::to_ascii_lower(t);
  return contains(lower, "please provide your response") ||
         contains(lower, "please provide a response");
}

// Walks back from the newest item and stops at the second user message it meets. Replies before
// and after the latest user message are therefore both looked at, but nothing older than the
// previous user message.
bool recent_exchange_used_tools(std::span<const ChatItem> items) {
  bool passed_user = false;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::string_view role = it->role;
    if (text::iequals_ascii(role, "assistant") && mentions_tool_use(it->content)) return true;
    // A tool item is proof by its role alone, while an assistant item needs a tool marker in its
    // text.
    if (text::iequals_ascii(role, "tool")) return true;
    if (text::iequals_ascii(role, "user")) {
      if (passed_user) return false;
      passed_user = true;
    }
  }
  return false;
}

std::string tool_uses_as_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  auto piece = [&](std::string_view text) {
    // A flag rather than a test for empty output, so an empty first piece still gets its line: ""
    // followed by "a" gives a line break and then "a".
    if (!first) out += '\n';
    out += text;
    first = false;
  };
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    using B = types::ContentBlock;
    if (const auto* t = std::get_if<B::Text>(&block.value)) {
      piece(t->text);
    } else if (const auto* use = std::get_if<B::ToolUse>(&block.value)) {
      std::string input;
      try {
        // dump throws when a string in the input is not valid UTF-8. The second call writes the
        // same compact form with replacement characters, so one bad byte does not lose the
        // message.
        input = use->input.dump();
      } catch (const nlohmann::json::exception&) {
        input = use->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      piece("[tool_use " + use->name + "] " + input);
    } else if (const auto* result = std::get_if<B::ToolResult>(&block.value)) {
      piece(result->content);
    } else if (const auto* thinking = std::get_if<B::Thinking>(&block.value)) {
      piece(thinking->thinking);
    }
  }
  return out;
}

// User messages are only counted, never searched. For user, assistant with a tool call, user with
// its result, assistant with text, the walk passes one user message and then finds the call. With
// another plain user message and reply after that, it stops before reaching the call.
bool last_turn_used_tools(const std::vector<types::Message>& messages) {
  bool passed_last_user = false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::user) {
      if (passed_last_user) return false;
      passed_last_user = true;
      continue;
    }
    if (message_mentions_tools(*it)) return true;
  }
  return false;
}

std::optional<std::string> last_user_message_text(const std::vector<types::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != types::Role::user) continue;
    auto text = tool_uses_as_text(it->content);
    // Only the newest user message is considered. If it is blank the answer is nothing, not the
    // text of an earlier one.
    if (text::trim_white_space(text).empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

bool is_conversational_message(std::span<const ChatItem> items, ConversationMode mode,
                               std::optional<std::int64_t> last_tool_activity_unix_ms,
                               bool used_tools, std::int64_t now_unix_ms, const EnvLookup& env) {
  // A forced mode goes before everything else, so Always holds even right after tools ran or with
  // detection disabled.
  if (mode == ConversationMode::Never) return false;
  if (mode == ConversationMode::Always) return true;
  if (used_tools) return false;
  const bool recent = recent_exchange_used_tools(items);
  const auto cooldown = cooldown_secs(env);
  if (recent) return false;
  // Without a known last activity, or with a cooldown of 0, time plays no part.
  if (last_tool_activity_unix_ms && cooldown != 0) {
    const std::int64_t elapsed =
        std::max<std::int64_t>(now_unix_ms - *last_tool_activity_unix_ms, 0);
    // The window stops at the largest value instead of wrapping round to a short one. The default
    // of 900 seconds gives 900000 ms: activity 899999 ms ago still blocks, activity 900000 ms ago
    // does not.
    const std::uint64_t window = cooldown > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : cooldown * 1000;
    if (static_cast<std::uint64_t>(elapsed) < window) return false;
  }
  // Disabled detection means no turn is called conversational, unless the mode forced it above.
  if (!detection_enabled(env)) return false;
  const ChatItem* latest = nullptr;
  const ChatItem* previous = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!text::iequals_ascii(it->role, "user")) continue;
    if (!latest) {
      latest = &*it;
    } else {
      previous = &*it;
      break;
    }
  }
  // No user message or an empty one counts as conversation. One of blanks only goes on, and as a
  // short follow-up it is judged by the message before it.
  if (!latest || latest->content.empty()) return true;
  const auto t = text::trim_white_space(latest->content);
  if (looks_like_work_request(t)) return false;
  // A short reply continues what came before: "yes" after "fix the build" is work, although "yes"
  // alone is not. Thanks closes the matter, so it stays conversation even after a request.
  if (previous && !previous->content.empty() && is_short_followup(t)) {
    if (is_thanks_message(t)) return true;
    return !looks_like_work_request(text::trim_white_space(previous->content));
  }
  return true;
}

bool classify_turn_for_tool_gate(std::string_view user_message,
                                 const std::optional<std::string>& previous_user_text,
                                 const types::ManifestMetadata& metadata,
                                 std::optional<std::int64_t> last_tool_activity_unix_ms,
                                 bool used_tools, std::int64_t now_unix_ms, const EnvLookup& env) {
  std::array<ChatItem, 2> items;
  std::size_t count = 0;
  if (previous_user_text) {
    const auto previous = text::trim_white_space(*previous_user_text);
    // A blank previous message is dropped, so that a short reply is then judged on its own.
    if (!previous.empty()) items[count++] = {"user", previous};
  }
  // Order matters, as the items are read from the back and the last is the latest. Both are user
  // items, so the search for a recent tool exchange finds nothing here; used_tools and the
  // activity time are what report tools.
  items[count++] = {"user", user_message};
  return is_conversational_message(std::span(items.data(), count), conversation_mode(metadata),
                                   last_tool_activity_unix_ms, used_tools, now_unix_ms, env);
}

}  // namespace velmiros::runtime
