// Canvas HTML: the refusal checks and the allow-list pass.
#include "velmiros/runtime/tools/media/canvas_html.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "velmiros/runtime/tools/system/html_event_handler.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

// Searched for as plain substrings of the lower-cased document, so entries must be lower case.
// They have no closing ">" so that a tag with attributes matches as well.
constexpr std::string_view kForbiddenTags[] = {"<script",  "</script", "<iframe",
                                               "</iframe", "<object",  "</object",
                                               "<embed",   "<applet",  "</applet"};
// Looked for anywhere in the document, not just in attributes, so visible text that contains one
// of these is refused too.
constexpr std::string_view kForbiddenSchemes[] = {"javascript:", "vbscript:", "data:text/html"};

// Presentational elements, tables, lists, forms without submission targets, and the SVG
// elements charts are drawn with.
constexpr std::string_view kAllowedElements[] = {"a",
                                                 "abbr",
                                                 "b",
                                                 "blockquote",
                                                 "br",
                                                 "caption",
                                                 "center",
                                                 "cite",
                                                 "code",
                                                 "col",
                                                 "colgroup",
                                                 "dd",
                                                 "del",
                                                 "details",
                                                 "dfn",
                                                 "div",
                                                 "dl",
                                                 "dt",
                                                 "em",
                                                 "figcaption",
                                                 "figure",
                                                 "font",
                                                 "h1",
                                                 "h2",
                                                 "h3",
                                                 "h4",
                                                 "h5",
                                                 "h6",
                                                 "hr",
                                                 "i",
                                                 "img",
                                                 "ins",
                                                 "kbd",
                                                 "label",
                                                 "li",
                                                 "mark",
                                                 "meter",
                                                 "ol",
                                                 "p",
                                                 "pre",
                                                 "progress",
                                                 "q",
                                                 "s",
                                                 "samp",
                                                 "section",
                                                 "article",
                                                 "header",
                                                 "footer",
                                                 "small",
                                                 "span",
                                                 "strong",
                                                 "sub",
                                                 "summary",
                                                 "sup",
                                                 "table",
                                                 "tbody",
                                                 "td",
                                                 "tfoot",
                                                 "th",
                                                 "thead",
                                                 "time",
                                                 "tr",
                                                 "u",
                                                 "ul",
                                                 "var",
                                                 "svg",
                                                 "g",
                                                 "path",
                                                 "rect",
                                                 "circle",
                                                 "ellipse",
                                                 "line",
                                                 "polyline",
                                                 "polygon",
                                                 "text",
                                                 "tspan",
                                                 "defs",
                                                 "lineargradient",
                                                 "radialgradient",
                                                 "stop",
                                                 "title",
                                                 "main"};

// Elements whose whole content goes with them.
constexpr std::string_view kDroppedWithContent[] = {"script", "style",    "template", "noscript",
                                                    "iframe", "object",   "embed",    "applet",
                                                    "frame",  "frameset", "textarea", "xmp"};

// Names that append_tag may end with " />". For a name not listed here the slash is dropped and a
// plain opening tag is written.
constexpr std::string_view kVoidElements[] = {"br",   "hr",     "img",  "col",  "path",
                                              "rect", "circle", "line", "stop", "ellipse"};

// read_tag lower-cases attribute names, so entries must be lower case, "viewbox" included; HTML
// parsers restore the SVG spelling. Being listed is not enough for href, src, cite and style,
// whose values append_tag checks as well.
constexpr std::string_view kAllowedAttributes[] = {
    "align",       "alt",          "border",      "cellpadding",
    "cellspacing", "class",        "color",       "colspan",
    "dir",         "height",       "href",        "id",
    "lang",        "rowspan",      "scope",       "src",
    "start",       "style",        "title",       "type",
    "valign",      "width",        "open",        "value",
    "max",         "min",          "datetime",    "cite",
    "viewbox",     "xmlns",        "d",           "x",
    "y",           "x1",           "x2",          "y1",
    "y2",          "cx",           "cy",          "r",
    "rx",          "ry",           "points",      "fill",
    "stroke",      "stroke-width", "opacity",     "transform",
    "offset",      "stop-color",   "text-anchor", "font-size"};

