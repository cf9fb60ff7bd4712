// Reply directives: markers between "[[" and "]]" that a model writes into its answer to steer
// delivery on chat channels ("[[reply: <id>]]", "[[@current]]", "[[silent]]"). They are removed
// from what the user sees and reported to the caller. Streamed answers are parsed chunk by
// chunk; a marker cut across two chunks is held back until it is complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

struct ReplyDirectiveState {
  std::string pending;  // the start of a marker that the next chunk may complete
  std::optional<std::string> reply_to;
  bool reply_to_current = false;
  bool silent = false;
};

struct ReplyDirectives {
  std::string text;  // the visible reply, trimmed
  std::optional<std::string> reply_to;
  bool reply_to_current = false;
  bool silent = false;
};

// The visible text of `chunk`. An unfinished marker of at most 29 bytes at the end of a chunk
// that is not the last is kept in the state and not returned yet.
std::string parse_reply_directives(ReplyDirectiveState& state, std::string_view chunk,
                                   bool final_chunk);

// A whole reply parsed as one final chunk.
ReplyDirectives apply_reply_directives(std::string_view reply);

}  // namespace velmiros::runtime
