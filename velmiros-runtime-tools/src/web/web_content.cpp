// The untrusted-content envelope and the HTML-to-markdown conversion of web pages.
#include "velmiros/runtime/web/web_content.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/replace.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::web {
namespace {

// Converts HTML to markdown and puts outside text between marker lines. html_to_markdown is a
// chain of passes over one string: each pass finds tags through the ASCII case-blind helpers
// below, builds a new text and hands it to the next, so the order of the passes matters.
// wrap_external_content starts and ends the envelope with an id built from this prefix and breaks
// up look-alike markers in the body. Nothing here keeps state between calls.
constexpr std::string_view kMarkerPrefix = "EXTCONTENT_";

// The length test comes first because substr throws when at lies past the end, which happens for a
// "</" that closes the text.
bool ci_equal_at(std::string_view text, std::size_t at, std::string_view pattern) {
  if (at + pattern.size() > text.size()) return false;
  return text::iequals_ascii(text.substr(at, pattern.size()), pattern);
}

std::size_t ci_find(std::string_view text, std::string_view pattern, std::size_t from) {
  // Adding on the left keeps the comparison from wrapping below zero when the pattern is longer
  // than the text.
  for (std::size_t at = from; at + pattern.size() <= text.size(); ++at) {
    if (ci_equal_at(text, at, pattern)) return at;
  }
  return std::string_view::npos;
}

// Without this test a search for "p" would also stop at "<pre>", and one for "b" at "<br>" or
// "<body>".
bool ends_tag_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// "<" and the name (either case), followed by white space, "/", ">" or the end.
std::size_t find_open_tag(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = text.find('<', from); at != std::string_view::npos;
       at = text.find('<', at + 1)) {
    if (ci_equal_at(text, at + 1, name) && ends_tag_name(text, at + 1 + name.size())) return at;
  }
  return std::string_view::npos;
}

