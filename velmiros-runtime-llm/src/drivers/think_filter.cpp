// The streaming split of an answer into visible text and the reasoning between think tags.
#include "velmiros/runtime/drivers/think_filter.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// The length of the longest proper prefix of `tag` that `text` ends with.
std::size_t partial_tag_length(std::string_view text, std::string_view tag) {
  for (std::size_t k = std::min(text.size(), tag.size() - 1); k > 0; --k) {
    if (text.ends_with(tag.substr(0, k))) return k;
  }
  return 0;
}

}  // namespace

std::vector<ThinkSegment> think_tag_filter(ThinkFilterState& state, std::string_view chunk) {
  std::vector<ThinkSegment> segments;
  state.buffer += chunk;
  while (true) {
    const std::string_view tag = state.in_think ? kClose : kOpen;
    const auto at = state.buffer.find(tag);
    if (at != std::string::npos) {
      if (at > 0) segments.push_back({state.in_think, state.buffer.substr(0, at)});
      state.buffer.erase(0, at + tag.size());
      state.in_think = !state.in_think;
      continue;
    }
    const std::size_t held = partial_tag_length(state.buffer, tag);
    if (held == state.buffer.size()) break;
    segments.push_back({state.in_think, state.buffer.substr(0, state.buffer.size() - held)});
    state.buffer.erase(0, state.buffer.size() - held);
    break;
  }
  return segments;
}

std::optional<ThinkSegment> flush_think_tag_filter(ThinkFilterState& state) {
  if (state.buffer.empty()) return std::nullopt;
  ThinkSegment last{state.in_think, std::move(state.buffer)};
  state.buffer.clear();
  return last;
}

}  // namespace velmiros::runtime
