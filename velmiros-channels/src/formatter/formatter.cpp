// Markdown to Telegram HTML, Slack mrkdwn and plain text.
#include "velmiros/channels/formatter/formatter.hpp"

#include <vector>

#include "velmiros/text/lines.hpp"
#include "velmiros/text/replace.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

using text::replace_all;
using text::split_lines;
using text::trim_white_space;

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The link search: the first "[", the first "](" after it, the first ")" after that. Each hit
// is replaced by `make(label, url)`, and the search starts again from the beginning.
template <class Make>
std::string replace_links(std::string text, Make make, std::string_view opener = "[") {
  while (true) {
    std::size_t open = text.find(opener);
    if (open == std::string::npos) break;
    std::size_t mid = text.find("](", open);
    if (mid == std::string::npos) break;
    std::size_t close = text.find(')', mid + 2);
    if (close == std::string::npos) break;
    std::string label = text.substr(open + opener.size(), mid - open - opener.size());
    std::string url = text.substr(mid + 2, close - mid - 2);
    text = text.substr(0, open) + make(label, url) + text.substr(close + 1);
  }
  return text;
}

// Replaces pairs of `marker` by `open` and `close`, from the beginning, until none is left.
std::string replace_pairs(std::string text, std::string_view marker, std::string_view open,
                          std::string_view close) {
  while (true) {
    std::size_t first = text.find(marker);
    if (first == std::string::npos) break;
    std::size_t second = text.find(marker, first + marker.size());
    if (second == std::string::npos) break;
    text = text.substr(0, first) + std::string(open) +
           text.substr(first + marker.size(), second - first - marker.size()) + std::string(close) +
           text.substr(second + marker.size());
  }
  return text;
}

// Removes every "*" that has no "*" directly before or after it.
std::string remove_lone_asterisks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*') {
      bool before = i > 0 && text[i - 1] == '*';
      bool after = i + 1 < text.size() && text[i + 1] == '*';
      if (!before && !after) continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool starts_fence(std::string_view t) {
  return t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"));
}

bool starts_bullet(std::string_view t) {
  return t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ "));
}

bool starts_block(std::string_view t) {
  return starts_fence(t) || parse_heading(t) || t.starts_with('>') || starts_bullet(t) ||
         parse_numbered_item(t);
}

using Lines = std::vector<std::string_view>;

// Each block reader starts at the block's first line and leaves `i` after its last.

std::string fenced_code_block(const Lines& lines, std::size_t& i, std::string_view marker) {
  ++i;
  std::string code;
  bool first = true;
  while (i < lines.size()) {
    std::string_view inner = trim_white_space(lines[i]);
    if (inner.size() >= 3 && inner.starts_with(marker)) {
      ++i;
      break;
    }
    if (!first) code += "\n";
    code += lines[i];
    first = false;
    ++i;
  }
  return "<pre><code>" + escape_html(code) + "</code></pre>";
}

std::string quote_block(const Lines& lines, std::size_t& i) {
  std::string quote;
  bool first = true;
  while (i < lines.size()) {
    std::string_view q = trim_white_space(lines[i]);
    if (q.empty() || !q.starts_with('>')) break;
    if (!first) quote += "\n";
    quote += markdown_inline_to_html(trim_start(q.substr(1)));
    first = false;
    ++i;
  }
  return "<blockquote>" + quote + "</blockquote>";
}

std::string bullet_list(const Lines& lines, std::size_t& i) {
  std::string list;
  bool first = true;
  while (i < lines.size()) {
    std::string_view b = trim_white_space(lines[i]);
    if (!starts_bullet(b)) break;
    if (!first) list += "\n";
    list += "\u2022 " + markdown_inline_to_html(trim_white_space(b.substr(2)));
    first = false;
    ++i;
  }
  return list;
}

// The items are numbered again from 1, whatever numbers the text gave them.
std::string numbered_list(const Lines& lines, std::size_t& i) {
  std::string list;
  int number = 1;
  while (i < lines.size()) {
    auto item = parse_numbered_item(trim_white_space(lines[i]));
    if (!item) break;
    if (number > 1) list += "\n";
    list += std::to_string(number) + ". " + markdown_inline_to_html(trim_white_space(*item));
    ++number;
    ++i;
  }
  return list;
}

