// Debug quoting: a text between double quotes with its special and non-printable characters
// escaped, as failure lines and element lists show it.
#include "velmiros/text/quoted.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace velmiros::text {
namespace {

// Controls, format characters (a zero-width space, a direction mark), line and paragraph
// separators, blanks other than the space, private-use and unassigned code points: shown as a
// code, since written out they are invisible or move the text around them.
bool is_printable(UChar32 c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code(std::string& out, UChar32 c) {
  char code[16];
  std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
  out += code;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x80) {
          if (is_printable(c)) {
            out += static_cast<char>(c);
          } else {
            append_code(out, c);
          }
          break;
        }
        {
          // Beyond ASCII one code point at a time; bytes that form none stay as they are.
          auto index = static_cast<int32_t>(i);
          UChar32 point = 0;
          U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index,
                  static_cast<int32_t>(text.size()), point);
          const auto next = static_cast<std::size_t>(index);
          if (point >= 0 && !is_printable(point)) {
            append_code(out, point);
          } else {
            out.append(text.substr(i, next - i));
          }
          i = next;
          continue;
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string debug_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

}  // namespace velmiros::text
