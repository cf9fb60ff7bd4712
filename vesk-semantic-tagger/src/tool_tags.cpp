// The tool tagger: a tool name sorted into its family, else named by its slug.
#include <array>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::tagger {

namespace {

// Names tools in a uniform way so that different spellings of one tool share a tag. A name is
// trimmed and lower-cased, then compared with the families in table order; the first that fits
// gives the value at high confidence. A name outside the families falls back to its slug at lower
// confidence. The slug and the tag text built here also serve as general helpers for tags of other
// namespaces.
constexpr float kCanonicalConfidence = 0.85f;
constexpr float kSlugConfidence = 0.5f;

struct ToolFamily {
  std::string_view value;
  std::array<std::string_view, 3> exact;  // empty entries are unused
  std::string_view substring;             // empty: none
};

// Short names stand only among the exact ones: "sh" is bash but "push" is not, whereas
// "run_shell_command" is bash through its substring. Order matters for a name that fits two
// families.
constexpr std::array<ToolFamily, 8> kFamilies{{
    {"python_repl", {"python", "python3", "python_repl"}, "python_repl"},
    {"bash", {"sh", "shell", "bash"}, "shell"},
    {"search_web", {"search_web", "web_search", ""}, "web_search"},
    {"web_fetch", {"fetch", "web_fetch", ""}, "web_fetch"},
    {"file_write", {"file_write", "write_file", ""}, "file_write"},
    {"file_read", {"file_read", "", ""}, "file_read"},
    {"mcp", {"mcp", "vesk_mcp", ""}, "mcp"},
    {"cli", {"cli", "", ""}, ""},
}};

bool in_family(const ToolFamily& family, std::string_view name) {
  for (const auto exact : family.exact) {
    // Unused slots are skipped, otherwise an empty name would equal them.
    if (!exact.empty() && exact == name) return true;
  }
  // The emptiness test is needed because searching for an empty string succeeds in every name,
  // which would make the cli family take whatever reached it.
  return !family.substring.empty() && name.find(family.substring) != std::string_view::npos;
}

}  // namespace

std::string_view tag_namespace_name(TagNamespace ns) {
  // Indexed by the enum's numeric value, so the names must keep the order of TagNamespace.
  static constexpr std::array<std::string_view, 8> kNames = {
      "topic", "preference", "correction", "behavior", "task", "tone", "tool", "domain"};
  return kNames[static_cast<std::size_t>(ns)];
}

std::string tag_text(const SemanticTag& tag) {
  std::string text(tag_namespace_name(tag.ns));
  text += ':';
  text += tag.value;
  return text;
}

std::string slug(std::string_view text) {
  const auto lower = velmiros::text::unicode_lower(text);
  std::string out;
  for (const char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      // A separator is written only after a kept character, which drops leading ones and merges
      // runs. The bytes of a non-ASCII letter merge too: "Café au lait" becomes "caf_au_lait".
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

SemanticTag tag_tool_name(std::string_view name) {
  const auto trimmed = velmiros::text::trim_white_space(name);
  const auto lowered = velmiros::text::to_ascii_lower(trimmed);
  for (const auto& family : kFamilies) {
    if (in_family(family, lowered)) {
      return {TagNamespace::Tool, std::string(family.value), kCanonicalConfidence};
    }
  }
  // "Web Search" has a space where the family has an underscore, so it arrives here and becomes
  // "web_search" at 0.5.
  auto value = slug(trimmed);
  if (value.empty()) value = "unknown";
  return {TagNamespace::Tool, std::move(value), kSlugConfidence};
}

std::vector<SemanticTag> tag_tools(const std::vector<std::string>& names) {
  std::vector<SemanticTag> tags;
  for (const auto& name : names) {
    // Skipped here because tag_tool_name would turn a blank name into an "unknown" tag.
    if (velmiros::text::is_blank(name)) continue;
    tags.push_back(tag_tool_name(name));
  }
  return tags;
}

}  // namespace vesk::tagger
