// The TOML writer: document assembly, key and string forms, numbers.
#include "velmiros/document/toml_writer.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "velmiros/text/utf8.hpp"

namespace velmiros::document {
namespace {

// Below U+0020 except tab and line feed, and DEL; a carriage return is one.
bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

// What the choice of a string or key form depends on. A tab sets no flag, and a line feed is kept
// apart from the other control characters because the multi-line forms can hold it raw.
struct TextTraits {
  bool double_quote = false;
  bool apostrophe = false;
  bool backslash = false;
  bool line_feed = false;
  bool control = false;
  bool three_double_quotes = false;
  bool three_apostrophes = false;
};

TextTraits traits_of(std::string_view text) {
  TextTraits t;
  int quotes = 0;
  int apostrophes = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    quotes = c == '"' ? quotes + 1 : 0;
    apostrophes = c == '\'' ? apostrophes + 1 : 0;
    t.double_quote |= c == '"';
    t.apostrophe |= c == '\'';
    t.backslash |= c == '\\';
    t.line_feed |= c == '\n';
    t.control |= is_control(c);
    t.three_double_quotes |= quotes >= 3;
    t.three_apostrophes |= apostrophes >= 3;
  }
  return t;
}

// The body of a basic string. In the single-line form every double quote and every line feed
// is escaped; in the multi-line form line feeds stay and a double quote is escaped only where two
// unescaped ones precede it, so that no run of three is written.
std::string escaped(std::string_view text, bool multi_line) {
  std::string out;
  int unescaped_quotes = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      // Four quotes in the multi-line form come out as `""\""`: two stay, the third is escaped and
      // restarts the count, the fourth stays.
      if (!multi_line || unescaped_quotes >= 2) {
        out += "\\\"";
        unescaped_quotes = 0;
      } else {
        out += '"';
        ++unescaped_quotes;
      }
      continue;
    }
    unescaped_quotes = 0;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string format_toml_float(double d) {
  // format_float would give "NaN", which TOML does not accept. Finite values get a fraction or
  // ".0" from it, so 2.0 does not read back as an integer.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return format_float(d);
}

// Walks the value depth first and collects one chunk of text for each table written; write joins
// them. A failure does not stop the walk: it is recorded, the text built so far goes on with a
// gap, and write returns the error instead. chunks_ and error_ are not cleared, so an object
// serves one write.
class TomlDocument {
 public:
  explicit TomlDocument(TomlLayout layout) : layout_(layout) {}

  std::expected<std::string, TomlWriteError> write(const Value& root) {
    std::vector<std::string> path;
    if (!root.is_table()) {
      return std::unexpected(TomlWriteError::not_a_table("a TOML document is a table"));
    }
    write_table(path, root.as_table(), false);
    if (error_) return std::unexpected(TomlWriteError::unrepresentable(*error_));
    std::string text;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      // A chunk already ends in a line feed, so this one makes a blank line between tables. An
      // empty root leaves no chunks and gives an empty text.
      if (i > 0) text += "\n";
      text += chunks_[i];
    }
    return text;
  }

 private:
  void write_table(std::vector<std::string>& path, const Table& table, bool array_element) {
    std::string body;
    std::vector<const TableEntry*> sub_tables;
    for (const auto& entry : table) {
      const auto& [key, value] = entry;
      // Sub-tables wait until the plain entries are written: a `key = value` line after a
      // sub-table's header would belong to that sub-table.
      if (value.is_table() || is_table_array(value)) {
        sub_tables.push_back(&entry);
        continue;
      }
      path.push_back(key);
      std::string line = toml_key_checked(key) + " = " + inline_value(value, path) + "\n";
      path.pop_back();
      body += line;
    }
    const bool root = path.empty();
    // A table holding only sub-tables is skipped, since `[a.b]` already implies `a`: {a: {b: {c:
    // 1}}} gives just `[a.b]` and `c = 1`. An empty table keeps its header or it would vanish, and
    // an array element needs its own because each `[[...]]` starts a new element.
    const bool written =
        root ? !body.empty() : array_element || !body.empty() || sub_tables.empty();
    if (written) {
      chunks_.push_back(root ? body : header(path, array_element) + "\n" + body);
    }
    for (const TableEntry* entry : sub_tables) {
      path.push_back(entry->first);
      if (entry->second.is_table()) {
        write_table(path, entry->second.as_table(), false);
      } else {
        // An element's own sub-tables are written before the next element starts, because `[x.y]`
        // attaches to the latest `[[x]]`. The path gets no index here, so messages name `x.port`,
        // not `x.0.port`.
        for (const auto& element : entry->second.as_array()) {
          write_table(path, element.as_table(), true);
        }
      }
      path.pop_back();
    }
  }

  std::string header(const std::vector<std::string>& path, bool array_element) {
    std::string keys;
    for (const auto& key : path) {
      if (!keys.empty()) keys += ".";
      keys += toml_key_checked(key);
    }
    return array_element ? "[[" + keys + "]]" : "[" + keys + "]";
  }

