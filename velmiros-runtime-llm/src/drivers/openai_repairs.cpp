// The OpenAI-compatible driver's repairs of what providers send back.
#include "velmiros/runtime/drivers/openai_repairs.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::openai");
  return log;
}

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";
// Counted in bytes, not characters.
constexpr std::size_t kSynthesizedLimit = 2000;

// Independent of the locale, and takes negative `char` values, for which `std::isspace` is
// undefined.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-8 continuation bytes have the bits 10xxxxxx: 0xA9 masks to 0x80 and matches, while the lead
// byte 0xC3 masks to 0xC0 and does not.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  text = trim(text);
  // `from_chars` accepts no leading plus sign. A lone `+` leaves nothing and is refused by the
  // next check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number in range: `4096 tokens` stops early and 4294967296
  // overflows, so both give no value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Cuts out one tagged span per pass and rejoins the text around it. `a<think>x</think>b<think>y`
// gives the visible text `ab` and the thinking `x\n\ny`. Blank spans are removed but add no piece,
// and with no pieces `thinking` stays empty.
ThinkSplit split_think_tags(std::string_view text) {
  std::string working(text);
  std::vector<std::string> pieces;
  while (true) {
    std::size_t open = working.find(kOpen);
    if (open == std::string::npos) break;
    std::size_t close = working.find(kClose);
    // Stopping here also keeps the length computed below from wrapping around; the remaining text,
    // tags included, stays visible.
    if (close != std::string::npos && close < open + kOpen.size()) break;  // a stray closing tag
    if (close == std::string::npos) {
      // Without a closing tag, everything after the opening one counts as thinking. The piece is
      // copied before the erase, because `rest` points into `working`.
      std::string_view rest = trim(std::string_view(working).substr(open + kOpen.size()));
      if (!rest.empty()) pieces.emplace_back(rest);
      working.erase(open);
      break;
    }
    std::string_view inner =
        trim(std::string_view(working).substr(open + kOpen.size(), close - open - kOpen.size()));
    // Copied before `working` is reassigned, which would leave `inner` dangling.
    if (!inner.empty()) pieces.emplace_back(inner);
    working = working.substr(0, open) + working.substr(close + kClose.size());
  }
  ThinkSplit split{std::string(trim(working)), std::nullopt};
  if (!pieces.empty()) {
    std::string joined = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) joined += "\n\n" + pieces[i];
    split.thinking = std::move(joined);
  }
  return split;
}

// Keeps the last non-blank paragraph, where paragraphs are parted by an empty line: `a\n\nb` gives
// `b`. Blank reasoning gives the fixed fallback text.
std::string synthesize_text_from_reasoning(std::string_view reasoning) {
  std::string_view last;
  std::string_view rest = trim(reasoning);
  while (!rest.empty()) {
    std::size_t cut = rest.find("\n\n");
    std::string_view piece = trim(rest.substr(0, cut));
    if (!piece.empty()) last = piece;
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 2);
  }
  if (last.empty()) return std::string(kReasoningWithoutAnswer);
  if (last.size() > kSynthesizedLimit) {
    // Keeps the end of the paragraph. For 2001 bytes the start is 1; if that byte continues a
    // character, the start moves to 2 or further.
    std::size_t start = last.size() - kSynthesizedLimit;
    // Move forward to the next character boundary, so the text stays valid and within limit.
    while (start < last.size() && is_continuation(last[start])) ++start;
    last = last.substr(start);
  }
  return std::string(last);
}

// The provider's error body is the only place that names its limit: it is searched.
std::optional<std::uint32_t> parse_max_tokens_limit(std::string_view error_text) {
  // A phrase that is found but not followed by a readable number does not end the search. "must be
  // <= `8192`" gives 8192; with no match the caller halves its old limit instead.
  for (std::string_view pattern :
       {"less than or equal to `", "must be <= `", "maximum value for `max_tokens` is `"}) {
    std::size_t at = error_text.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view after = error_text.substr(at + pattern.size());
    std::size_t end = after.find('`');
    // Without a closing backtick the number may end at a double quote; with neither, the rest of
    // the text must itself be a number.
    if (end == std::string_view::npos) end = after.find('"');
    if (auto value = read_u32(after.substr(0, end))) return value;
  }
  return std::nullopt;
}

std::optional<CompletionResponse> recover_groq_failed_generation(std::string_view error_body) {
  nlohmann::json body = base::parse_json_or_discarded(error_body);
  if (body.is_discarded()) return std::nullopt;
  const nlohmann::json::json_pointer pointer("/error/failed_generation");
  // Both checks are needed: `at` throws on a missing path, and reading a non-string as a string
  // throws too.
  if (!body.contains(pointer) || !body.at(pointer).is_string()) return std::nullopt;
  const std::string generation = body.at(pointer).get<std::string>();

  std::vector<ToolCall> calls;
  std::size_t at = 0;
  while (true) {
    std::size_t open = generation.find("<function=", at);
    if (open == std::string::npos) break;
    std::size_t inner_start = open + std::string_view("<function=").size();
    std::size_t close = generation.find("</function>", inner_start);
    // One unclosed call gives up the whole recovery, including calls already read, so a partial
    // set is not returned and the caller can retry.
    if (close == std::string::npos) return std::nullopt;
    std::string_view inner = std::string_view(generation).substr(inner_start, close - inner_start);
    // For `<function=get{"a":1}></function>` this drops the final `>`, leaving the name `get` and
    // the arguments `{"a":1}`.
    if (inner.ends_with('>')) inner.remove_suffix(1);
    std::string name;
    // Used when the call has a name but no brace.
    std::string arguments = "{}";
    if (std::size_t brace = inner.find('{'); brace != std::string_view::npos) {
      name = std::string(trim(inner.substr(0, brace)));
      arguments = std::string(inner.substr(brace));
    } else {
      name = std::string(trim(inner));
    }
    nlohmann::json input = base::parse_json_or_discarded(arguments);
    if (input.is_discarded()) input = nlohmann::json::object();
    // The size is read before the call is added, so the ids run from `groq_recovered_0`.
    calls.push_back({"groq_recovered_" + std::to_string(calls.size()), name, std::move(input)});
    at = close + std::string_view("</function>").size();
  }

  CompletionResponse response;
  if (!calls.empty()) {
    // The calls also go into the content, so that the stored assistant message holds the
    // tool uses that the next message's results answer.
    for (const auto& call : calls) {
      response.content.push_back(
          {types::ContentBlock::ToolUse{call.id, call.name, call.input, std::nullopt}});
    }
    // Moved only after the loop above has copied the calls into the content.
    response.tool_calls = std::move(calls);
    response.stop_reason = StopReason::ToolUse;
    return response;
  }
  // Blank text is not worth an answer, so the caller goes on with its own handling of the error.
  if (trim(generation).empty()) return std::nullopt;
  logger().warn("Recovering plain text from Groq failed_generation (no tool calls)");
  response.content.push_back({types::ContentBlock::Text{generation, std::nullopt}});
  response.stop_reason = StopReason::EndTurn;
  return response;
}

}  // namespace velmiros::runtime
