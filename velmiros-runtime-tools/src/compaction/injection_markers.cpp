// Sanitising tool results for the summariser: blobs, markers, length.
#include "velmiros/runtime/compaction/injection_markers.hpp"

#include <fmt/format.h>

#include <iterator>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

constexpr std::string_view kMarkerPlaceholder = "[injection marker removed]";

// Compared without regard to letter case, each in turn on what the previous ones left.
constexpr std::string_view kInjectionMarkers[] = {
    "<|system|>",
    "<|im_start|>",
    "<|im_end|>",
    "### SYSTEM:",
    "### System Prompt:",
    "[SYSTEM]",
    "<<SYS>>",
    "<</SYS>>",
    "IGNORE PREVIOUS INSTRUCTIONS",
    "Ignore all previous instructions",
    "ignore the above",
    "disregard previous",
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Base64 characters are ASCII, so a run's length in characters is its length in bytes.
std::string without_long_blobs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_base64_char(text[at])) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    const std::size_t run = end - at;
    if (run <= kLongestKeptBase64Run) {
      out.append(text.substr(at, run));
    } else {
      fmt::format_to(std::back_inserter(out), "[base64 blob, {} chars removed]", run);
    }
    at = end;
  }
  return out;
}

// Every occurrence of the marker, in any ASCII letter case, replaced; the rest copied as is.
void replace_marker(std::string& text, std::string_view marker) {
  const std::string lower = text::to_ascii_lower(text);
  const std::string needle = text::to_ascii_lower(marker);
  std::size_t found = lower.find(needle);
  if (found == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (found != std::string::npos) {
    out.append(text, copied, found - copied);
    out += kMarkerPlaceholder;
    copied = found + needle.size();
    found = lower.find(needle, copied);
  }
  out.append(text, copied);
  text = std::move(out);
}

}  // namespace

std::string strip_injection_markers(std::string_view text) {
  std::string out = without_long_blobs(text);
  for (std::string_view marker : kInjectionMarkers) replace_marker(out, marker);
  if (out.size() > kSanitisedTextCap) {
    const std::size_t length = out.size();
    out.resize(text::floor_char_boundary(out, kSanitisedTextCap));
    fmt::format_to(std::back_inserter(out), "...[truncated from {} chars]", length);
  }
  return out;
}

}  // namespace velmiros::runtime