  std::string inline_value(const Value& v, std::vector<std::string>& path) {
    switch (v.kind()) {
      case Value::Kind::Null:
        fail("unsupported unit type");
        return {};
      case Value::Kind::Boolean:
        return v.as_bool() ? "true" : "false";
      case Value::Kind::Integer:
        return std::to_string(v.as_integer());
      case Value::Kind::Unsigned:
        // Value::from_unsigned stores numbers up to INT64_MAX as Integer, so what it leaves as
        // Unsigned starts at 9223372036854775808, one past TOML's end.
        fail(fmt::format("integer {} at `{}` is out of range for TOML, whose integers end at {}",
                         v.as_unsigned(), dotted(path), INT64_MAX));
        return {};
      case Value::Kind::Float:
        return format_toml_float(v.as_float());
      case Value::Kind::String:
        if (!text::is_valid_utf8(v.as_string())) {
          fail(fmt::format("string at `{}` contains invalid UTF-8 characters", dotted(path)));
          return {};
        }
        return toml_string(v.as_string());
      case Value::Kind::DateTime:
        return v.as_datetime().text;
      case Value::Kind::Array:
        return inline_array(v.as_array(), path);
      case Value::Kind::Table:
        // write_table gives tables and arrays of tables their own headers, so a table gets here
        // only from within an inline array, such as one that mixes tables with numbers.
        return inline_table(v.as_table(), path);
    }
    return {};
  }

  std::string inline_array(const Array& elements, std::vector<std::string>& path) {
    std::string out = "[";
    // With the option on, [1, 2] takes four lines: `[`, `    1,`, `    2,` and `]`. A single
    // element stays on the line of its brackets. The indent is four spaces at any depth.
    const bool one_a_line = layout_.multiline_arrays && elements.size() >= 2;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      path.push_back(std::to_string(i));
      std::string element = inline_value(elements[i], path);
      path.pop_back();
      if (one_a_line) {
        out += "\n    " + element + ",";
      } else {
        if (i > 0) out += ", ";
        out += element;
      }
    }
    return out + (one_a_line ? "\n]" : "]");
  }

  std::string inline_table(const Table& table, std::vector<std::string>& path) {
    if (table.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i > 0) out += ", ";
      path.push_back(table[i].first);
      out += toml_key_checked(table[i].first) + " = " + inline_value(table[i].second, path);
      path.pop_back();
    }
    return out + " }";
  }

  std::string toml_key_checked(const std::string& key) {
    if (!text::is_valid_utf8(key)) fail("key contains invalid UTF-8 characters");
    return toml_key(key);
  }

  static std::string dotted(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& key : path) {
      if (!out.empty()) out += ".";
      out += key;
    }
    return out;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  TomlLayout layout_;
  std::vector<std::string> chunks_;
  std::optional<std::string> error_;
};

}  // namespace

bool is_table_array(const Value& v) {
  // An empty array does not count, so it is written as `key = []`; as a table array it would
  // produce no `[[...]]` header and the key would be lost.
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const auto& element : v.as_array()) {
    if (!element.is_table()) return false;
  }
  return true;
}

std::string toml_string(std::string_view text) {
  const TextTraits t = traits_of(text);
  if (!t.double_quote && !t.backslash && !t.line_feed && !t.control) {
    return "\"" + escaped(text, false) + "\"";
  }
  if (!t.apostrophe && !t.line_feed && !t.control) return "'" + std::string(text) + "'";
  // A reader drops a line feed right after the opening delimiter of a multi-line string.
  const std::string opening_break = t.line_feed ? "\n" : "";
  // Without a line feed, this takes texts that mix an apostrophe with double quotes: `it's "ok"`
  // becomes `"""it's "ok""""`, its own last quote followed by the closing three.
  if (!t.backslash && !t.control && !t.three_double_quotes) {
    return "\"\"\"" + opening_break + escaped(text, true) + "\"\"\"";
  }
  if (!t.control && !t.three_apostrophes) {
    return "'''" + opening_break + std::string(text) + "'''";
  }
  // Left over are texts with a control character, or with three apostrophes next to a backslash or
  // three double quotes. They need escapes, and the multi-line form is used only to keep their
  // line feeds.
  if (t.line_feed) return "\"\"\"\n" + escaped(text, true) + "\"\"\"";
  return "\"" + escaped(text, false) + "\"";
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_');
  }
  if (bare) return std::string(key);
  const TextTraits t = traits_of(key);
  // A TOML key may take only a single-line form, so a line feed forces the basic string, where it
  // becomes \n. An empty key ends there too, as `""`.
  if ((t.double_quote || t.backslash) && !t.apostrophe && !t.line_feed && !t.control) {
    return "'" + std::string(key) + "'";
  }
  return "\"" + escaped(key, false) + "\"";
}

std::expected<std::string, TomlWriteError> write_toml_text(const Value& root, TomlLayout layout) {
  return TomlDocument(layout).write(root);
}

}  // namespace velmiros::document