std::string paragraph_block(const Lines& lines, std::size_t& i) {
  std::string paragraph(trim_white_space(lines[i]));
  ++i;
  while (i < lines.size()) {
    std::string_view next = trim_white_space(lines[i]);
    if (next.empty() || starts_block(next)) break;
    paragraph += "\n";
    paragraph += next;
    ++i;
  }
  return markdown_inline_to_html(paragraph);
}

std::string to_telegram_html(std::string_view input) {
  std::string normalised = replace_all(replace_all(std::string(input), "\r\n", "\n"), "\r", "\n");
  Lines lines = split_lines(normalised);
  std::vector<std::string> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view t = trim_white_space(lines[i]);
    if (t.empty()) {
      ++i;
    } else if (starts_fence(t)) {
      blocks.push_back(fenced_code_block(lines, i, t.substr(0, 3)));
    } else if (auto heading = parse_heading(t)) {
      blocks.push_back("<b>" + markdown_inline_to_html(trim_white_space(*heading)) + "</b>");
      ++i;
    } else if (t.starts_with('>')) {
      blocks.push_back(quote_block(lines, i));
    } else if (starts_bullet(t)) {
      blocks.push_back(bullet_list(lines, i));
    } else if (parse_numbered_item(t)) {
      blocks.push_back(numbered_list(lines, i));
    } else {
      blocks.push_back(paragraph_block(lines, i));
    }
  }
  std::string out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b) out += "\n\n";
    out += blocks[b];
  }
  return out;
}

std::string to_slack_mrkdwn(std::string_view input) {
  std::string text = replace_pairs(std::string(input), "**", "*", "*");
  return replace_links(std::move(text), [](const std::string& label, const std::string& url) {
    return "<" + url + "|" + label + ">";
  });
}

std::string label_with_url(const std::string& label, const std::string& url) {
  return label + " (" + url + ")";
}

std::string to_plain_short(std::string_view input) {
  std::string text = replace_all(std::string(input), "**", "");
  text = remove_lone_asterisks(text);
  text = replace_all(std::move(text), "`", "");
  return replace_links(std::move(text), label_with_url);
}

bool is_fence_line(std::string_view t) {
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return false;
  for (char c : t.substr(1)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c != t[0] && !alnum) return false;
  }
  return true;
}

bool only_of(std::string_view t, std::string_view chars) {
  return t.find_first_not_of(chars) == std::string_view::npos;
}

// The line without its heading marks, its quote marks and its task-list box.
std::string strip_line_marks(std::string_view line) {
  std::string work;
  if (auto heading = parse_heading(trim_start(line))) {
    std::string h(trim_white_space(*heading));
    while (!h.empty() && h.back() == '#') h.pop_back();
    work = std::string(trim_end(h));
  } else {
    work = std::string(line);
  }
  while (true) {
    std::string_view started = trim_start(work);
    if (!started.starts_with('>')) {
      work = std::string(started);
      break;
    }
    work = std::string(started.substr(1));
  }
  std::string_view started = trim_start(work);
  static constexpr std::string_view kBoxes[] = {"- [ ] ", "- [x] ", "- [X] ", "* [ ] ", "* [x] ",
                                                "* [X] ", "+ [ ] ", "+ [x] ", "+ [X] "};
  if (started.size() > 5) {
    for (std::string_view box : kBoxes) {
      if (started.starts_with(box)) return std::string(started.substr(box.size()));
    }
  }
  return work;
}

// A table row's cells, four spaces apart; any other line as it is.
std::string table_row_as_text(std::string work) {
  std::string_view trimmed = trim_white_space(work);
  if (trimmed.size() <= 2 || !trimmed.starts_with('|') || !trimmed.ends_with('|')) return work;
  std::string_view inner = trimmed;
  while (inner.starts_with('|')) inner.remove_prefix(1);
  while (inner.ends_with('|')) inner.remove_suffix(1);
  std::string row;
  bool first = true;
  while (true) {
    std::size_t bar = inner.find('|');
    if (!first) row += "    ";
    row += trim_white_space(inner.substr(0, bar));
    first = false;
    if (bar == std::string_view::npos) break;
    inner.remove_prefix(bar + 1);
  }
  return row;
}