// An exact comparison, so callers pass names already lower-cased, as read_tag stores them. The
// array length is deduced, and a list can grow without a count to keep in step.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  for (auto entry : list) {
    if (entry == name) return true;
  }
  return false;
}

// Folds ASCII letters only and leaves other bytes alone, so the result has the same length, does
// not depend on the locale and keeps UTF-8 sequences whole.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Text between tags is kept as it was written when it holds no markup characters of its own;
// an entity stays an entity, a stray "<" or ">" is escaped.
void append_text(std::string& out, std::string_view text) {
  // "&" passes through, unlike in append_html_escaped: "a < b &amp; c" becomes "a &lt; b &amp; c",
  // with the entity not escaped a second time.
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// A URL is kept when it is relative, a fragment, or http, https or mailto; an image may also be
// inline data of a picture type other than SVG.
bool safe_url(std::string_view value, bool image) {
  // Browsers ignore tabs and line breaks inside a URL, so a scheme split by them must be joined
  // before it is judged. Just this copy is stripped and folded; append_tag writes the value as
  // read_tag decoded it.
  std::string url;
  for (char c : value) {
    if (!is_space(c) && static_cast<unsigned char>(c) >= 0x20) url += c;
  }
  url = lower(url);
  const auto colon = url.find(':');
  // A colon ends a scheme only when it comes before the first "/", "?" or "#". In "img/a:b.png"
  // the slash is at 3 and the colon at 5, so the value is relative and kept.
  const auto first_stop = url.find_first_of("/?#");
  if (colon == std::string::npos || (first_stop != std::string::npos && first_stop < colon)) {
    return true;
  }
  const std::string scheme = url.substr(0, colon);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return true;
  // The scheme alone would be just "data", so the media type is tested on the whole URL. SVG is
  // left out because an SVG document can hold script.
  return image && url.starts_with("data:image/") && !url.starts_with("data:image/svg");
}

bool safe_style(std::string_view value) {
  const std::string text = lower(value);
  // A backslash is refused because CSS escapes could spell one of the other words without its
  // plain letters. One hit anywhere costs the whole style attribute, not a single declaration.
  for (std::string_view bad : {"expression", "url(", "javascript", "@import", "behavior", "\\"}) {
    if (text.find(bad) != std::string::npos) return false;
  }
  return true;
}

// An attribute value as the browser reads it: character references decoded (named ones only for
// the five markup characters), so that a URL check sees the scheme the browser would follow.
std::string decode_references(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '&') {
      out += value[at];
      continue;
    }
    // Without a later ";" the name stays empty, matches nothing below, and the "&" is kept as a
    // literal character.
    const auto semi = value.find(';', at);
    const std::string_view name =
        semi == std::string_view::npos ? std::string_view() : value.substr(at + 1, semi - at - 1);
    std::optional<char32_t> code;
    if (name == "amp") code = '&';
    if (name == "lt") code = '<';
    if (name == "gt") code = '>';
    if (name == "quot") code = '"';
    if (name == "apos") code = '\'';
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      // The number counts only when the digits are used up to the end and it lies within 1 to
      // 0x10FFFF. For "&#x6A;" the digits are "6A", read in base 16 as 106, the letter "j".
      const unsigned long number = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && *end == '\0' && number > 0 && number <= 0x10FFFF) {
        code = static_cast<char32_t>(number);
      }
    }
    // An unknown reference gives up just its "&" here; the characters after it are then copied one
    // by one by the following rounds.
    if (!code) {
      out += '&';
      continue;
    }
    text::append_utf8(out, *code);
    // A code can only come from a non-empty name, which needs a semicolon, so semi is a real
    // position here. The loop's own increment then steps past it.
    at = semi;
  }
  return out;
}

