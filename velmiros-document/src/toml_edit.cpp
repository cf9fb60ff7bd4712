// Line-by-line edits of TOML text: find each changed value's line under its table header and
// rewrite only that line, then read the result back to make sure it says what was asked.
#include "velmiros/document/toml_edit.hpp"

#include <algorithm>
#include <vector>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"

namespace velmiros::document {
namespace {

using Path = std::vector<std::string>;

struct Change {
  Path path;                    // the table's keys, then the value's own key
  std::optional<Value> wanted;  // none: the key is removed
};

// Every value (not table) that differs between the two trees, by its path.
void collect(const Value* before, const Value* after, Path& path, std::vector<Change>& out) {
  if (before && after && *before == *after) return;
  const bool before_table = before && before->is_table();
  const bool after_table = after && after->is_table();
  if (before_table || after_table) {
    if (before && !before_table) out.push_back({path, std::nullopt});
    std::vector<std::string> keys;
    if (before_table) {
      for (const auto& [key, _] : before->as_table()) keys.push_back(key);
    }
    if (after_table) {
      for (const auto& [key, _] : after->as_table()) {
        if (std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
      }
    }
    for (const auto& key : keys) {
      path.push_back(key);
      collect(before_table ? before->find(key) : nullptr, after_table ? after->find(key) : nullptr,
              path, out);
      path.pop_back();
    }
    if (after && !after_table) out.push_back({path, *after});
    return;
  }
  out.push_back({path, after ? std::optional<Value>(*after) : std::nullopt});
}

// Order of keys and tables does not matter to a reader.
Value normalised(const Value& value) {
  if (value.is_array()) {
    Array items;
    for (const auto& item : value.as_array()) items.push_back(normalised(item));
    return Value(std::move(items));
  }
  if (!value.is_table()) return value;
  Table entries;
  for (const auto& [key, item] : value.as_table()) entries.emplace_back(key, normalised(item));
  std::ranges::sort(entries, {}, &TableEntry::first);
  return Value(std::move(entries));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A dotted key as written ("a.b", "a.\"b c\""); none when it is not one this editor reads.
std::optional<Path> read_key(std::string_view text) {
  Path path;
  text = trim(text);
  while (true) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::string part;
    if (text.front() == '"' || text.front() == '\'') {
      const char quote = text.front();
      auto end = text.find(quote, 1);
      if (end == std::string_view::npos) return std::nullopt;
      part = std::string(text.substr(1, end - 1));
      if (quote == '"' && part.find('\\') != std::string::npos) return std::nullopt;
      text.remove_prefix(end + 1);
    } else {
      std::size_t n = 0;
      while (n < text.size() && is_bare(text[n])) ++n;
      if (n == 0) return std::nullopt;
      part = std::string(text.substr(0, n));
      text.remove_prefix(n);
    }
    path.push_back(std::move(part));
    text = trim(text);
    if (text.empty()) return path;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

struct Line {
  std::string text;
};

struct KeyLine {
  std::size_t first = 0;  // the line of `key = value`
  std::size_t last = 0;   // the value's last line (a multi-line array or string)
  std::string key_text;   // the key as written, with its indent
  std::string comment;    // what follows a one-line value (blanks and a comment)
};

// Where `text` (what follows "=") ends its value on the line: the rest is a comment or blanks.
std::optional<std::string> trailing_comment(std::string_view text) {
  for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
    if (parse_toml("x = " + std::string(text.substr(0, at)))) {
      std::size_t start = at;
      while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
      return std::string(text.substr(start));
    }
  }
  if (parse_toml("x = " + std::string(text))) return std::string();
  return std::nullopt;
}

class Editor {
 public:
  explicit Editor(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) {
        if (start < text.size()) lines_.push_back({std::string(text.substr(start))});
        break;
      }
      lines_.push_back({std::string(text.substr(start, end - start))});
      start = end + 1;
    }
  }

  std::string text() const {
    std::string out;
    for (const auto& line : lines_) out += line.text + "\n";
    return out;
  }

  bool apply(const Change& change) {
    if (change.path.empty()) return false;
    const Path table(change.path.begin(), change.path.end() - 1);
    const std::string& key = change.path.back();
    auto found = find_key(table, key);
    if (!change.wanted) {
      if (!found) return false;
      lines_.erase(lines_.begin() + found->first, lines_.begin() + found->last + 1);
      return true;
    }
    auto value_text = inline_value(key, *change.wanted);
    if (!value_text) return false;
    if (found) {
      std::string line = found->key_text + "= " + *value_text + found->comment;
      lines_.erase(lines_.begin() + found->first + 1, lines_.begin() + found->last + 1);
      lines_[found->first].text = std::move(line);
      return true;
    }
    auto section = section_end(table);
    const std::string line = toml_key(key) + " = " + *value_text;
    if (section) {
      lines_.insert(lines_.begin() + *section, {line});
      return true;
    }
    std::string header = "[";
    for (std::size_t i = 0; i < table.size(); ++i) header += (i ? "." : "") + toml_key(table[i]);
    header += "]";
    if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back({""});
    lines_.push_back({header});
    lines_.push_back({line});
    return true;
  }

 private:
  // The table a header line opens; none for a line that is not a header, and a mark for an
  // array of tables, whose keys this editor does not address.
  static std::optional<std::optional<Path>> header_of(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const bool array = line.starts_with("[[");
    auto close = line.find(array ? "]]" : "]");
    if (close == std::string_view::npos) return std::optional<Path>();
    auto path = read_key(line.substr(array ? 2 : 1, close - (array ? 2 : 1)));
    if (array || !path) return std::optional<Path>();
    return path;
  }

  // The last line of the value that starts on `first`, found by reading ever longer texts.
  std::optional<std::size_t> value_end(std::size_t first, std::string_view after_equals) const {
    std::string text = "x = " + std::string(after_equals);
    for (std::size_t last = first; last < lines_.size(); ++last) {
      if (last > first) text += "\n" + lines_[last].text;
      if (parse_toml(text)) return last;
    }
    return std::nullopt;
  }

  std::optional<KeyLine> find_key(const Path& table, const std::string& key) const {
    std::optional<Path> current = Path();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string& line = lines_[i].text;
      if (auto header = header_of(line)) {
        current = *header;
        continue;
      }
      auto body = trim(line);
      if (body.empty() || body.front() == '#' || !current) continue;
      auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      auto written = read_key(std::string_view(line).substr(0, equals));
      if (!written) continue;
      auto last = value_end(i, std::string_view(line).substr(equals + 1));
      Path full = *current;
      full.insert(full.end(), written->begin(), written->end());
      Path wanted = table;
      wanted.push_back(key);
      if (full == wanted) {
        KeyLine found{i, last ? *last : i, line.substr(0, equals), ""};
        if (found.last == i) {
          auto comment = trailing_comment(std::string_view(line).substr(equals + 1));
          if (comment) found.comment = *comment;
        }
        if (found.key_text.empty() || found.key_text.back() != ' ') found.key_text += ' ';
        return found;
      }
      if (last) i = *last;
    }
    return std::nullopt;
  }