// Autolinks `<https://...>` and `<mailto:...>` as their bare address, from the left, up to the
// first angle bracket pair that is no link.
std::string unwrap_autolinks(std::string work) {
  while (true) {
    std::size_t open = work.find('<');
    if (open == std::string::npos) break;
    std::size_t close = work.find('>', open + 1);
    if (close == std::string::npos) break;
    std::string inner = work.substr(open + 1, close - open - 1);
    if (!inner.starts_with("http://") && !inner.starts_with("https://") &&
        !inner.starts_with("mailto:")) {
      break;
    }
    work = work.substr(0, open) + inner + work.substr(close + 1);
  }
  return work;
}

std::string convert_plain_line(std::string_view line) {
  std::string work = table_row_as_text(strip_line_marks(line));
  work = replace_links(
      std::move(work),
      [](const std::string& alt, const std::string& url) {
        return alt.empty() ? url : alt + " (" + url + ")";
      },
      "![");
  work = replace_links(std::move(work), label_with_url);
  work = unwrap_autolinks(std::move(work));
  for (std::string_view marker : {"**", "__", "~~", "`"}) work = replace_all(work, marker, "");
  work = remove_lone_asterisks(work);
  return std::string(trim_white_space(work));
}

std::string to_plain_thorough(std::string_view input) {
  std::string normalised = replace_all(std::string(input), "\r\n", "\n");
  std::vector<std::string> out;
  bool in_code = false;
  for (std::string_view line : split_lines(normalised)) {
    std::string_view t = trim_white_space(line);
    if (is_fence_line(t)) {
      in_code = !in_code;
      continue;
    }
    if (in_code) {
      out.emplace_back(trim_end(line));
      continue;
    }
    if (t.size() >= 3 && only_of(t, "-=")) continue;
    if (!t.empty() && only_of(t, " -:|")) continue;
    out.push_back(convert_plain_line(line));
  }
  std::vector<std::string> kept;
  for (auto& line : out) {
    if (line.empty() && !kept.empty() && kept.back().empty()) continue;
    kept.push_back(std::move(line));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += "\n";
    joined += kept[i];
  }
  return std::string(trim_white_space(joined));
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string markdown_inline_to_html(std::string_view input) {
  std::string text = escape_html(input);
  text = replace_links(std::move(text), [](const std::string& label, const std::string& url) {
    return "<a href=\"" + url + "\">" + label + "</a>";
  });
  text = replace_pairs(std::move(text), "**", "<b>", "</b>");
  text = replace_pairs(std::move(text), "`", "<code>", "</code>");
  std::string out;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*') {
      bool before = i > 0 && text[i - 1] == '*';
      bool after = i + 1 < text.size() && text[i + 1] == '*';
      if (!before && !after) {
        out += open ? "</i>" : "<i>";
        open = !open;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> parse_heading(std::string_view text) {
  std::size_t hashes = 0;
  while (hashes < text.size() && text[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return std::nullopt;
  if (hashes >= text.size() || text[hashes] != ' ') return std::nullopt;
  return std::string(text.substr(hashes + 1));
}

std::optional<std::string> parse_numbered_item(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits + 2 > text.size()) return std::nullopt;
  std::string_view marker = text.substr(digits, 2);
  if (marker != ". " && marker != ") ") return std::nullopt;
  return std::string(text.substr(digits + 2));
}

std::string markdown_to_channel_format(std::string_view text, types::OutputFormat format) {
  switch (format) {
    case types::OutputFormat::Markdown:
      return std::string(text);
    case types::OutputFormat::TelegramHtml:
      return to_telegram_html(text);
    case types::OutputFormat::SlackMrkdwn:
      return to_slack_mrkdwn(text);
    case types::OutputFormat::PlainText:
      return to_plain_short(text);
  }
  return std::string(text);
}

std::string format_for_channel(std::string_view text, types::OutputFormat format) {
  if (format == types::OutputFormat::PlainText) return to_plain_thorough(text);
  return markdown_to_channel_format(text, format);
}

}  // namespace velmiros::channels
