// Splitting a streamed answer into visible text and the reasoning that some models write
// between "<think>" and "</think>", also when a tag is cut across two chunks.
#pragma once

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
// at the end stays in the buffer; what is left there when the stream ends is the caller's.
std::vector<ThinkSegment> think_tag_filter(ThinkFilterState& state, std::string_view chunk);

}  // namespace velmiros::runtime