struct Attribute {
  std::string name;
  std::string value;
};

// A tag in parsed form: names are lower case, values have their references decoded, and attributes
// keep their source order, repeated ones included.
struct Tag {
  std::string name;
  bool closing = false;
  bool self_closing = false;
  std::vector<Attribute> attributes;
};

// One tag starting at `at` (which holds "<"); its end is stored in `end`. None when the text
// there is no tag.
std::optional<Tag> read_tag(std::string_view html, std::size_t at, std::size_t& end) {
  // `end` is set only on the path that returns a tag, so the caller must not use it after a None.
  std::size_t pos = at + 1;
  Tag tag;
  if (pos < html.size() && html[pos] == '/') {
    tag.closing = true;
    ++pos;
  }
  const std::size_t name_start = pos;
  while (pos < html.size() && (std::isalnum(static_cast<unsigned char>(html[pos])) ||
                               html[pos] == '-' || html[pos] == ':')) {
    ++pos;
  }
  // "< b" and "</>" have no name and are therefore not tags; the caller then treats the "<" as
  // text.
  if (pos == name_start) return std::nullopt;
  tag.name = lower(html.substr(name_start, pos - name_start));
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) {
      // A slash counts as self-closing only when no attribute follows it, since the reset below
      // clears the flag: "<br class=x />" is self-closing, "<a/b>" is not.
      if (html[pos] == '/') tag.self_closing = true;
      ++pos;
    }
    if (pos >= html.size()) break;
    if (html[pos] == '>') {
      end = pos + 1;
      return tag;
    }
    tag.self_closing = false;
    const std::size_t attr_start = pos;
    // A stray "=" gives an empty name, but the "=" is still consumed below, so each round moves
    // forward. The nameless attribute is dropped before it reaches the list.
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/') {
      ++pos;
    }
    Attribute attribute{lower(html.substr(attr_start, pos - attr_start)), ""};
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        // A quoted value runs to the same quote character, so the ">" in title="a > b" does not
        // end the tag. With no closing quote the whole tag is rejected, not just the attribute.
        const auto close = html.find(quote, pos);
        if (close == std::string_view::npos) return std::nullopt;
        attribute.value = decode_references(html.substr(pos, close - pos));
        pos = close + 1;
      } else {
        // An unquoted value ends at a space or ">", not at a slash: in "<img src=x/>" the value is
        // "x/" and the tag is not self-closing.
        const std::size_t value_start = pos;
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
        attribute.value = decode_references(html.substr(value_start, pos - value_start));
      }
    }
    if (!attribute.name.empty()) tag.attributes.push_back(std::move(attribute));
  }
  // The input ended before a ">", so what was read is no tag.
  return std::nullopt;
}

// The tag is written anew from its parsed parts, not copied from the source, so what is not listed
// or fails its check does not reach the output. The element name is not checked here: the caller
// must have done it.
void append_tag(std::string& out, const Tag& tag) {
  if (tag.closing) {
    out += "</" + tag.name + ">";
    return;
  }
  out += "<" + tag.name;
  for (const auto& attribute : tag.attributes) {
    if (!listed(kAllowedAttributes, attribute.name)) continue;
    // A refused URL costs the attribute and leaves the element in place. The second argument lets
    // inline picture data through for the src of an img alone.
    if ((attribute.name == "href" || attribute.name == "src" || attribute.name == "cite") &&
        !safe_url(attribute.value, tag.name == "img" && attribute.name == "src")) {
      continue;
    }
    if (attribute.name == "style" && !safe_style(attribute.value)) continue;
    out += " " + attribute.name + "=\"";
    // read_tag decoded the value, so it has to be encoded again: "?x=1&amp;y=2" was held as
    // "?x=1&y=2" and is written with "&amp;" once more. The output is double-quoted whatever the
    // source used.
    append_html_escaped(out, attribute.value);
    out += "\"";
  }
  out += tag.self_closing && listed(kVoidElements, tag.name) ? " />" : ">";
}

}  // namespace

