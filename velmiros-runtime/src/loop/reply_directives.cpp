// Reading reply directives out of an answer, whole or chunk by chunk.
#include "velmiros/runtime/loop/reply_directives.hpp"

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// A "[[" without its "]]" is held back only while it could still be a marker.
constexpr std::size_t kLongestHeldMarker = 29;

// A later directive replaces an earlier reply id, but "reply:" with nothing after it leaves the
// earlier one standing. Unknown directives change no state, though the caller still removes them
// from the text.
void apply_directive(ReplyDirectiveState& state, std::string_view directive) {
  constexpr std::string_view kReply = "reply:";
  if (directive.starts_with(kReply)) {
    const auto id = text::trim_white_space(directive.substr(kReply.size()));
    if (!id.empty()) state.reply_to = std::string(id);
  } else if (directive == "silent") {
    state.silent = true;
  } else if (directive == "@current") {
    state.reply_to_current = true;
  }
}

}  // namespace

// Returns the visible text and keeps an unfinished marker in state.pending for the next call. The
// chunks "Hi [[sil" and "ent]]" give "Hi " and then an empty string, with silent set.
std::string parse_reply_directives(ReplyDirectiveState& state, std::string_view chunk,
                                   bool final_chunk) {
  const std::string input = std::move(state.pending) + std::string(chunk);
  // A moved-from string has unspecified contents, so it is cleared explicitly; otherwise old text
  // could be read again with the next chunk.
  state.pending.clear();
  const std::string_view text = input;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[' || !text.substr(i).starts_with("[[")) {
      out.push_back(text[i++]);
      continue;
    }
    const auto close = text.find("]]", i + 2);
    if (close == std::string_view::npos) {
      // With no more text to come, or more than 29 bytes held, the bracket is ordinary text. One
      // character is let through and the scan goes on from the next.
      if (final_chunk || text.size() - i > kLongestHeldMarker) {
        out.push_back(text[i++]);
        continue;
      }
      state.pending = std::string(text.substr(i));
      return out;
    }
    // For "[[silent]]" at i = 0, close is 8, and the six characters from index 2 are the
    // directive.
    apply_directive(state, text::trim_white_space(text.substr(i + 2, close - i - 2)));
    i = close + 2;
  }
  return out;
}

// Passes true for final_chunk, so an unclosed "[[" stays in the text. Trimming comes last, as
// removing a marker can leave white space at either end.
ReplyDirectives apply_reply_directives(std::string_view reply) {
  ReplyDirectiveState state;
  const std::string visible = parse_reply_directives(state, reply, true);
  return ReplyDirectives{std::string(text::trim_white_space(visible)), std::move(state.reply_to),
                         state.reply_to_current, state.silent};
}

}  // namespace velmiros::runtime