  // The line after the last key of the table, or none when the file has no such table.
  std::optional<std::size_t> section_end(const Path& table) const {
    std::optional<Path> current = Path();
    std::optional<std::size_t> end;
    if (table.empty()) end = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (auto header = header_of(lines_[i].text)) {
        current = *header;
        if (current && *current == table) end = i + 1;
        continue;
      }
      auto body = trim(lines_[i].text);
      if (current && *current == table && !body.empty() && body.front() != '#') end = i + 1;
    }
    return end;
  }

  static std::optional<std::string> inline_value(const std::string& key, const Value& value) {
    if (value.is_table()) return std::nullopt;
    if (value.is_array()) {
      for (const auto& item : value.as_array()) {
        if (item.is_table()) return std::nullopt;
      }
    }
    auto text = write_toml_text(Value(Table{{key, value}}));
    if (!text) return std::nullopt;
    const std::string prefix = toml_key(key) + " = ";
    if (!text->starts_with(prefix)) return std::nullopt;
    std::string out = text->substr(prefix.size());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.find('\n') != std::string::npos) return std::nullopt;
    return out;
  }

  std::vector<Line> lines_;
};

}  // namespace

std::optional<std::string> edit_toml_text(std::string_view original, const Value& wanted) {
  auto before = parse_toml(original);
  if (!before || !wanted.is_table()) return std::nullopt;
  std::vector<Change> changes;
  Path path;
  collect(&*before, &wanted, path, changes);
  Editor editor(original);
  for (const auto& change : changes) {
    if (!editor.apply(change)) return std::nullopt;
  }
  std::string edited = editor.text();
  auto reread = parse_toml(edited);
  if (!reread || normalised(*reread) != normalised(wanted)) return std::nullopt;
  return edited;
}

}  // namespace velmiros::document
