// The digest of the last real tool failure, and the test that tells the guards' refusals apart
// from tool output.
#include "velmiros/runtime/loop/loop_summary.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Counted in bytes, not characters. The ellipsis is added on top of it.
constexpr std::size_t kFailureTextLimit = 360;

// Points into the object instead of copying, so the result is usable only while that object lives
// and is not changed.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Joins the kind of error, the path, the tool and one explanation, leaving out what is missing. An
// error_kind of "not_found" with path "a.txt" and detail "gone" gives "not_found — path=a.txt —
// gone".
std::string object_digest(const nlohmann::json& object) {
  std::vector<std::string> parts;
  if (const auto* kind = string_member(object, "error_kind")) {
    parts.push_back(*kind);
  } else if (const auto* error = string_member(object, "error")) {
    parts.push_back(*error);
  } else {
    parts.push_back("error");
  }
  if (const auto* path = string_member(object, "path")) parts.push_back("path=" + *path);
  if (const auto* tool = string_member(object, "tool_name")) parts.push_back("tool=" + *tool);
  // The keys stand in order of preference, and the first one that holds a string ends the search,
  // so the digest carries at most one explanation.
  for (const char* key : {"details", "detail", "next_step", "why_this_matters"}) {
    if (const auto* detail = string_member(object, key)) {
      parts.push_back(*detail);
      break;
    }
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += " — ";
    joined += part;
  }
  return clip_failure_text(joined);
}

}  // namespace

// The match is case-sensitive and begins at the first byte, so leading white space hides a
// refusal; loop_guard_summary trims before it asks.
bool is_blocked_tool_result(std::string_view text) {
  constexpr std::array<std::string_view, 4> kRefusals = {
      "Blocked:", "Circuit breaker:", "Ping-pong detected:", "Hook blocked tool"};
  for (auto prefix : kRefusals) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Text of up to 360 bytes is returned whole. Longer text is cut at the character boundary at or
// before byte 360, so that a multi-byte character is not split.
std::string clip_failure_text(std::string_view text) {
  if (text.size() <= kFailureTextLimit) return std::string(text);
  return std::string(text.substr(0, text::floor_char_boundary(text, kFailureTextLimit))) + "…";
}

// Gives nullopt when there is no real failure to tell of: blank text, nothing in front of the
// guard marker, or a guard's own refusal.
std::optional<std::string> loop_guard_summary(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // What follows the marker is dropped before the text is parsed, as a trailing note would keep a
  // JSON result from being read as JSON.
  if (const auto marker = text.find(kLoopGuardMarker); marker != std::string_view::npos) {
    text = text.substr(0, marker);
    if (text::trim_white_space(text).empty()) return std::nullopt;
  }
  if (is_blocked_tool_result(text)) return std::nullopt;

  std::string digest;
  // A JSON object is summed up by its fields; plain text, and JSON of another shape, is clipped as
  // it stands.
  const auto parsed = document::parse_json(text);
  if (parsed && parsed->is_table()) {
    digest = object_digest(document::to_json(*parsed));
  } else {
    digest = clip_failure_text(text);
  }
  // Line feeds become spaces, which keeps a multi-line error from breaking up the digest.
  for (char& c : digest) {
    if (c == '\n') c = ' ';
  }
  digest = std::string(text::trim_white_space(digest));
  if (digest.empty()) return std::nullopt;
  return digest;
}

}  // namespace velmiros::runtime
