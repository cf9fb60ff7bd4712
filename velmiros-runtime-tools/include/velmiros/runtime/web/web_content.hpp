// What the web tools do to outside text before a model reads it: the envelope that marks it as
// untrusted, and the conversion of HTML pages into compact markdown.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::runtime::web {

// "EXTCONTENT_" and the first six bytes of the SHA-256 digest of the source label, in lower-case
// hexadecimal: the same label always gives the same marker.
std::string content_boundary_id(std::string_view source);

// The content between an opening and a closing marker line, under a line that names the source
// and tells the model to treat the text as untrusted. Marker lines inside the content (of any
// source) are broken apart, so the content cannot end the envelope early or open a forged one.
std::string wrap_external_content(std::string_view source, std::string_view content);

// The main content of an HTML page (main, article or body) as markdown: scripts, styles and page
// chrome dropped, headings, paragraphs, emphasis, code, quotes, lists and links turned into
// markup, every other tag removed, a few entities decoded and the lines tidied. Runs a fixed
// sequence of text passes; never fails.
std::string html_to_markdown(std::string_view html);

// Replaces every opening tag of `name` with `open` and the first closing tag after it with
// `close`; what stands between them is copied unchanged.
std::string replace_tag_pair(std::string_view text, std::string_view name, std::string_view open,
                             std::string_view close);

// The text without anything between "<" and the next ">"; a ">" outside a tag stays.
std::string strip_all_tags(std::string_view text);

// A content type naming HTML or XHTML, or a body that begins (after white space) like a page.
bool looks_like_html(std::string_view content_type, std::string_view body);

// The text cut at the last character boundary at or before `max_bytes`, followed by
// "... [truncated, " N " total " `unit` "]" where N is the whole length in bytes; the text
// unchanged when it is no longer than `max_bytes`.
std::string truncate_with_marker(std::string text, std::size_t max_bytes, std::string_view unit);

}  // namespace velmiros::runtime::web
