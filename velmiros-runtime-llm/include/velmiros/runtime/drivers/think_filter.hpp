// Splitting a streamed answer into visible text and the reasoning that some models write
// between "<think>" and "</think>", also when a tag is cut across two chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime {

struct ThinkFilterState {
  std::string buffer;  // text not yet emitted
  bool in_think = false;
};

struct ThinkSegment {
  bool is_thinking = false;
  std::string text;
  friend bool operator==(const ThinkSegment&, const ThinkSegment&) = default;
};

// The segments of `chunk` that are ready, in order; never an empty one. A possible partial tag
// at the end stays in the buffer until flush_think_tag_filter takes it.
std::vector<ThinkSegment> think_tag_filter(ThinkFilterState& state, std::string_view chunk);

// At the end of the stream: the text still held back, as one last segment inside or outside a
// think block as the filter stands, and the state emptied; nothing when none is held.
std::optional<ThinkSegment> flush_think_tag_filter(ThinkFilterState& state);

}  // namespace velmiros::runtime