// Both quote characters are escaped, so the result can stand in an attribute with either quoting.
// "&" is escaped without looking at what follows, so text that is already encoded gets encoded
// twice: "&lt;" becomes "&amp;lt;".
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// Refuses instead of repairing: a document that passes is returned byte for byte. The limit is in
// bytes, and a document of exactly max_bytes passes.
std::expected<std::string, ToolError> check_canvas_html(std::string_view html,
                                                        std::size_t max_bytes) {
  auto refused = [](std::string message) {
    return std::unexpected(ToolError::of(ToolErrorKind::Refused, std::move(message)));
  };
  if (html.empty()) return std::unexpected(ToolError::invalid_input("Empty HTML content"));
  if (html.size() > max_bytes) {
    return std::unexpected(ToolError::of(
        ToolErrorKind::TooLarge, "HTML too large: " + std::to_string(html.size()) + " bytes (max " +
                                     std::to_string(max_bytes) + ")"));
  }
  // One lower-cased copy serves both substring searches, which makes them independent of letter
  // case. The event handler check gets the document as written.
  const std::string folded = lower(html);
  for (auto tag : kForbiddenTags) {
    if (folded.find(tag) != std::string::npos) {
      return refused("Forbidden HTML tag detected: " + std::string(tag));
    }
  }
  if (has_html_event_handler(html)) {
    return refused("Forbidden event handler attribute detected (on* attributes are not allowed)");
  }
  for (auto scheme : kForbiddenSchemes) {
    if (folded.find(scheme) != std::string::npos) {
      return refused("Forbidden URL scheme detected: " + std::string(scheme));
    }
  }
  return std::string(html);
}

// Unlike check_canvas_html this has no failure result: what is not allowed is left out or escaped
// and the rest is kept. Each round copies the text up to the next "<", handles what starts there
// and moves `at` past it.
std::string sanitize_canvas_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  std::optional<std::string> skipping;  // inside an element dropped with its content
  while (at < html.size()) {
    const auto open = html.find('<', at);
    const std::string_view text =
        html.substr(at, open == std::string_view::npos ? html.size() - at : open - at);
    if (!skipping) append_text(out, text);
    if (open == std::string_view::npos) break;
    // Must come before the "<!" test below, which stops at the first ">": "<!-- a > b -->" would
    // otherwise leave " b -->" behind as text. An unclosed comment takes the rest of the document
    // with it.
    if (html.substr(open, 4) == "<!--") {
      const auto close = html.find("-->", open + 4);
      at = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    // Doctypes and processing instructions are dropped up to their ">", or to the end of the input
    // when there is none.
    if (open + 1 < html.size() && (html[open + 1] == '!' || html[open + 1] == '?')) {
      const auto close = html.find('>', open);
      at = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    std::size_t end = 0;
    auto tag = read_tag(html, open, end);
    if (!tag) {
      // Only the "<" is used up, and reading goes on right after it, so "a < b" comes out as "a
      // &lt; b".
      if (!skipping) out += "&lt;";
      at = open + 1;
      continue;
    }
    at = end;
    if (skipping) {
      // The first closing tag of the same name ends the skipping; nested openings are not counted,
      // and tags of other names are ignored. "<style>p{}</style>x" gives "x". Without a closing
      // tag the rest of the document is dropped.
      if (tag->closing && tag->name == *skipping) skipping.reset();
      continue;
    }
    if (listed(kDroppedWithContent, tag->name)) {
      // A stray closing tag or a self-closed one is dropped but has no content to skip; starting
      // to skip there would swallow what follows it.
      if (!tag->closing && !tag->self_closing) skipping = tag->name;
      continue;
    }
    // An element on neither list loses its tags but keeps its content: "<blink>a</blink>" becomes
    // "a".
    if (listed(kAllowedElements, tag->name)) append_tag(out, *tag);
  }
  return out;
}

}  // namespace velmiros::runtime::tools