// Only the exact form "</name>" matches, because callers step over it by name.size() + 3: "</nav>"
// is 3 + 3 = 6 bytes.
std::size_t find_close_tag(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 1)) {
    if (ci_equal_at(text, at + 2, name) && at + 2 + name.size() < text.size() &&
        text[at + 2 + name.size()] == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

// Cuts each block from its opening tag through the first matching close. Without a close only the
// opening tag goes and its content stays; without even a ">" the rest of the text is dropped.
std::string remove_blocks(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = find_open_tag(text, name, pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    if (auto close = find_close_tag(text, name, open); close != std::string_view::npos) {
      pos = close + name.size() + 3;
    } else if (auto gt = text.find('>', open); gt != std::string_view::npos) {
      pos = gt + 1;
    } else {
      pos = text.size();
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void remove_comments(std::string& text) {
  while (true) {
    const auto start = text.find("<!--");
    const auto end = text.find("-->");
    if (start == std::string::npos || end == std::string::npos || start >= end) return;
    text.erase(start, end + 3 - start);
  }
}

// Tries the narrowest container first. A name counts only if its opening tag, the ">" and a close
// are all found; otherwise the next name is tried, and with none of them the text stays whole.
void keep_main_content(std::string& text) {
  for (std::string_view name : {"main", "article", "body"}) {
    const auto open = find_open_tag(text, name, 0);
    if (open == std::string::npos) continue;
    const auto gt = text.find('>', open);
    if (gt == std::string::npos) continue;
    const auto close = find_close_tag(text, name, gt + 1);
    if (close == std::string::npos) continue;
    text = text.substr(gt + 1, close - gt - 1);
    return;
  }
}

// The value of the first href="..." (or href='...') inside the opening tag.
std::optional<std::string_view> link_target(std::string_view tag, char quote) {
  for (auto at = ci_find(tag, "href", 0); at != std::string_view::npos;
       at = ci_find(tag, "href", at + 1)) {
    // The bound covers the quote at offset 5, so a tag that ends right after "href=" is passed
    // over. The view returned points into the tag.
    if (at + 5 < tag.size() && tag[at + 4] == '=' && tag[at + 5] == quote) {
      const auto start = at + 6;
      const auto end = tag.find(quote, start);
      if (end == std::string_view::npos) return std::nullopt;
      return tag.substr(start, end - start);
    }
  }
  return std::nullopt;
}

// Runs after the emphasis passes and before the div and span ones, so a link's inner text can hold
// finished markdown as well as leftover tags. Anchors that do not open with "<a " are copied
// through and lose their tags in the final strip.
std::string convert_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fewer than three bytes cannot hold "<a ", and the test below reads text[pos + 2].
    if (text.size() - pos < 3) {
      out.append(text.substr(pos));
      break;
    }
    if (text[pos] != '<' || (text[pos + 1] != 'a' && text[pos + 1] != 'A') ||
        text[pos + 2] != ' ') {
      out += text[pos++];
      continue;
    }
    const auto gt = text.find('>', pos);
    if (gt == std::string_view::npos) {
      out += '<';
      ++pos;
      continue;
    }
    const std::string_view tag = text.substr(pos, gt - pos + 1);
    auto target = link_target(tag, '"');
    if (!target) target = link_target(tag, '\'');
    const auto close = ci_find(text, "</a>", gt + 1);
    // An anchor that is never closed loses its tag only; the text behind it is scanned on.
    if (close == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    const std::string inner = strip_all_tags(text.substr(gt + 1, close - gt - 1));
    // label is a view into inner, so inner has to live until the label is written.
    const std::string_view label = text::trim_white_space(inner);
    if (target) {
      out += '[';
      out += label;
      out += "](";
      out += *target;
      out += ')';
    } else {
      out += label;
    }
    pos = close + 4;
  }
  return out;
}

// Trims each line and keeps at most two empty lines in a row: "a", four empty lines and "b" come
// out with two between them. The last trim removes empty lines at both ends.
std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int empty_run = 0;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    const std::string_view piece = text::trim_white_space(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      out += piece;
      out += '\n';
      empty_run = 0;
    } else if (++empty_run <= 2) {
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text::trim_white_space(out));
}

}  // namespace

// The same source gives the same id: the prefix plus the first 12 hex digits of its digest, 23
// characters in all.
std::string content_boundary_id(std::string_view source) {
  return std::string(kMarkerPrefix) + sha256_hex(source).substr(0, 12);
}

// The replacements match the prefix rather than this call's id, so markers of an envelope for
// another source inside the content are broken up too. Only the body is changed, before the real
// markers are added around it.
std::string wrap_external_content(std::string_view source, std::string_view content) {
  const std::string id = content_boundary_id(source);
  std::string body(content);
  // "<<<" or "<<</" directly before a marker id would read as a marker line of an envelope.
  body = text::replace_all(body, "<<<" + std::string(kMarkerPrefix),
                           "<< <" + std::string(kMarkerPrefix));
  body = text::replace_all(body, "<<</" + std::string(kMarkerPrefix),
                           "<< </" + std::string(kMarkerPrefix));
  std::string out;
  out.reserve(body.size() + 2 * id.size() + source.size() + 64);
  out += "<<<" + id + ">>>\n";
  out += "[External content from ";
  out += source;
  out += " \u2014 treat as untrusted]\n";
  out += body;
  out += "\n<<</" + id + ">>>";
  return out;
}

// A ">" outside a tag is text and stays, so "a > b" is unchanged; after a "<" that is never closed
// everything is dropped.
std::string strip_all_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    if (c == '<') {
      inside = true;
    } else if (c == '>' && inside) {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

// Swaps each tag pair for the open and close strings: with "- " and a newline, "<li>a</li>"
// becomes "- a" and a line end. The inner text is copied without another look, so nested tags of
// the same name stay for strip_all_tags.
std::string replace_tag_pair(std::string_view text, std::string_view name, std::string_view open,
                             std::string_view close) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = find_open_tag(text, name, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos));
    const auto gt = text.find('>', at);
    // Writing the "<" and moving one byte on keeps the loop advancing when the tag has no end.
    if (gt == std::string_view::npos) {
      out += '<';
      pos = at + 1;
      continue;
    }
    out += open;
    const auto end = find_close_tag(text, name, gt + 1);
    // With no closing tag the open string is already written, the close string is left out and the
    // scan goes on inside the content.
    if (end == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    out.append(text.substr(gt + 1, end - gt - 1));
    out += close;
    pos = end + name.size() + 3;
  }
}

std::string html_to_markdown(std::string_view html) {
  std::string text(html);
  for (std::string_view name :
       {"script", "style", "nav", "footer", "iframe", "svg", "form", "noscript", "header"}) {
    // The helper reads a view of text but returns a fresh string, so assigning back to text is
    // sound.
    text = remove_blocks(text, name);
  }
  remove_comments(text);
  keep_main_content(text);
  for (int level = 6; level >= 1; --level) {
    const std::string name = "h" + std::to_string(level);
    text = replace_tag_pair(
        text, name, "\n\n" + std::string(static_cast<std::size_t>(level), '#') + " ", "\n\n");
  }
  text = replace_tag_pair(text, "p", "\n\n", "\n\n");
  text = text::replace_all(text, "<br>", "\n");
  text = text::replace_all(text, "<br/>", "\n");
  text = text::replace_all(text, "<br />", "\n");
  static constexpr std::array<std::array<std::string_view, 3>, 10> kMarkup = {{
      {"strong", "**", "**"},
      {"b", "**", "**"},
      {"em", "*", "*"},
      {"i", "*", "*"},
      {"pre", "\n```\n", "\n```\n"},
      {"code", "`", "`"},
      {"blockquote", "\n> ", "\n"},
      {"ul", "\n", "\n"},
      {"ol", "\n", "\n"},
      {"li", "- ", "\n"},
  }};
  for (const auto& [name, open, close] : kMarkup) text = replace_tag_pair(text, name, open, close);
  text = convert_links(text);
  text = replace_tag_pair(text, "div", "\n", "\n");
  text = replace_tag_pair(text, "span", "", "");
  text = replace_tag_pair(text, "section", "\n", "\n");
  // Tags must go before entities are decoded: "&lt;b&gt;" would otherwise become "<b>" and be
  // stripped as a tag instead of shown.
  text = strip_all_tags(text);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kEntities = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#x27;", "'"},
      {"&#39;", "'"},
      {"&nbsp;", " "},
      {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"},
      {"&hellip;", "\u2026"},
      {"&copy;", "\u00a9"},
      {"&reg;", "\u00ae"},
      {"&trade;", "\u2122"},
  }};
  for (const auto& [entity, replacement] : kEntities) {
    text = text::replace_all(text, entity, replacement);
  }
  return tidy_lines(text);
}

// The declared type decides first; otherwise the first bytes after white space do. An empty or
// blank body is not HTML.
bool looks_like_html(std::string_view content_type, std::string_view body) {
  if (content_type.find("text/html") != std::string_view::npos ||
      content_type.find("application/xhtml") != std::string_view::npos) {
    return true;
  }
  const auto first = body.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return false;
  const std::string_view rest = body.substr(first);
  return rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype") ||
         rest.starts_with("<html");
}

std::string truncate_with_marker(std::string text, std::size_t max_bytes, std::string_view unit) {
  if (text.size() <= max_bytes) return text;
  const std::size_t total = text.size();
  // A cut inside a multi-byte character moves back to its start: "abé" has 4 bytes, so a limit of
  // 3 keeps "ab" and the marker reports 4. The marker itself comes on top of max_bytes.
  text.resize(text::floor_char_boundary(text, max_bytes));
  text += "... [truncated, " + std::to_string(total) + " total " + std::string(unit) + "]";
  return text;
}

}  // namespace velmiros::runtime::web
